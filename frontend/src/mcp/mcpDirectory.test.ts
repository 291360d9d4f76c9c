import { describe, expect, it } from "vitest";
import { addEvent, historyToSend, initialSelection, type McpChatEntry } from "./mcpChat";
import {
  appendPage,
  buildResults,
  directAddresses,
  FIGMA_ENDPOINT,
  listingOrigin,
  listingPictures,
  type CatalogEntry,
  type Listing,
} from "./mcpDirectory";

const listing = (change: Partial<Listing>): Listing => ({
  id: "registry:x",
  source: "registry",
  name: "x",
  title: "X",
  description: "",
  category: null,
  url: "",
  repository: null,
  version: null,
  deprecated: false,
  icons: [],
  endpoints: [],
  packages: [],
  ...change,
});
const http = (url: string, needsConfiguration = false) => ({ url, transport: "streamable-http", needsConfiguration });

describe("listings", () => {
  it("offers each direct streamable-HTTP address once, never Figma's own, none when deprecated", () => {
    const endpoints = [
      http("https://a.example.com/mcp"),
      { url: "https://a.example.com/sse", transport: "sse", needsConfiguration: false },
      http("https://b.example.com/mcp", true),
      http("https://a.example.com/mcp"),
      http(FIGMA_ENDPOINT),
    ];
    expect(directAddresses(listing({ endpoints }))).toEqual(["https://a.example.com/mcp"]);
    expect(directAddresses(listing({ endpoints, deprecated: true }))).toEqual([]);
  });

  it.each([
    {
      what: "Figma's registry entry",
      l: { name: "com.figma/mcp", endpoints: [http(FIGMA_ENDPOINT)] },
      kind: "official",
    },
    {
      what: "an npm page",
      l: { source: "community" as const, url: "https://www.npmjs.com/package/@acme/mcp" },
      kind: "npm",
    },
    { what: "an npm package line", l: { source: "community" as const, packages: ["npm · acme-mcp"] }, kind: "npm" },
    {
      what: "the publisher's own host",
      l: { name: "com.acme/notes", url: "https://docs.acme.com/notes" },
      kind: "publisher",
    },
    {
      what: "all endpoints on the publisher's domain",
      l: { name: "com.acme/notes", endpoints: [http("https://mcp.acme.com/mcp")] },
      kind: "publisher",
    },
    {
      what: "a GitHub name is no publisher",
      l: { name: "io.github.acme/notes", url: "https://github.com/acme/notes" },
      kind: "repository",
    },
    { what: "another domain", l: { name: "com.acme/notes", url: "https://acme.org" }, kind: "external" },
  ])("origin of $what: $kind", ({ l, kind }) => {
    expect(listingOrigin(listing(l))).toBe(kind);
  });

  it("keeps pictures of the listing's own hosts over plain HTTPS, theme-specific first", () => {
    const pictures = listingPictures(
      listing({
        url: "https://acme.com",
        repository: "https://github.com/acme/notes",
        icons: [
          { src: "https://acme.com/any.png" },
          { src: "https://acme.com/light.png", theme: "light" },
          { src: "https://acme.com/dark.png", theme: "dark" },
          { src: "https://evil.example/x.png" },
          { src: "http://acme.com/plain.png" },
          { src: "https://acme.com:8443/port.png" },
          { src: "https://user@acme.com/credentials.png" },
        ],
      }),
      "dark",
    );
    expect(pictures).toEqual([
      "https://acme.com/dark.png",
      "https://acme.com/any.png",
      "https://github.com/acme.png?size=64",
    ]);
  });

  it("replaces same-id items of a further page in place and appends the rest", () => {
    const a = listing({ id: "a" });
    const b = listing({ id: "b" });
    const b2 = listing({ id: "b", title: "B2" });
    const c = listing({ id: "c" });
    expect(appendPage([a, b], [b2, c])).toEqual([a, b2, c]);
  });
});

