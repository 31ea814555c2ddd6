// The built launcher page in a real browser: layout, states that only drawing shows, the narrow
// layout's threshold, and screenshots of the three screens a player sees most.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  bridgeCalls,
  deliver,
  distDir,
  fontOrigin,
  launchChromium,
  openScreen,
  screenshotDir,
  serveDist,
  settle,
  shot,
  type ScreenOptions,
} from "./harness";

const NEEDS_THREE = { ok: "3 files need updating to v1.4.0" };
const UP_TO_DATE = { ok: "Game is up to date (v1.4.0)" };

const pilots = [
  ["NovaStrike", 1234567, 42, 12345, 3725, "Starfall"],
  ["Quasar", 987654, 37, 2210, 3600, "Aurora Lance"],
  ["Vex", 450120, 30, 1760, 2410, "Nightjar"],
  ["Ilyra", 210400, 22, 930, 1505, "Tempest"],
  ["Korrin", 98000, 15, 402, 840, "Drifter"],
].map(([username, score, level, enemiesKilled, timeSurvived, shipName]) => ({
  username,
  score,
  level,
  enemiesKilled,
  timeSurvived,
  shipName,
}));

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  mkdirSync(screenshotDir, { recursive: true });
  server = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(options: ScreenOptions = {}): Promise<Page> {
  const { page } = await openScreen(browser, server.origin, {
    leaderboard: pilots,
    ...options,
  });
  return page;
}

const box = async (page: Page, selector: string) => {
  const b = await page.locator(selector).first().boundingBox();
  if (!b) throw new Error(`${selector} is not drawn`);
  return b;
};

const style = (page: Page, selector: string, property: string, pseudo?: string) =>
  page
    .locator(selector)
    .first()
    .evaluate((el, [p, ps]) => getComputedStyle(el, ps).getPropertyValue(p), [
      property,
      pseudo ?? null,
    ] as const);

const text = (page: Page, selector: string) => page.locator(selector).first().textContent();

/** Width of a bar's fill as a share of its track, once the width transition has ended. */
async function barShare(page: Page, kind: "update" | "total"): Promise<number> {
  await page.waitForTimeout(450);
  const track = await box(page, `.${kind} .bar-track`);
  const fill = await box(page, `.${kind} .bar-fill`);
  return fill.width / track.width;
}

/** Rotation angle of an element, in degrees, from its computed transform. */
async function rotation(page: Page, selector: string): Promise<number> {
  const matrix = await style(page, selector, "transform");
  if (matrix === "none") return 0;
  const [a, b] = matrix.slice(7, -1).split(",").map(Number);
  return (Math.atan2(b, a) * 180) / Math.PI;
}

describe("the page file", () => {
  test("links one script and one style sheet by their build names, and nothing else", () => {
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    expect(html.match(/<script[^>]*src="([^"]+)"/g)).toEqual([
      expect.stringMatching(/src="\/assets\/index-[\w-]+\.js"/),
    ]);
    expect(html.match(/<link[^>]*>/g)).toEqual([
      expect.stringMatching(/rel="stylesheet"[^>]*href="\/assets\/index-[\w-]+\.css"/),
    ]);
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/);
  });
});

