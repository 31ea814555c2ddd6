// Ortavine demo: a small canvas space game. Steer the ship, shoot the raiders before they reach
// the bottom of the field, and survive the faster waves that come with every level.
"use strict";

(() => {
  const canvas = document.getElementById("field");
  const ctx = canvas.getContext("2d");
  const hud = {
    score: document.getElementById("score"),
    level: document.getElementById("level"),
    lives: document.getElementById("lives"),
  };
  const banner = document.getElementById("banner");
  const bannerTitle = document.getElementById("banner-title");
  const bannerText = document.getElementById("banner-text");

  const SHIP_SIZE = 56;
  const ENEMY_W = 44;
  const ENEMY_H = 36;
  const SHOT_SPEED = 720;
  const FIRE_COOLDOWN = 0.18;
  const POINTS_PER_LEVEL = 1500;

  // Assets come from the same folder as the page; the game runs without sound or pictures too,
  // so a missing one is reported and the game draws a stand-in.
  const assets = {
    ship: loadImage("assets/ship.png"),
    enemy: loadImage("assets/enemy.svg"),
    laser: loadSound("assets/laser.wav"),
  };

  function loadImage(src) {
    const image = new Image();
    const entry = { image, loaded: false, failed: false };
    image.onload = () => (entry.loaded = true);
    image.onerror = () => {
      entry.failed = true;
      console.error("Could not load", src);
    };
    image.src = src;
    return entry;
  }

  function loadSound(src) {
    const audio = new Audio();
    const entry = { audio, loaded: false, failed: false };
    audio.preload = "auto";
    audio.addEventListener("canplaythrough", () => (entry.loaded = true), { once: true });
    audio.addEventListener("error", () => (entry.failed = true), { once: true });
    audio.src = src;
    return entry;
  }

  function playLaser() {
    if (!assets.laser.loaded) return;
    const shot = assets.laser.audio.cloneNode();
    shot.volume = 0.25;
    // Browsers refuse sound before the first user gesture; the game plays on silently then.
    shot.play().catch(() => {});
  }

  const input = { left: false, right: false, fire: false, pointerX: null };
  let width = 0;
  let height = 0;
  let stars = [];
  let state;

  function resize() {
    const ratio = window.devicePixelRatio || 1;
    width = window.innerWidth;
    height = window.innerHeight;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    stars = Array.from({ length: 140 }, () => ({
      x: Math.random() * width,
      y: Math.random() * height,
      speed: 20 + Math.random() * 90,
      size: Math.random() < 0.15 ? 2 : 1,
    }));
    if (state) state.ship.y = height - SHIP_SIZE - 40;
  }

  function newGame() {
    state = {
      ship: { x: width / 2, y: height - SHIP_SIZE - 40, speed: 460, invulnerable: 0 },
      shots: [],
      enemyShots: [],
      enemies: [],
      particles: [],
      score: 0,
      level: 1,
      lives: 3,
      cooldown: 0,
      spawnTimer: 0.5,
      paused: false,
      over: false,
      best: Number(localStorage.getItem("ortavine-demo-best") || 0),
    };
    banner.hidden = true;
    updateHud();
  }

  function updateHud() {
    hud.score.textContent = state.score.toLocaleString("en-US");
    hud.level.textContent = String(state.level);
    hud.lives.textContent = String(state.lives);
  }

  function showBanner(title, text) {
    bannerTitle.textContent = title;
    bannerText.textContent = text;
    banner.hidden = false;
  }

  function spawnWave() {
    const count = Math.min(3 + state.level, 10);
    const gap = Math.min(90, (width - 80) / count);
    const start = width / 2 - (gap * (count - 1)) / 2;
    for (let i = 0; i < count; i++) {
      state.enemies.push({
        baseX: start + i * gap,
        x: start + i * gap,
        y: -ENEMY_H - (i % 2) * 30,
        phase: Math.random() * Math.PI * 2,
        sway: 30 + Math.random() * 40,
        speed: 40 + state.level * 14 + Math.random() * 20,
        fireTimer: 1.5 + Math.random() * 3,
      });
    }
  }

  function explode(x, y, colour, amount) {
    for (let i = 0; i < amount; i++) {
      const angle = Math.random() * Math.PI * 2;
      const speed = 60 + Math.random() * 220;
      state.particles.push({
        x,
        y,
        vx: Math.cos(angle) * speed,
        vy: Math.sin(angle) * speed,
        life: 0.4 + Math.random() * 0.5,
        colour,
      });
    }
  }

  function hitShip() {
    if (state.ship.invulnerable > 0) return;
    state.lives -= 1;
    state.ship.invulnerable = 2;
    explode(state.ship.x, state.ship.y + SHIP_SIZE / 2, "#89D3E0", 40);
    if (state.lives <= 0) {
      state.over = true;
      if (state.score > state.best) {
        state.best = state.score;
        localStorage.setItem("ortavine-demo-best", String(state.best));
      }
      showBanner("GAME OVER", `Score ${state.score.toLocaleString("en-US")} - best ${state.best.toLocaleString("en-US")} - press Enter to fly again`);
    }
    updateHud();
  }

  function overlaps(a, b) {
    return a.x < b.x + b.w && a.x + a.w > b.x && a.y < b.y + b.h && a.y + a.h > b.y;
  }

  function update(dt) {
    for (const star of stars) {
      star.y += star.speed * dt;
      if (star.y > height) {
        star.y = 0;
        star.x = Math.random() * width;
      }
    }
    for (const p of state.particles) {
      p.x += p.vx * dt;
      p.y += p.vy * dt;
      p.life -= dt;
    }
    state.particles = state.particles.filter((p) => p.life > 0);
    if (state.paused || state.over) return;

    const ship = state.ship;
    if (input.pointerX !== null) {
      const delta = input.pointerX - ship.x;
      ship.x += Math.sign(delta) * Math.min(Math.abs(delta), ship.speed * dt);
    }
    if (input.left) ship.x -= ship.speed * dt;
    if (input.right) ship.x += ship.speed * dt;
    ship.x = Math.max(SHIP_SIZE / 2, Math.min(width - SHIP_SIZE / 2, ship.x));
    ship.invulnerable = Math.max(0, ship.invulnerable - dt);

    state.cooldown -= dt;
    if (input.fire && state.cooldown <= 0) {
      state.shots.push({ x: ship.x, y: ship.y });
      state.cooldown = FIRE_COOLDOWN;
      playLaser();
    }
    for (const shot of state.shots) shot.y -= SHOT_SPEED * dt;
    state.shots = state.shots.filter((s) => s.y > -20);

    state.spawnTimer -= dt;
    if (state.spawnTimer <= 0 || state.enemies.length === 0) {
      spawnWave();
      state.spawnTimer = Math.max(2.5, 7 - state.level * 0.5);
    }

    const shipBox = { x: ship.x - SHIP_SIZE / 3, y: ship.y + 8, w: (SHIP_SIZE * 2) / 3, h: SHIP_SIZE - 16 };
    for (const enemy of state.enemies) {
      enemy.phase += dt * 2;
      enemy.y += enemy.speed * dt;
      enemy.x = enemy.baseX + Math.sin(enemy.phase) * enemy.sway;
      enemy.fireTimer -= dt;
      if (state.level >= 2 && enemy.fireTimer <= 0 && enemy.y > 0) {
        state.enemyShots.push({ x: enemy.x, y: enemy.y + ENEMY_H });
        enemy.fireTimer = 2 + Math.random() * 3;
      }
      const box = { x: enemy.x - ENEMY_W / 2, y: enemy.y, w: ENEMY_W, h: ENEMY_H };
      if (overlaps(box, shipBox)) {
        enemy.dead = true;
        hitShip();
      } else if (enemy.y > height) {
        enemy.dead = true;
        hitShip();
      }
      for (const shot of state.shots) {
        if (!shot.spent && overlaps(box, { x: shot.x - 2, y: shot.y - 10, w: 4, h: 14 })) {
          shot.spent = true;
          enemy.dead = true;
          state.score += 100 * state.level;
          explode(enemy.x, enemy.y + ENEMY_H / 2, "#ffd700", 24);
        }
      }
    }
    for (const shot of state.enemyShots) {
      shot.y += 300 * dt;
      if (overlaps(shipBox, { x: shot.x - 3, y: shot.y, w: 6, h: 12 })) {
        shot.spent = true;
        hitShip();
      }
    }
    state.enemies = state.enemies.filter((e) => !e.dead);
    state.shots = state.shots.filter((s) => !s.spent);
    state.enemyShots = state.enemyShots.filter((s) => !s.spent && s.y < height);

    const level = 1 + Math.floor(state.score / POINTS_PER_LEVEL);
    if (level !== state.level) state.level = level;
    updateHud();
  }

  function draw() {
    ctx.fillStyle = "#05050f";
    ctx.fillRect(0, 0, width, height);
    for (const star of stars) {
      ctx.fillStyle = star.size > 1 ? "#89D3E0" : "#6c7a89";
      ctx.fillRect(star.x, star.y, star.size, star.size);
    }

    for (const enemy of state.enemies) {
      if (assets.enemy.loaded) {
        ctx.drawImage(assets.enemy.image, enemy.x - ENEMY_W / 2, enemy.y, ENEMY_W, ENEMY_H);
      } else {
        ctx.fillStyle = "#764ba2";
        ctx.fillRect(enemy.x - ENEMY_W / 2, enemy.y, ENEMY_W, ENEMY_H);
      }
    }

    ctx.fillStyle = "#4ade80";
    for (const shot of state.shots) ctx.fillRect(shot.x - 2, shot.y - 10, 4, 14);
    ctx.fillStyle = "#ff4444";
    for (const shot of state.enemyShots) ctx.fillRect(shot.x - 3, shot.y, 6, 12);

    const ship = state.ship;
    const blink = ship.invulnerable > 0 && Math.floor(ship.invulnerable * 10) % 2 === 0;
    if (!state.over && !blink) {
      if (assets.ship.loaded) {
        ctx.drawImage(assets.ship.image, ship.x - SHIP_SIZE / 2, ship.y, SHIP_SIZE, SHIP_SIZE);
      } else {
        ctx.fillStyle = "#89D3E0";
        ctx.beginPath();
        ctx.moveTo(ship.x, ship.y);
        ctx.lineTo(ship.x + SHIP_SIZE / 2, ship.y + SHIP_SIZE);
        ctx.lineTo(ship.x - SHIP_SIZE / 2, ship.y + SHIP_SIZE);
        ctx.fill();
      }
    }

    for (const p of state.particles) {
      ctx.globalAlpha = Math.max(0, Math.min(1, p.life * 2));
      ctx.fillStyle = p.colour;
      ctx.fillRect(p.x, p.y, 3, 3);
    }
    ctx.globalAlpha = 1;
  }

  function togglePause() {
    if (state.over) return;
    state.paused = !state.paused;
    if (state.paused) showBanner("PAUSED", "Press P to go on");
    else banner.hidden = true;
  }

  function backToLauncher() {
    // The launcher's shell gives its trusted pages a bridge; without it (a plain browser) the
    // window is simply closed.
    const bridge = window.__bridge;
    if (bridge && bridge.window) bridge.window.close().catch((error) => console.error("close failed:", error));
    else window.close();
  }

  window.addEventListener("keydown", (event) => {
    switch (event.key) {
      case "ArrowLeft":
      case "a":
        input.left = true;
        input.pointerX = null;
        break;
      case "ArrowRight":
      case "d":
        input.right = true;
        input.pointerX = null;
        break;
      case " ":
        input.fire = true;
        break;
      case "p":
      case "P":
        togglePause();
        break;
      case "Enter":
        if (state.over) newGame();
        break;
      case "Escape":
        backToLauncher();
        break;
      default:
        return;
    }
    event.preventDefault();
  });
  window.addEventListener("keyup", (event) => {
    if (event.key === "ArrowLeft" || event.key === "a") input.left = false;
    if (event.key === "ArrowRight" || event.key === "d") input.right = false;
    if (event.key === " ") input.fire = false;
  });
  canvas.addEventListener("pointermove", (event) => (input.pointerX = event.clientX));
  canvas.addEventListener("pointerdown", () => (input.fire = true));
  window.addEventListener("pointerup", () => (input.fire = false));
  window.addEventListener("resize", resize);
  window.addEventListener("blur", () => {
    input.left = input.right = input.fire = false;
  });

  resize();
  newGame();

  let last = performance.now();
  function frame(now) {
    const dt = Math.min(0.05, (now - last) / 1000);
    last = now;
    update(dt);
    draw();
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);

  // What loaded, for anyone checking that every asset of the page arrived.
  window.ortavineDemo = {
    assets: () => ({
      ship: assets.ship.loaded,
      enemy: assets.enemy.loaded,
      laser: assets.laser.loaded ? "loaded" : assets.laser.failed ? "failed" : "pending",
    }),
    state: () => ({ score: state.score, level: state.level, lives: state.lives, over: state.over }),
  };
})();
