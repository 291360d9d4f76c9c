import { describe, expect, it } from "vitest";
import { mcpTransport, readServers, type McpFormFields } from "./mcpForm";

const blank: McpFormFields = {
  kind: "stdio",
  command: "",
  args: "",
  cwd: "",
  environment: "",
  url: "",
  tokenEnvironment: "",
};

describe("MCP add form", () => {
  it.each([
    [
      { ...blank, command: " node ", args: " server.js \n\n  stdio\n", cwd: " ", environment: "API_KEY\n \nOTHER " },
      { type: "stdio", command: "node", args: ["server.js", "stdio"], environment: ["API_KEY", "OTHER"] },
    ],
    [
      { ...blank, command: "uvx", cwd: " /srv " },
      { type: "stdio", command: "uvx", cwd: "/srv" },
    ],
    [
      {
        ...blank,
        kind: "http" as const,
        url: " https://example.com/mcp ",
        command: "ignored",
        tokenEnvironment: " TOKEN ",
      },
      { type: "http", url: "https://example.com/mcp", tokenEnvironment: "TOKEN" },
    ],
    [
      { ...blank, kind: "http" as const, url: "https://example.com/mcp" },
      { type: "http", url: "https://example.com/mcp" },
    ],
  ])("%#", (fields, transport) => {
    expect(mcpTransport(fields)).toEqual(transport);
  });

  it("reads a server list or a result holding one", () => {
    const server = { id: "a", name: "A", address: "node x" };
    expect(readServers([server, { id: 1 }, null])).toEqual([server]);
    expect(readServers({ serverId: "a", servers: [server], tools: [] })).toEqual([server]);
    expect(readServers("nope")).toEqual([]);
  });
});