describe("results", () => {
  const catalog: CatalogEntry[] = [
    {
      id: "context7",
      name: "Context7",
      source: "Upstash",
      sourceUrl: "https://github.com/upstash/context7",
      requiresToken: false,
      endpoint: "https://mcp.context7.com/mcp",
    },
    {
      id: "figma",
      name: "Figma",
      source: "Framelink · npm",
      sourceUrl: "https://www.npmjs.com/package/figma-developer-mcp/v/0.13.2",
      requiresToken: true,
      endpoint: null,
    },
  ];
  const keys = (results: ReturnType<typeof buildResults>) =>
    results.map((r) => (r.kind === "catalog" ? `catalog:${r.entry.id}` : r.listing.id));

  it("drops repeats of catalog entries and of listings already seen, and ranks by the query", () => {
    const listings = [
      {
        source: "registry" as const,
        items: [
          listing({ id: "registry:notes", name: "com.acme/notes", title: "Notes", url: "https://acme.com" }),
          listing({ id: "registry:c7", name: "upstash/context7", endpoints: [http("https://mcp.context7.com/mcp")] }),
          listing({ id: "registry:keynote", name: "io.x/keynote", title: "Keynote tools", url: "https://x.io" }),
        ],
      },
      {
        source: "remote" as const,
        items: [
          listing({
            id: "remote:notes",
            source: "remote",
            title: "Notes",
            endpoints: [http("https://mcp.acme.com/mcp")],
          }),
        ],
      },
      {
        source: "community" as const,
        items: [
          listing({ id: "community:figma", source: "community", packages: ["npm · figma-developer-mcp"] }),
          listing({
            id: "community:r1",
            source: "community",
            title: "Notes one",
            repository: "https://github.com/a/r",
          }),
          listing({
            id: "community:r2",
            source: "community",
            title: "Notes two",
            repository: "https://github.com/a/r/",
          }),
        ],
      },
    ];
    const results = buildResults({
      catalog,
      listings,
      allSources: true,
      directOnly: false,
      query: "notes",
      hasPicture: () => false,
    });
    // Catalog entries match on their name and source only; listings go by origin kind (both
    // registry ones name their publisher's domain), then by the query within a kind.
    expect(keys(results)).toEqual(["registry:notes", "registry:keynote", "community:r1", "remote:notes"]);

    const direct = buildResults({
      catalog,
      listings,
      allSources: true,
      directOnly: true,
      query: "",
      hasPicture: () => false,
    });
    expect(keys(direct)).toEqual(["catalog:context7", "remote:notes"]);
  });

  it("puts items with pictures first", () => {
    const listings = [
      { source: "registry" as const, items: [listing({ id: "registry:plain" }), listing({ id: "registry:pic" })] },
    ];
    const results = buildResults({
      catalog: [],
      listings,
      allSources: false,
      directOnly: false,
      query: "",
      hasPicture: (k) => k === "registry:pic",
    });
    expect(keys(results)).toEqual(["registry:pic", "registry:plain"]);
  });
});

describe("MCP chat rules", () => {
  const entry = (role: "user" | "assistant", text: string, error?: string): McpChatEntry =>
    error === undefined ? { message: { role, text }, events: [] } : { message: { role, text }, events: [], error };

  it("sends the last 16 entries without failed answers and the questions they answered, each cut to 4,000 characters", () => {
    const entries = [
      entry("user", "failed question"),
      entry("assistant", "", "Ошибка"),
      entry("user", "я".repeat(4100)),
    ];
    expect(historyToSend(entries)).toEqual([{ role: "user", text: "я".repeat(4000) }]);
    const long = Array.from({ length: 20 }, (_, i) => entry(i % 2 ? "assistant" : "user", `m${i}`));
    const sent = historyToSend(long);
    expect(sent).toHaveLength(16);
    expect(sent[0]!.text).toBe("m4");
  });

  it("a completed call replaces the call announced just before it", () => {
    const calling = { type: "calling" as const, server: "S", tool: "echo" };
    const done = { type: "completed" as const, server: "S", tool: "echo", success: true };
    expect(addEvent([calling], done)).toEqual([done]);
    const other = { type: "calling" as const, server: "S", tool: "add" };
    expect(addEvent([calling, other], done)).toEqual([calling, other, done]);
  });

  it.each([
    { remembered: ["b", "gone"], preferred: "a", servers: ["a", "b"], checked: ["b"] },
    { remembered: ["gone"], preferred: null, servers: ["a", "b"], checked: [] },
    { remembered: ["gone"], preferred: "a", servers: ["a", "b"], checked: ["a"] },
    { remembered: undefined, preferred: null, servers: ["a"], checked: ["a"] },
  ])("starts with $checked checked", ({ remembered, preferred, servers, checked }) => {
    expect(initialSelection(servers, remembered, preferred)).toEqual(checked);
  });
});
