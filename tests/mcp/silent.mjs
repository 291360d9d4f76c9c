// A stdio MCP server that reads its input and never answers.
import { createInterface } from "node:readline";

for await (const _ of createInterface({ input: process.stdin })) {
}
