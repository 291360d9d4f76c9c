import { beforeEach, describe, expect, it } from "vitest";
import { createBackendClient, type Invoker } from "../backend/client";
import { createPageShell } from "../backend/shell";
import { BackendFailure } from "../backend/transport";
import { languageState } from "../i18n/language";
import { McpConnections } from "./mcpConnections";
import type { CatalogEntry } from "./mcpDirectory";

interface Call {
  command: string;
  args: unknown;
  answer: (value: unknown) => void;
  fail: (message: string) => void;
}

// The connections over the real back-end client; the test answers each call when it chooses.
function setUp() {
  const calls: Call[] = [];
  const invoker: Invoker = {
    invoke: <T>(command: string, args: unknown = {}) =>
      new Promise<T>((resolve, reject) => {
        calls.push({ command, args, answer: (v) => resolve(v as T), fail: (m) => reject(new BackendFailure(m)) });
      }),
    listen: () => () => undefined,
  };
  const shell = createPageShell({ desktop: false, prompt: async () => null, download: () => undefined });
  const busy: boolean[] = [];
  const connections = new McpConnections(createBackendClient(invoker, shell), (now) => busy.push(now));
  // The oldest unanswered call of a command.
  const take = (command: string) => {
    const index = calls.findIndex((call) => call.command === command);
    expect(index, `a ${command} call`).toBeGreaterThanOrEqual(0);
    return calls.splice(index, 1)[0]!;
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { calls, busy, connections, take, settle };
}

const FIGMA: CatalogEntry = {
  id: "figma",
  name: "Figma",
  source: "Figma",
  sourceUrl: "https://www.figma.com",
  requiresToken: true,
  endpoint: "https://mcp.figma.com/mcp",
};
const server = (id: string) => ({ id, name: id.toUpperCase() });

beforeEach(() => languageState.setPreference("en"));

describe("McpConnections", () => {
  it("reads the servers and the catalog; a failed catalog is empty, failed servers say so", async () => {
    for (const [servers, catalog, loaded, entries] of [
      [[server("a")], [{ id: "figma", name: "Figma" }], { state: "ready", servers: [server("a")] }, ["figma"]],
      [null, null, { state: "failed" }, []],
    ] as const) {
      const { connections, take, settle } = setUp();
      connections.start();
      expect(connections.state.loaded).toEqual({ state: "loading" });
      if (servers) take("mcp_servers").answer(servers);
      else take("mcp_servers").fail("down");
      if (catalog) take("mcp_catalog").answer(catalog);
      else take("mcp_catalog").fail("down");
      await settle();
      expect(connections.state.loaded).toEqual(loaded);
      expect(connections.state.catalog.map((entry) => entry.id)).toEqual(entries);
    }
  });

  it("read again quietly, the shown list stays until the new one is there", async () => {
    const { connections, take, settle } = setUp();
    void connections.loadServers();
    take("mcp_servers").answer([server("a")]);
    await settle();
    void connections.loadServers(true);
    expect(connections.state.loaded).toEqual({ state: "ready", servers: [server("a")] });
    take("mcp_servers").answer([server("a"), server("b")]);
    await settle();
    expect(connections.state.loaded).toEqual({ state: "ready", servers: [server("a"), server("b")] });
    void connections.loadServers();
    expect(connections.state.loaded).toEqual({ state: "loading" });
  });

  it("runs one install at a time, notes its tools and closes the token form", async () => {
    const { calls, busy, connections, take, settle } = setUp();
    connections.setTokenFor("figma");
    connections.install(FIGMA, "figd_token");
    expect(connections.state.working).toBe("catalog:figma");
    // A second install while the first runs is refused without a call.
    connections.install({ ...FIGMA, id: "context7", requiresToken: false }, undefined);
    expect(calls.map((call) => call.command)).toEqual(["mcp_install"]);
    const install = take("mcp_install");
    expect(install.args).toEqual({ id: "figma", token: "figd_token" });
    install.answer({ servers: [server("figma")], tools: [{}, {}, {}] });
    await settle();
    expect(connections.state).toMatchObject({
      working: null,
      tokenFor: null,
      loaded: { state: "ready", servers: [server("figma")] },
      notes: { "catalog:figma": "Tools connected — 3" },
      errors: { "catalog:figma": "" },
    });
    expect(busy).toEqual([true, false]);
  });

  it("keeps a failure beside its item, with the token form open, until the item runs again", async () => {
    const { busy, connections, take, settle } = setUp();
    connections.setTokenFor("figma");
    connections.install(FIGMA, "wrong");
    take("mcp_install").fail("Token refused");
    await settle();
    expect(connections.state).toMatchObject({
      working: null,
      tokenFor: "figma",
      errors: { "catalog:figma": "Token refused" },
      loaded: { state: "loading" },
    });
    connections.install(FIGMA, "right");
    expect(connections.state.errors["catalog:figma"]).toBe("");
    expect(busy).toEqual([true, false, true]);
  });

  it("keeps each listing's chosen address and each failed picture once", () => {
    const { connections } = setUp();
    let told = 0;
    connections.cell.subscribe(() => told++);
    connections.chooseAddress("io.example/a", "https://a.example/mcp");
    connections.chooseAddress("io.example/b", "https://b.example/sse");
    connections.pictureFailed("https://a.example/icon.png");
    connections.pictureFailed("https://a.example/icon.png");
    expect(connections.state.addressOf).toEqual({
      "io.example/a": "https://a.example/mcp",
      "io.example/b": "https://b.example/sse",
    });
    expect([...connections.state.failedPictures]).toEqual(["https://a.example/icon.png"]);
    expect(told).toBe(3);
  });
});
