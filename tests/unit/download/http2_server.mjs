// An HTTP/2 server over TLS on loopback for the download tests: serves a folder, allows 128
// streams at once on a connection (as nginx does by default) and, with --hold N, holds back every
// answer of /files/ until N streams are open at once, then answers them all. A client that never has N
// requests in flight never gets an answer. Prints its port on the first line of its output.
// GET /peak answers at once with the most streams that were ever open at the same time.
// Usage: node http2_server.mjs <root> <cert.pem> <key.pem> [--hold N]
import fs from "node:fs";
import http2 from "node:http2";
import path from "node:path";

const [root, cert, key, ...rest] = process.argv.slice(2);
const holdAt = rest[0] === "--hold" ? Number(rest[1]) : 0;

let open = 0;
let peak = 0;
let released = holdAt === 0;
const held = [];

function answer(stream, target) {
  if (stream.destroyed) return;
  const file = path.join(root, decodeURIComponent(target.split("?")[0]));
  if (!file.startsWith(root + path.sep)) {
    stream.respond({ ":status": 404 });
    stream.end();
    return;
  }
  fs.readFile(file, (error, data) => {
    if (stream.destroyed) return;
    if (error) {
      stream.respond({ ":status": 404 });
      stream.end();
      return;
    }
    stream.respond({ ":status": 200, "content-type": "application/octet-stream" });
    stream.end(data);
  });
}

const server = http2.createSecureServer({
  key: fs.readFileSync(key),
  cert: fs.readFileSync(cert),
  settings: { maxConcurrentStreams: 128 },
});
server.on("stream", (stream, headers) => {
  const target = headers[":path"];
  if (target === "/peak") {
    stream.respond({ ":status": 200, "content-type": "text/plain" });
    stream.end(String(peak));
    return;
  }
  ++open;
  peak = Math.max(peak, open);
  stream.on("close", () => --open);
  stream.on("error", () => {});
  if (released || !target.startsWith("/files/")) {
    answer(stream, target);
    return;
  }
  held.push([stream, target]);
  if (open >= holdAt) {
    released = true;
    for (const [s, t] of held.splice(0)) answer(s, t);
  }
});
server.on("sessionError", () => {});
// Ends with the test that started it: its standard input closes then.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
