// The screen's geometry in every state a player meets, in the launcher's window and in a narrow web
// view, with a leaderboard of long names and large numbers: the leaderboard's columns line up and
// its cells never overlap, the footer and PLAY keep their size, and nothing the screen draws is cut
// off by the list that holds it. Each state is saved as a screenshot.
import { mkdirSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  distDir,
  launchChromium,
  openScreen,
  screenshotDir,
  serveDist,
  settle,
  deliver,
  shot,
  type ScreenOptions,
} from "./harness";

const NEEDS_THREE = { ok: "3 files need updating to v1.4.0" };
const UP_TO_DATE = { ok: "Game is up to date (v1.4.0)" };
const NO_SERVER =
  "Failed to fetch manifest: error sending request for url (https://127.0.0.1:18443/manifest.json): " +
  "client error (Connect): tcp connect error: Connection refused (os error 111)";
const BROKEN_DOWNLOAD =
  "Failed to download assets/levels/sector-07/nebula-background-4k.png: error decoding response body: " +
  "request or response body error: operation timed out";
const NOT_FOUND = "Game files not found. Please download updates first.";

// Thirty characters, beside short ones: a column that follows its content shows at once.
const names = [
  "Xx_NebulaStrikeCommander_99_xX",
  "Vex",
  "TheLastPilotOfTheOuterRimFleet",
  "Ilyra",
  "QuasarQueenOfTheAndromedaBelt",
  "Korrin",
  "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMM",
  "Sable",
  "iiiiiiiiiiiiiiiiiiiiiiiiiiiiii",
  "Orion",
];
const ships = [
  "ISS Starfall of the Ninth Gate",
  "Nightjar",
  "Vigilant Dawn Over Kepler-442b",
  "Tempest",
  "Halcyon Drift",
  "Aurora Lance Mk IV Interceptor",
  "Drifter",
  "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW",
  "Moth",
  "Event Horizon",
];
const pilots = names.map((username, i) => ({
  username,
  score: [98765432, 87654321, 9876543, 1234567, 654321, 98000, 12345, 1200, 45, 0][i],
  level: [99, 87, 64, 42, 30, 21, 12, 9, 2, 1][i],
  enemiesKilled: [99999, 45210, 12345, 8800, 2210, 930, 402, 55, 3, 0][i],
  timeSurvived: [5999, 4321, 3725, 3600, 2410, 1505, 840, 125, 59, 0][i],
  shipName: ships[i],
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

async function open(options: ScreenOptions): Promise<Page> {
  const { page } = await openScreen(browser, server.origin, { leaderboard: pilots, ...options });
  return page;
}

const waitForText = (page: Page, selector: string, value: string) =>
  page.waitForFunction(([s, v]) => document.querySelector(s)?.textContent === v, [selector, value] as const);

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface CellGeometry extends Rect {
  kind: string;
  /** The text is wider than the cell. */
  cut: boolean;
  /** What the cell does with text wider than itself. */
  overflow: string;
  textOverflow: string;
  title: string | null;
  text: string;
}

/** Every drawn cell of every row, in layout boxes (rows at rest, not hovered). */
function rowCells(page: Page): Promise<CellGeometry[][]> {
  return page.locator(".leaderboard-row").evaluateAll((rows) =>
    rows.map((row) =>
      [...row.children].map((cell) => {
        const r = cell.getBoundingClientRect();
        const style = getComputedStyle(cell);
        return {
          kind: cell.className,
          x: r.x,
          y: r.y,
          width: r.width,
          height: r.height,
          cut: cell.scrollWidth > cell.clientWidth,
          overflow: style.overflowX,
          textOverflow: style.textOverflow,
          title: cell.getAttribute("title"),
          text: cell.textContent ?? "",
        };
      }),
    ),
  );
}

const overlaps = (a: Rect, b: Rect) =>
  Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x) > 0.5 &&
  Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y) > 0.5;

const spread = (values: number[]) => Math.max(...values) - Math.min(...values);

/** The leaderboard's table rules, for whatever width the page has. */
async function expectLeaderboardLinesUp(page: Page, narrow: boolean): Promise<void> {
  const rows = await rowCells(page);
  expect(rows).toHaveLength(10);
  for (const cells of rows) {
    expect(cells.map((c) => c.kind)).toEqual([
      "rank",
      "player",
      "score",
      "stats level",
      "stats kills",
      "stats time",
      "ship",
    ]);
    for (let i = 0; i < cells.length; i++) {
      for (let j = i + 1; j < cells.length; j++) {
        expect(overlaps(cells[i], cells[j]), `${cells[i].kind} / ${cells[j].kind}: ${cells[1].text}`).toBe(
          false,
        );
      }
      // Text wider than its cell stays inside it, cut with an ellipsis, and whole in the tooltip.
      if (cells[i].cut) {
        expect(cells[i]).toMatchObject({ overflow: "hidden", textOverflow: "ellipsis" });
        expect(cells[i].title).toBe(cells[i].text);
      }
    }
  }
  // Long names are cut; a name on one line keeps the row's height whatever its length.
  const player = (row: CellGeometry[]) => row[1];
  expect(player(rows[0])).toMatchObject({ cut: true, title: names[0] });
  expect(spread(rows.map((r) => player(r).height))).toBeLessThan(0.5);
  expect(spread(rows.map((r) => r[6].height))).toBeLessThan(0.5);
  expect(spread(rows.map((r) => r[0].y + r[0].height - (r[6].y + r[6].height)))).toBeLessThan(0.5);
  // Columns: every row's cell starts and ends where the first row's does.
  for (let column = 0; column < 7; column++) {
    expect(spread(rows.map((r) => r[column].x)), rows[0][column].kind).toBeLessThan(0.5);
    expect(spread(rows.map((r) => r[column].width)), rows[0][column].kind).toBeLessThan(0.5);
  }
  // The values of a season fit: no score, level, kill count or time is cut.
  for (const cells of rows) {
    expect(cells.slice(2, 6).filter((c) => c.cut)).toEqual([]);
  }
  // The ship stays beside the stats in the window, and takes a line of its own when narrow.
  const [first] = rows;
  if (narrow) {
    expect(first[6].y).toBeGreaterThan(first[1].y + first[1].height - 1);
    expect(first[6].x).toBeCloseTo(first[0].x, 0);
  } else {
    expect(first[6].y).toBeLessThan(first[1].y + first[1].height);
    expect(first[6].x).toBeGreaterThan(first[5].x + first[5].width);
  }
}

interface FooterGeometry {
  footer: Rect;
  messageRow: Rect;
  play: Rect;
  content: Rect;
}

async function footerGeometry(page: Page): Promise<FooterGeometry> {
  return page.evaluate(() => {
    const rect = (s: string) => {
      const r = document.querySelector(s)!.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    return {
      footer: rect(".footer"),
      messageRow: rect(".message-row"),
      play: rect(".play"),
      content: rect(".content"),
    };
  });
}

/** The message row's two lines: each on one line, apart from each other and from the refresh button. */
async function expectMessageRowTidy(page: Page): Promise<void> {
  const m = await page.evaluate(() => {
    const measure = (s: string) => {
      const el = document.querySelector(s) as HTMLElement;
      const r = el.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el);
      return {
        left: r.left,
        right: r.right,
        lines: new Set([...range.getClientRects()].map((line) => Math.round(line.top))).size,
        cut: el.scrollWidth > el.clientWidth,
        text: el.textContent ?? "",
        title: el.getAttribute("title"),
        paddingRight: parseFloat(getComputedStyle(el).paddingRight),
      };
    };
    return {
      error: measure(".error-line"),
      status: measure(".status-line"),
      // From the layout, not the drawn box: the button may be spinning.
      refreshLeft:
        document.querySelector(".footer")!.getBoundingClientRect().left +
        (document.querySelector(".refresh") as HTMLElement).offsetLeft,
    };
  });
  expect(m.status.lines).toBe(1);
  expect(m.status.cut).toBe(false);
  expect(m.status.right - m.status.paddingRight).toBeLessThanOrEqual(m.refreshLeft);
  if (m.error.text) {
    expect(m.error.lines).toBeLessThanOrEqual(1);
    expect(m.error.right).toBeLessThanOrEqual(m.status.left - 16);
    expect(m.error.title).toBe(m.error.text);
  }
}

interface State {
  name: string;
  /** Brings an open page into the state; the first state of a page gets it fresh. */
  reach: (page: Page) => Promise<void>;
  status: string;
  error: string;
  play: string;
}

// One page runs through these in order, the way a player meets them.
const road: State[] = [
  {
    name: "checking",
    reach: async () => {},
    status: "Checking for updates...",
    error: "",
    play: "PLAY",
  },
  {
    name: "downloading",
    reach: async (page) => {
      await settle(page, "check_for_updates", NEEDS_THREE);
      await waitForText(page, ".status-line", "Downloading updates...");
      await deliver(page, "update-progress", {
        current: 2,
        total: 3,
        file: "assets/levels/sector-07/nebula-background-4k.png",
        percent: 66.66667,
      });
    },
    status: "Downloading: assets/levels/sector-07/nebula-background-4k.png (2/3)",
    error: "",
    play: "PLAY",
  },
  {
    name: "download-failed",
    reach: async (page) => {
      await settle(page, "download_updates", { fail: BROKEN_DOWNLOAD });
      await waitForText(page, ".status-line", "Download failed");
    },
    status: "Download failed",
    error: `Error: ${BROKEN_DOWNLOAD}`,
    play: "PLAY",
  },
  {
    name: "check-failed",
    reach: async (page) => {
      await page.click(".refresh");
      await settle(page, "check_for_updates", { fail: NO_SERVER });
      await waitForText(page, ".status-line", "Update check failed");
    },
    status: "Update check failed",
    error: `Error: ${NO_SERVER}`,
    play: "PLAY",
  },
  {
    name: "up-to-date",
    reach: async (page) => {
      await page.click(".refresh");
      await settle(page, "check_for_updates", UP_TO_DATE);
      await waitForText(page, ".status-line", "Game is up to date!");
    },
    status: "Game is up to date!",
    error: "",
    play: "PLAY",
  },
  {
    name: "launching",
    reach: async (page) => {
      await page.click(".play");
      await waitForText(page, ".play", "LAUNCHING...");
    },
    status: "Game is up to date!",
    error: "",
    play: "LAUNCHING...",
  },
  {
    name: "launch-failed",
    reach: async (page) => {
      await settle(page, "launch_game", { fail: NOT_FOUND });
      await waitForText(page, ".play", "PLAY");
    },
    status: "Game is up to date!",
    error: `Failed to launch: ${NOT_FOUND}`,
    play: "PLAY",
  },
];

describe.each([
  { width: 1280, narrow: false },
  { width: 768, narrow: true },
])("at $width x 720", ({ width, narrow }) => {
  const seen = new Map<string, FooterGeometry>();

  const record = async (page: Page, name: string) => {
    // Bars and PLAY animate their changes (PLAY also rises under the pointer that clicked it); the
    // measures and the screenshot are taken where they settle.
    await page.mouse.move(width - 1, 100);
    await page.waitForTimeout(400);
    seen.set(name, await footerGeometry(page));
    await expectMessageRowTidy(page);
    await shot(page, `state-${name}-${width}.png`);
  };

  test("the road of a start: every state keeps the footer still and the leaderboard in line", async () => {
    const page = await open({ width });
    await page.waitForSelector(".leaderboard-row");
    await expectLeaderboardLinesUp(page, narrow);
    for (const state of road) {
      await state.reach(page);
      expect({
        status: await page.locator(".status-line").textContent(),
        error: await page.locator(".error-line").textContent(),
        play: await page.locator(".play").textContent(),
      }).toEqual({ status: state.status, error: state.error, play: state.play });
      await record(page, state.name);
    }
    await page.context().close();
  });

  test("a launcher download of unknown size", async () => {
    const page = await open({
      width,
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
      onDialog: (dialog) => dialog.accept(),
    });
    await waitForText(page, ".status-line", "Downloading update (null bytes)");
    await page.waitForSelector(".leaderboard-row");
    await record(page, "launcher-download");
    await page.context().close();
  });

  test.each([
    { name: "leaderboard-error", options: { leaderboardDown: true }, box: ".error" },
    { name: "leaderboard-empty", options: { leaderboard: [] }, box: ".empty" },
  ])("$name: the text sits in the middle of the panel", async ({ name, options, box }) => {
    const page = await open({ width, ...options });
    await page.waitForSelector(`.leaderboard-container ${box}`);
    const m = await page.locator(box).evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      const panel = el.parentElement!;
      return {
        box: { x: r.x, y: r.y, width: r.width, height: r.height },
        text: { x: text.x, y: text.y, width: text.width, height: text.height },
        panel: { width: panel.clientWidth - 32, height: panel.clientHeight - 32 },
      };
    });
    expect({ width: m.box.width, height: m.box.height }).toEqual(m.panel);
    expect(m.text.x + m.text.width / 2).toBeCloseTo(m.box.x + m.box.width / 2, 0);
    expect(m.text.y + m.text.height / 2).toBeCloseTo(m.box.y + m.box.height / 2, 0);
    await record(page, name);
    await page.context().close();
  });

  test("the footer and PLAY measured the same in every state", () => {
    expect([...seen.keys()].sort()).toEqual(
      [...road.map((s) => s.name), "launcher-download", "leaderboard-error", "leaderboard-empty"].sort(),
    );
    const all = [...seen.values()];
    for (const part of ["footer", "messageRow", "play", "content"] as const) {
      for (const edge of ["x", "y", "width", "height"] as const) {
        expect(spread(all.map((g) => g[part][edge])), `${part} ${edge}`).toBeLessThan(0.5);
      }
    }
  });
});

