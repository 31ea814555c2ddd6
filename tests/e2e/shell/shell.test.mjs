// The launcher as a desktop program: its window, the bridge from the packaged page, the access
// rules, which pages may use the bridge, the link opener, and the end of the program.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, binary, installFakeBrowser, isolatedFolders, sleep, waitFor } from "../support/harness.mjs";

// A plain page on another origin (loopback), for the cases where a page is not a trusted one.
async function startOtherOrigin() {
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html" });
    response.end(`<!doctype html><title>other origin</title><p id="other">${request.url}</p>`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

const cacheDir = (folders) => join(folders.data, "net.quellmark.ov", "game_cache");

describe("the launcher window and the bridge", () => {
  let launcher;
  before(async () => {
    launcher = await Launcher.start({ name: "window" });
  });
  after(async () => {
    if (launcher) {
      await launcher.screenScreenshot("shell-window");
      await launcher.stop();
      launcher.cleanup();
    }
  });

  test("the window is 1280 x 720, centred, titled, frameless, fixed in size and transparent", async () => {
    const window = await waitFor(() => launcher.xWindow("Ortavine Launcher"), { what: "the launcher window" });
    assert.equal(window.mapped, true);
    assert.deepEqual([window.width, window.height], [1280, 720]);
    // Xvfb's screen is 1920 x 1080 and has no window manager to move it.
    assert.deepEqual([window.x, window.y], [320, 180]);
    // The window manager is told: no decorations (flags 0x2, decorations 0), min = max size.
    assert.match(window.props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0,/);
    assert.match(window.props, /minimum size: 1280 by 720/);
    assert.match(window.props, /maximum size: 1280 by 720/);
    assert.match(window.props, /_NET_WM_NAME\(UTF8_STRING\) = "Ortavine Launcher"/);
    // An ARGB visual: the page, not the window, paints every pixel.
    assert.equal(window.depth, 32);
    assert.equal(await launcher.currentUrl(), "app://localhost/index.html");
    await launcher.screenshot("shell-page");
  });

  test("packaged pages: files with their types, unknown paths answered with index.html", async () => {
    const answers = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      const get = (path) => fetch(path).then(async (r) => ({ path, status: r.status,
        type: r.headers.get("content-type"), body: await r.text() }));
      Promise.all(["/index.html", "/no/such/page", "/", "/missing.png?x=1#y"].map(get)).then(done,
        (e) => done(String(e)));`);
    const [index, ...fallbacks] = answers;
    assert.equal(index.status, 200);
    assert.equal(index.type, "text/html");
    assert.match(index.body, /<html/i);
    for (const answer of fallbacks) {
      assert.deepEqual([answer.status, answer.type, answer.body], [200, "text/html", index.body], answer.path);
    }
  });

  test("pages format numbers in a language with digit grouping, also under the C locale", async () => {
    const formatted = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      done([(1234567).toLocaleString(), navigator.language]);`);
    assert.match(formatted[0], /^1\D234\D567$/, `formatted as ${formatted[0]} for ${formatted[1]}`);
  });

  test("command names match byte for byte", async () => {
    const cases = [
      ["launch", { ok: false, error: "Command launch not found" }],
      ["LAUNCH_GAME", { ok: false, error: "Command LAUNCH_GAME not found" }],
      ["Get_Cache_Info", { ok: false, error: "Command Get_Cache_Info not found" }],
      ["check_launcher_update ", { ok: false, error: "Command check_launcher_update  not found" }],
      ["", { ok: false, error: "Command  not found" }],
      ["check_launcher_update", { ok: true, value: "Checking for launcher updates..." }],
    ];
    for (const [name, expected] of cases) {
      assert.deepEqual(await launcher.invoke(name), expected, `invoke(${JSON.stringify(name)})`);
    }
  });

  test("get_cache_info creates the game cache and reports it", async () => {
    const dir = cacheDir(launcher.folders);
    assert.equal(existsSync(dir), false);
    const answer = await launcher.invoke("get_cache_info");
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(existsSync(dir), true);
    assert.equal(answer.value, `Cache directory: "${dir}"\nFiles in cache:\n`);
  });

  test("calls made at once are answered each on its own", async () => {
    const answers = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
      Promise.all(["get_cache_info", "nope", "check_launcher_update", "get_cache_info", "launch"]
          .map((name) => settle(window.__bridge.invoke(name)))).then(done);`);
    assert.equal(answers.length, 5);
    assert.match(answers[0].value, /^Cache directory: /);
    assert.deepEqual(answers[1], { error: "Command nope not found" });
    assert.deepEqual(answers[2], { value: "Checking for launcher updates..." });
    assert.equal(answers[3].value, answers[0].value);
    assert.deepEqual(answers[4], { error: "Command launch not found" });
  });

  test("the access rules refuse what they don't grant, naming the operation", async () => {
    for (const [operation, args] of [
      ["window.setSize", [{ width: 10, height: 10 }]],
      ["window.setPosition", [{ x: 0, y: 0 }]],
      ["window.startDragging", []],
      ["window.unmaximize", []],
      ["window.setFullscreen", [true]],
    ]) {
      const answer = await launcher.bridge(operation, ...args);
      assert.equal(answer.ok, false, operation);
      assert.equal(answer.error, `${operation} not allowed by the access rules`);
    }
    // The window did not move or change size.
    const window = await launcher.xWindow("Ortavine Launcher");
    assert.deepEqual([window.x, window.y, window.width, window.height], [320, 180, 1280, 720]);
    // Granted queries and operations answer.
    assert.deepEqual(await launcher.bridge("window.title"), { ok: true, value: "Ortavine Launcher" });
    assert.deepEqual(await launcher.bridge("window.isDecorated"), { ok: true, value: false });
    assert.deepEqual(await launcher.bridge("window.isResizable"), { ok: true, value: false });
    assert.deepEqual(await launcher.bridge("app.getVersion"), { ok: true, value: "1.0.0" });
    assert.deepEqual(await launcher.bridge("opener.openUrl", "file:///etc/passwd"), {
      ok: false,
      error: "Not allowed to open url file:///etc/passwd",
    });
  });

  test("events reach every listener until it stops listening", async () => {
    const seen = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      const seen = [];
      (async () => {
        const stop = await window.__bridge.listen("shell-test", (e) => seen.push(["a", e.event, e.payload]));
        await window.__bridge.listen("shell-test", (e) => seen.push(["b", e.payload]));
        await window.__bridge.emit("shell-test", { n: 1, text: "</script>\\u2028" });
        await new Promise((r) => setTimeout(r, 300));
        stop();
        await window.__bridge.emit("shell-test", 2);
        await new Promise((r) => setTimeout(r, 300));
        done(seen);
      })().catch((error) => done(String(error)));`);
    assert.deepEqual(seen, [
      ["a", "shell-test", { n: 1, text: "</script>\u2028" }],
      ["b", { n: 1, text: "</script>\u2028" }],
      ["b", 2],
    ]);
  });
});

