// A stdio MCP server that lists one tool per page over PAGES pages (0: no tools at all), and
// answers in the protocol version it is offered.
import { createInterface } from "node:readline";

const pages = Number(process.env.PAGES ?? "1");
const send = (message) =>
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");

for await (const line of createInterface({ input: process.stdin })) {
  const m = JSON.parse(line);
  if (m.id === undefined) continue;
  if (m.method === "initialize") {
    send({
      id: m.id,
      result: {
        protocolVersion: m.params.protocolVersion,
        capabilities: { tools: {} },
        serverInfo: { name: "paged", version: "1" },
      },
    });
  } else if (m.method === "tools/list") {
    const page = m.params?.cursor ? Number(m.params.cursor) : 0;
    const tools =
      page < pages
        ? [{ name: `tool-${page}`, inputSchema: { type: "object" } }]
        : [];
    send({
      id: m.id,
      result: {
        tools,
        ...(page + 1 < pages ? { nextCursor: String(page + 1) } : {}),
      },
    });
  } else {
    send({ id: m.id, error: { code: -32601, message: m.method } });
  }
}
