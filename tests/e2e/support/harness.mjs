// The end-to-end harness: the real launcher under Xvfb (or another X server), driven through WebKitWebDriver.
// Each launcher gets its own display, driver, data, config and temporary folders.
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

export const binary = process.env.ORTAVINE_BINARY;
// Screenshots and other artefacts go into the build folder.
export const outDir = process.env.ORTAVINE_E2E_OUT || join(tmpdir(), "ortavine-e2e");

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` until it returns something truthy, or throws after `timeoutMs`.
export async function waitFor(check, { timeoutMs = 10000, intervalMs = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb on a display it picks itself (-displayfd), so parallel runs never collide.
export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(":" + text.trim());
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  return { display, stop: () => child.kill("SIGTERM") };
}

// An X server with two 1920 x 1080 monitors side by side (left at x 0, right at x 1920), as RandR
// reports them to GTK: Xorg with the dummy video driver, whose outputs are switched on by xrandr.
// Xvfb has one RandR output only. Xorg runs as root here; anywhere else this throws, and the
// caller skips what needs two monitors.
export async function startTwoMonitorDisplay() {
  const folder = mkdtempSync(join(tmpdir(), "ortavine-xorg-"));
  writeFileSync(
    join(folder, "xorg.conf"),
    [
      'Section "Device"\n  Identifier "card"\n  Driver "dummy"\n  VideoRam 64000\nEndSection',
      'Section "Monitor"\n  Identifier "monitor"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\nEndSection',
      'Section "Screen"\n  Identifier "screen"\n  Device "card"\n  Monitor "monitor"\n  DefaultDepth 24',
      '  SubSection "Display"\n    Depth 24\n    Virtual 3840 1080\n  EndSubSection\nEndSection\n',
    ].join("\n"),
  );
  const args = ["-displayfd", "3", "-config", join(folder, "xorg.conf"), "-configdir", folder, "-logfile"];
  const child = spawn("Xorg", [...args, join(folder, "log"), "-noreset", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const stop = () => {
    child.kill("SIGTERM");
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    const display = await new Promise((resolve, reject) => {
      let text = "";
      child.once("error", reject);
      child.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) resolve(":" + text.trim());
      });
      child.once("exit", (code) => reject(new Error(`Xorg ended (${code}): ${stderr.slice(-500)}`)));
    });
    const xrandr = (...xargs) => run("xrandr", xargs, { env: { ...process.env, DISPLAY: display } });
    // The standard 1080p60 timing, for both outputs.
    await xrandr(
      "--newmode",
      "1080p",
      "148.50",
      "1920",
      "2008",
      "2052",
      "2200",
      "1080",
      "1084",
      "1089",
      "1125",
    );
    await xrandr("--addmode", "DUMMY0", "1080p");
    await xrandr("--addmode", "DUMMY1", "1080p");
    await xrandr(
      "--fb",
      "3840x1080",
      "--output",
      "DUMMY0",
      "--mode",
      "1080p",
      "--pos",
      "0x0",
      "--primary",
      "--output",
      "DUMMY1",
      "--mode",
      "1080p",
      "--pos",
      "1920x0",
    );
    const { stdout } = await xrandr("--listmonitors");
    if (!/Monitors: 2/.test(stdout)) throw new Error(`xrandr reports:\n${stdout}`);
    return { display, stop };
  } catch (error) {
    stop();
    throw error;
  }
}

class WebDriverError extends Error {}

// Every WebDriver command the tests send answers within seconds (scripts within the driver's own
// 30 s limit), so one without an answer in `timeoutMs` fails, named, instead of holding the test
// for fetch's own five minutes.
async function request(base, method, path, body, { timeoutMs = 90000 } = {}) {
  const signal = AbortSignal.timeout(timeoutMs);
  let response;
  let answer;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
    answer = await response.json().catch((error) => {
      if (signal.aborted) throw error;
      return {};
    });
  } catch (error) {
    if (signal.aborted) throw new WebDriverError(`${method} ${path}: no answer within ${timeoutMs / 1000} s`);
    throw error;
  }
  if (!response.ok) {
    const value = answer.value || {};
    throw new WebDriverError(`${method} ${path}: ${value.error || response.status}: ${value.message || ""}`);
  }
  return answer.value;
}

// The folders a launcher run sees as its home: data (the game cache goes below it), config (the
// default-handler choices), cache and temp.
export function isolatedFolders(name = "run") {
  const root = mkdtempSync(join(tmpdir(), `ortavine-e2e-${name}-`));
  const folders = {
    root,
    data: join(root, "data"),
    config: join(root, "config"),
    cache: join(root, "cache"),
    tmp: join(root, "tmp"),
  };
  for (const dir of [folders.data, folders.config, folders.cache, folders.tmp])
    mkdirSync(dir, { recursive: true });
  return folders;
}

// Best effort, and never an error that hides the test's own: a helper process of the program may
// still be writing its last files.
export function removeFolders(folders) {
  try {
    rmSync(folders.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (error) {
    console.warn(`could not remove ${folders.root}: ${error.message}`);
  }
}

// Makes a fake default browser (and mail and phone handler) under the run's folders: a .desktop
// handler that appends every address it is given to `opened.txt`.
export function installFakeBrowser(folders) {
  const apps = join(folders.data, "applications");
  mkdirSync(apps, { recursive: true });
  const log = join(folders.root, "opened.txt");
  const script = join(folders.root, "fake-browser.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const schemes = ["http", "https", "mailto", "tel"];
  writeFileSync(
    join(apps, "ortavine-fake-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Fake browser",
      `Exec=${script} %u`,
      "NoDisplay=true",
      `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join("")}text/html;`,
      "",
    ].join("\n"),
  );
  const defaults = schemes.map((s) => `x-scheme-handler/${s}=ortavine-fake-browser.desktop`).join("\n");
  writeFileSync(
    join(folders.config, "mimeapps.list"),
    `[Default Applications]\n${defaults}\ntext/html=ortavine-fake-browser.desktop\n`,
  );
  return {
    opened() {
      return existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : [];
    },
  };
}

export class Launcher {
  // `display` starts the X server (Xvfb's one 1920 x 1080 screen unless given).
  static async start({ name = "run", folders = isolatedFolders(name), env = {}, display = startXvfb } = {}) {
    if (!binary) throw new Error("ORTAVINE_BINARY is not set");
    mkdirSync(outDir, { recursive: true });
    const launcher = new Launcher();
    launcher.name = name;
    launcher.folders = folders;
    launcher.statusFile = join(folders.root, "exit-status");
    launcher.xServer = await display();
    launcher.env = {
      ...process.env,
      DISPLAY: launcher.xServer.display,
      XDG_DATA_HOME: folders.data,
      XDG_CONFIG_HOME: folders.config,
      XDG_CACHE_HOME: folders.cache,
      TMPDIR: folders.tmp,
      ORTAVINE_E2E_BINARY: binary,
      ORTAVINE_E2E_STATUS_FILE: launcher.statusFile,
      ...env,
    };
    const port = await freePort();
    launcher.driverLog = "";
    launcher.driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: launcher.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    launcher.driver.stdout.on("data", (chunk) => (launcher.driverLog += chunk));
    launcher.driver.stderr.on("data", (chunk) => (launcher.driverLog += chunk));
    launcher.base = `http://127.0.0.1:${port}`;
    try {
      await waitFor(
        () =>
          request(launcher.base, "GET", "/status").then(
            (s) => s && s.ready,
            () => false,
          ),
        {
          what: "WebKitWebDriver",
        },
      );
      const session = await request(launcher.base, "POST", "/session", {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": {
              binary: join(here, "run-and-record-status.sh"),
              args: ["--automation"],
            },
          },
        },
      });
      launcher.session = session.sessionId;
      launcher.path = `/session/${launcher.session}`;
      // The packaged page (or whatever the window shows first) has loaded its bridge.
      await waitFor(() => launcher.execute("return document.readyState === 'complete'").catch(() => false), {
        what: "the first page",
      });
    } catch (error) {
      await launcher.stop();
      throw new Error(`${error.message}\n${launcher.driverLog}`);
    }
    return launcher;
  }

  call(method, path, body) {
    return request(this.base, method, this.path + path, body);
  }

  // Runs `script` (a function body) in the current browsing context and returns its value.
  execute(script, ...args) {
    return this.call("POST", "/execute/sync", { script, args });
  }

  // Runs `script` with a `done` callback as its last argument and returns what it passed to done.
  executeAsync(script, ...args) {
    return this.call("POST", "/execute/async", { script, args });
  }

  // Calls the page's bridge: window.__bridge.<path>(...args), answering { ok, value } or
  // { ok: false, error } as the page's promise settled.
  bridge(path, ...args) {
    return this.executeAsync(
      `const [path, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
       let target = window.__bridge, owner = null;
       if (!target) return done({ ok: false, error: "no bridge" });
       for (const part of path.split(".")) { owner = target; target = target[part]; }
       Promise.resolve().then(() => target.apply(owner, args)).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error: error instanceof Error ? "Error: " + error.message : error }));`,
      path,
      args,
    );
  }

  invoke(name) {
    return this.bridge("invoke", name);
  }

  async navigate(url) {
    await this.call("POST", "/url", { url });
  }

  async currentUrl() {
    return this.call("GET", "/url");
  }

  async findElement(css) {
    const found = await this.call("POST", "/element", { using: "css selector", value: css });
    return Object.values(found)[0];
  }

  async click(css) {
    const element = await this.findElement(css);
    await this.call("POST", `/element/${element}/click`, {});
  }

  windowHandles() {
    return this.call("GET", "/window/handles");
  }

  switchToWindow(handle) {
    return this.call("POST", "/window", { handle });
  }

  // The page as WebDriver renders it, saved as <outDir>/<name>.png.
  async screenshot(name) {
    const png = await this.call("GET", "/screenshot");
    const file = join(outDir, `${name}.png`);
    writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  // The whole X screen (every window where it sits), saved as <outDir>/<name>.png.
  async screenScreenshot(name) {
    const file = join(outDir, `${name}.png`);
    await run("import", ["-window", "root", file], { env: this.env });
    return file;
  }

  // The top-level X window with this title: id, geometry, depth and the window manager hints.
  async xWindow(title) {
    const { stdout: ids } = await run("xdotool", ["search", "--name", `^${title}$`], { env: this.env }).catch(
      () => ({
        stdout: "",
      }),
    );
    const id = ids.trim().split("\n").filter(Boolean)[0];
    if (!id) return null;
    const { stdout: info } = await run("xwininfo", ["-id", id], { env: this.env });
    const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    const { stdout: props } = await run("xprop", ["-id", id], { env: this.env });
    return {
      id,
      x: number("Absolute upper-left X"),
      y: number("Absolute upper-left Y"),
      width: number("Width"),
      height: number("Height"),
      depth: number("Depth"),
      mapped: /Map State:\s+IsViewable/.test(info),
      props,
    };
  }

  // xdotool on the run's display (real pointer and keyboard input).
  async xdotool(...args) {
    const { stdout } = await run("xdotool", args, { env: this.env });
    return stdout;
  }

  // A real click through X in the middle of the launcher page's element. WebDriver's own click
  // waits for the page to settle, which never happens when the click hides its window, as PLAY does.
  async xClick(css) {
    const at = await this.execute(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`,
      css,
    );
    const window = await this.xWindow("Ortavine Launcher");
    const [x, y] = [Math.round(window.x + at.x), Math.round(window.y + at.y)];
    await this.xdotool("mousemove", String(x), String(y), "click", "1");
  }

  // The program's exit status once it has ended, or null if it is still running after timeoutMs.
  async exitStatus({ timeoutMs = 10000 } = {}) {
    try {
      await waitFor(
        () => existsSync(this.statusFile) && readFileSync(this.statusFile, "utf8").trim() !== "",
        {
          timeoutMs,
          what: "the program's end",
        },
      );
    } catch {
      return null;
    }
    return Number(readFileSync(this.statusFile, "utf8").trim());
  }

  async stop() {
    if (this.session) {
      await request(this.base, "DELETE", this.path, undefined, { timeoutMs: 10000 }).catch(() => {});
      this.session = null;
      // The driver ends the program; let it (and its web processes) go before the folders do.
      await this.exitStatus({ timeoutMs: 5000 });
    }
    if (this.driver) {
      this.driver.kill("SIGTERM");
      this.driver = null;
    }
    if (this.xServer) {
      this.xServer.stop();
      this.xServer = null;
    }
  }

  cleanup() {
    removeFolders(this.folders);
  }
}
