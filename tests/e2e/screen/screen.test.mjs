// The packaged launcher page in the real program: the screen right after start-up while the game
// check is under way, and the same screen once the content server has answered.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { after, before, test } from "node:test";

import { Launcher, waitFor } from "../support/harness.mjs";

const pkiDir = process.env.ORTAVINE_TEST_PKI_DIR;
const port = Number(process.env.ORTAVINE_TEST_PORT);

// The content server on loopback. It holds the manifest request until the test lets it go, so the
// screen can be seen while the check runs; the launcher's own update check finds nothing new.
function startContentServer() {
  const held = [];
  const server = createServer(
    { cert: readFileSync(`${pkiDir}/server.pem`), key: readFileSync(`${pkiDir}/server.key`) },
    (request, response) => {
      const path = new URL(request.url, "https://x").pathname;
      if (path === "/manifest.json") {
        held.push(response);
      } else if (path.startsWith("/updater/")) {
        response.writeHead(204).end();
      } else if (path === "/api/leaderboard") {
        response.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" });
        response.end(
          JSON.stringify([
            {
              username: "NovaStrike",
              score: 1234567,
              level: 42,
              enemiesKilled: 812,
              timeSurvived: 3725,
              shipName: "Starfall",
            },
          ]),
        );
      } else if (path === "/css2") {
        response.writeHead(200, { "content-type": "text/css", "access-control-allow-origin": "*" }).end("");
      } else {
        response.writeHead(404).end();
      }
    },
  );
  return new Promise((resolve) =>
    server.listen(port, "127.0.0.1", () =>
      resolve({
        held,
        release(body) {
          for (const response of held.splice(0)) {
            response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(body));
          }
        },
        close: () => new Promise((done) => (server.closeAllConnections(), server.close(done))),
      }),
    ),
  );
}

let server;
let launcher;

before(async () => {
  server = await startContentServer();
  launcher = await Launcher.start({ name: "screen" });
});

after(async () => {
  if (launcher) {
    await launcher.stop();
    launcher.cleanup();
  }
  await server?.close();
});

const screen = () =>
  launcher.execute(`
    const text = (s) => document.querySelector(s)?.textContent ?? null;
    const play = document.querySelector(".play");
    return {
      status: text(".status-line"),
      error: text(".error-line"),
      play: play && { text: play.textContent, disabled: play.disabled, opacity: getComputedStyle(play).opacity },
      refreshDisabled: document.querySelector(".refresh")?.disabled ?? null,
      tabs: [...document.querySelectorAll(".tab-label")].map((t) => t.textContent),
    };`);

test("right after start-up: checking for updates, PLAY disabled", async () => {
  assert.equal(await launcher.currentUrl(), "app://localhost/index.html");
  // The check is under way once its manifest request has reached the server.
  await waitFor(() => server.held.length > 0, { what: "the manifest request", timeoutMs: 20000 });
  assert.deepEqual(await screen(), {
    status: "Checking for updates...",
    error: "",
    play: { text: "PLAY", disabled: true, opacity: "0.5" },
    refreshDisabled: true,
    tabs: ["Home", "Store", "Library", "Community"],
  });
  await launcher.screenshot("screen-initial");
});

test("once the server answers with an empty manifest: up to date, PLAY enabled", async () => {
  server.release({ version: "1.0.0", files: [] });
  const shown = await waitFor(
    async () => {
      const s = await screen();
      // PLAY fades in over its transition; wait for the end of it.
      return s.status === "Game is up to date!" && s.play.opacity === "1" && s;
    },
    { what: "the up-to-date screen" },
  );
  assert.deepEqual(shown.play, { text: "PLAY", disabled: false, opacity: "1" });
  assert.equal(shown.error, "");
  await launcher.screenshot("screen-up-to-date");
});
