// One launcher per player: a second start while one runs hands over to it and ends, and a
// launcher killed outright leaves nothing behind that stops the next start.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { Launcher, binary, waitFor } from "../support/harness.mjs";

const title = "Ortavine Launcher";

// Starts the program as a player would (no driver, no automation) in the launcher's own folders.
function startAgain(launcher, { display = true } = {}) {
  const env = { ...launcher.env };
  if (!display) {
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
  }
  const child = spawn(binary, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const started = Date.now();
  const ended = new Promise((resolve) =>
    child.once("exit", (code, signal) => resolve({ code, signal, ms: Date.now() - started, stderr })),
  );
  return { child, ended };
}

async function ended(run, timeoutMs) {
  const timer = new Promise((resolve) => setTimeout(() => resolve(null), timeoutMs));
  return Promise.race([run.ended, timer]);
}

// Top-level windows of the display, bottom first.
async function stackingOrder(launcher) {
  const text = execFileSync("xwininfo", ["-root", "-children"], { env: launcher.env, encoding: "utf8" });
  const ids = [...text.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((match) => Number(match[1]));
  // xwininfo lists the children top first.
  return ids.reverse();
}

function windowPid(window) {
  return Number(/_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(window.props)?.[1]);
}

test("a second start hands over to the running launcher, which comes forward", async () => {
  const launcher = await Launcher.start({ name: "instance" });
  try {
    const first = await waitFor(() => launcher.xWindow(title), { what: "the launcher window" });
    const firstPid = windowPid(first);
    assert.ok(firstPid > 0, first.props);

    // Hidden by its own page (as the player could have left it), then started again: without a
    // display the second start could open no window at all, so its status 0 says it never tried.
    assert.deepEqual(await launcher.bridge("window.hide"), { ok: true, value: null });
    await waitFor(async () => !(await launcher.xWindow(title)).mapped, { what: "the window hidden" });
    const headless = await ended(startAgain(launcher, { display: false }), 10000);
    assert.ok(headless, "the second start did not end within 10 s");
    assert.equal(headless.code, 0, headless.stderr);
    const shown = await waitFor(
      async () => {
        const window = await launcher.xWindow(title);
        return window.mapped ? window : null;
      },
      { what: "the first launcher's window shown again" },
    );
    assert.equal(shown.id, first.id);
    assert.equal(windowPid(shown), firstPid);

    // Another program's window on top of it (a newly mapped window goes on top): the next start
    // brings the launcher back above it. Without a window manager there is no focus to look at,
    // but the stacking order is the X server's own.
    const other = spawn("xmessage", ["-name", "other", "-title", "Another program", "on top"], {
      env: launcher.env,
      stdio: "ignore",
    });
    try {
      const otherWindow = await waitFor(() => launcher.xWindow("Another program"), {
        what: "the other window",
      });
      const launcherAbove = async () => {
        const order = await stackingOrder(launcher);
        return order.indexOf(Number(first.id)) > order.indexOf(Number(otherWindow.id));
      };
      assert.equal(await launcherAbove(), false, "the other window opened below the launcher");
      // On the same display as the player's: it ends as quickly, and the first still answers.
      const onDisplay = await ended(startAgain(launcher), 10000);
      assert.ok(onDisplay, "the start on the display did not end within 10 s");
      assert.equal(onDisplay.code, 0, onDisplay.stderr);
      assert.ok(onDisplay.ms < 5000, `the second start took ${onDisplay.ms} ms`);
      await waitFor(launcherAbove, { what: "the launcher raised above the other window" });
    } finally {
      other.kill("SIGTERM");
    }
    assert.deepEqual(await launcher.invoke("check_launcher_update"), {
      ok: true,
      value: "Checking for launcher updates...",
    });

    // Killed outright, the first leaves its lock file and socket behind; the next start runs.
    process.kill(firstPid, "SIGKILL");
    // A window being destroyed can vanish between the search and the look at it.
    await waitFor(async () => !(await launcher.xWindow(title).catch(() => "going")), {
      what: "the killed launcher's window gone",
    });
    const next = startAgain(launcher);
    try {
      const window = await waitFor(
        async () => {
          const found = await launcher.xWindow(title).catch(() => null);
          return found && found.mapped ? found : null;
        },
        { timeoutMs: 30000, what: "the next launcher's window" },
      );
      assert.equal(windowPid(window), next.child.pid);
      // And it is the running one now: a start after it hands over to it.
      const after = await ended(startAgain(launcher, { display: false }), 10000);
      assert.ok(after, "the start after the restart did not end within 10 s");
      assert.equal(after.code, 0, after.stderr);
    } finally {
      next.child.kill("SIGTERM");
      await ended(next, 10000);
    }
  } finally {
    await launcher.stop();
    launcher.cleanup();
  }
});

test("two data folders never meet", async () => {
  const launcher = await Launcher.start({ name: "instance-other" });
  try {
    await waitFor(() => launcher.xWindow(title), { what: "the launcher window" });
    // Another player's folder (another test home): a launcher of its own, which needs a display.
    const home = mkdtempSync(join(tmpdir(), "ortavine-instance-other-"));
    try {
      const env = { ...launcher.env, XDG_DATA_HOME: home };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      const other = spawnSync(binary, [], { env, encoding: "utf8", timeout: 30000 });
      assert.equal(other.status, 101, other.stderr);
      assert.match(other.stderr, /^error while running the application: .+$/m);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  } finally {
    await launcher.stop();
    launcher.cleanup();
  }
});
