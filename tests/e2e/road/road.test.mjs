// The whole road of ordinary starts, with the real program and page against the real content
// server (nginx with the project's site configuration) serving a game published by
// ortavine_publish: the first start downloads the game and plays it, the second finds it up to
// date, a republished game brings only its changed file, and only ranges of its changed chunks
// when that is a large asset with a few bytes changed, a server that goes away mid-download leaves
// a cache that the next download completes, and a launcher release published with
// ortavine_publish is offered, verified and installed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import {
  appendFileSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { Launcher, isolatedFolders, removeFolders, sleep, waitFor } from "../support/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../..");
const pki = process.env.ORTAVINE_TEST_PKI_DIR;
const port = process.env.ORTAVINE_TEST_PORT;
const publishTool = process.env.ORTAVINE_PUBLISH;
const serve = join(repo, "tools/server/serve");

const work = mkdtempSync(join(tmpdir(), "ortavine-road-"));
const game = join(work, "game");
const site = join(work, "site");
const serverState = join(work, "server");

function publish(version) {
  execFileSync(publishTool, ["manifest", "--version", version, "--out", site, game], { stdio: "pipe" });
  return JSON.parse(readFileSync(join(site, "manifest.json"), "utf8"));
}

function startServer({ rate } = {}) {
  const args = ["start", serverState, "--root", site, "--port", port, "--cert", `${pki}/server.pem`];
  args.push("--key", `${pki}/server.key`, "--leaderboard", join(repo, "demo/leaderboard.json"));
  if (rate) args.push("--rate", String(rate));
  execFileSync(serve, args, { stdio: "pipe" });
}

function stopServer() {
  execFileSync(serve, ["stop", serverState], { stdio: "pipe" });
}

// The paths the server was asked for, in order, from its access log; `since` is an earlier length.
function requests(since = 0) {
  return responses(since).map((r) => r.path);
}

// The same requests with the status, the body length of each answer and the Range asked for.
function responses(since = 0) {
  const log = join(serverState, "access.log");
  if (!existsSync(log)) return [];
  const answers = readFileSync(log, "utf8")
    .split("\n")
    .map((line) => /"GET (\S+) HTTP[^"]*" (\d+) (\d+) origin="[^"]*" range="([^"]*)"/.exec(line))
    .filter(Boolean)
    .map(([, path, status, bytes, range]) => ({ path, status: Number(status), bytes: Number(bytes), range }));
  return answers.slice(since);
}

const cacheDir = (folders) => join(folders.data, "net.quellmark.ov", "game_cache");
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

// Each manifest file in the cache: "ok" (the manifest's digest), "missing" or "differs".
function cacheState(folders, manifest) {
  return Object.fromEntries(
    manifest.files.map(({ path, hash }) => {
      const file = join(cacheDir(folders), path);
      return [path, !existsSync(file) ? "missing" : sha256(file) === hash ? "ok" : "differs"];
    }),
  );
}

const screen = (launcher) =>
  launcher.execute(`
    const text = (s) => document.querySelector(s)?.textContent ?? null;
    const play = document.querySelector(".play");
    return {
      status: text(".status-line"),
      error: text(".error-line"),
      bars: [...document.querySelectorAll(".bar-fill")].map((f) => f.style.width),
      play: play && { text: play.textContent, disabled: play.disabled },
    };`);

async function waitForStatus(launcher, status, timeoutMs = 30000) {
  let last;
  try {
    return await waitFor(async () => ((last = await screen(launcher)).status === status ? last : null), {
      what: `the status line "${status}"`,
      timeoutMs,
    });
  } catch (error) {
    throw new Error(`${error.message}; the screen shows ${JSON.stringify(last)}`);
  }
}

async function contextStartingWith(launcher, prefix) {
  return waitFor(
    async () => {
      for (const handle of await launcher.windowHandles()) {
        await launcher.switchToWindow(handle);
        if ((await launcher.currentUrl().catch(() => "")).startsWith(prefix)) return handle;
      }
      return null;
    },
    { what: `a window showing ${prefix}` },
  );
}

