// What the MCP directory browser decides on its own: which addresses of a listing can be
// connected directly, where a listing comes from, which pictures it may show, and how the
// catalog entries and the sources' listings become one ordered list of results.

export type SourceId = "registry" | "remote" | "community";

export const SOURCES: ReadonlyArray<{ id: SourceId; name: string; page: string }> = [
  { id: "registry", name: "MCP Registry", page: "https://registry.modelcontextprotocol.io/" },
  { id: "remote", name: "Awesome Remote MCP Servers", page: "https://github.com/jaw9c/awesome-remote-mcp-servers" },
  { id: "community", name: "Awesome MCP Servers", page: "https://github.com/modelcontextprotocol/servers" },
];

export const FIGMA_ENDPOINT = "https://mcp.figma.com/mcp";
const CODE_HOSTS = ["github.com", "gitlab.com", "bitbucket.org", "codeberg.org"];
const ICON_HOSTS = ["avatars.githubusercontent.com", "raw.githubusercontent.com", "registry.modelcontextprotocol.io"];
const NPM_PACKAGE = /^(?:@[a-z0-9-~][a-z0-9-._~]*\/)?[a-z0-9-~][a-z0-9-._~]*$/;

export type OriginKind = "official" | "publisher" | "npm" | "repository" | "external";
export const ORIGIN_ORDER: readonly OriginKind[] = ["official", "publisher", "npm", "repository", "external"];

export interface ListingEndpoint {
  url: string;
  transport: string;
  needsConfiguration: boolean;
}

export interface Listing {
  id: string;
  source: SourceId;
  name: string;
  title: string;
  description: string;
  category: string | null;
  url: string;
  repository: string | null;
  version: string | null;
  deprecated: boolean;
  icons: Array<{ src: string; theme?: string }>;
  endpoints: ListingEndpoint[];
  packages: string[];
}

export interface CatalogEntry {
  id: string;
  name: string;
  source: string;
  sourceUrl: string;
  requiresToken: boolean;
  endpoint: string | null;
}

