// Goes down the launcher's whole road once by itself, on a display of its own (Xvfb), against the
// local content server that scripts/run started, and saves a screenshot of every stage:
// the start, the download, the up-to-date screen with the leaderboard, the game, and the launcher
// back after the game. Run by scripts/run where there is no display.
//
//   ORTAVINE_BINARY=<launcher> ORTAVINE_E2E_OUT=<folder for the pictures> node tools/tour/tour.mjs
import { Launcher, isolatedFolders, sleep, waitFor } from "../../tests/e2e/support/harness.mjs";

const shots = [];
let launcher = null;

async function stop() {
  if (launcher) {
    const running = launcher;
    launcher = null;
    await running.stop();
    running.cleanup();
  }
}
let interrupted = false;
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => {
    interrupted = true;
    console.log("Stopped: the launcher, its driver and its display are ended.");
    stop().finally(() => process.exit(130));
  });
}

const screen = () =>
  launcher.execute(`
    const play = document.querySelector(".play");
    return {
      status: document.querySelector(".status-line")?.textContent ?? "",
      error: document.querySelector(".error-line")?.textContent ?? "",
      play: play ? (play.disabled ? "disabled" : "enabled") : "missing",
    };`);

async function shoot(name, what, { wholeScreen = false } = {}) {
  const file = wholeScreen ? await launcher.screenScreenshot(name) : await launcher.screenshot(name);
  const now = await screen().catch(() => null);
  shots.push({ file, what });
  console.log(`  ${what}: ${file}`);
  if (now && !wholeScreen)
    console.log(`    status "${now.status}"${now.error ? `, error "${now.error}"` : ""}, PLAY ${now.play}`);
}

async function waitForScreen(check, what, timeoutMs = 60000) {
  let last = null;
  try {
    return await waitFor(
      async () => {
        const now = await screen().catch(() => null);
        // A reading taken while the page is busy may come back empty; the next one counts.
        if (!now || typeof now.status !== "string") return null;
        last = now;
        return check(now) ? now : null;
      },
      { what, timeoutMs, intervalMs: 50 },
    );
  } catch (error) {
    throw new Error(`${error.message}; the screen showed ${JSON.stringify(last)}`);
  }
}

async function switchTo(prefix) {
  return waitFor(
    async () => {
      for (const handle of await launcher.windowHandles()) {
        await launcher.switchToWindow(handle);
        if ((await launcher.currentUrl().catch(() => "")).startsWith(prefix)) return handle;
      }
      return null;
    },
    { what: `the window showing ${prefix}`, timeoutMs: 20000 },
  );
}

async function main() {
  console.log("The road, stage by stage:");
  launcher = await Launcher.start({ name: "tour", folders: isolatedFolders("tour") });
  await shoot("01-start", "1. the launcher has started and checks the game");

  // Half-way through the list, so the picture shows the bars moving.
  const halfWay = (status) => {
    const at = /^Downloading: .* \((\d+)\/(\d+)\)$/.exec(status);
    return at && 2 * Number(at[1]) >= Number(at[2]);
  };
  const downloading = await waitForScreen(
    (s) => halfWay(s.status) || s.status === "Game is up to date!" || s.status.includes("failed"),
    "the download",
  );
  if (downloading.status.startsWith("Downloading: ")) {
    await shoot("02-downloading", "2. the game files are downloading: bars and status line move");
  }

  const done = await waitForScreen(
    (s) => s.status === "Game is up to date!" || s.status.includes("failed"),
    "the end of the update",
  );
  if (done.status !== "Game is up to date!")
    throw new Error(`the update ended with "${done.status}": ${done.error}`);
  // The leaderboard loads on its own; give it and the font a moment.
  await launcher
    .executeAsync(
      `const done = arguments[arguments.length - 1];
      const ready = () => document.querySelector(".leaderboard-row, .leaderboard-container .error");
      const wait = (left) => ready() || !left ? done() : setTimeout(() => wait(left - 1), 100);
      document.fonts.ready.then(() => wait(50));`,
    )
    .catch(() => {});
  await sleep(800);
  await shoot("03-up-to-date", "3. the game is up to date, PLAY is enabled, the leaderboard is shown");

  await launcher.xClick(".play");
  await switchTo("game:");
  await sleep(1500);
  // A little play: steer and fire for a moment.
  await launcher.xdotool(
    "keydown",
    "space",
    "keydown",
    "Left",
    "sleep",
    "0.7",
    "keyup",
    "Left",
    "keydown",
    "Right",
  );
  await launcher.xdotool("sleep", "0.9", "keyup", "Right", "keyup", "space");
  await shoot("04-game", "4. PLAY opened the game window with the sample game (whole screen)", {
    wholeScreen: true,
  });

  // Escape in the game closes its window; the launcher comes back.
  await launcher.xdotool("key", "Escape");
  await waitFor(async () => (await launcher.windowHandles()).length === 1, {
    what: "the game window to close",
  });
  await switchTo("app:");
  await sleep(500);
  await shoot("05-back-in-launcher", "5. the game window closed and the launcher is back");

  // The launcher's own close button ends the program.
  await launcher.xClick(".title-button.close");
  const status = await launcher.exitStatus({ timeoutMs: 10000 });
  console.log(`  6. the close button ended the launcher with exit status ${status}`);
  await stop();
  console.log(`\n${shots.length} screenshots of the road are in ${process.env.ORTAVINE_E2E_OUT}`);
}

main().catch(async (error) => {
  if (interrupted) return;
  console.error(`The road stopped: ${error.message}`);
  const log = launcher?.driverLog?.trim();
  if (log)
    console.error(`The launcher's and its driver's last words:\n${log.split("\n").slice(-15).join("\n")}`);
  if (launcher) await shoot("failure", "the screen when the road stopped").catch(() => {});
  await stop();
  process.exit(1);
});
