// The npm SDK's client as the peer of bench_mcp_echo: it connects to the reference server over
// stdio (a child of its own) or over streamable HTTP (the URL given), then, for each line "N"
// on its standard input, makes N echo calls one after another and prints the median round trip
// in microseconds on a line of its own.
//
//   node bench/mcp_sdk_echo.mjs stdio|URL
import path from "node:path";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const peers = createRequire(path.join(root, "tests/mcp/package.json"));
const { Client } = await import(
  peers.resolve("@modelcontextprotocol/sdk/client/index.js")
);
const { StdioClientTransport } = await import(
  peers.resolve("@modelcontextprotocol/sdk/client/stdio.js")
);
const { StreamableHTTPClientTransport } = await import(
  peers.resolve("@modelcontextprotocol/sdk/client/streamableHttp.js")
);
const everything = peers.resolve(
  "@modelcontextprotocol/server-everything/dist/index.js",
);

const target = process.argv[2];
const transport =
  target === "stdio"
    ? new StdioClientTransport({
        command: process.execPath,
        args: [everything, "stdio"],
        stderr: "ignore",
      })
    : new StreamableHTTPClientTransport(new URL(target));
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);

for await (const line of createInterface({ input: process.stdin })) {
  const calls = Number(line);
  const times = [];
  for (let i = 0; i < calls; ++i) {
    const start = process.hrtime.bigint();
    await client.callTool({ name: "echo", arguments: { message: "ping" } });
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(`${times[Math.floor(times.length / 2)]}\n`);
}
await client.close();
