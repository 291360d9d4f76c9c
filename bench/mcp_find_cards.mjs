// Round trips of tools/call find_cards (a query, offset 0) on a 5,000-card map through the
// stdio host of the map tools, against the reference server's echo, both driven by the npm
// SDK's client in the same run, in alternating rounds.
//
//   node bench/mcp_find_cards.mjs build/ci/tests/mcp/map_tool_stdio [--calls N]
import path from "node:path";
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
const everything = peers.resolve(
  "@modelcontextprotocol/server-everything/dist/index.js",
);

const program = process.argv[2];
if (!program) {
  console.error(
    "usage: node bench/mcp_find_cards.mjs MAP_TOOL_STDIO [--calls N]",
  );
  process.exit(2);
}
const callsAt = process.argv.indexOf("--calls");
const calls = callsAt > 0 ? Number(process.argv[callsAt + 1]) : 3000;
const rounds = 10;
const targetRatio = 1.5;

async function connect(command, args) {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(
    new StdioClientTransport({ command, args, stderr: "inherit" }),
  );
  return client;
}

const ours = await connect(program, [
  "--synthetic",
  process.env.BENCH_CARDS ?? "5000",
]);
const peer = await connect(process.execPath, [everything, "stdio"]);
const findCards = () =>
  ours.callTool({
    name: "find_cards",
    arguments: { query: "topic", branchId: null, offset: 0 },
  });
const echo = () =>
  peer.callTool({ name: "echo", arguments: { message: "topic" } });

const first = await findCards();
if (first.isError || first.structuredContent.cards.length !== 48) {
  console.error(
    "find_cards answered unexpectedly:",
    JSON.stringify(first).slice(0, 300),
  );
  process.exit(1);
}

async function time(run, n, into) {
  for (let i = 0; i < n; i++) {
    const start = process.hrtime.bigint();
    await run();
    into.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
}

for (const run of [findCards, echo]) await time(run, 200, []);
const oursMs = [];
const peerMs = [];
for (let r = 0; r < rounds; r++) {
  await time(findCards, calls / rounds, oursMs);
  await time(echo, calls / rounds, peerMs);
}
await ours.close();
await peer.close();

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const report = (name, values) =>
  console.log(
    `${name.padEnd(34)} p50 ${quantile(values, 0.5).toFixed(3)} ms  p99 ${quantile(values, 0.99).toFixed(3)} ms`,
  );
report("find_cards, 5,000 cards (ours)", oursMs);
report("echo (server-everything)", peerMs);
const ratio = quantile(oursMs, 0.5) / quantile(peerMs, 0.5);
console.log(
  `p50 ratio ${ratio.toFixed(2)} (target at most ${targetRatio}): ${ratio <= targetRatio ? "met" : "NOT met"}`,
);
if (ratio > targetRatio) process.exitCode = 1;
