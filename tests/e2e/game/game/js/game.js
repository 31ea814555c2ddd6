// Proves that the page's script came through the game scheme and ran, and reads a data file the
// way a game loads its levels.
window.gameScript = "loaded";
window.level = fetch("data/level.json").then(async (response) => ({
  status: response.status,
  type: response.headers.get("content-type"),
  cors: response.headers.get("access-control-allow-origin"),
  body: await response.json(),
}));
window.level.then((level) => {
  document.getElementById("level").textContent = "Level " + level.body.name;
});