test("a hovered row moves and glows inside the list that clips it", async () => {
  const page = await open({ width: 1280 });
  await page.waitForSelector(".leaderboard-row");
  // Row 1 (gold glow, the largest) against the top and right edges; with three rows, row 3 against
  // the bottom.
  const clipped = async (index: number) => {
    const row = page.locator(".leaderboard-row").nth(index);
    await row.hover();
    await page.waitForTimeout(400);
    return row.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const list = el.parentElement!.getBoundingClientRect();
      const panel = el.closest(".leaderboard-container")!.getBoundingClientRect();
      const style = getComputedStyle(el);
      // "rgba(...) 0px 6px 20px 0px": the offsets and blur of the one shadow.
      const [dx, dy, blur] = (style.boxShadow.match(/-?[\d.]+px/g) ?? []).map(parseFloat);
      const glow = {
        left: r.left + dx - blur,
        top: r.top + dy - blur,
        right: r.right + dx + blur,
        bottom: r.bottom + dy + blur,
      };
      const inside = (clip: DOMRect) =>
        glow.left >= clip.left &&
        glow.top >= clip.top &&
        glow.right <= clip.right &&
        glow.bottom <= clip.bottom;
      return { transform: style.transform, blur, inList: inside(list), inPanel: inside(panel) };
    });
  };
  expect(await clipped(0)).toEqual({
    transform: "matrix(1, 0, 0, 1, 5, 0)",
    blur: 20,
    inList: true,
    inPanel: true,
  });
  await shot(page, "row-hover-1280.png");
  await page.context().close();

  const three = await open({ width: 1280, leaderboard: pilots.slice(0, 3) });
  await three.waitForSelector(".leaderboard-row");
  await three.locator(".leaderboard-row").nth(2).hover();
  await three.waitForTimeout(400);
  const last = await three
    .locator(".leaderboard-row")
    .nth(2)
    .evaluate((el) => {
      const r = el.getBoundingClientRect();
      const list = el.parentElement!.getBoundingClientRect();
      return { glowBottom: r.bottom + 6 + 20, listBottom: list.bottom };
    });
  expect(last.glowBottom).toBeLessThanOrEqual(last.listBottom);
  await three.context().close();
});