describe("the title strip", () => {
  let launcher;
  before(async () => {
    launcher = await Launcher.start({ name: "drag" });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
  });

  // A strip styled the way pages mark their title bars, with a button that must stay clickable.
  async function addStrip() {
    await launcher.execute(`
      document.getElementById("test-strip")?.remove();
      const strip = document.createElement("div");
      strip.id = "test-strip";
      strip.style = "position:fixed;left:100px;top:100px;width:400px;height:60px;z-index:99999;" +
                    "background:#345;--app-region:drag;-webkit-app-region:drag";
      const button = document.createElement("button");
      button.id = "test-strip-button";
      button.textContent = "no-drag";
      button.style = "position:absolute;left:300px;top:10px;width:80px;height:40px;" +
                     "--app-region:no-drag;-webkit-app-region:no-drag";
      button.addEventListener("click", () => (window.stripButtonClicks = (window.stripButtonClicks || 0) + 1));
      strip.appendChild(button);
      document.body.appendChild(strip);
      if (!window.pointerMoves) {
        window.pointerMoves = 0;
        document.addEventListener("mousemove", () => ++window.pointerMoves);
      }`);
  }

  // While a window move is on, the pointer belongs to it and the page sees no motion. A busy machine
  // may end the move well after the release; a press made before that would go to the move, not
  // the page. So wait until the page sees the pointer move again.
  async function untilThePageHasThePointer() {
    const seen = await launcher.execute("return window.pointerMoves");
    let nudge = 1;
    await waitFor(
      async () => {
        await launcher.xdotool("mousemove_relative", "--", String(nudge), "0");
        nudge = -nudge;
        return (await launcher.execute("return window.pointerMoves")) > seen;
      },
      { timeoutMs: 10000, intervalMs: 200, what: "the page to see the pointer again" },
    );
  }

  const windowAt = async () => {
    const { x, y } = await launcher.xWindow("Ortavine Launcher");
    return [x, y];
  };

  // Presses at (x, y), moves the pointer by (dx, dy) and releases. With `untilTheWindowFollows`, the
  // button stays down until the window has begun to follow the pointer (the page asks for the move a
  // moment after the press, later still on a busy machine); else it is held for half a second.
  async function pressAndMove(x, y, dx, dy, { untilTheWindowFollows = false } = {}) {
    const xdo = (...args) => launcher.xdotool(...args);
    await xdo("mousemove", String(x), String(y));
    const before = await windowAt();
    await xdo("mousedown", "1");
    if (untilTheWindowFollows) {
      let nudge = 1;
      await waitFor(
        async () => {
          await xdo("mousemove", String(x + nudge), String(y));
          nudge = 3 - nudge;
          return (await windowAt())[0] !== before[0];
        },
        { timeoutMs: 10000, intervalMs: 100, what: "the window to follow the pointer" },
      );
    } else {
      await sleep(500);
    }
    for (let step = 1; step <= 4; ++step) {
      await xdo("mousemove", String(x + (dx * step) / 4), String(y + (dy * step) / 4));
      await sleep(50);
    }
    await xdo("mouseup", "1");
    await untilThePageHasThePointer();
  }

  test("a press on the strip moves the window; its no-drag button stays a button", async () => {
    await addStrip();
    const start = await windowAt();
    // Press inside the strip, away from the button, and move by (+120, +70).
    await pressAndMove(start[0] + 150, start[1] + 130, 120, 70, { untilTheWindowFollows: true });
    const moved = await launcher.xWindow("Ortavine Launcher");
    assert.deepEqual([moved.x, moved.y], [start[0] + 120, start[1] + 70]);
    assert.deepEqual([moved.width, moved.height], [1280, 720]);

    // The same gesture on the button clicks it and leaves the window where it is.
    await pressAndMove(moved.x + 100 + 340, moved.y + 100 + 30, 0, 0);
    // The click reaches the page's script a moment after the release when the machine is busy.
    const clicks = () => launcher.execute("return window.stripButtonClicks || 0");
    await waitFor(async () => (await clicks()) >= 1, { timeoutMs: 5000, what: "the button's click" });
    assert.equal(await clicks(), 1);
    await pressAndMove(moved.x + 100 + 340, moved.y + 100 + 30, 80, 40);
    assert.deepEqual(await windowAt(), [moved.x, moved.y]);

    // A synthetic press from a script is not a user's press: nothing moves.
    await launcher.execute(`document.getElementById("test-strip").dispatchEvent(
      new MouseEvent("mousedown", { bubbles: true, button: 0, clientX: 150, clientY: 120 }));`);
    await sleep(300);
    const after = await launcher.xWindow("Ortavine Launcher");
    assert.deepEqual([after.x, after.y], [moved.x, moved.y]);
  });
});

