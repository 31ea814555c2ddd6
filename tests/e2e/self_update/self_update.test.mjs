// A launcher release end to end: the content server on loopback announces 1.1.0 with a ZIP that
// holds installer.exe (a script that records how it was started), signed with the test build's
// minisign key. The launcher offers it, downloads and verifies it, extracts it into a new update
// folder, starts the installer with /P /R /UPDATE /ARGS and its own arguments, and ends with 0.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Launcher, waitFor } from "../support/harness.mjs";

const pki = process.env.ORTAVINE_TEST_PKI_DIR;
const port = Number(process.env.ORTAVINE_TEST_PORT);
const origin = `https://127.0.0.1:${port}`;

const work = mkdtempSync(join(tmpdir(), "ortavine-self-update-"));
const record = join(work, "installer-started.txt");
const requests = [];
let server;
// Until the page is up the endpoint has nothing to offer (204), so a page that checks by itself at
// start doesn't open its confirmation dialog under the test.
let releaseReady = false;

function makeRelease() {
  const installer = join(work, "installer.exe");
  // Arguments one per NUL, the program path first; written whole, then moved into place.
  writeFileSync(
    installer,
    `#!/bin/sh\nprintf '%s\\0' "$0" "$@" > '${record}.part'\nmv '${record}.part' '${record}'\n`,
    { mode: 0o755 },
  );
  writeFileSync(join(work, "notes.txt"), "what is new\n");
  const zip = join(work, "Ortavine-1.1.0.zip");
  execFileSync("zip", ["-j", "-q", zip, installer, join(work, "notes.txt")]);
  execFileSync("minisign", ["-S", "-s", join(pki, "minisign.key"), "-m", zip, "-x", `${zip}.minisig`], {
    stdio: "pipe",
  });
  return {
    zip: readFileSync(zip),
    signature: readFileSync(`${zip}.minisig`).toString("base64"),
  };
}

before(async () => {
  const release = makeRelease();
  const document = JSON.stringify({
    version: "v1.1.0",
    notes: "Faster start",
    pub_date: "2026-12-01T12:00:00Z",
    platforms: {
      "linux-x86_64": {
        url: `${origin}/releases/Ortavine-1.1.0.zip`,
        signature: release.signature,
      },
    },
  });
  server = createServer(
    {
      cert: readFileSync(join(pki, "server.pem")),
      key: readFileSync(join(pki, "server.key")),
    },
    (request, response) => {
      requests.push({ url: request.url, headers: request.headers });
      if (request.url === "/updater/linux/1.0.0") {
        if (!releaseReady) return response.writeHead(204).end();
        response.writeHead(200, { "content-type": "application/json" }).end(document);
      } else if (request.url === "/releases/Ortavine-1.1.0.zip") {
        response.writeHead(200, { "content-type": "application/zip" }).end(release.zip);
      } else {
        response.writeHead(404).end();
      }
    },
  );
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
});

after(() => {
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

test("a signed release is installed and the launcher ends with 0", async () => {
  const launcher = await Launcher.start({ name: "self-update" });
  try {
    // The page's own start-up check has been answered "no update" (else it would ask the player in a
    // dialog); from now on the endpoint announces the release. The test asks as the page's own flow
    // does, and keeps the call to download and install open while the launcher ends.
    await waitFor(() => requests.some((r) => r.url === "/updater/linux/1.0.0"), {
      timeoutMs: 20000,
      what: "the page's start-up check",
    });
    releaseReady = true;
    const offered = await launcher.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__bridge.updater.check().then((update) => {
        done({ update });
        window.__bridge.updater.downloadAndInstall(update.rid, () => {});
      }, (error) => done({ error: String(error) }));`);
    assert.equal(offered.error, undefined);
    assert.equal(offered.update.version, "1.1.0");
    assert.equal(offered.update.currentVersion, "1.0.0");
    assert.equal(offered.update.date, "2026-12-01T12:00:00Z");
    assert.equal(offered.update.body, "Faster start");

    assert.equal(await launcher.exitStatus({ timeoutMs: 60000 }), 0);
    await waitFor(() => existsSync(record), {
      timeoutMs: 20000,
      what: "the installer to start",
    });
    const [program, ...args] = readFileSync(record, "utf8").split("\0").slice(0, -1);
    assert.match(
      program,
      new RegExp(`^${launcher.folders.tmp}/Ortavine-1\\.1\\.0-updater-[A-Za-z0-9]{6}/installer\\.exe$`),
    );
    // The whole archive was extracted beside it.
    assert.equal(readFileSync(join(program, "..", "notes.txt"), "utf8"), "what is new\n");
    // The launcher's own arguments follow /ARGS: the harness starts it with --automation.
    assert.deepEqual(args, ["/P", "/R", "/UPDATE", "/ARGS", "--automation"]);

    const check = requests.findLast((r) => r.url === "/updater/linux/1.0.0");
    assert.equal(check.headers["accept"], "application/json");
    assert.match(check.headers["user-agent"], /^ortavine-updater\/\d+\.\d+\.\d+$/);
    const download = requests.find((r) => r.url === "/releases/Ortavine-1.1.0.zip");
    assert.equal(download.headers["accept"], "application/octet-stream");
  } finally {
    await launcher.stop().catch(() => {});
    launcher.cleanup();
  }
});