// Starts the launcher on `folders`, runs `body` with it, and always ends it.
async function withLauncher(name, folders, body) {
  const launcher = await Launcher.start({ name, folders });
  try {
    return await body(launcher);
  } finally {
    await launcher.stop();
  }
}

const gameFiles = (manifest) => manifest.files.map((f) => `/files/${f.path}`).sort();

describe("the whole road", () => {
  const folders = isolatedFolders("road");
  let manifest;

  before(() => {
    cpSync(join(repo, "demo/game"), game, { recursive: true });
    manifest = publish("1.0.0");
    startServer();
  });

  after(() => {
    try {
      stopServer();
    } catch {}
    removeFolders(folders);
    rmSync(work, { recursive: true, force: true });
  });

  test("first start: the game is downloaded, PLAY opens it, closing it brings the launcher back", async () => {
    const mark = requests().length;
    await withLauncher("road-first", folders, async (launcher) => {
      const done = await waitForStatus(launcher, "Game is up to date!");
      assert.deepEqual(done, {
        status: "Game is up to date!",
        error: "",
        bars: ["100%", "100%"],
        play: { text: "PLAY", disabled: false },
      });

      // The check found every file missing, so the download fetched the manifest again and each file
      // once.
      const asked = requests(mark);
      assert.equal(asked.filter((p) => p === "/manifest.json").length, 2, asked.join(" "));
      assert.deepEqual(asked.filter((p) => p.startsWith("/files/")).sort(), gameFiles(manifest));
      assert.ok(
        Object.values(cacheState(folders, manifest)).every((s) => s === "ok"),
        JSON.stringify(cacheState(folders, manifest)),
      );

      // The leaderboard (allowed by the server only for the page's origin) and the web font came from
      // the same server.
      const extras = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      const rows = () => document.querySelectorAll(".leaderboard-row");
      const wait = (check, left = 100) => check() || left === 0 ? Promise.resolve() :
        new Promise((r) => setTimeout(r, 100)).then(() => wait(check, left - 1));
      wait(() => rows().length > 0 || document.querySelector(".leaderboard-container .error"))
        .then(() => document.fonts.ready)
        .then(() => done({
          rows: rows().length,
          first: document.querySelector(".leaderboard-row .player")?.textContent ?? null,
          error: document.querySelector(".leaderboard-container .error")?.textContent ?? null,
          orbitron: [...document.fonts].filter((f) => f.family.replace(/["']/g, "") === "Orbitron")
            .map((f) => f.weight + " " + f.status),
        }), (e) => done({ failed: String(e) }));`);
      assert.deepEqual(extras, { rows: 10, first: "NovaStrike", error: null, orbitron: ["700 loaded"] });
      const extraRequests = requests(mark);
      for (const path of [
        "/api/leaderboard",
        "/css2?family=Orbitron:wght@700&display=swap",
        "/fonts/orbitron-latin-700-normal.woff2",
      ]) {
        assert.ok(extraRequests.includes(path), `${path} in ${extraRequests.join(" ")}`);
      }
      await launcher.screenshot("road-1-launcher-up-to-date");

      // PLAY, clicked as a user does: the game window opens on the sample game from the cache.
      await launcher.xClick(".play");
      await contextStartingWith(launcher, "game:");
      const page = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      const ready = () => window.ortavineDemo && window.ortavineDemo.assets().ship && window.ortavineDemo.assets().enemy;
      const wait = (left = 100) => ready() || left === 0 ? Promise.resolve() :
        new Promise((r) => setTimeout(r, 100)).then(() => wait(left - 1));
      wait().then(() => fetch("assets/laser.wav")).then(async (sound) => done({
        url: location.href,
        title: document.title,
        background: getComputedStyle(document.body).backgroundColor,
        assets: window.ortavineDemo.assets(),
        sound: { status: sound.status, bytes: (await sound.arrayBuffer()).byteLength },
        state: window.ortavineDemo.state(),
      }), (e) => done({ failed: String(e) }));`);
      const wav = manifest.files.find((f) => f.path === "assets/laser.wav");
      assert.deepEqual(page, {
        url: "game://localhost/index.html",
        title: "Ortavine",
        background: "rgb(5, 5, 15)",
        assets: { ship: true, enemy: true, laser: page.assets?.laser },
        sound: { status: 200, bytes: wav.size },
        state: { score: 0, level: 1, lives: 3, over: false },
      });
      await sleep(1500);
      await launcher.screenScreenshot("road-2-game");

      // Escape in the game asks for its window to close; the launcher comes back as it was.
      await launcher.xdotool("key", "Escape");
      await waitFor(async () => (await launcher.windowHandles()).length === 1, {
        what: "the game window to close",
      });
      await contextStartingWith(launcher, "app:");
      assert.equal((await screen(launcher)).status, "Game is up to date!");
      await launcher.screenScreenshot("road-3-back-in-launcher");
    });
  });

  test("second start: the game is up to date and no file is requested", async () => {
    const mark = requests().length;
    await withLauncher("road-second", folders, (launcher) => waitForStatus(launcher, "Game is up to date!"));
    const asked = requests(mark);
    assert.deepEqual(
      asked.filter((p) => p === "/manifest.json"),
      ["/manifest.json"],
    );
    assert.deepEqual(
      asked.filter((p) => p.startsWith("/files/")),
      [],
    );
  });

  test("a republished game with one changed file downloads that file alone", async () => {
    appendFileSync(join(game, "style.css"), "\n#hud b {\n  color: #4ade80;\n}\n");
    manifest = publish("1.0.1");
    const mark = requests().length;
    await withLauncher("road-republished", folders, async (launcher) => {
      await waitForStatus(launcher, "Game is up to date!");
      assert.deepEqual(
        requests(mark).filter((p) => p.startsWith("/files/")),
        ["/files/style.css"],
      );
      assert.ok(Object.values(cacheState(folders, manifest)).every((s) => s === "ok"));
      assert.deepEqual(await launcher.invoke("check_for_updates"), {
        ok: true,
        value: "Game is up to date (v1.0.1)",
      });
    });
  });

  test("a republished game with a few bytes of a large asset changed brings only ranges of it", async () => {
    // Random bytes: what a packed level looks like to the chunk cutter.
    const level = join(game, "level.pak");
    const bytes = randomBytes(3 * 1024 * 1024);
    writeFileSync(level, bytes);
    manifest = publish("1.0.2");
    await withLauncher("road-large-asset", folders, (launcher) =>
      waitForStatus(launcher, "Game is up to date!"),
    );

    for (const at of [200000, 1600000]) bytes[at] ^= 0xff;
    writeFileSync(level, bytes);
    manifest = publish("1.0.3");
    const hash = manifest.files.find((f) => f.path === "level.pak").hash;
    const mark = requests().length;
    try {
      await withLauncher("road-delta", folders, async (launcher) => {
        await waitForStatus(launcher, "Game is up to date!");
        const asked = responses(mark).filter(
          (r) => r.path.startsWith("/files/") || r.path.startsWith("/chunks/"),
        );
        assert.deepEqual(
          asked.filter((r) => r.path.startsWith("/chunks/")).map((r) => [r.path, r.status]),
          [[`/chunks/${hash}`, 200]],
          JSON.stringify(asked),
        );
        const ranges = asked.filter((r) => r.path.startsWith("/files/"));
        assert.ok(ranges.length > 0, JSON.stringify(asked));
        for (const r of ranges) {
          assert.equal(r.path, "/files/level.pak", JSON.stringify(asked));
          assert.equal(r.status, 206, JSON.stringify(asked));
          assert.match(r.range, /^bytes=\d+-\d+$/, JSON.stringify(asked));
        }
        const sent = ranges.reduce((sum, r) => sum + r.bytes, 0);
        assert.ok(sent < bytes.length / 4, `${sent} bytes of ${bytes.length} sent`);
        assert.ok(Object.values(cacheState(folders, manifest)).every((s) => s === "ok"));
      });
    } finally {
      // The steps below send every file slowly; a large one would only make them wait.
      rmSync(level);
    }
  });

  test("server down, then the download moves the bars and status line; cut mid-file, the next download resumes it", async () => {
    // A large file in the middle of the list, sent slowly, so the download can be watched and cut.
    writeFileSync(join(game, "music.bin"), Buffer.alloc(600 * 1024, 7));
    manifest = publish("1.1.0");
    const names = manifest.files.map((f) => f.path);
    const big = names.indexOf("music.bin");
    assert.ok(big > 0 && big < names.length - 1, names.join(" "));
    stopServer();

    const fresh = isolatedFolders("road-cut");
    try {
      await withLauncher("road-cut", fresh, async (launcher) => {
        // No server: the check fails and says so.
        const down = await waitForStatus(launcher, "Update check failed");
        assert.match(down.error, /^Error: Failed to fetch manifest: /);
        assert.deepEqual(down.play, { text: "PLAY", disabled: false });
        await launcher.screenshot("road-4-server-down");

        // Every change of the status line and the bars from here on, as the page shows it.
        await launcher.execute(`
        window.__road = [];
        const look = () => {
          const now = {
            status: document.querySelector(".status-line").textContent,
            bars: [...document.querySelectorAll(".bar-fill")].map((f) => f.style.width),
          };
          const last = window.__road.at(-1);
          if (!last || last.status !== now.status || last.bars.join() !== now.bars.join()) window.__road.push(now);
        };
        new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
        startServer({ rate: 100000 });
        await launcher.click(".refresh");
        const before = `Downloading: ${names[big - 1]} (${big}/${names.length})`;
        await waitForStatus(launcher, before);
        const seen = await launcher.execute("return window.__road");
        const progress = seen.filter((s) => s.status.startsWith("Downloading: "));
        assert.deepEqual(
          progress.map((s) => s.status),
          names.slice(0, big).map((n, i) => `Downloading: ${n} (${i + 1}/${names.length})`),
          JSON.stringify(seen),
        );
        progress.forEach((step, i) => {
          const percent = parseFloat(step.bars[0]);
          assert.ok(Math.abs(percent - (100 * (i + 1)) / names.length) < 0.001, JSON.stringify(step));
          assert.equal(step.bars[0], step.bars[1]);
        });
        assert.ok(
          seen.some((s) => s.status === "Downloading updates..."),
          JSON.stringify(seen),
        );
        await sleep(1000);
        await launcher.screenshot("road-5-downloading");

        stopServer();
        const failed = await waitForStatus(launcher, "Download failed");
        assert.match(failed.error, /^Error: /);
        assert.deepEqual(failed.play, { text: "PLAY", disabled: false }, "PLAY keeps the state it had");
        assert.equal(parseFloat(failed.bars[0]).toFixed(3), ((100 * big) / names.length).toFixed(3));
        await launcher.screenshot("road-6-download-failed");

        // The files before the cut are complete; those after it are not there, the cut one is not
        // there complete, and the next check counts exactly those.
        const state = cacheState(fresh, manifest);
        names.slice(0, big).forEach((n) => assert.equal(state[n], "ok", n));
        names.slice(big + 1).forEach((n) => assert.equal(state[n], "missing", n));
        assert.notEqual(state["music.bin"], "ok");

        startServer();
        assert.deepEqual(await launcher.invoke("check_for_updates"), {
          ok: true,
          value: `${names.length - big} files need updating to v1.1.0`,
        });
        const mark = requests().length;
        await launcher.click(".refresh");
        await waitForStatus(launcher, "Game is up to date!");
        // Fetched side by side, so the server may log them in any order.
        const again = responses(mark).filter((r) => r.path.startsWith("/files/"));
        assert.deepEqual(
          again.map((r) => r.path).sort(),
          names
            .slice(big)
            .map((n) => `/files/${n}`)
            .sort(),
        );
        // The cut file went on from what the first download kept: only the rest was sent.
        const rest = again.find((r) => r.path === "/files/music.bin");
        assert.equal(rest.status, 206, JSON.stringify(again));
        assert.ok(rest.bytes > 0 && rest.bytes < 600 * 1024, JSON.stringify(rest));
        assert.ok(Object.values(cacheState(fresh, manifest)).every((s) => s === "ok"));
        await launcher.screenshot("road-7-completed-after-the-cut");
      });
    } finally {
      removeFolders(fresh);
    }
  });
  test("a launcher release published with ortavine_publish is offered, verified and installed", async () => {
    // The installer: a script named as a Windows installer, in a ZIP, that records how it was started.
    const record = join(work, "installer-started.txt");
    const source = join(work, "release");
    mkdirSync(source, { recursive: true });
    writeFileSync(
      join(source, "installer.exe"),
      `#!/bin/sh\nprintf '%s\\0' "$0" "$@" > '${record}.part'\nmv '${record}.part' '${record}'\n`,
      { mode: 0o755 },
    );
    const zip = join(source, "Ortavine-1.1.0.zip");
    execFileSync("zip", ["-j", "-q", zip, join(source, "installer.exe")]);
    const releases = join(site, "releases");
    const publishRelease = () =>
      execFileSync(
        publishTool,
        [
          "release",
          "--version",
          "v1.1.0",
          "--notes",
          "Faster start",
          "--key",
          `${pki}/minisign.key`,
          "--launcher-key",
          readFileSync(`${pki}/minisign.pub.b64`, "utf8").trim(),
          "--url-base",
          `https://127.0.0.1:${port}/releases`,
          "--out",
          releases,
          zip,
        ],
        { stdio: "pipe" },
      );

    const fresh = isolatedFolders("road-release");
    const mark = requests().length;
    try {
      await withLauncher("road-release", fresh, async (launcher) => {
        // The release comes out once the page is up: a dialog that opens while WebDriver still
        // waits for the first page can hold its script call past every time-out. The page is then
        // loaded once more, and its start-up asks again while the test watches for the dialog.
        const alertText = (timeoutMs) =>
          waitFor(() => launcher.call("GET", "/alert/text").catch(() => null), {
            timeoutMs,
            what: "the launcher update dialog",
          }).catch(() => null);
        publishRelease();
        let text = null;
        for (let attempt = 0; !text && attempt < 3; attempt++) {
          await launcher.execute("setTimeout(() => location.reload(), 100); return null;").catch(() => {});
          text = await alertText(30000);
        }
        assert.ok(text, "the page showed no launcher update dialog");
        assert.match(text, /^Launcher update available: v1\.1\.0\n\nFaster start\n/);
        // Accepting starts the update, which ends the program, so the driver's answer to the
        // accept may never come: the program's end is what counts.
        const accepted = launcher.call("POST", "/alert/accept", {}).then(
          () => "answered",
          (error) => error.message,
        );
        const status = await launcher.exitStatus({ timeoutMs: 60000 });
        assert.equal(
          status,
          0,
          `the accept: ${await Promise.race([accepted, sleep(0).then(() => "unanswered")])}`,
        );
        await waitFor(() => existsSync(record), { timeoutMs: 20000, what: "the installer to start" });
        const [program, ...args] = readFileSync(record, "utf8").split("\0").slice(0, -1);
        assert.match(program, /\/Ortavine-1\.1\.0-updater-[A-Za-z0-9]{6}\/installer\.exe$/);
        assert.deepEqual(args, ["/P", "/R", "/UPDATE", "/ARGS", "--automation"]);
      });
      const asked = requests(mark);
      assert.ok(asked.includes("/updater/linux/1.0.0"), asked.join(" "));
      assert.ok(asked.includes("/releases/Ortavine-1.1.0.zip"), asked.join(" "));
    } finally {
      // Withdrawn again: the endpoint answers 204.
      rmSync(join(releases, "latest.json"), { force: true });
      removeFolders(fresh);
    }
  });
});
