// The reference server over streamable HTTP on a free loopback port, for our client's tests.
// Prints "PORT <n>" once it listens. With MCP_REQUIRE_TOKEN, requests without
// "Authorization: Bearer <token>" get 401. With MCP_HEADER_LOG, each request's method and the
// headers our client is expected to send, with the JSON-RPC method of a POST, are appended
// there as one JSON line.
import { createServer as createHttpServer } from "node:http";
import { randomUUID } from "node:crypto";
import { appendFileSync } from "node:fs";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { createServer } from "@modelcontextprotocol/server-everything/dist/server/index.js";

const sessions = new Map();
const token = process.env.MCP_REQUIRE_TOKEN;
const log = process.env.MCP_HEADER_LOG;

const http = createHttpServer(async (req, res) => {
  let body;
  if (req.method === "POST") {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  }
  if (log) {
    const h = req.headers;
    appendFileSync(
      log,
      JSON.stringify({
        method: req.method,
        accept: h["accept"] ?? null,
        session: h["mcp-session-id"] ?? null,
        version: h["mcp-protocol-version"] ?? null,
        authorization: h["authorization"] ?? null,
        rpc: body?.method ?? null,
      }) + "\n",
    );
  }
  if (token && req.headers["authorization"] !== `Bearer ${token}`) {
    res
      .writeHead(401, { "content-type": "application/json" })
      .end('{"error":"unauthorized"}');
    return;
  }
  const id = req.headers["mcp-session-id"];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    if (id || req.method !== "POST") {
      res.writeHead(404).end();
      return;
    }
    const { server } = createServer();
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    transport.onclose = () => sessions.delete(transport.sessionId);
    await server.connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

http.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${http.address().port}\n`);
});