describe("pages that are not trusted", () => {
  let launcher;
  let other;
  before(async () => {
    other = await startOtherOrigin();
    launcher = await Launcher.start({ name: "untrusted" });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
    other?.close();
  });

  // What a script without the page's secret can try: the message handler is reachable from every
  // frame, so it forges the message get_cache_info would send (which would create the cache).
  const forge = `
    const done = arguments[arguments.length - 1];
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ortavine;
    const result = { bridge: typeof window.__bridge };
    if (!handler) return done({ ...result, handler: false });
    handler.postMessage({ secret: "0123456789abcdef0123456789abcdef", kind: "invoke", name: "get_cache_info",
                          args: null, channel: 0 })
      .then((answer) => done({ ...result, handler: true, answer: String(answer) }),
            (error) => done({ ...result, handler: true, rejected: String(error) }));`;

  test("an iframe of another origin in the packaged page can't call anything", async () => {
    // The packaged page loads nothing over plain http, frames included, so the foreign frame is a
    // data: document, which has an origin of its own.
    await launcher.execute(
      `const frame = document.createElement("iframe");
       frame.id = "foreign";
       frame.src = "data:text/html,<!doctype html><title>other origin</title><p id=other>framed</p>";
       document.body.appendChild(frame);`,
    );
    await waitFor(() => launcher.findElement("#foreign").catch(() => null), { what: "the iframe" });
    await launcher.call("POST", "/frame", { id: 0 });
    await waitFor(() => launcher.execute("return !!document.getElementById('other')").catch(() => false), {
      what: "the framed page",
    });
    const result = await launcher.executeAsync(forge);
    await launcher.call("POST", "/frame/parent", {});
    assert.equal(result.bridge, "undefined");
    assert.doesNotMatch(String(result.answer), /Cache directory/);
    // The forged call was not carried out: get_cache_info would have created the cache.
    await sleep(300);
    assert.equal(existsSync(cacheDir(launcher.folders)), false);
    // The packaged page itself still works.
    assert.equal((await launcher.invoke("check_launcher_update")).ok, true);
  });

  test("a page of another origin in the launcher window gets no bridge and can't call anything", async () => {
    await launcher.navigate(`${other.origin}/top`);
    assert.equal(await launcher.currentUrl(), `${other.origin}/top`);
    const result = await launcher.executeAsync(forge);
    assert.equal(result.bridge, "undefined");
    assert.doesNotMatch(String(result.answer), /Cache directory/);
    await sleep(300);
    assert.equal(existsSync(cacheDir(launcher.folders)), false);
  });
});

