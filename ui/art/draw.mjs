// Draws the launcher's pictures as SVG: the emblem (program icon and favicon) and the logo with the
// game's name in framed metallic letters. render.sh turns them into PNGs.
// Letters are drawn as strokes on a grid rather than set in a font, so the pictures look the same
// on every machine. Run: node ui/art/draw.mjs
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const chrome = (id, x1 = 0, y1 = 0, x2 = 0, y2 = 1) => `
  <linearGradient id="${id}" x1="${x1}" y1="${y1}" x2="${x2}" y2="${y2}">
    <stop offset="0" stop-color="#f7fbff"/>
    <stop offset="0.32" stop-color="#c3d3e2"/>
    <stop offset="0.5" stop-color="#51667c"/>
    <stop offset="0.56" stop-color="#8ea7bd"/>
    <stop offset="0.78" stop-color="#e4eef6"/>
    <stop offset="1" stop-color="#7d93a9"/>
  </linearGradient>`;

// ---- Emblem: a hexagonal badge with a chrome ring and a cyan orbit around it. ----------------
function emblemDefs(p) {
  return `
  ${chrome(`${p}chrome`)}
  <linearGradient id="${p}rim" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#89d3e0"/>
    <stop offset="0.5" stop-color="#6ba3c9"/>
    <stop offset="1" stop-color="#2d1b4e"/>
  </linearGradient>
  <radialGradient id="${p}face" cx="0.5" cy="0.38" r="0.7">
    <stop offset="0" stop-color="#3a2766"/>
    <stop offset="0.55" stop-color="#1a0a2e"/>
    <stop offset="1" stop-color="#0a0a1a"/>
  </radialGradient>
  <radialGradient id="${p}glow" cx="0.5" cy="0.5" r="0.5">
    <stop offset="0" stop-color="#89d3e0" stop-opacity="0.55"/>
    <stop offset="1" stop-color="#89d3e0" stop-opacity="0"/>
  </radialGradient>
  <radialGradient id="${p}star" cx="0.5" cy="0.5" r="0.5">
    <stop offset="0" stop-color="#ffffff"/>
    <stop offset="0.35" stop-color="#c9f3fa"/>
    <stop offset="1" stop-color="#89d3e0" stop-opacity="0"/>
  </radialGradient>`;
}

// Drawn on a 192 x 192 grid centred on (96, 96).
function emblem(p) {
  const hex = (r) =>
    Array.from({ length: 6 }, (_, i) => {
      const a = (Math.PI / 3) * i - Math.PI / 2;
      return `${(96 + r * Math.cos(a)).toFixed(2)},${(96 + r * Math.sin(a)).toFixed(2)}`;
    }).join(" ");
  return `
  <polygon points="${hex(90)}" fill="#0a0a1a" stroke="url(#${p}rim)" stroke-width="6" stroke-linejoin="round"/>
  <polygon points="${hex(80)}" fill="url(#${p}face)" stroke="#6ba3c9" stroke-opacity="0.45" stroke-width="1.5" stroke-linejoin="round"/>
  <circle cx="96" cy="96" r="62" fill="url(#${p}glow)"/>
  <g transform="rotate(-28 96 96)">
    <path d="M 22 96 A 74 24 0 0 1 170 96" fill="none" stroke="#89d3e0" stroke-opacity="0.55" stroke-width="4"/>
  </g>
  <circle cx="96" cy="96" r="43" fill="none" stroke="#0a0a1a" stroke-width="22" stroke-opacity="0.6"/>
  <circle cx="96" cy="96" r="42" fill="none" stroke="url(#${p}chrome)" stroke-width="17"/>
  <circle cx="96" cy="96" r="50.5" fill="none" stroke="#ffffff" stroke-opacity="0.35" stroke-width="1"/>
  <circle cx="96" cy="96" r="33.5" fill="none" stroke="#0a0a1a" stroke-opacity="0.5" stroke-width="1"/>
  <g transform="rotate(-28 96 96)">
    <path d="M 170 96 A 74 24 0 0 1 22 96" fill="none" stroke="#89d3e0" stroke-width="5" stroke-linecap="round"/>
  </g>
  <circle cx="152" cy="128" r="17" fill="url(#${p}star)"/>
  <path d="M152 117 L154.2 125.8 L163 128 L154.2 130.2 L152 139 L149.8 130.2 L141 128 L149.8 125.8 Z" fill="#ffffff"/>`;
}

