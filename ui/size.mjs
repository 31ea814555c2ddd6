// Prints the gzipped size of the built page's script and style sheet (the page's download weight).
// Usage: node size.mjs <dist folder>
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: node size.mjs <dist folder>");
  process.exit(2);
}
const assets = join(dist, "assets");
let total = 0;
for (const name of readdirSync(assets).filter((n) => /^index-.*\.(js|css)$/.test(n))) {
  const raw = readFileSync(join(assets, name));
  const gzipped = gzipSync(raw, { level: 9 }).length;
  total += gzipped;
  console.log(`${name}: ${raw.length} bytes, ${gzipped} bytes gzipped`);
}
console.log(`script and style sheet together: ${total} bytes gzipped (${(total / 1024).toFixed(1)} KiB)`);
