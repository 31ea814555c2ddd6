// Pages that hold the bridge (the packaged page and game pages) never load anything over plain
// http: a script there would run with the bridge for anyone who can change it on the way. https,
// data:, blob:, inline scripts and the game scheme keep working.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, waitFor } from "../support/harness.mjs";

const cacheDir = (folders) => join(folders.data, "net.quellmark.ov", "game_cache");

// Answers every path with a script that marks the page, and counts what it was asked for.
async function startServer(createServerOf, options, port, mark) {
  const requests = [];
  const server = createServerOf(options, (request, response) => {
    requests.push(request.url);
    response.writeHead(200, {
      "content-type": request.url.endsWith(".js") ? "text/javascript" : "text/plain",
      "access-control-allow-origin": "*",
    });
    response.end(request.url.endsWith(".js") ? `window.${mark} = typeof window.__bridge;` : "plain text");
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return { server, requests, port: server.address().port };
}

// Run in a page: loads one script of every kind, fetches over both schemes, and reports what
// happened, with the policy violations the page saw.
const probe = `
  const [plain, secure, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.blockedURI));
  const load = (src) => new Promise((resolve) => {
    const script = document.createElement("script");
    script.src = src;
    script.onload = () => resolve("loaded");
    script.onerror = () => resolve("blocked");
    document.head.appendChild(script);
  });
  const blob = URL.createObjectURL(new Blob(["window.__fromBlob = typeof window.__bridge;"], { type: "text/javascript" }));
  const get = (url) => fetch(url).then((r) => r.text(), (e) => "failed: " + e.name);
  (async () => {
    const scripts = {
      plain: await load(plain + "/probe-plain.js"),
      https: await load(secure + "/probe-https.js"),
      data: await load("data:text/javascript,window.__fromData%20%3D%20typeof%20window.__bridge%3B"),
      blob: await load(blob),
      game: await load("game://localhost/probe.js"),
    };
    const fetched = { plain: await get(plain + "/data.txt"), https: await get(secure + "/data.txt") };
    // Violation reports are queued as tasks: let them arrive.
    await new Promise((resolve) => setTimeout(resolve, 200));
    done({
      scripts,
      ran: { plain: window.__fromPlain ?? "not run", https: window.__fromHttps, data: window.__fromData,
             blob: window.__fromBlob, game: window.__fromGame },
      fetched,
      violations: violations.filter((uri) => uri.startsWith(plain)).length > 0,
      bridge: typeof window.__bridge,
    });
  })();`;

const expected = (plainOrigin) => ({
  scripts: { plain: "blocked", https: "loaded", data: "loaded", blob: "loaded", game: "loaded" },
  ran: { plain: "not run", https: "object", data: "object", blob: "object", game: "object" },
  fetched: { plain: "failed: TypeError", https: "plain text" },
  violations: true,
  bridge: "object",
  plainOrigin,
});

describe("plain http in the pages that hold the bridge", { skip: !process.env.ORTAVINE_TEST_PKI_DIR }, () => {
  const pki = process.env.ORTAVINE_TEST_PKI_DIR;
  let plain;
  let secure;
  let launcher;
  let plainOrigin;
  let secureOrigin;

  before(async () => {
    plain = await startServer((_, handler) => createServer(handler), {}, 0, "__fromPlain");
    // The content server's place, with the build's certificate: the launcher trusts it from the start.
    const tls = { cert: readFileSync(join(pki, "server.pem")), key: readFileSync(join(pki, "server.key")) };
    secure = await startServer(createHttpsServer, tls, Number(process.env.ORTAVINE_TEST_PORT), "__fromHttps");
    plainOrigin = `http://127.0.0.1:${plain.port}`;
    secureOrigin = `https://127.0.0.1:${secure.port}`;
    launcher = await Launcher.start({ name: "trusted-pages" });
    const cache = cacheDir(launcher.folders);
    mkdirSync(cache, { recursive: true });
    writeFileSync(join(cache, "probe.js"), "window.__fromGame = typeof window.__bridge;");
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
    plain?.server.close();
    secure?.server.close();
  });

  test("the packaged page: a plain-http script is never fetched; https, data:, blob: and game: run", async () => {
    assert.match(await launcher.currentUrl(), /^app:\/\/localhost\//);
    const seen = await launcher.executeAsync(probe, plainOrigin, secureOrigin);
    assert.deepEqual({ ...seen, plainOrigin }, expected(plainOrigin));
    assert.deepEqual(plain.requests, [], "nothing reached the plain-http server");
    assert.deepEqual(await launcher.invoke("check_launcher_update"), {
      ok: true,
      value: "Checking for launcher updates...",
    });
  });

  test("a game page that refers to a plain-http script: blocked, the rest of the page runs", async () => {
    const cache = cacheDir(launcher.folders);
    writeFileSync(
      join(cache, "index.html"),
      `<!doctype html><html><head><title>Mixed content</title>
       <script>window.__inline = typeof window.__bridge;</script>
       <script src="${plainOrigin}/static-plain.js"></script>
       <script src="${secureOrigin}/static-https.js"></script>
       <script src="probe.js"></script>
       </head><body><img id="picture" src="${plainOrigin}/picture.png"></body></html>`,
    );
    assert.deepEqual(await launcher.invoke("launch_game"), { ok: true, value: null });
    await waitFor(
      async () => {
        for (const handle of await launcher.windowHandles()) {
          await launcher.switchToWindow(handle);
          if ((await launcher.currentUrl().catch(() => "")).startsWith("game:")) return true;
        }
        return false;
      },
      { what: "the game window" },
    );
    await waitFor(() => launcher.execute("return document.readyState === 'complete'").catch(() => false), {
      what: "the game page",
    });
    const statics = await launcher.execute(
      `return { inline: window.__inline, plain: window.__fromPlain ?? "not run", https: window.__fromHttps,
                game: window.__fromGame, picture: document.getElementById("picture").naturalWidth };`,
    );
    assert.deepEqual(statics, {
      inline: "object",
      plain: "not run",
      https: "object",
      game: "object",
      picture: 0,
    });

    const seen = await launcher.executeAsync(probe, plainOrigin, secureOrigin);
    assert.deepEqual({ ...seen, plainOrigin }, expected(plainOrigin));
    assert.deepEqual(plain.requests, [], "nothing reached the plain-http server");
    assert.ok(secure.requests.includes("/static-https.js"), JSON.stringify(secure.requests));
    assert.deepEqual(await launcher.invoke("check_launcher_update"), {
      ok: true,
      value: "Checking for launcher updates...",
    });
  });
});
