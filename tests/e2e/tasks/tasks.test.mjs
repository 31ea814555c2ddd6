// Work that waits on the network, through the real program: it holds back neither a quick command
// nor the game's files, its answers reach the page with their members in the order they were made,
// and closing the last window ends the program within a second, whatever still runs.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, isolatedFolders, sleep, waitFor } from "../support/harness.mjs";

const pki = process.env.ORTAVINE_TEST_PKI_DIR;
const port = Number(process.env.ORTAVINE_TEST_PORT);

// A release document whose members are not in alphabetical order, at any depth.
const releaseText = JSON.stringify({
  version: "1.1.0",
  platforms: { "linux-x86_64": { url: `https://127.0.0.1:${port}/r.bin`, signature: "c2ln" } },
  pub_date: "2026-01-02T03:04:05Z",
  notes: "Faster start",
});

// The content server: the manifest is never answered (the connection stays open and silent); the
// update endpoint answers the release above to a caller that sends X-Release, and "no update" (204)
// to everyone else, so the page's own check at start offers nothing.
async function startContentServer() {
  const held = [];
  const server = createHttpsServer(
    { cert: readFileSync(join(pki, "server.pem")), key: readFileSync(join(pki, "server.key")) },
    (request, response) => {
      if (request.url === "/manifest.json") {
        const entry = { closedAt: null };
        request.socket.on("close", () => (entry.closedAt = performance.now()));
        held.push(entry);
        return;
      }
      if (request.url.startsWith("/updater/") && request.headers["x-release"]) {
        response.writeHead(200, { "content-type": "application/json" });
        response.end(releaseText);
        return;
      }
      response.writeHead(204);
      response.end();
    },
  );
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    held,
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

describe("work waiting on the network", { skip: !pki }, () => {
  let server;
  let launcher;
  before(async () => {
    server = await startContentServer();
    const folders = isolatedFolders("tasks");
    const cache = join(folders.data, "net.quellmark.ov", "game_cache");
    mkdirSync(cache, { recursive: true });
    writeFileSync(join(cache, "index.html"), "<!doctype html><title>game</title>");
    writeFileSync(join(cache, "level.json"), '{"level":1}');
    launcher = await Launcher.start({ name: "tasks", folders });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
    server?.close();
  });

  test("the window carries the program's 144 x 144 icon", async () => {
    const window = await waitFor(() => launcher.xWindow("Ortavine Launcher"), {
      what: "the launcher window",
    });
    assert.match(window.props, /_NET_WM_ICON\(CARDINAL\) =\s+Icon \(144 x 144\)/);
  });

  test("the update record and event payloads keep their members' order, rawJson as received", async () => {
    // Read in the page: WebDriver's own transfer of an object back to the test doesn't keep the order.
    const text = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__bridge.updater.check({ headers: [["X-Release", "1"]] }).then(
        (record) => done(JSON.stringify(record)), (error) => done("failed: " + error));`);
    const record = JSON.parse(text.startsWith("failed") ? "null" : text);
    assert.ok(record, text);
    assert.deepEqual(Object.keys(record), ["rid", "currentVersion", "version", "date", "body", "rawJson"]);
    assert.equal(JSON.stringify(record.rawJson), releaseText);

    const payload = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__bridge.listen("order-check", (event) => done(JSON.stringify(event.payload))).then(() =>
        window.__bridge.emit("order-check", { zeta: 1, alpha: { y: 2, b: [3, { d: 4, c: 5 }] } }));`);
    assert.equal(payload, '{"zeta":1,"alpha":{"y":2,"b":[3,{"d":4,"c":5}]}}');
  });

  test("two checks held by a silent server hold back neither a quick command nor a game file", async () => {
    const before = server.held.length;
    await launcher.execute(`
      window.__slow = [0, 1].map(() => {
        const state = { settled: false };
        window.__bridge.invoke("check_for_updates").finally(() => (state.settled = true));
        return state;
      });`);
    // Both checks wait on the server now, each on a worker of its own.
    await waitFor(() => server.held.length >= before + 2, { what: "both checks at the server" });

    const quick = await launcher.invoke("check_launcher_update");
    assert.deepEqual(quick, { ok: true, value: "Checking for launcher updates..." });
    const file = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      fetch("game://localhost/level.json").then((r) => r.text()).then(done, (e) => done("failed: " + e));`);
    assert.equal(file, '{"level":1}');
    // Answered while both checks still wait: nothing queued behind them.
    assert.deepEqual(await launcher.execute("return window.__slow.map((s) => s.settled)"), [false, false]);
  });

  test("closing the window while checks wait ends the program within a second, with status 0", async () => {
    const waiting = server.held.filter((entry) => entry.closedAt === null);
    assert.ok(waiting.length >= 2, `${waiting.length} checks still waiting`);
    const closedAt = performance.now();
    // The answer goes with the window.
    launcher.execute("window.__bridge.window.close(); return null;").catch(() => {});
    const status = await waitForStatus(launcher, 5000);
    const ended = performance.now() - closedAt;
    assert.equal(status, 0);
    assert.ok(ended < 1000, `the program ended ${Math.round(ended)} ms after the close`);
    // The transfers were given up at once, not left to the server.
    await waitFor(() => waiting.every((entry) => entry.closedAt !== null), {
      timeoutMs: 2000,
      what: "closed connections",
    });
    for (const entry of waiting) assert.ok(entry.closedAt - closedAt < 1000);
    console.log(`ended ${Math.round(ended)} ms after the close`);
  });
});

// The program's status, polled finely (the harness's own wait polls at 100 ms).
async function waitForStatus(launcher, timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  while (performance.now() < deadline) {
    try {
      const text = readFileSync(launcher.statusFile, "utf8").trim();
      if (text !== "") return Number(text);
    } catch {}
    await sleep(10);
  }
  return null;
}
