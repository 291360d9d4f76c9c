// An HTTP endpoint that answers every request with 5 MiB of JSON, past what our client takes.
// Prints "PORT <n>" once it listens.
import { createServer } from "node:http";

const body = JSON.stringify({
  jsonrpc: "2.0",
  id: 1,
  result: { padding: "x".repeat(5 * 1024 * 1024) },
});
const http = createServer((req, res) => {
  req.resume();
  req.on("end", () =>
    res.writeHead(200, { "content-type": "application/json" }).end(body),
  );
});
http.listen(0, "127.0.0.1", () =>
  process.stdout.write(`PORT ${http.address().port}\n`),
);
