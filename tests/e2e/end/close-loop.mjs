// Closes the launcher's window again and again while work runs (two checks held by a silent
// server, a check digesting a large cache, a download from a slow server, nothing) and counts how
// the program ended. Not part of the test run: see the close-loop script beside this file.
import { execFile, execFileSync } from "node:child_process";
import {
  closeSync,
  ftruncateSync,
  mkdirSync,
  openSync,
  readFileSync,
  readdirSync,
  writeFileSync,
} from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";

import { Launcher, isolatedFolders, sleep, waitFor } from "../support/harness.mjs";

const runs = Number(process.argv[2] ?? 200);
const out = process.env.ORTAVINE_E2E_OUT;
mkdirSync(out, { recursive: true });
const pki = process.env.ORTAVINE_TEST_PKI_DIR;
const port = Number(process.env.ORTAVINE_TEST_PORT);
const scenarios = ["checks held", "check digesting", "download", "idle"];
const fileBody = Buffer.alloc(1 << 20, 7);

let mode = "idle";
const seen = [];
const server = createHttpsServer(
  {
    cert: readFileSync(join(pki, "server.pem")),
    key: readFileSync(join(pki, "server.key")),
  },
  (request, response) => {
    seen.push(request.url);
    if (request.url === "/manifest.json") {
      if (mode === "checks held") return; // never answered
      const files =
        mode === "download"
          ? ["x1.bin", "x2.bin", "x3.bin"].map((path) => ({
              path,
              hash: "0".repeat(64),
              size: fileBody.length,
            }))
          : ["a.bin", "b.bin"].map((path) => ({
              path,
              hash: "0".repeat(64),
              size: 8 * 1024 ** 3,
            }));
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ version: "1", files }));
      return;
    }
    if (request.url.startsWith("/files/")) {
      response.writeHead(200, { "content-length": fileBody.length });
      let offset = 0;
      const more = () => {
        if (offset >= fileBody.length || response.destroyed) return response.end();
        response.write(fileBody.subarray(offset, offset + 65536));
        offset += 65536;
        setTimeout(more, 20);
      };
      return more();
    }
    response.writeHead(204);
    response.end();
  },
);
await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));

