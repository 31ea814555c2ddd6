// Playing the game with the real program: launch_game with and without the game in the cache,
// the game window and its page served through the game scheme, the return to the launcher, and
// the end of the program when the launcher was closed while playing.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { cpSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { Launcher, sleep, startTwoMonitorDisplay, waitFor } from "../support/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const cacheDir = (folders) => join(folders.data, "net.quellmark.ov", "game_cache");
const notFound = "Game files not found. Please download updates first.";

function x11(launcher, command, ...args) {
  return new Promise((resolve) =>
    execFile(command, args, { env: launcher.env }, (error, stdout) => resolve(error ? "" : stdout)),
  );
}

// The X window whose title is exactly `title`, or null. xdotool's name search ignores case, and
// GTK's hidden leader window is called "ortavine", so the title is checked again as it stands.
async function xWindowTitled(launcher, title) {
  const ids = (await x11(launcher, "xdotool", "search", "--name", `^${title}$`)).split("\n").filter(Boolean);
  for (const id of ids) {
    const name = await x11(launcher, "xprop", "-id", id, "_NET_WM_NAME");
    if (name.trim() !== `_NET_WM_NAME(UTF8_STRING) = ${JSON.stringify(title)}`) continue;
    const info = await x11(launcher, "xwininfo", "-id", id);
    const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    return {
      id,
      x: number("Absolute upper-left X"),
      y: number("Absolute upper-left Y"),
      width: number("Width"),
      height: number("Height"),
      mapped: /Map State:\s+IsViewable/.test(info),
      props: await x11(launcher, "xprop", "-id", id),
    };
  }
  return null;
}

// The X windows of the two labels, by their titles; null when the window doesn't exist.
const launcherX = (launcher) => xWindowTitled(launcher, "Ortavine Launcher");
const gameX = (launcher) => xWindowTitled(launcher, "Ortavine");
const focusedX = async (launcher) => (await x11(launcher, "xdotool", "getwindowfocus")).trim();

// Finds the browsing context showing the game, and makes it the current one.
async function switchToGame(launcher) {
  const handle = await waitFor(
    async () => {
      for (const handle of await launcher.windowHandles()) {
        await launcher.switchToWindow(handle);
        const url = await launcher.currentUrl().catch(() => "");
        if (url.startsWith("game:")) return handle;
      }
      return null;
    },
    { what: "the game window among the session's windows" },
  );
  return handle;
}

async function switchToLauncher(launcher) {
  for (const handle of await launcher.windowHandles()) {
    await launcher.switchToWindow(handle);
    if ((await launcher.currentUrl().catch(() => "")).startsWith("app:")) return handle;
  }
  throw new Error("no launcher window in the session");
}

// What the game page loaded through the scheme, read inside the game window.
function gamePageState(launcher) {
  return launcher.executeAsync(`
    const done = arguments[arguments.length - 1];
    const sprite = document.getElementById("sprite");
    const imageLoaded = sprite.complete ? Promise.resolve() : new Promise((r) => sprite.addEventListener("load", r));
    Promise.all([window.level, imageLoaded]).then(([level]) => done({
      url: location.href,
      script: window.gameScript,
      background: getComputedStyle(document.body).backgroundColor,
      titleColor: getComputedStyle(document.getElementById("title")).color,
      image: [sprite.naturalWidth, sprite.naturalHeight],
      level,
      bridge: typeof window.__bridge,
    }), (error) => done({ error: String(error) }));`);
}