describe("the link opener", () => {
  let launcher;
  let other;
  let browser;
  const folders = isolatedFolders("links");
  before(async () => {
    browser = installFakeBrowser(folders);
    other = await startOtherOrigin();
    launcher = await Launcher.start({ name: "links", folders });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
    other?.close();
  });

  // Puts one link on the packaged page.
  async function putLink(href, target) {
    await launcher.execute(
      `document.getElementById("test-link")?.remove();
       const a = document.createElement("a");
       a.id = "test-link"; a.href = arguments[0]; a.textContent = "link";
       if (arguments[1]) a.target = arguments[1];
       a.style = "position:fixed;left:600px;top:300px;z-index:99999;font-size:40px;background:#fff";
       document.body.appendChild(a);`,
      href,
      target,
    );
  }

  // ... and clicks it like a user would.
  async function clickLink(href, target) {
    await putLink(href, target);
    await launcher.click("#test-link");
  }

  test("links the web view keeps: same origin, another protocol, no _blank", async () => {
    const cases = [
      ["app://localhost/index.html?same", "_blank"],
      ["app://localhost/index.html?same", undefined],
      ["ftp://127.0.0.1/file", "_blank"],
      ["data:text/plain,hello", "_blank"],
    ];
    for (const [href, target] of cases) {
      await clickLink(href, target);
      await sleep(500);
      assert.deepEqual(browser.opened(), [], `${href} ${target}`);
    }
  });

  test("a _blank link to another origin goes to the default browser and the page stays", async () => {
    const url = `${other.origin}/elsewhere?q=1`;
    const page = await launcher.currentUrl();
    await clickLink(url, "_blank");
    await waitFor(() => browser.opened().length > 0, { what: "the fake browser" });
    assert.deepEqual(browser.opened(), [url]);
    assert.equal(await launcher.currentUrl(), page);
    await clickLink("mailto:player@127.0.0.1", "_blank");
    await waitFor(() => browser.opened().length > 1, { what: "the mail handler" });
    assert.deepEqual(browser.opened(), [url, "mailto:player@127.0.0.1"]);
  });

  // A click on the link with a modifier key held, as real input through WebDriver's actions.
  async function clickLinkHolding(key, href, target) {
    await putLink(href, target);
    await launcher.call("POST", "/actions", {
      actions: [
        { type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "pause" }, { type: "pause" },
                                                  { type: "pause" }, { type: "keyUp", value: key }] },
        { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
          actions: [{ type: "pause" }, { type: "pointerMove", origin: "viewport", x: 620, y: 320 },
                    { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause" }] },
      ],
    });
    await launcher.call("DELETE", "/actions");
  }

  test("Ctrl opens another origin's link without _blank; Alt keeps a _blank link in the web view", async () => {
    const before = browser.opened().length;
    const ctrl = `${other.origin}/with-ctrl`;
    await clickLinkHolding("\uE009", ctrl, undefined);
    await waitFor(() => browser.opened().length > before, { what: "the fake browser" });
    assert.deepEqual(browser.opened().slice(before), [ctrl]);
    await clickLinkHolding("\uE00A", `${other.origin}/with-alt`, "_blank");
    await sleep(800);
    assert.deepEqual(browser.opened().slice(before), [ctrl]);
  });

  test("a link to another origin without _blank is followed inside the web view", async () => {
    const before = browser.opened().length;
    await clickLink(`${other.origin}/followed`);
    await waitFor(async () => (await launcher.currentUrl()) === `${other.origin}/followed`, {
      what: "the navigation",
    });
    assert.equal(browser.opened().length, before);
  });
});

describe("the end of the program", () => {
  test("a shell that can't start (no display) ends the program with 101 and a line on stderr", () => {
    const folders = isolatedFolders("nodisplay");
    const env = { ...process.env, XDG_DATA_HOME: folders.data, TMPDIR: folders.tmp };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = spawnSync(binary, [], { env, encoding: "utf8", timeout: 30000 });
    assert.equal(result.status, 101, result.stderr);
    assert.match(result.stderr, /^error while running the application: .+$/m);
  });

  test("the page's close button ends the program with status 0", async () => {
    const launcher = await Launcher.start({ name: "close" });
    try {
      // The click's own answer may be lost: the browsing context goes with the window.
      await launcher.click("button.close").catch(() => {});
      assert.equal(await launcher.exitStatus({ timeoutMs: 15000 }), 0);
    } finally {
      await launcher.stop();
      launcher.cleanup();
    }
  });
});

describe("HTTPS from the pages in a test build", { skip: !process.env.ORTAVINE_TEST_PKI_DIR }, () => {
  const pki = process.env.ORTAVINE_TEST_PKI_DIR;
  const servers = [];
  let launcher;

  async function startHttps(port, cert, key) {
    const server = createHttpsServer({ cert, key }, (request, response) => {
      response.writeHead(200, { "content-type": "text/html", "access-control-allow-origin": "*" });
      response.end(`<!doctype html><title>https</title><p id="secure">${request.url}</p>`);
    });
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", resolve);
    });
    servers.push(server);
    return `https://127.0.0.1:${server.address().port}`;
  }

  // A certificate for the same address that the build's root did not sign.
  function strangerCertificate() {
    const dir = mkdtempSync(join(tmpdir(), "ortavine-e2e-stranger-"));
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1",
      "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
    return { cert: readFileSync(join(dir, "cert.pem")), key: readFileSync(join(dir, "key.pem")) };
  }

  const fetchText = (url) =>
    launcher.executeAsync(
      `const done = arguments[arguments.length - 1];
       fetch(arguments[0]).then((r) => r.text()).then((text) => done({ text }), (e) => done({ error: String(e) }));`,
      url,
    );

  let contentOrigin;
  let stranger;
  before(async () => {
    const cert = readFileSync(join(pki, "server.pem"));
    const key = readFileSync(join(pki, "server.key"));
    contentOrigin = await startHttps(Number(process.env.ORTAVINE_TEST_PORT), cert, key);
    const strange = strangerCertificate();
    stranger = await startHttps(0, strange.cert, strange.key);
    launcher = await Launcher.start({ name: "https" });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
    for (const server of servers) server.close();
  });

  test("the build's origins are trusted through its root, a certificate it didn't sign is not", async () => {
    const trusted = await fetchText(`${contentOrigin}/api/leaderboard`);
    assert.match(trusted.text ?? "", /\/api\/leaderboard/, JSON.stringify(trusted));
    for (let attempt = 0; attempt < 2; ++attempt) {
      const refused = await fetchText(`${stranger}/x`);
      assert.equal(refused.text, undefined, JSON.stringify(refused));
    }
  });

  test("a server of the root's that starts later is trusted from its first page load on", async () => {
    const cert = readFileSync(join(pki, "server.pem"));
    const key = readFileSync(join(pki, "server.key"));
    const late = await startHttps(0, cert, key);
    await launcher.navigate(`${late}/late`);
    await waitFor(() => launcher.execute("return document.getElementById('secure')?.textContent").catch(() => null), {
      what: "the page over HTTPS",
    });
    assert.equal(await launcher.execute("return document.getElementById('secure').textContent"), "/late");
    await launcher.navigate(`${stranger}/page`);
    await sleep(1000);
    assert.equal(await launcher.execute("return document.getElementById('secure')"), null);
  });
});