test("values past a season's widths are cut, whole in their tooltips, and the columns stay", async () => {
  const huge = {
    ...pilots[9],
    score: 1234567890123,
    level: 1234,
    enemiesKilled: 123456789,
    timeSurvived: 3600 * 1000,
  };
  const page = await open({ width: 1280, leaderboard: [...pilots.slice(0, 9), huge] });
  await page.waitForSelector(".leaderboard-row");
  const rows = await rowCells(page);
  const last = rows[9];
  expect(last.slice(2, 6).map((c) => [c.cut, c.title])).toEqual([
    [true, "1,234,567,890,123"],
    [true, "1234"],
    [true, "123456789"],
    [true, "60000m 0s"],
  ]);
  for (let column = 0; column < 7; column++) {
    expect(spread(rows.map((r) => r[column].x))).toBeLessThan(0.5);
  }
  await page.locator(".leaderboard-row").nth(9).scrollIntoViewIfNeeded();
  await shot(page, "leaderboard-huge-values-1280.png");
  await page.context().close();
});

test("PLAY keeps its width and centres its label", async () => {
  const page = await open({
    width: 1280,
    bridge: { commands: { check_for_updates: UP_TO_DATE } },
  });
  await waitForText(page, ".status-line", "Game is up to date!");
  const measure = () =>
    page.locator(".play").evaluate((el) => {
      const r = el.getBoundingClientRect();
      const label = el.querySelector(".play-label")!.getBoundingClientRect();
      return {
        width: r.width,
        height: r.height,
        offCentre: label.x + label.width / 2 - (r.x + r.width / 2),
      };
    });
  const idle = await measure();
  await page.click(".play");
  await waitForText(page, ".play", "LAUNCHING...");
  const launching = await measure();
  expect(launching).toEqual({ ...idle, offCentre: launching.offCentre });
  for (const m of [idle, launching]) expect(Math.abs(m.offCentre)).toBeLessThan(0.5);
  // The padding the button is drawn with stays around its longest label.
  const padding = await page
    .locator(".play")
    .evaluate(
      (el) =>
        el.getBoundingClientRect().width - el.querySelector(".play-label")!.getBoundingClientRect().width,
    );
  expect(padding).toBeCloseTo(96, 0);
  await page.context().close();
});

