// The program's end while work still runs, through the real program: closing the last window while
// a check digests a large cache, or while a request waits on a name server that never answers,
// ends the program with status 0, every task having ended within the shell's bound on the wait for
// it (none left to the end of the process). How long the end took is logged, not judged: that is
// the close-loop script's measure (tests/e2e/end/close-loop).
import assert from "node:assert/strict";
import { createSocket } from "node:dgram";
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, isolatedFolders, sleep, waitFor } from "../support/harness.mjs";

const pki = process.env.ORTAVINE_TEST_PKI_DIR;
const port = Number(process.env.ORTAVINE_TEST_PORT);
const privateNetwork = process.env.ORTAVINE_IN_PRIVATE_NETWORK === "1";
const leftRunning = "A task was still running at the end";

// Large files that cost no disk: holes read as zeros, and their digests take seconds all the same.
const bigFiles = ["a.bin", "b.bin", "c.bin", "d.bin"];
const bigSize = 6 * 1024 ** 3;

// The content server: a manifest of the big files, or (in the private network) a redirect of the
// manifest to a host name, whose look-up then waits on the silent name server.
async function startContentServer() {
  const manifestRequests = [];
  const server = createHttpsServer(
    {
      cert: readFileSync(join(pki, "server.pem")),
      key: readFileSync(join(pki, "server.key")),
    },
    (request, response) => {
      if (request.url === "/manifest.json") {
        manifestRequests.push(performance.now());
        if (privateNetwork) {
          response.writeHead(302, {
            location: `https://content.test:${port}/manifest.json`,
          });
          response.end();
          return;
        }
        const files = bigFiles.map((path) => ({
          path,
          hash: "0".repeat(64),
          size: bigSize,
        }));
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify({ version: "2.0.0", files }));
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
    manifestRequests,
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

// A name server on 127.0.0.1 that takes every query and answers none.
async function startSilentNameServer() {
  const queries = [];
  const socket = createSocket("udp4");
  socket.on("message", () => queries.push(performance.now()));
  await new Promise((resolve, reject) => {
    socket.once("error", reject);
    socket.bind(53, "127.0.0.1", resolve);
  });
  return { queries, close: () => socket.close() };
}

// Closes the window from its page and answers the program's status and how long after the close
// it ended.
async function closeAndTime(launcher) {
  const closedAt = performance.now();
  launcher.execute("window.__bridge.window.close(); return null;").catch(() => {});
  const deadline = closedAt + 10000;
  while (performance.now() < deadline) {
    try {
      const text = readFileSync(launcher.statusFile, "utf8").trim();
      if (text !== "")
        return {
          status: Number(text),
          ms: Math.round(performance.now() - closedAt),
        };
    } catch {}
    await sleep(10);
  }
  return { status: null, ms: null };
}

describe("the end while work runs", { skip: !pki }, () => {
  let server;
  let nameServer;
  let launcher;
  let stderrFile;
  // The program's own error lines so far.
  const programErrors = () => {
    try {
      return readFileSync(stderrFile, "utf8");
    } catch {
      return "";
    }
  };
  before(async () => {
    server = await startContentServer();
    if (privateNetwork) nameServer = await startSilentNameServer();
    const folders = isolatedFolders(privateNetwork ? "end-dns" : "end");
    const cache = join(folders.data, "net.quellmark.ov", "game_cache");
    mkdirSync(cache, { recursive: true });
    for (const name of bigFiles) {
      const fd = openSync(join(cache, name), "w");
      ftruncateSync(fd, bigSize);
      closeSync(fd);
    }
    stderrFile = join(folders.root, "stderr");
    launcher = await Launcher.start({
      name: privateNetwork ? "end-dns" : "end",
      folders,
      env: { ORTAVINE_E2E_STDERR_FILE: stderrFile },
    });
  });
  after(async () => {
    if (launcher) {
      await launcher.stop();
      launcher.cleanup();
    }
    server?.close();
    nameServer?.close();
  });

  test("closing while a check digests a large cache", { skip: privateNetwork && "run outside" }, async () => {
    await launcher.execute(`window.__bridge.invoke("check_for_updates"); return null;`);
    await waitFor(() => server.manifestRequests.length > 0, {
      what: "the manifest request",
    });
    // 24 GiB to digest: the check is busy with it for seconds.
    await sleep(500);
    const { status, ms } = await closeAndTime(launcher);
    assert.equal(status, 0);
    assert.ok(existsSync(stderrFile), "the program's error lines are not where this test reads them");
    assert.ok(!programErrors().includes(leftRunning), programErrors());
    console.log(`ended ${ms} ms after the close`);
  });

  test(
    "closing while a request waits on a silent name server",
    {
      skip: !privateNetwork && "needs the private network of in-private-network.sh",
    },
    async () => {
      await launcher.execute(`window.__bridge.invoke("check_for_updates"); return null;`);
      await waitFor(() => nameServer.queries.length > 0, {
        what: "a query at the silent name server",
      });
      const { status, ms } = await closeAndTime(launcher);
      assert.equal(status, 0);
      assert.ok(existsSync(stderrFile), "the program's error lines are not where this test reads them");
      assert.ok(!programErrors().includes(leftRunning), programErrors());
      console.log(`ended ${ms} ms after the close`);
    },
  );
});
