// Serves the built page from loopback, opens it in Debian's Chromium with a scripted bridge
// injected before the page's scripts, and answers the page's outside requests itself.
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Dialog, type Page } from "playwright-core";

export const distDir = required("ORTAVINE_UI_DIST");
export const screenshotDir = required("ORTAVINE_SCREENSHOT_DIR");
export const fontOrigin = required("ORTAVINE_FONT_ORIGIN");
export const leaderboardOrigin = required("ORTAVINE_LEADERBOARD_ORIGIN");

// The display face the font service gives the launcher, so that text is measured as players see it.
const orbitron = fileURLToPath(
  new URL(
    "../../../ui/node_modules/@fontsource/orbitron/files/orbitron-latin-700-normal.woff2",
    import.meta.url,
  ),
);
const fontFace = `@font-face {
  font-family: "Orbitron";
  font-style: normal;
  font-weight: 700;
  font-display: swap;
  src: url(${fontOrigin}/fonts/orbitron.woff2) format("woff2");
  unicode-range: U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308,
    U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD;
}`;

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the build sets it when it registers this test)`);
  return value;
}

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
};

/** Like the shell: packaged files by path, anything else falls back to index.html. */
export async function serveDist(): Promise<{
  origin: string;
  /** Every packaged file the pages asked for, by its path in the dist folder. */
  served: Set<string>;
  close: () => Promise<void>;
}> {
  const served = new Set<string>();
  const server: Server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    let file = join(distDir, path);
    let body: Buffer;
    try {
      if (!file.startsWith(distDir) || path === "/") throw new Error("not a packaged file");
      body = await readFile(file);
    } catch {
      file = join(distDir, "index.html");
      body = await readFile(file);
    }
    served.add(relative(distDir, file));
    response.writeHead(200, {
      "content-type": types[extname(file)] ?? "application/octet-stream",
    });
    response.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    served,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** What the scripted bridge answers. A command missing here stays pending until the test settles it. */
export interface BridgeScript {
  commands?: Record<string, { ok: unknown } | { fail: string }>;
  /** A launcher release to offer, and the progress messages its download sends before it stalls. */
  release?: { version: string; body: string | null; messages: unknown[] };
}

export interface ScreenOptions {
  width?: number;
  height?: number;
  locale?: string;
  bridge?: BridgeScript;
  leaderboard?: unknown;
  /** The leaderboard service can't be reached. */
  leaderboardDown?: boolean;
  /** Answers the page's dialogs (confirm); without it they are dismissed. */
  onDialog?: (dialog: Dialog) => Promise<void>;
}

// Runs in the page before its own scripts: the stand-in for the shell's injected bridge.
function installFakeBridge(script: BridgeScript): void {
  type Handler = (event: { event: string; payload: unknown }) => void;
  const calls: string[] = [];
  const handlers: Record<string, Handler[]> = {};
  const pending: Record<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }> = {};
  const fake = {
    calls,
    deliver(event: string, payload: unknown) {
      for (const handler of handlers[event] ?? []) handler({ event, payload });
    },
    settle(name: string, outcome: { ok: unknown } | { fail: string }) {
      const p = pending[name];
      delete pending[name];
      if ("ok" in outcome) p.resolve(outcome.ok);
      else p.reject(outcome.fail);
    },
  };
  const windowOp = (name: string) => () => {
    calls.push(`window.${name}`);
    return Promise.resolve();
  };
  (window as unknown as { __fake: typeof fake }).__fake = fake;
  (window as unknown as { __bridge: unknown }).__bridge = {
    invoke(name: string) {
      calls.push(name);
      const outcome = script.commands?.[name];
      if (!outcome) return new Promise((resolve, reject) => (pending[name] = { resolve, reject }));
      return "ok" in outcome ? Promise.resolve(outcome.ok) : Promise.reject(outcome.fail);
    },
    listen(event: string, handler: Handler) {
      calls.push(`listen ${event}`);
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    emit: () => Promise.resolve(),
    window: {
      minimize: windowOp("minimize"),
      close: windowOp("close"),
      hide: windowOp("hide"),
      show: windowOp("show"),
      setFocus: windowOp("setFocus"),
    },
    opener: { openUrl: () => Promise.resolve() },
    updater: {
      check: () => {
        calls.push("updater.check");
        const r = script.release;
        return Promise.resolve(
          r ? { rid: 1, currentVersion: "1.0.0", version: r.version, date: null, body: r.body } : null,
        );
      },
      downloadAndInstall: (rid: number, onEvent: (message: unknown) => void) => {
        calls.push(`updater.downloadAndInstall ${rid}`);
        for (const message of script.release?.messages ?? []) onEvent(message);
        return new Promise(() => {});
      },
    },
  };
}

export async function openScreen(
  browser: Browser,
  origin: string,
  options: ScreenOptions = {},
): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 720 },
    locale: options.locale ?? "en-US",
  });
  // The page's only outside requests are the font and the leaderboard; both are answered here, and
  // anything else that is not the served page is refused so nothing leaves the machine.
  await context.route(
    (url) => url.origin !== origin,
    async (route) => {
      const url = new URL(route.request().url());
      if (`${url.origin}${url.pathname}` === `${leaderboardOrigin}/api/leaderboard`) {
        if (options.leaderboardDown) return route.abort("connectionrefused");
        await route.fulfill({
          status: 200,
          contentType: "application/json",
          headers: { "access-control-allow-origin": "*" },
          body: JSON.stringify(options.leaderboard ?? []),
        });
      } else if (`${url.origin}${url.pathname}` === `${fontOrigin}/css2`) {
        await route.fulfill({ status: 200, contentType: "text/css", body: fontFace });
      } else if (`${url.origin}${url.pathname}` === `${fontOrigin}/fonts/orbitron.woff2`) {
        await route.fulfill({
          status: 200,
          contentType: "font/woff2",
          headers: { "access-control-allow-origin": "*" },
          body: await readFile(orbitron),
        });
      } else {
        await route.abort();
      }
    },
  );
  await context.addInitScript(installFakeBridge, options.bridge ?? {});
  const onDialog = options.onDialog;
  if (onDialog) context.on("page", (p) => p.on("dialog", onDialog));
  const page = await context.newPage();
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector(".play");
  await page.waitForFunction(() =>
    [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Orbitron" && f.status === "loaded"),
  );
  return { context, page };
}

export const bridgeCalls = (page: Page): Promise<string[]> =>
  page.evaluate(() => (window as unknown as { __fake: { calls: string[] } }).__fake.calls.slice());

export const deliver = (page: Page, event: string, payload: unknown): Promise<void> =>
  page.evaluate(
    ([e, p]) =>
      (
        window as unknown as {
          __fake: { deliver(e: string, p: unknown): void };
        }
      ).__fake.deliver(e, p),
    [event, payload] as const,
  );

export const settle = (
  page: Page,
  name: string,
  outcome: { ok: unknown } | { fail: string },
): Promise<void> =>
  page.evaluate(
    ([n, o]) =>
      (window as unknown as { __fake: { settle(n: string, o: unknown): void } }).__fake.settle(n, o),
    [name, outcome] as const,
  );

export const shot = (page: Page, name: string): Promise<Buffer> =>
  page.screenshot({ path: join(screenshotDir, name) });
