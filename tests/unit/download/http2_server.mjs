// An HTTP/2 server over TLS on loopback for the download tests: serves a folder, allows 128
// streams at once on a connection (as nginx does by default) and, with --delay MS, answers each
// request of /files/ that many milliseconds late, as a server at the far end of a long link would.
// Prints its port on the first line of its output.
// GET /peak answers at once with the most streams that were ever open at the same time.
// Usage: node http2_server.mjs <root> <cert.pem> <key.pem> [--delay MS]
import fs from "node:fs";
import http2 from "node:http2";
import path from "node:path";

const [root, cert, key, ...rest] = process.argv.slice(2);
const delay = rest[0] === "--delay" ? Number(rest[1]) : 0;

let open = 0;
let peak = 0;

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
  if (delay === 0 || !target.startsWith("/files/")) {
    answer(stream, target);
    return;
  }
  setTimeout(() => answer(stream, target), delay);
});
server.on("sessionError", () => {});
// Ends with the test that started it: its standard input closes then.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