const tally = {};
for (let run = 0; run < runs; run++) {
  mode = scenarios[run % scenarios.length];
  seen.length = 0;
  const folders = isolatedFolders("loop");
  const cache = join(folders.data, "net.quellmark.ov", "game_cache");
  mkdirSync(cache, { recursive: true });
  for (const name of ["a.bin", "b.bin"]) {
    const fd = openSync(join(cache, name), "w");
    ftruncateSync(fd, 8 * 1024 ** 3);
    closeSync(fd);
  }
  const stderrFile = join(folders.root, "stderr");
  let launcher;
  const entry = (tally[mode] ??= {
    runs: 0,
    statuses: {},
    leftRunning: 0,
    ms: [],
    closeMs: [],
  });
  entry.runs++;
  try {
    launcher = await Launcher.start({
      name: "loop",
      folders,
      env: { ORTAVINE_E2E_STDERR_FILE: stderrFile },
    });
    if (mode === "checks held") {
      await launcher.execute(
        `[0, 1].forEach(() => window.__bridge.invoke("check_for_updates")); return null;`,
      );
      await waitFor(() => seen.filter((url) => url === "/manifest.json").length >= 2, { what: "two checks" });
    } else if (mode === "check digesting") {
      await launcher.execute(`window.__bridge.invoke("check_for_updates"); return null;`);
      await waitFor(() => seen.includes("/manifest.json"), {
        what: "the check",
      });
      await sleep(300);
    } else if (mode === "download") {
      await launcher.execute(`window.__bridge.invoke("download_updates"); return null;`);
      await waitFor(() => seen.some((url) => url.startsWith("/files/")), {
        what: "the download",
      });
      await sleep(100);
    }
    const closedAt = performance.now();
    launcher.execute("window.__bridge.window.close(); return null;").catch(() => {});
    // The page's close reaches the launcher through the web process, which a busy machine can hold
    // up for seconds: the end is timed from the moment the window is gone.
    let goneAt = null;
    const watchWindow = (async () => {
      while (goneAt === null && readStatus(launcher.statusFile) === null) {
        if (!(await windowShown(launcher))) goneAt = performance.now();
        else await sleep(10);
      }
    })();
    let status = null;
    let slowNoted = false;
    // Up to 15 s once the window is gone (75 s in all), then the threads' stacks and a longer wait.
    const waiting = (limit) =>
      performance.now() - closedAt < limit && (goneAt === null || performance.now() - goneAt < 15000);
    while (status === null && waiting(75000)) {
      status = readStatus(launcher.statusFile);
      if (status !== null) break;
      if (!slowNoted && goneAt !== null && performance.now() - goneAt > 1000) {
        // Not ended a second after its window went: what every thread waits on, for the record.
        slowNoted = true;
        const stacks = programIds(launcher.statusFile)
          .map((pid) => threadStacks(pid))
          .join("\n");
        writeFileSync(join(out, `run-${run}-${mode.replace(" ", "-")}-slow.txt`), stacks);
      }
      await sleep(5);
    }
    if (status === null) {
      // Still running long after its window closed (or its window never closed): keep every
      // thread's stack for the record, then see whether it ends at all.
      const stacks = programIds(launcher.statusFile)
        .map((pid) => threadStacks(pid))
        .join("\n");
      writeFileSync(join(out, `run-${run}-${mode.replace(" ", "-")}-stuck.txt`), stacks);
      while (status === null && performance.now() - closedAt < 135000) {
        status = readStatus(launcher.statusFile);
        await sleep(20);
      }
      console.log(
        `run ${run} (${mode}): ` +
          (goneAt === null ? "window still shown" : "still running 15 s after its window went") +
          (status === null
            ? "; no status after 135 s"
            : `; ended ${status} ${Math.round(performance.now() - closedAt)} ms after the close`),
      );
      status = status === null ? null : `${status} late`;
    }
    const endedAt = performance.now();
    await watchWindow;
    // The watcher looks every few milliseconds; the window went at the latest when the program ended.
    goneAt = Math.min(goneAt ?? endedAt, endedAt);
    entry.ms.push(Math.round(endedAt - goneAt));
    entry.closeMs.push(Math.round(goneAt - closedAt));
    console.log(
      `run ${run} (${mode}): status ${status}, window gone ${entry.closeMs.at(-1)} ms after the close, ` +
        `ended ${entry.ms.at(-1)} ms after that`,
    );
    entry.statuses[status] = (entry.statuses[status] ?? 0) + 1;
    if (status !== 0) writeFileSync(join(out, `run-${run}-stderr.txt`), readFileSync(stderrFile, "utf8"));
    if (readFileSync(stderrFile, "utf8").includes("A task was still running at the end")) entry.leftRunning++;
  } catch (error) {
    writeFileSync(join(out, `run-${run}-harness-error.txt`), `${error.stack}\n`);
    entry.statuses[`harness error: ${error.message.split("\n")[0]}`] =
      (entry.statuses[`harness error: ${error.message.split("\n")[0]}`] ?? 0) + 1;
  } finally {
    await launcher?.stop();
    launcher?.cleanup();
  }
  // The counts so far, every ten runs: a loop cut short still reports.
  if ((run + 1) % 10 === 0 || run + 1 === runs) report(run + 1);
}
server.closeAllConnections();
server.close();

// Whether the launcher's window is still on the run's display.
async function windowShown(launcher) {
  const ids = await new Promise((resolve) =>
    execFile("xdotool", ["search", "--name", "^Ortavine Launcher$"], { env: launcher.env }, (error, stdout) =>
      resolve(error ? "" : stdout.trim()),
    ),
  );
  return ids !== "";
}

function readStatus(file) {
  try {
    const text = readFileSync(file, "utf8").trim();
    return text === "" ? null : Number(text);
  } catch {
    return null;
  }
}

// The processes of one run (the launcher, its web processes, the driver): those started with its
// status file in their environment.
function programIds(statusFile) {
  const ids = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const environ = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      const ours = comm === "ortavine" || comm.startsWith("WebKit");
      if (ours && environ.includes(`ORTAVINE_E2E_STATUS_FILE=${statusFile}`)) ids.push(pid);
    } catch {}
  }
  return ids;
}

function threadStacks(pid) {
  try {
    return (
      `== ${readFileSync(`/proc/${pid}/comm`, "utf8").trim()} ${pid}\n` +
      execFileSync("gdb", ["-p", pid, "-batch", "-ex", "thread apply all bt"], {
        encoding: "utf8",
        stdio: ["ignore", "pipe", "pipe"],
        timeout: 60000,
      })
    );
  } catch (error) {
    return `gdb failed on ${pid}: ${error.message}`;
  }
}

function report(done) {
  console.log(`after ${done} runs:`);
  const spread = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return `${sorted[0]}/${sorted[Math.floor(sorted.length / 2)]}/${sorted.at(-1)} ms`;
  };
  for (const [name, entry] of Object.entries(tally)) {
    if (entry.ms.length === 0) continue;
    console.log(
      `${name}: ${entry.runs} runs, statuses ${JSON.stringify(entry.statuses)}, ` +
        `task left past the bound ${entry.leftRunning}, close asked to window gone ${spread(entry.closeMs)}, ` +
        `window gone to end ${spread(entry.ms)} (min/median/max), over a second ${entry.ms.filter((ms) => ms > 1000).length}`,
    );
  }
}