describe("playing the game", () => {
  let launcher;
  before(async () => {
    launcher = await Launcher.start({ name: "game" });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
  });

  test("with an empty cache launch_game is refused and the launcher stays", async () => {
    assert.deepEqual(await launcher.invoke("launch_game"), { ok: false, error: notFound });
    await sleep(300);
    assert.equal((await launcher.windowHandles()).length, 1);
    assert.equal((await launcherX(launcher)).mapped, true);
    assert.equal(await gameX(launcher), null);
  });

  let launcherPage;
  let launcherId;
  test("launch_game hides the launcher and opens the game fullscreen, served from the cache", async () => {
    // Something only this page load holds, to see later that the launcher's page was kept.
    launcherPage = await launcher.execute(`
      window.__kept = "state before the game";
      document.body.dataset.kept = "yes";
      return { origin: performance.timeOrigin, url: location.href };`);
    launcherId = (await launcherX(launcher)).id;

    const cache = cacheDir(launcher.folders);
    mkdirSync(cache, { recursive: true });
    cpSync(join(here, "game"), cache, { recursive: true });
    // A file beside the cache, and a link in the cache that leads to it.
    writeFileSync(join(cache, "..", "secret.txt"), "not part of the game");
    symlinkSync(join(cache, "..", "secret.txt"), join(cache, "leak.txt"));

    assert.deepEqual(await launcher.invoke("launch_game"), { ok: true, value: null });
    const game = await waitFor(() => gameX(launcher).then((w) => w && w.mapped && w), {
      what: "the game window",
    });
    assert.equal((await launcherX(launcher)).mapped, false, "the launcher window is hidden while playing");

    // Borderless fullscreen over Xvfb's whole 1920 x 1080 screen.
    assert.match(game.props, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_FULLSCREEN/);
    const fullscreen = await waitFor(
      () => gameX(launcher).then((w) => w.x === 0 && w.y === 0 && w.width === 1920 && w.height === 1080 && w),
      { what: "the game window to cover the screen", timeoutMs: 5000 },
    ).catch(() => null);
    assert.ok(fullscreen, `game window geometry: ${JSON.stringify(await gameX(launcher))}`);

    assert.equal((await launcher.windowHandles()).length, 2);
    await switchToGame(launcher);
    const state = await gamePageState(launcher);
    assert.deepEqual(state, {
      url: "game://localhost/index.html",
      script: "loaded",
      background: "rgb(12, 34, 56)",
      titleColor: "rgb(250, 200, 0)",
      image: [8, 8],
      level: {
        status: 200,
        type: "application/json",
        cors: "*",
        body: { name: "one", enemies: 3 },
      },
      bridge: "object",
    });
    assert.equal(await launcher.execute(`return document.title`), "Test game");
    await launcher.screenshot("game-window");
    await launcher.screenScreenshot("game-screen");
  });

  test("the game page reaches the bridge, and the scheme refuses what is not in the cache", async () => {
    assert.deepEqual(await launcher.invoke("check_launcher_update"), {
      ok: true,
      value: "Checking for launcher updates...",
    });
    const answers = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      const ask = (path) => fetch(path).then((r) => r.status, (e) => "failed: " + e);
      Promise.all(["data/level.json?v=3", "missing.png", "leak.txt", "../secret.txt", "data/"].map(ask)).then(done);`);
    // A folder is found but can't be served as a file: 404.
    assert.deepEqual(answers, [200, 403, 403, 403, 404]);
  });

  test("a second launch_game while playing leaves the game window as it is", async () => {
    const before = await gameX(launcher);
    const handles = await launcher.windowHandles();
    assert.deepEqual(await launcher.invoke("launch_game"), { ok: true, value: null });
    await sleep(300);
    assert.deepEqual(await launcher.windowHandles(), handles);
    const after = await gameX(launcher);
    assert.equal(after.id, before.id);
    assert.equal(after.mapped, true);
    assert.equal((await launcherX(launcher)).mapped, false);
    // The game page was not reloaded either.
    assert.equal(await launcher.execute(`return window.gameScript`), "loaded");
  });

  test("closing the game window brings the launcher back, focused, with its page as it was", async () => {
    // The game page asks for its window to close, as a game's quit button does. The page goes with
    // its window, so the call's promise is not waited for, and the driver may lose the script's own
    // answer with the window (seen on a busy machine); what happens next is checked below.
    await launcher.execute(`window.__bridge.window.close(); return null;`).catch(() => {});
    await waitFor(() => gameX(launcher).then((w) => w === null), { what: "the game window to go" });
    const shown = await waitFor(() => launcherX(launcher).then((w) => w && w.mapped && w), {
      what: "the launcher window to come back",
    });
    assert.equal(shown.id, launcherId, "the same launcher window, not a new one");
    await waitFor(async () => (await focusedX(launcher)) === launcherId, {
      what: "the launcher to have the focus",
    });

    assert.equal((await launcher.windowHandles()).length, 1);
    await switchToLauncher(launcher);
    assert.deepEqual(
      await launcher.execute(`return {
        kept: window.__kept, dataset: document.body.dataset.kept,
        origin: performance.timeOrigin, url: location.href, focused: document.hasFocus() }`),
      { kept: "state before the game", dataset: "yes", ...launcherPage, focused: true },
    );
    await launcher.screenshot("launcher-after-game");
    await launcher.screenScreenshot("launcher-after-game-screen");
  });

  test("close_launcher while playing leaves the game, and the program ends with 0 when the game closes", async () => {
    assert.deepEqual(await launcher.invoke("launch_game"), { ok: true, value: null });
    await waitFor(() => gameX(launcher).then((w) => w && w.mapped), { what: "the game window" });
    await switchToGame(launcher);

    assert.deepEqual(await launcher.invoke("close_launcher"), { ok: true, value: null });
    await waitFor(() => launcherX(launcher).then((w) => w === null), {
      what: "the launcher window to close",
    });
    assert.equal((await gameX(launcher)).mapped, true);
    assert.equal(await launcher.exitStatus({ timeoutMs: 1000 }), null, "the program runs on with the game");

    // The launcher is gone already: asking again is no error.
    assert.deepEqual(await launcher.invoke("close_launcher"), { ok: true, value: null });

    // The program may end before the driver has its answer; the exit status tells what happened.
    await launcher.execute(`window.__bridge.window.close(); return null;`).catch(() => {});
    assert.equal(await launcher.exitStatus({ timeoutMs: 15000 }), 0);
  });
});

describe("with two monitors", () => {
  let display = null;
  let skipReason = null;
  let launcher;
  before(async () => {
    display = await startTwoMonitorDisplay().catch((error) => {
      skipReason = `no two-monitor X server here: ${error.message}`;
      return null;
    });
    if (display) launcher = await Launcher.start({ name: "game-monitors", display: async () => display });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    } else display?.stop();
  });

  test("the game opens fullscreen on the monitor the launcher is on, not the pointer's", async (t) => {
    if (skipReason) return t.skip(skipReason);
    cpSync(join(here, "game"), cacheDir(launcher.folders), { recursive: true });
    const { id } = await waitFor(() => launcherX(launcher), { what: "the launcher window" });
    // The launcher on the right-hand monitor, the pointer on the left-hand one.
    await launcher.xdotool("windowmove", id, "2300", "200");
    await waitFor(() => launcherX(launcher).then((w) => w.x === 2300), { what: "the launcher to move" });
    await launcher.xdotool("mousemove", "100", "100");

    assert.deepEqual(await launcher.invoke("launch_game"), { ok: true, value: null });
    const covers = await waitFor(
      () =>
        gameX(launcher).then(
          (w) => w?.mapped && w.x === 1920 && w.y === 0 && w.width === 1920 && w.height === 1080,
        ),
      { what: "the game window over the right-hand monitor", timeoutMs: 5000 },
    ).catch(() => false);
    const { props, ...geometry } = (await gameX(launcher)) ?? {};
    assert.ok(covers, `game window: ${JSON.stringify(geometry)}`);
    await launcher.screenScreenshot("game-on-the-right-monitor");
  });
});