export interface DirectoryPage {
  items: Listing[];
  nextCursor: string | null;
  cached: boolean;
  checkedAt: number;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const optionalText = (value: unknown): string | null => (typeof value === "string" ? value : null);

export function readListing(value: unknown): Listing | null {
  const r = record(value);
  if (!r || typeof r["id"] !== "string") return null;
  const source = SOURCES.some((s) => s.id === r["source"]) ? (r["source"] as SourceId) : "registry";
  const icons = (Array.isArray(r["icons"]) ? r["icons"] : []).flatMap((icon) => {
    const i = record(icon);
    if (!i || typeof i["src"] !== "string") return [];
    return [typeof i["theme"] === "string" ? { src: i["src"], theme: i["theme"] } : { src: i["src"] }];
  });
  const endpoints = (Array.isArray(r["endpoints"]) ? r["endpoints"] : []).flatMap((endpoint) => {
    const e = record(endpoint);
    if (!e || typeof e["url"] !== "string") return [];
    return [{ url: e["url"], transport: text(e["transport"]), needsConfiguration: e["needsConfiguration"] === true }];
  });
  return {
    id: r["id"],
    source,
    name: text(r["name"]),
    title: text(r["title"]) || text(r["name"]),
    description: text(r["description"]),
    category: optionalText(r["category"]),
    url: text(r["url"]),
    repository: optionalText(r["repository"]),
    version: optionalText(r["version"]),
    deprecated: r["deprecated"] === true,
    icons,
    endpoints,
    packages: (Array.isArray(r["packages"]) ? r["packages"] : []).filter((p): p is string => typeof p === "string"),
  };
}

export function readPage(value: unknown): DirectoryPage {
  const r = record(value);
  const items = (Array.isArray(r?.["items"]) ? (r["items"] as unknown[]) : [])
    .map(readListing)
    .filter((l): l is Listing => l !== null);
  return {
    items,
    nextCursor: typeof r?.["nextCursor"] === "string" && r["nextCursor"] !== "" ? r["nextCursor"] : null,
    cached: r?.["cached"] === true,
    checkedAt: typeof r?.["checkedAt"] === "number" ? r["checkedAt"] : 0,
  };
}

export function readCatalog(value: unknown): CatalogEntry[] {
  return (Array.isArray(value) ? value : []).flatMap((entry) => {
    const r = record(entry);
    if (!r || typeof r["id"] !== "string") return [];
    return [
      {
        id: r["id"],
        name: text(r["name"]),
        source: text(r["source"]),
        sourceUrl: text(r["sourceUrl"]),
        requiresToken: r["requiresToken"] === true,
        endpoint: optionalText(r["endpoint"]),
      },
    ];
  });
}

function parseUrl(address: string | null | undefined): URL | null {
  if (!address) return null;
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

const hostOf = (address: string | null | undefined): string | null => parseUrl(address)?.hostname.toLowerCase() ?? null;
const onHost = (host: string | null, domain: string) =>
  host !== null && (host === domain || host.endsWith("." + domain));

// Streamable-HTTP endpoints that need no setup of their own, without Figma's official endpoint
// (that one needs Figma's own sign-in), each once; none for a deprecated listing.
export function directAddresses(listing: Listing): string[] {
  if (listing.deprecated) return [];
  const out: string[] = [];
  for (const e of listing.endpoints)
    if (e.transport === "streamable-http" && !e.needsConfiguration && e.url !== FIGMA_ENDPOINT && !out.includes(e.url))
      out.push(e.url);
  return out;
}

// The npm package a page address names, if it is one.
function npmPackageOf(address: string): string | null {
  const url = parseUrl(address);
  if (!url || !(url.hostname === "www.npmjs.com" || url.hostname === "npmjs.com")) return null;
  const match = /^\/package\/((?:@[^/]+\/)?[^/]+)/.exec(url.pathname);
  if (!match) return null;
  const name = decodeURIComponent(match[1]!);
  return NPM_PACKAGE.test(name) ? name : null;
}

function npmPackages(listing: Listing): string[] {
  return listing.packages.flatMap((p) => {
    if (!p.startsWith("npm · ")) return [];
    const name = p.slice("npm · ".length).trim();
    return NPM_PACKAGE.test(name) ? [name] : [];
  });
}

export function listingOrigin(listing: Listing): OriginKind {
  const allFigma = listing.endpoints.length > 0 && listing.endpoints.every((e) => e.url === FIGMA_ENDPOINT);
  const figmaEntry =
    (listing.source === "registry" && listing.name.startsWith("com.figma/")) ||
    (listing.source === "remote" && onHost(hostOf(listing.url), "figma.com"));
  if (figmaEntry && allFigma) return "official";
  if (npmPackageOf(listing.url) !== null || npmPackages(listing).length > 0) return "npm";
  if (listing.source === "registry") {
    const first = listing.name.split("/")[0] ?? "";
    const labels = first.split(".").filter((label) => label !== "");
    if (labels.length >= 2 && !first.startsWith("io.github.")) {
      const domain = [...labels].reverse().join(".").toLowerCase();
      const hosts = listing.endpoints.map((e) => hostOf(e.url));
      if (onHost(hostOf(listing.url), domain) || (hosts.length > 0 && hosts.every((host) => onHost(host, domain))))
        return "publisher";
    }
  }
  if ([listing.repository, listing.url].some((address) => CODE_HOSTS.some((h) => onHost(hostOf(address), h))))
    return "repository";
  return "external";
}

export function catalogOrigin(entry: CatalogEntry): OriginKind {
  return npmPackageOf(entry.sourceUrl) !== null ? "npm" : "official";
}

// The page an origin badge opens.
export function originPage(listing: Listing, kind: OriginKind): string {
  if (kind === "npm") {
    const name = npmPackages(listing)[0];
    if (npmPackageOf(listing.url) === null && name) return `https://www.npmjs.com/package/${name}`;
  }
  if (kind === "repository" && listing.repository) return listing.repository;
  return listing.url || listing.repository || "";
}

// Pictures to try in order: the icons that suit the theme (theme-specific first) served over
// HTTPS without port or credentials from the listing's own hosts or the known icon hosts; then
// the repository owner's avatar on GitHub, else the site's favicon (not for registry pages).
export function listingPictures(listing: Listing, theme: "light" | "dark"): string[] {
  const own = [listing.url, listing.repository, ...listing.endpoints.map((e) => e.url)]
    .map(hostOf)
    .filter((h): h is string => h !== null);
  const allowed = (src: string) => {
    const url = parseUrl(src);
    if (!url || url.protocol !== "https:" || url.port !== "" || url.username !== "" || url.password !== "")
      return false;
    const host = url.hostname.toLowerCase();
    return own.includes(host) || ICON_HOSTS.includes(host) || CODE_HOSTS.includes(host);
  };
  const suited = listing.icons.filter((icon) => icon.theme === undefined || icon.theme === theme);
  const ordered = [...suited.filter((i) => i.theme !== undefined), ...suited.filter((i) => i.theme === undefined)];
  const out = ordered.map((i) => i.src).filter(allowed);
  const repository = parseUrl(listing.repository);
  const owner = repository?.hostname === "github.com" ? repository.pathname.split("/")[1] : undefined;
  if (owner) out.push(`https://github.com/${owner}.png?size=64`);
  else {
    const site = parseUrl(listing.url);
    if (site && site.protocol === "https:" && !onHost(site.hostname, "modelcontextprotocol.io"))
      out.push(`https://${site.hostname}/favicon.ico`);
  }
  return [...new Set(out)];
}

export type Result =
  | { kind: "catalog"; entry: CatalogEntry; origin: OriginKind; picture: boolean }
  | { kind: "listing"; listing: Listing; origin: OriginKind; picture: boolean };

export interface ResultInput {
  catalog: CatalogEntry[];
  // The listings of each shown source, in source order.
  listings: Array<{ source: SourceId; items: Listing[] }>;
  allSources: boolean;
  directOnly: boolean;
  query: string;
  // Whether an item still has a picture that may load.
  hasPicture: (key: string) => boolean;
}

const words = (query: string) =>
  query
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w !== "");
const originRank = (kind: OriginKind) => ORIGIN_ORDER.indexOf(kind);

function queryRank(listing: Listing, query: string): number {
  const q = query.trim().toLowerCase();
  const title = listing.title.toLowerCase();
  const name = listing.name.toLowerCase();
  if (q === "" || q === title || q === name) return 0;
  if (title.startsWith(q) || name.startsWith(q)) return 1;
  if (title.includes(q) || name.includes(q)) return 2;
  return 3;
}

export function buildResults(input: ResultInput): Result[] {
  const wanted = words(input.query);
  const catalog: Result[] = input.allSources
    ? input.catalog
        .filter((entry) => {
          const haystack = `${entry.name} ${entry.source}`.toLowerCase();
          return wanted.every((w) => haystack.includes(w)) && (!input.directOnly || entry.endpoint !== null);
        })
        .map((entry) => ({
          kind: "catalog" as const,
          entry,
          origin: catalogOrigin(entry),
          picture: input.hasPicture(`catalog:${entry.id}`),
        }))
    : [];
  const catalogPackages = new Set(input.catalog.map((e) => npmPackageOf(e.sourceUrl)).filter((p) => p !== null));
  const catalogAddresses = new Set(input.catalog.map((e) => e.endpoint).filter((e) => e !== null));

  const sourceOrder = (source: SourceId) => SOURCES.findIndex((s) => s.id === source);
  let listings = input.listings
    .flatMap(({ items }) => items)
    .filter((l) => !input.directOnly || directAddresses(l).length > 0)
    .filter((l) => !npmPackages(l).some((p) => catalogPackages.has(p)))
    .filter((l) => !(l.endpoints.length > 0 && l.endpoints.every((e) => catalogAddresses.has(e.url))))
    .map((listing) => ({
      kind: "listing" as const,
      listing,
      origin: listingOrigin(listing),
      picture: input.hasPicture(listing.id),
    }));
  const pictureThenOrigin = (a: Result, b: Result) =>
    Number(b.picture) - Number(a.picture) || originRank(a.origin) - originRank(b.origin);
  listings.sort(pictureThenOrigin);
  const repositories = new Set<string>();
  const addresses = new Set<string>();
  listings = listings.filter(({ listing }) => {
    const repository = listing.repository?.toLowerCase().replace(/\/+$/, "");
    const seenRepository = repository !== undefined && repositories.has(repository);
    const seenAddresses = listing.endpoints.length > 0 && listing.endpoints.every((e) => addresses.has(e.url));
    if (repository !== undefined) repositories.add(repository);
    for (const e of listing.endpoints) addresses.add(e.url);
    if (listing.source === "community" && seenRepository) return false;
    if (listing.source !== "registry" && seenAddresses) return false;
    return true;
  });
  listings.sort(
    (a, b) =>
      queryRank(a.listing, input.query) - queryRank(b.listing, input.query) ||
      sourceOrder(a.listing.source) - sourceOrder(b.listing.source),
  );
  return [...catalog, ...listings].sort(pictureThenOrigin);
}

// Merges a further page: items with an id already shown replace it in place; the rest go last.
export function appendPage(items: readonly Listing[], more: readonly Listing[]): Listing[] {
  const byId = new Map(more.map((l) => [l.id, l]));
  const out = items.map((l) => byId.get(l.id) ?? l);
  const shown = new Set(items.map((l) => l.id));
  for (const l of more) if (!shown.has(l.id)) out.push(l);
  return out;
}

// Whether every word of the query occurs in the server's name or address.
export function serverMatches(server: { name: string; address?: string }, query: string): boolean {
  const haystack = `${server.name} ${server.address ?? ""}`.toLowerCase();
  return words(query).every((w) => haystack.includes(w));
}

// A server connected at one of the listing's endpoints.
export function connectedAt<T extends { endpoint?: string | null; address?: string }>(
  servers: readonly T[],
  addresses: readonly string[],
): T | undefined {
  return servers.find((s) => addresses.some((a) => a === s.endpoint || a === s.address));
}