test("the title strip's buttons are drawn alike, and the stat symbols from the style sheet's outlines", async () => {
  const page = await open({ width: 1280 });
  await page.waitForSelector(".leaderboard-row");
  const glyphs = await page.locator(".title-button").evaluateAll((buttons) =>
    buttons.map((b) => {
      const svg = b.querySelector("svg")!;
      const r = svg.getBoundingClientRect();
      const box = b.getBoundingClientRect();
      const style = getComputedStyle(svg);
      return {
        label: b.getAttribute("aria-label"),
        text: b.textContent,
        width: r.width,
        height: r.height,
        centred:
          Math.abs(r.x + r.width / 2 - (box.x + box.width / 2)) < 0.5 &&
          Math.abs(r.y + r.height / 2 - (box.y + box.height / 2)) < 0.5,
        stroke: style.stroke,
        strokeWidth: style.strokeWidth,
      };
    }),
  );
  const drawn = {
    text: "",
    width: 10,
    height: 10,
    centred: true,
    stroke: "rgb(137, 211, 224)",
    strokeWidth: "1px",
  };
  expect(glyphs).toEqual([
    { label: "Minimise", ...drawn },
    { label: "Close", ...drawn },
  ]);
  const symbols = await page
    .locator(".leaderboard-row")
    .first()
    .evaluate((row) =>
      [".kills", ".time"].map((s) => {
        const style = getComputedStyle(row.querySelector(s)!, "::before");
        return {
          content: style.content,
          mask: style.maskImage.startsWith('url("data:image/svg+xml'),
          width: parseFloat(style.width),
          height: parseFloat(style.height),
          paint: style.backgroundColor,
        };
      }),
    );
  // 1em of the cells' 0.9rem.
  const size = expect.closeTo(14.4, 1);
  const symbol = { mask: true, width: size, height: size, paint: "rgb(204, 204, 204)" };
  expect(symbols).toEqual([
    { content: '"⚔ "', ...symbol },
    { content: '"⏱ "', ...symbol },
  ]);
  await page
    .locator(".leaderboard-row")
    .first()
    .screenshot({ path: join(screenshotDir, "row-symbols.png") });
  await page.context().close();
});

test("the page packages only the pictures it shows", async () => {
  const own = await serveDist();
  try {
    const { page } = await openScreen(browser, own.origin, { leaderboard: pilots });
    await page.waitForFunction(() =>
      [...document.images].every((img) => img.complete && img.naturalWidth > 0),
    );
    const packaged = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
        e.isDirectory() ? packaged(join(dir, e.name)) : [relative(distDir, join(dir, e.name))],
      );
    expect(packaged(distDir).filter((file) => !own.served.has(file))).toEqual([]);
    expect([...own.served].filter((f) => f.endsWith(".png")).sort()).toEqual(["favicon.png", "logo.png"]);
    await page.context().close();
  } finally {
    await own.close();
  }
});