function emblemSvg(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 192 192">
  <defs>${emblemDefs("e-")}</defs>
  ${emblem("e-")}
</svg>
`;
}

// ---- Lettering: each letter is a set of strokes in a 52 x 110 cell. --------------------------
const W = 52;
const H = 110;
const C = 16; // corner cut
const letters = {
  O: { w: W, d: `M${C} 0 H${W} V${H - C} L${W - C} ${H} H0 V${C} Z` },
  R: {
    w: W,
    d: `M0 ${H} V0 H${W - C} L${W} ${C} V${H / 2 - C} L${W - C} ${H / 2} H0 M18 ${H / 2} L${W} ${H}`,
  },
  T: { w: W, d: `M-2 0 H${W + 2} M${W / 2} 0 V${H}` },
  A: { w: W, d: `M0 ${H} V${C} L${C} 0 H${W - C} L${W} ${C} V${H} M0 ${H / 2 + 6} H${W}` },
  V: { w: W, d: `M0 0 V${H - 34} L${W / 2} ${H} L${W} ${H - 34} V0` },
  I: { w: 6, d: `M3 0 V${H}` },
  N: { w: W, d: `M0 ${H} V0 L${W} ${H} V0` },
  E: { w: W, d: `M${W} 0 H0 V${H} H${W} M0 ${H / 2} H${W - 12}` },
};

/** The word as stroke paths, and its width; strokes are centred on the letter outlines. */
function word(text, gap) {
  let x = 0;
  const parts = [];
  for (const ch of text) {
    const l = letters[ch];
    parts.push(`<path transform="translate(${x} 0)" d="${l.d}"/>`);
    x += l.w + gap;
  }
  return { paths: parts.join(""), width: x - gap };
}

function logoDefs() {
  return `
  ${chrome("l-chrome")}
  ${chrome("l-frame", 0, 0, 0, 1)}
  <linearGradient id="l-letters" gradientUnits="userSpaceOnUse" x1="0" y1="-8" x2="0" y2="118">
    <stop offset="0" stop-color="#f7fbff"/>
    <stop offset="0.3" stop-color="#c3d3e2"/>
    <stop offset="0.5" stop-color="#4f6479"/>
    <stop offset="0.55" stop-color="#93aec4"/>
    <stop offset="0.8" stop-color="#e8f1f8"/>
    <stop offset="1" stop-color="#7890a8"/>
  </linearGradient>
  <linearGradient id="l-plate" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#1a0a2e" stop-opacity="0.92"/>
    <stop offset="1" stop-color="#0a0a1a" stop-opacity="0.92"/>
  </linearGradient>
  <linearGradient id="l-accent" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#6ba3c9" stop-opacity="0"/>
    <stop offset="0.5" stop-color="#89d3e0"/>
    <stop offset="1" stop-color="#6ba3c9" stop-opacity="0"/>
  </linearGradient>
  <filter id="l-glow" x="-20%" y="-40%" width="140%" height="180%">
    <feGaussianBlur stdDeviation="6"/>
  </filter>`;
}

/** The framed name, drawn in a 601 x 415 box: the emblem on top, the plate with the name below. */
function logo() {
  const stroke = 15;
  const gap = 19;
  const name = word("ORTAVINE", gap);
  const scale = 1;
  const textX = (601 - name.width * scale) / 2;
  const textY = 220;
  // Plate: a long hexagonal frame around the name.
  const px0 = 18;
  const px1 = 583;
  const py0 = 188;
  const py1 = 362;
  const cut = 34;
  const plate = `M${px0 + cut} ${py0} H${px1 - cut} L${px1} ${py0 + cut} V${py1 - cut} L${px1 - cut} ${py1} H${px0 + cut} L${px0} ${py1 - cut} V${py0 + cut} Z`;
  const inner = `M${px0 + cut + 6} ${py0 + 10} H${px1 - cut - 6} L${px1 - 10} ${py0 + cut + 6} V${py1 - cut - 6} L${px1 - cut - 6} ${py1 - 10} H${px0 + cut + 6} L${px0 + 10} ${py1 - cut - 6} V${py0 + cut + 6} Z`;
  const letterGroup = (dx, dy, attrs) =>
    `<g transform="translate(${textX + dx} ${textY + dy}) scale(${scale})" fill="none" stroke-linejoin="miter" stroke-linecap="square" ${attrs}>${name.paths}</g>`;
  return `
  <g transform="translate(220.5 6) scale(0.85)">${emblem("e-")}</g>
  <path d="${plate}" fill="#6ba3c9" opacity="0.35" filter="url(#l-glow)"/>
  <path d="${plate}" fill="url(#l-plate)" stroke="url(#l-frame)" stroke-width="8" stroke-linejoin="miter"/>
  <path d="${inner}" fill="none" stroke="#89d3e0" stroke-opacity="0.55" stroke-width="2"/>
  <path d="M${px0 + 60} ${py0 + 4} H${px1 - 60}" stroke="#ffffff" stroke-opacity="0.6" stroke-width="1.5"/>
  ${letterGroup(2, 4, `stroke="#000000" stroke-opacity="0.55" stroke-width="${stroke + 6}"`)}
  ${letterGroup(0, 0, `stroke="url(#l-letters)" stroke-width="${stroke}"`)}
  ${letterGroup(-2, -2, `stroke="#ffffff" stroke-opacity="0.55" stroke-width="1.2"`)}
  <rect x="${px0 + 90}" y="${py1 + 22.5}" width="${px1 - px0 - 180}" height="3" fill="url(#l-accent)"/>
  <path d="M300.5 ${py1 + 16} l8 8 l-8 8 l-8 -8 Z" fill="#89d3e0"/>`;
}

function logoSvg() {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="601" height="415" viewBox="0 0 601 415">
  <defs>${emblemDefs("e-")}${logoDefs()}</defs>
  ${logo()}
</svg>
`;
}

const out = (name, text) => writeFileSync(join(here, name), text);
out("favicon.svg", emblemSvg(192));
out("logo.svg", logoSvg());
writeFileSync(join(here, "..", "..", "icons", "icon.svg"), emblemSvg(144));
