// Records as the back-end sends them.

export type ProjectAccess = "owner" | "edit" | "view" | "revoked";

// One project of the library.
export interface ProjectSummary {
  id: string;
  title: string;
  // The root card's layer icon, if it has one.
  icon: string | null;
  cardCount: number;
  hasRepository: boolean;
  access: ProjectAccess;
}

export type RelationKind = "flow" | "dependency" | "association";
export type Direction = "forward" | "reverse" | "both" | "none";

export interface Position {
  x: number;
  y: number;
  suggested?: boolean;
}

export interface Relation {
  target: string;
  kind: RelationKind;
  direction: Direction;
  label?: string | null;
}

export interface Question {
  parentId: string;
  selection: string;
  selectionOccurrence?: number | null;
  question: string;
}

export interface Source {
  path: string;
  folderId?: string | null;
  sha256?: string | null;
  startLine?: number | null;
  endLine?: number | null;
  fragmentSha256?: string | null;
  fragmentAnchor?: string | null;
  excerpt?: string | null;
}

export interface Card {
  id: string;
  title: string;
  body: string;
  position?: Position | null;
  relations?: Relation[];
  layerTitle?: string | null;
  layerIcon?: string | null;
  children?: string[] | null;
  sequence?: string[];
  sources?: Source[];
  dependsOn?: string[];
  dependencyHashes?: Record<string, string>;
  origin?: Question | null;
  edited?: boolean;
  editorialNote?: string | null;
}

export interface Project {
  schemaVersion: number;
  projectId: string;
  title: string;
  rootCardId: string;
  topic?: string | null;
  cards: Card[];
}

export interface ProjectFolder {
  id: string;
  name: string;
  path: string;
}

export interface ProjectView {
  project: Project;
  importPath: string | null;
  repository: string | null;
  folders: ProjectFolder[];
  route: string[];
  stale: string[];
  access: ProjectAccess;
}

export interface CardPrompt {
  id: string;
  kind: "research" | "question" | "regeneration";
  text: string;
}

export type ToolAccess = "ask" | "sensitive" | "full";

export interface Preferences {
  provider: string;
  model: string;
  effort: string;
  syncUrl: string;
  lastProject: string | null;
  [key: string]: unknown;
}

export interface SettingsView {
  preferences: Preferences;
  toolAccess: ToolAccess;
  connectedProviders: string[];
  oauthProviders: string[];
  googleOAuthReady: boolean;
  aiConnected: boolean;
  mobile: boolean;
}

export interface ImportEvent {
  id: string | null;
  error: string | null;
}

export interface PreviewPayload {
  title: string;
  body: string;
}

export interface ProgressEvent {
  percent: number;
  message: string;
  cards: number;
  files: number;
}

export interface OperationOutline {
  id: string;
  [key: string]: unknown;
}

export interface FolderInspection {
  name: string;
  [key: string]: unknown;
}

// A diagram edit is the back-end's record; the page builds only the parts it uses.
export type DiagramEdit = Record<string, unknown>;

export interface SourceReadView {
  source: Source;
  content: string;
  historical: boolean;
}

export interface AccountProfile {
  id?: string;
  [key: string]: unknown;
}

// What the long AI runs answer.
export interface ResearchResult {
  project: ProjectView;
  focusId?: string | null;
  indexedCards?: number;
  pendingBranches?: number;
  webSearchUnavailable?: boolean;
  expansionError?: string;
}

export interface TopicResult {
  project: ProjectView;
  cardId: string;
  added?: number;
  pendingBranches?: number;
  webSearchUnavailable?: boolean;
  expansionError?: string;
}

export interface RefreshResult {
  project: ProjectView;
  errors?: string[];
  checked?: number;
  updated?: number;
  relocated?: number;
}

// A JSON value as it came over the wire, for answers the back-end passes on unread.
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

// ----- MCP servers -----

// One connected MCP server as the server list shows it: the address is the URL, the start
// command, or the catalog entry's source.
export interface McpServerView {
  id: string;
  name: string;
  transport: "stdio" | "http";
  address: string;
  catalogId: string | null;
  endpoint: string | null;
}

// A server connected from the catalog or the directory, with the tools it offered.
export interface McpConnected {
  serverId: string;
  servers: McpServerView[];
  tools: string[];
}

export interface McpListingRecord {
  id: string;
  source: "registry" | "community" | "remote";
  name: string;
  title: string;
  description: string;
  category: string | null;
  version: string | null;
  url: string;
  repository: string | null;
  // Left out when the listing has none.
  icons?: Array<{ src: string; theme?: string }>;
  endpoints: Array<{ url: string; transport: string; needsConfiguration: boolean }>;
  packages: string[];
  deprecated: boolean;
}

export interface McpDirectoryRecord {
  items: McpListingRecord[];
  nextCursor: string | null;
  // Milliseconds since the epoch.
  checkedAt: number;
  cached: boolean;
}

// ----- AI connections -----

export interface ModelRecord {
  slug: string;
  displayName: string;
  reasoning: { levels: string[]; defaultEffort: string | null };
}

export interface ChatGptAccounts {
  active: string | null;
  accounts: Array<{ id: string; label: string; signedIn: boolean; planEnabled: boolean }>;
}

export interface ChatGptWindow {
  name: string;
  usedPercent: number;
  windowMinutes: number | null;
  // Seconds since the epoch.
  resetsAt: number | null;
}

// The rate limits a provider last reported in its replies' headers.
export interface ProviderRateLimits {
  // Seconds since the epoch.
  observedAt: number;
  model: string | null;
  windows: Array<{ name: string; limit: number; remaining: number; reset: string | null }>;
}

// A provider account's money: numbers that are not finite come as null.
export type ProviderAccountUsage =
  | { type: "balance"; available: number | null }
  | { type: "budget"; used: number | null; limit: number | null; period: "monthly" | "weekly" | "daily" | null };

// ----- account and sync -----

export interface ChatBackground {
  preset: string;
  imageId: string | null;
  revision: number;
}

// A project's own fields without its id and cards.
export type ProjectHeader = Omit<Project, "projectId" | "cards">;

// Another device's version of cards changed here too: card id to its card, null where it was
// deleted there.
export interface SyncConflict {
  id: string;
  projectId: string;
  label: string;
  alternative: { header?: ProjectHeader; cards?: Record<string, Card | null> };
}

// ----- sources -----

export interface SourceOpened {
  line: number;
  // Whether the editor opened the file at that line rather than at its start.
  atLine: boolean;
}
