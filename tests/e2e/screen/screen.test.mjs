// The packaged launcher page in the real program: the screen right after start-up while the game
// check is under way, the same screen once the content server has answered, and a launch without
// game files. The web view draws it with the display face and a leaderboard of long names: its
// columns line up, and the footer and PLAY keep their size from state to state.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { after, before, test } from "node:test";

import { Launcher, waitFor } from "../support/harness.mjs";

const pkiDir = process.env.ORTAVINE_TEST_PKI_DIR;
const port = Number(process.env.ORTAVINE_TEST_PORT);

const orbitron = readFileSync(
  new URL(
    "../../../ui/node_modules/@fontsource/orbitron/files/orbitron-latin-700-normal.woff2",
    import.meta.url,
  ),
);
const fontFace = `@font-face { font-family: "Orbitron"; font-weight: 700; font-display: swap;
  src: url(/fonts/orbitron.woff2) format("woff2"); }`;

const pilots = [
  ["TheLastPilotOfTheOuterRimFleet", 98765432, 99, 99999, 5999, "ISS Starfall of the Ninth Gate"],
  ["Vex", 87654321, 87, 45210, 4321, "Nightjar"],
  ["QuasarQueenOfTheAndromedaBelt", 1234567, 42, 812, 3725, "Vigilant Dawn Over Kepler-442b"],
  ["Ilyra", 654321, 30, 2210, 2410, "Tempest"],
  ["MMMMMMMMMMMMMMMMMMMMMMMMMMMMMM", 45, 2, 3, 59, "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"],
].map(([username, score, level, enemiesKilled, timeSurvived, shipName]) => ({
  username,
  score,
  level,
  enemiesKilled,
  timeSurvived,
  shipName,
}));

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
        response.end(JSON.stringify(pilots));
      } else if (path === "/css2") {
        response
          .writeHead(200, { "content-type": "text/css", "access-control-allow-origin": "*" })
          .end(fontFace);
      } else if (path === "/fonts/orbitron.woff2") {
        response
          .writeHead(200, { "content-type": "font/woff2", "access-control-allow-origin": "*" })
          .end(orbitron);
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

// What must not move between states, and the leaderboard's table rules, as this web view lays them out.
const geometry = () =>
  launcher.execute(`
    const rect = (el) => el.getBoundingClientRect();
    const spread = (values) => Math.max(...values) - Math.min(...values);
    const rows = [...document.querySelectorAll(".leaderboard-row")].map((row) => [...row.children].map(rect));
    const overlap = (a, b) =>
      Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
      Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
    const glyphs = [...document.querySelectorAll(".title-button svg")].map((svg) => {
      const r = rect(svg);
      return { width: r.width, height: r.height, text: svg.parentElement.textContent };
    });
    const symbols = [".kills", ".time"].map((s) => {
      const style = getComputedStyle(document.querySelector(s), "::before");
      return (style.maskImage || style.webkitMaskImage || "").startsWith('url("data:image/svg+xml');
    });
    const play = document.querySelector(".play");
    const footer = rect(document.querySelector(".footer"));
    return {
      footer: { top: footer.top, height: footer.height },
      play: rect(play).width,
      playLabelCentred:
        Math.abs(
          rect(play.querySelector(".play-label")).left + rect(play.querySelector(".play-label")).width / 2 -
            (rect(play).left + rect(play).width / 2),
        ) < 1,
      rows: rows.length,
      columnsApart: [0, 1, 2, 3, 4, 5, 6].map((c) => spread(rows.map((r) => r[c].left))).filter((d) => d >= 0.5).length,
      overlaps: rows.flatMap((r) => r.flatMap((a, i) => r.slice(i + 1).filter((b) => overlap(a, b)))).length,
      playerCut: (() => {
        const el = document.querySelector(".player");
        return el.scrollWidth > el.clientWidth && el.title === el.textContent;
      })(),
      glyphs,
      symbols,
      errorLines: (() => {
        const range = document.createRange();
        range.selectNodeContents(document.querySelector(".error-line"));
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      })(),
    };`);

const fontLoaded = () =>
  launcher.execute(
    `return [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Orbitron" && f.status === "loaded");`,
  );

let first;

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
  await waitFor(fontLoaded, { what: "the display face" });
  await waitFor(
    () => launcher.execute(`return document.querySelectorAll(".leaderboard-row").length === 5;`),
    {
      what: "the leaderboard",
    },
  );
  first = await geometry();
  assert.deepEqual(
    { ...first, footer: undefined, play: undefined },
    {
      footer: undefined,
      play: undefined,
      playLabelCentred: true,
      rows: 5,
      columnsApart: 0,
      overlaps: 0,
      playerCut: true,
      glyphs: [
        { width: 10, height: 10, text: "" },
        { width: 10, height: 10, text: "" },
      ],
      symbols: [true, true],
      errorLines: 0,
    },
  );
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
  const now = await geometry();
  assert.deepEqual({ footer: now.footer, play: now.play }, { footer: first.footer, play: first.play });
  await launcher.screenshot("screen-up-to-date");
});

test("PLAY without game files: the error line stays on one line, the footer and PLAY keep their size", async () => {
  await launcher.click(".play");
  const shown = await waitFor(
    async () => {
      const s = await screen();
      return s.error.startsWith("Failed to launch") && s.play.opacity === "1" && s;
    },
    { what: "the launch error" },
  );
  assert.deepEqual(shown.play, { text: "PLAY", disabled: false, opacity: "1" });
  assert.equal(shown.error, "Failed to launch: Game files not found. Please download updates first.");
  const now = await geometry();
  assert.deepEqual(
    { footer: now.footer, play: now.play, errorLines: now.errorLines },
    { footer: first.footer, play: first.play, errorLines: 1 },
  );
  await launcher.screenshot("screen-launch-failed");
});