describe("initial screen, 1280 x 720, while the first check runs", () => {
  let page: Page;
  beforeAll(async () => {
    page = await open();
    await page.waitForSelector(".leaderboard-row");
  });

  test("status, error line, bars and PLAY as at start-up", async () => {
    expect(await text(page, ".status-line")).toBe("Checking for updates...");
    expect(await text(page, ".error-line")).toBe("");
    expect(await barShare(page, "update")).toBe(0);
    expect(await barShare(page, "total")).toBe(0);
    expect(await text(page, ".play")).toBe("PLAY");
    expect(await page.locator(".play").isDisabled()).toBe(true);
    expect(await style(page, ".play", "opacity")).toBe("0.5");
    expect(await style(page, ".play", "cursor")).toBe("not-allowed");
    const play = await box(page, ".play");
    await page.mouse.move(play.x + play.width / 2, play.y + play.height / 2);
    await page.waitForTimeout(400);
    expect(await style(page, ".play", "transform")).toBe("none");
    await shot(page, "initial.png");
  });

  test("regions and sizes", async () => {
    expect(await box(page, ".title-strip")).toEqual({
      x: 0,
      y: 0,
      width: 1280,
      height: 32,
    });
    expect(await box(page, ".title-icon")).toMatchObject({
      x: 12,
      width: 16,
      height: 16,
    });
    const minimize = await box(page, ".title-button.minimize");
    const close = await box(page, ".title-button.close");
    expect([minimize.width, minimize.height, close.width, close.height]).toEqual([46, 32, 46, 32]);
    expect([close.x + close.width, minimize.x + minimize.width]).toEqual([1280, close.x]);
    // The strip lies over the top of the sidebar and header, which start at the window's top.
    expect(await box(page, ".sidebar")).toEqual({
      x: 0,
      y: 0,
      width: 200,
      height: 720,
    });
    const logo = await box(page, ".logo");
    expect(logo.width).toBe(150);
    expect(logo.height).toBeCloseTo((150 * 415) / 601, 0);
    expect(await box(page, ".tab-icon")).toMatchObject({
      width: 40,
      height: 40,
    });
    const header = await box(page, ".header");
    expect(header).toMatchObject({ x: 200, y: 0, width: 1080 });
    expect(header.height).toBeGreaterThanOrEqual(64);
    const footer = await box(page, ".footer");
    expect(footer.y + footer.height).toBe(720);
    const content = await box(page, ".content");
    expect(content.y).toBe(header.y + header.height);
    expect(content.y + content.height).toBe(footer.y);
    // Layout offsets, not the drawn box: the button is spinning.
    const refresh = await page.locator(".refresh").evaluate((el: HTMLElement) => ({
      width: el.offsetWidth,
      height: el.offsetHeight,
      top: el.offsetTop,
      right: (el.offsetParent as HTMLElement).clientWidth - el.offsetLeft - el.offsetWidth,
      parent: (el.offsetParent as HTMLElement).className,
    }));
    expect(refresh).toEqual({
      width: 28,
      height: 28,
      top: 12,
      right: 20,
      parent: "footer",
    });
    const play = await box(page, ".play");
    const bars = await box(page, ".bars");
    expect(play.x).toBe(bars.x + bars.width + 16);
    expect(play.y + play.height).toBe(bars.y + bars.height);
    expect(await style(page, ".status-line", "padding-right")).toBe("40px");
    expect(await text(page, ".header")).toBe("Welcome back, Commander");
  });

  test("colours and the font", async () => {
    expect(await style(page, ".root", "background-image")).toBe(
      "linear-gradient(to right bottom, rgb(10, 10, 26), rgb(26, 10, 46), rgb(45, 27, 78))",
    );
    expect(await style(page, ".root", "font-family")).toBe("Orbitron, sans-serif");
    expect(await style(page, ".tab.active", "color")).toBe("rgb(137, 211, 224)");
    expect(await style(page, ".tab.active .tab-icon", "fill")).toBe("rgb(137, 211, 224)");
    expect(await style(page, ".tab:not(.active)", "color")).toBe("rgb(108, 122, 137)");
    expect(await style(page, ".commander", "color")).toBe("rgb(137, 211, 224)");
    expect(await style(page, ".play", "color")).toBe("rgb(10, 10, 26)");
    const font = await page.evaluate(() =>
      [...document.head.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
    );
    expect(font).toContain(`${fontOrigin}/css2?family=Orbitron:wght@700&display=swap`);
  });

  test("the refresh button spins at one turn a second and ignores clicks while the check runs", async () => {
    expect(await page.locator(".refresh").isDisabled()).toBe(true);
    expect(await style(page, ".refresh", "opacity")).toBe("0.3");
    expect(await style(page, ".refresh", "cursor")).toBe("not-allowed");
    expect(await style(page, ".refresh", "animation-duration")).toBe("1s");
    expect(await style(page, ".refresh", "animation-timing-function")).toBe("linear");
    expect(await style(page, ".refresh", "animation-iteration-count")).toBe("infinite");
    const a = await rotation(page, ".refresh");
    await page.waitForTimeout(250);
    const b = await rotation(page, ".refresh");
    expect(Math.abs(b - a)).toBeGreaterThan(1);
    const r = await box(page, ".refresh");
    await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
    expect((await bridgeCalls(page)).filter((c) => c === "check_for_updates")).toHaveLength(1);
  });

  test("leaderboard: locale grouping for scores only, time format, top three", async () => {
    const first = page.locator(".leaderboard-row").first();
    expect(await first.locator(".score").textContent()).toBe("1,234,567");
    expect(await first.locator(".kills").textContent()).toBe("12345");
    expect(await first.locator(".time").textContent()).toBe("62m 5s");
    expect(await page.locator(".leaderboard-row").nth(1).locator(".time").textContent()).toBe("60m 0s");
    expect(await style(page, ".leaderboard-row.top-three", "border-left-color")).toBe("rgb(255, 215, 0)");
    expect(await style(page, ".leaderboard-row:not(.top-three)", "border-left-color")).toBe(
      "rgba(118, 75, 162, 0.5)",
    );
    expect(await style(page, ".level", "content", "::before")).toBe('"Lv "');
    expect(await style(page, ".ship", "content", "::before")).toBe('"Capt: "');
    expect(await style(page, ".kills", "content", "::before")).toBe('"⚔ "');
    expect(await style(page, ".time", "content", "::before")).toBe('"⏱ "');
  });
});

test("the locale decides the grouping", async () => {
  const { context, page } = await openScreen(browser, server.origin, {
    locale: "de-DE",
    leaderboard: pilots,
  });
  await page.waitForSelector(".leaderboard-row");
  expect(await text(page, ".score")).toBe("1.234.567");
  await context.close();
});

test("download in progress", async () => {
  const page = await open({
    bridge: { commands: { check_for_updates: NEEDS_THREE } },
  });
  await page.waitForFunction(
    () => document.querySelector(".status-line")?.textContent === "Downloading updates...",
  );
  await deliver(page, "update-progress", {
    current: 1,
    total: 3,
    file: "index.html",
    percent: 33.333336,
  });
  await deliver(page, "update-progress", {
    current: 2,
    total: 3,
    file: "data/a.png",
    percent: 66.66667,
  });
  expect(await text(page, ".status-line")).toBe("Downloading: data/a.png (2/3)");
  expect(await barShare(page, "update")).toBeCloseTo(0.6667, 2);
  expect(await barShare(page, "total")).toBeCloseTo(0.6667, 2);
  expect(await page.locator(".refresh").isDisabled()).toBe(true);
  expect(await page.locator(".play").isDisabled()).toBe(true);
  await page.waitForSelector(".leaderboard-row");
  await shot(page, "download.png");

  await settle(page, "download_updates", {
    fail: "Failed to download main.js: error sending request",
  });
  await page.waitForFunction(() => document.querySelector(".status-line")?.textContent === "Download failed");
  expect(await text(page, ".error-line")).toBe("Error: Failed to download main.js: error sending request");
  expect(await style(page, ".error-line", "color")).toBe("rgb(255, 68, 68)");
  expect(await page.locator(".play").isDisabled()).toBe(true);
  expect(await page.locator(".refresh").isDisabled()).toBe(false);
  await page.context().close();
});

test("launcher download of unknown size: the dialog, then a stripe running along the Update bar", async () => {
  const dialogs: string[] = [];
  const { context, page } = await openScreen(browser, server.origin, {
    leaderboard: pilots,
    bridge: {
      release: {
        version: "1.1.0",
        body: "",
        messages: [
          { event: "Started", data: { contentLength: null } },
          { event: "Progress", data: { chunkLength: 4096 } },
        ],
      },
    },
    // The dialog opens while the page starts, so it is accepted from the first moment.
    onDialog: async (dialog) => {
      dialogs.push(`${dialog.type()}: ${dialog.message()}`);
      await dialog.accept();
    },
  });
  await page.waitForFunction(
    () => document.querySelector(".status-line")?.textContent === "Downloading update (null bytes)",
  );
  expect(dialogs).toEqual([
    "confirm: Launcher update available: v1.1.0\n\nNew version available with improvements.\n\n" +
      "Would you like to download and install it now?\n\nThe launcher will restart after installation.",
  ]);
  const fill = page.locator(".update .bar-fill");
  expect(await fill.getAttribute("class")).toBe("bar-fill indeterminate");
  expect(await style(page, ".update .bar-fill", "animation-iteration-count")).toBe("infinite");
  const a = (await box(page, ".update .bar-fill")).x;
  await page.waitForTimeout(300);
  const b = (await box(page, ".update .bar-fill")).x;
  expect(Math.abs(b - a)).toBeGreaterThan(1);
  expect(await barShare(page, "total")).toBe(0);
  await page.waitForSelector(".leaderboard-row");
  await shot(page, "launcher-download.png");
  await context.close();
});

describe("up-to-date screen", () => {
  let page: Page;
  beforeAll(async () => {
    page = await open({
      bridge: { commands: { check_for_updates: UP_TO_DATE } },
    });
    await page.waitForFunction(
      () => document.querySelector(".status-line")?.textContent === "Game is up to date!",
    );
    await page.waitForSelector(".leaderboard-row");
  });

  test("full bars, PLAY enabled and rising under the pointer", async () => {
    expect(await barShare(page, "update")).toBe(1);
    expect(await barShare(page, "total")).toBe(1);
    expect(await style(page, ".play", "opacity")).toBe("1");
    expect(await style(page, ".play", "cursor")).toBe("pointer");
    await shot(page, "up-to-date.png");
    await page.hover(".play");
    await page.waitForTimeout(400);
    expect(await style(page, ".play", "transform")).toBe("matrix(1, 0, 0, 1, 0, -4)");
    await page.mouse.move(640, 300);
  });

  test("the refresh button, enabled, turns half a turn under the pointer", async () => {
    expect(await page.locator(".refresh").isDisabled()).toBe(false);
    expect(await style(page, ".refresh", "animation-name")).toBe("none");
    expect(await page.locator(".refresh").getAttribute("title")).toBe("Refresh updates");
    await page.hover(".refresh");
    await page.waitForTimeout(400);
    expect(Math.abs(await rotation(page, ".refresh"))).toBeCloseTo(180, 3);
    expect(await style(page, ".refresh", "background-color")).toBe("rgba(107, 163, 201, 0.4)");
    await page.mouse.move(640, 300);
  });

  test("title-strip buttons are clicks outside the drag region", async () => {
    expect(await style(page, ".title-strip", "--app-region")).toBe("drag");
    expect(await style(page, ".title-strip", "-webkit-app-region")).toBe("drag");
    for (const button of [".title-button.minimize", ".title-button.close"]) {
      expect(await style(page, button, "--app-region")).toBe("no-drag");
      expect(await style(page, button, "-webkit-app-region")).toBe("no-drag");
    }
    expect(await style(page, ".title-strip", "user-select")).toBe("none");
    await page.hover(".title-button.close");
    await page.waitForTimeout(300);
    expect(await style(page, ".title-button.close", "background-color")).toBe("rgb(232, 17, 35)");
    expect(await style(page, ".title-button.close", "color")).toBe("rgb(255, 255, 255)");
    await page.click(".title-button.minimize");
    await page.click(".title-button.close");
    expect((await bridgeCalls(page)).filter((c) => c.startsWith("window."))).toEqual([
      "window.minimize",
      "window.close",
    ]);
  });

  test("a tab moves only the highlight", async () => {
    for (const tab of ["store", "library", "community", "home"]) {
      await page.click(`.tab[data-tab="${tab}"]`);
      expect(await page.locator(".tab.active").getAttribute("data-tab")).toBe(tab);
      expect(await page.locator(".content .leaderboard-row").count()).toBe(pilots.length);
    }
  });

  test("PLAY: launching, then a missing game shows the service's text", async () => {
    await page.click(".play");
    expect(await text(page, ".play")).toBe("LAUNCHING...");
    expect(await page.locator(".play").isDisabled()).toBe(true);
    await settle(page, "launch_game", {
      fail: "Game files not found. Please download updates first.",
    });
    await page.waitForFunction(() => document.querySelector(".play")?.textContent === "PLAY");
    expect(await page.locator(".play").isDisabled()).toBe(false);
    expect(await text(page, ".error-line")).toBe(
      "Failed to launch: Game files not found. Please download updates first.",
    );
  });
});

describe("narrow layout", () => {
  test.each([
    { width: 768, narrow: true },
    { width: 769, narrow: false },
  ])("at $width px wide: narrow $narrow", async ({ width, narrow }) => {
    const page = await open({
      width,
      bridge: { commands: { check_for_updates: UP_TO_DATE } },
    });
    await page.waitForSelector(".leaderboard-row");
    const sidebar = await box(page, ".sidebar");
    const header = await box(page, ".header");
    const ship = await box(page, ".leaderboard-row .ship");
    const row = await box(page, ".leaderboard-row");
    if (narrow) {
      expect(await page.locator(".title-strip").isVisible()).toBe(false);
      expect(sidebar).toEqual({ x: 0, y: 0, width: 768, height: 64 });
      expect(await page.locator(".logo").isVisible()).toBe(false);
      expect(header.y).toBe(64);
      expect(await box(page, ".tab-icon")).toMatchObject({
        width: 24,
        height: 24,
      });
      const tabs = await page
        .locator(".tab")
        .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
      expect(new Set(tabs.map(Math.round)).size).toBe(1);
      expect(await style(page, ".tab.active", "border-bottom-color")).toBe("rgb(137, 211, 224)");
      expect(await style(page, ".header", "padding-left")).toBe("16px");
      expect(await style(page, ".header p", "font-size")).toBe("12px");
      expect(await style(page, ".ship", "content", "::before")).toBe('"Ship: "');
      // A line of its own: the row's width less its padding and its left border.
      expect(ship.width).toBeCloseTo(row.width - 2 * 12 - 3, 0);
      await shot(page, "narrow-768.png");
    } else {
      expect(await page.locator(".title-strip").isVisible()).toBe(true);
      expect(sidebar).toEqual({ x: 0, y: 0, width: 200, height: 720 });
      expect(header.x).toBe(200);
      expect(await style(page, ".header", "padding-left")).toBe("64px");
      expect(await style(page, ".ship", "content", "::before")).toBe('"Capt: "');
    }
    await page.context().close();
  });
});

test("a leaderboard service that can't be reached: the error box fills the panel", async () => {
  const page = await open({ leaderboardDown: true });
  await page.waitForSelector(".leaderboard-container .error");
  expect(await text(page, ".error")).toBe("Failed to load leaderboard data");
  expect(await style(page, ".error", "color")).toBe("rgb(211, 47, 47)");
  expect(await style(page, ".error", "background-color")).toBe("rgb(255, 235, 238)");
  const panel = await page.locator(".leaderboard-container").evaluate((el) => ({
    width: el.clientWidth - 32,
    height: el.clientHeight - 32,
  }));
  const error = await box(page, ".error");
  expect({ width: error.width, height: error.height }).toEqual(panel);
  await shot(page, "leaderboard-error.png");
  await page.context().close();
});

test("text from the leaderboard service is shown as text", async () => {
  const name = '<img src="x" onerror="window.hacked = true">';
  const page = await open({ leaderboard: [{ ...pilots[0], username: name }] });
  await page.waitForSelector(".leaderboard-row");
  expect(await text(page, ".player")).toBe(name);
  expect(await page.locator(".leaderboard img").count()).toBe(0);
  expect(await page.evaluate(() => (window as unknown as { hacked?: boolean }).hacked)).toBeUndefined();
  await page.context().close();
});
