// The installed package as a player's desktop sees it: the desktop entry, the icon in the theme's
// sizes and the software-centre metadata in the system folders, and the program started the way
// the desktop starts it (the entry's Exec line, found on PATH) in a real window under Xvfb,
// against the content server on loopback, until its page has painted and the game is downloaded.
// tests/package/run installs the package before and removes it after.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { sleep, startXvfb, waitFor } from "../e2e/support/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const pki = process.env.ORTAVINE_PACKAGE_PKI;
const port = process.env.ORTAVINE_PACKAGE_PORT;
const publishTool = process.env.ORTAVINE_PUBLISH;
const home = process.env.ORTAVINE_PACKAGE_HOME;
const outDir = process.env.ORTAVINE_PACKAGE_OUT;
const serve = join(repo, "tools/server/serve");

const applications = "/usr/share/applications";
const icons = "/usr/share/icons/hicolor";
const identifier = "net.quellmark.ov";

const work = mkdtempSync(join(tmpdir(), "ortavine-package-"));
const site = join(work, "site");
const serverState = join(work, "server");
let manifest;

const output = (command, args, options = {}) =>
  execFileSync(command, args, { encoding: "utf8", stdio: "pipe", ...options });

function desktopEntry() {
  const text = readFileSync(join(applications, "ortavine.desktop"), "utf8");
  return Object.fromEntries(
    text
      .split("\n")
      .filter((line) => /^[A-Za-z]+=/.test(line))
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
}

// What a desktop runs for an entry whose Exec line has no field codes: the first word, looked up
// on the standard PATH.
function programOf(entry) {
  const [program, ...args] = entry.Exec.split(/\s+/);
  assert.ok(!entry.Exec.includes("%"), `Exec takes no files or URLs: ${entry.Exec}`);
  for (const dir of "/usr/local/bin:/usr/bin:/bin".split(delimiter)) {
    const candidate = join(dir, program);
    if (existsSync(candidate)) return { path: candidate, args };
  }
  assert.fail(`${program} is not on PATH`);
}

function requests() {
  const log = join(serverState, "access.log");
  if (!existsSync(log)) return [];
  return readFileSync(log, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => /"GET ([^ ]+) [^"]*" (\d+)/.exec(line))
    .filter(Boolean)
    .map((match) => ({ path: match[1], status: Number(match[2]) }));
}

before(() => {
  for (const [name, value] of Object.entries({ pki, port, publishTool, home, outDir })) {
    assert.ok(value, `${name} is set by tests/package/run`);
  }
  execFileSync(publishTool, ["manifest", "--version", "1.0.0", "--out", site, join(repo, "demo/game")]);
  manifest = JSON.parse(readFileSync(join(site, "manifest.json"), "utf8"));
  const args = ["start", serverState, "--root", site, "--port", port, "--cert", `${pki}/server.pem`];
  args.push("--key", `${pki}/server.key`, "--leaderboard", join(repo, "demo/leaderboard.json"));
  execFileSync(serve, args, { stdio: "pipe" });
});

after(() => {
  execFileSync(serve, ["stop", serverState], { stdio: "pipe" });
  rmSync(work, { recursive: true, force: true });
});

test("the desktop entry, the icons and the metadata are where the desktop looks for them", () => {
  const entry = desktopEntry();
  output("desktop-file-validate", [join(applications, "ortavine.desktop")]);
  assert.equal(entry.Type, "Application");
  assert.equal(entry.Name, "Ortavine");
  assert.equal(entry.Icon, identifier);
  assert.equal(realpathSync(programOf(entry).path), "/usr/bin/ortavine");
  assert.ok(statSync("/usr/bin/ortavine").mode & 0o111, "the program is executable");

  // The theme's lookup: hicolor/<size>x<size>/apps/<Icon>.png, each as large as its folder says,
  // and the scalable picture.
  for (const size of [16, 24, 32, 48, 64, 128, 256, 512]) {
    const file = join(icons, `${size}x${size}`, "apps", `${entry.Icon}.png`);
    assert.ok(existsSync(file), `${file} is installed`);
    assert.equal(output("identify", ["-format", "%m %wx%h", file]), `PNG ${size}x${size}`);
  }
  // The scalable one is an SVG document that renders at any size asked.
  const scalable = join(icons, "scalable", "apps", `${entry.Icon}.svg`);
  assert.match(readFileSync(scalable, "utf8"), /^\s*(<\?xml[^>]*>\s*)?<svg[\s>]/);
  const rendered = execFileSync("rsvg-convert", ["-w", "1000", "-h", "1000", scalable]);
  assert.equal(output("identify", ["-format", "%m %wx%h", "-"], { input: rendered }), "PNG 1000x1000");

  const metainfo = `/usr/share/metainfo/${identifier}.metainfo.xml`;
  output("appstreamcli", ["validate", "--no-net", "--pedantic", metainfo]);
  const xml = readFileSync(metainfo, "utf8");
  assert.match(xml, /<launchable type="desktop-id">ortavine\.desktop<\/launchable>/);
  assert.match(xml, /<release version="1\.0\.0" date="\d{4}-\d{2}-\d{2}"/);
});

test("started from its desktop entry, the installed program paints its page and downloads the game", async () => {
  const entry = desktopEntry();
  const { path, args } = programOf(entry);
  const xvfb = await startXvfb();
  const folders = {};
  for (const name of ["data", "config", "cache", "tmp"]) {
    folders[name] = join(home, name);
    mkdirSync(folders[name], { recursive: true });
  }
  const program = spawn(path, args, {
    env: {
      PATH: "/usr/local/bin:/usr/bin:/bin",
      HOME: home,
      DISPLAY: xvfb.display,
      XDG_DATA_HOME: folders.data,
      XDG_CONFIG_HOME: folders.config,
      XDG_CACHE_HOME: folders.cache,
      TMPDIR: folders.tmp,
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  let stderr = "";
  program.stderr.on("data", (chunk) => (stderr += chunk));
  const display = { env: { ...process.env, DISPLAY: xvfb.display } };
  try {
    const id = await waitFor(
      () => {
        try {
          return output(
            "xdotool",
            ["search", "--onlyvisible", "--name", "^Ortavine Launcher$"],
            display,
          ).trim();
        } catch {
          return null;
        }
      },
      { timeoutMs: 30000, what: "the launcher window" },
    );
    const window = id.split("\n")[0];
    // Where the window is now: it may be placed (centred) after it first appears, so every look
    // asks again.
    const geometry = () => {
      const info = output("xwininfo", ["-id", window], display);
      const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
      return ["Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"].map(number);
    };
    assert.deepEqual(geometry().slice(2), [1280, 720]);
    // The desktop ties the window to its entry (and so to the entry's icon) by the window's class.
    const windowClass = output("xprop", ["-id", window, "WM_CLASS"], display);
    assert.match(windowClass, new RegExp(`"${entry.StartupWMClass}"`), windowClass);

    // The page has painted when the window shows a picture (the art has thousands of colours, an
    // unpainted window one) that no longer changes between two looks.
    const shot = join(outDir, "installed.png");
    mkdirSync(outDir, { recursive: true });
    const look = () => {
      const [x, y, width, height] = geometry();
      output(
        "import",
        ["-window", "root", "-crop", `${width}x${height}+${x}+${y}`, "+repage", shot],
        display,
      );
      return {
        colours: Number(output("identify", ["-format", "%k", shot])),
        digest: createHash("sha256").update(readFileSync(shot)).digest("hex"),
      };
    };

    // The page checks the game at start and downloads what is missing: every file of the manifest
    // ends up in the player's game cache with the manifest's digest.
    const cache = join(folders.data, identifier, "game_cache");
    await waitFor(
      () =>
        manifest.files.every((file) => {
          const local = join(cache, file.path);
          return (
            existsSync(local) && createHash("sha256").update(readFileSync(local)).digest("hex") === file.hash
          );
        }),
      { timeoutMs: 60000, what: `the game's ${manifest.files.length} files in ${cache}` },
    );
    let previous = look();
    const settled = await waitFor(
      async () => {
        await sleep(500);
        const now = look();
        const same = now.digest === previous.digest;
        previous = now;
        return same && now.colours > 1000 ? now : null;
      },
      { timeoutMs: 30000, what: "a painted page that stays the same" },
    ).catch((error) => {
      throw new Error(`${error.message}; last look: ${previous.colours} colours at ${geometry()} (${shot})`);
    });
    assert.ok(settled.colours > 1000, `${settled.colours} colours`);

    const asked = requests();
    const ok = (path) => asked.some((request) => request.path === path && request.status === 200);
    assert.ok(ok("/manifest.json"), `the manifest was fetched: ${JSON.stringify(asked)}`);
    for (const file of manifest.files)
      assert.ok(ok(`/files/${file.path}`), `/files/${file.path} was fetched`);
    assert.equal(program.exitCode, null, `the program still runs: ${stderr}`);
  } finally {
    try {
      process.kill(-program.pid, "SIGTERM");
    } catch {}
    await waitFor(() => program.exitCode !== null || program.signalCode !== null, {
      timeoutMs: 10000,
      what: "the program's end",
    }).catch(() => process.kill(-program.pid, "SIGKILL"));
    xvfb.stop();
  }
});
