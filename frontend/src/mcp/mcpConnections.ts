// The MCP browser's connections: the connected servers and the built-in catalog as read from the
// program, the one install or connection that may run at a time with its note or failure per
// item, the token form and the chosen addresses, and the pictures that failed to load. The
// browser draws this state; the searches of the directories are DirectorySearch's.

import { StateCell } from "../app/stateCell";
import type { BackendClient } from "../backend/client";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { readServers } from "../settings/mcpForm";
import type { ServersLoaded } from "./ServerListStatus";
import { readCatalog, type CatalogEntry } from "./mcpDirectory";

export interface McpConnectionsView {
  loaded: ServersLoaded;
  catalog: CatalogEntry[];
  // The item whose install or connection runs.
  working: string | null;
  // Per item: the tools an install connected, and the last failure.
  notes: Readonly<Record<string, string>>;
  errors: Readonly<Record<string, string>>;
  // The catalog entry whose token form is open.
  tokenFor: string | null;
  // The address picked among a listing's direct ones, by listing.
  addressOf: Readonly<Record<string, string>>;
  failedPictures: ReadonlySet<string>;
}

export type McpConnectionsBackend = Pick<BackendClient, "mcpServers" | "mcpCatalog" | "mcpInstall">;

export class McpConnections {
  readonly cell = new StateCell<McpConnectionsView>({
    loaded: { state: "loading" },
    catalog: [],
    working: null,
    notes: {},
    errors: {},
    tokenFor: null,
    addressOf: {},
    failedPictures: new Set(),
  });

  // `busy` hears whether an install or connection runs.
  constructor(
    private readonly backend: McpConnectionsBackend,
    private readonly busy: (busy: boolean) => void = () => undefined,
  ) {}

  get state(): McpConnectionsView {
    return this.cell.get();
  }

  // The servers and the catalog, when the browser opens.
  start(): void {
    void this.loadServers();
    this.backend.mcpCatalog().then(
      (answer) => this.cell.set({ catalog: readCatalog(answer) }),
      () => this.cell.set({ catalog: [] }),
    );
  }

  // Quietly (back from a chat), the shown list stays until the new one is there.
  loadServers = async (quietly = false): Promise<void> => {
    if (!quietly) this.cell.set({ loaded: { state: "loading" } });
    try {
      this.cell.set({ loaded: { state: "ready", servers: readServers(await this.backend.mcpServers()) } });
    } catch {
      this.cell.set({ loaded: { state: "failed" } });
    }
  };

  // One install or connection at a time; a failure stays beside its item until it runs again.
  run = async (key: string, action: () => Promise<void>): Promise<void> => {
    if (this.state.working !== null) return;
    this.cell.set({ working: key, errors: { ...this.state.errors, [key]: "" } });
    this.busy(true);
    try {
      await action();
    } catch (failure) {
      this.cell.set({ errors: { ...this.state.errors, [key]: describeError(failure) } });
    } finally {
      this.cell.set({ working: null });
      this.busy(false);
    }
  };

  // The program's answer to an install or connection: the servers as they are now, and the
  // tools connected noted beside the item.
  installed = (key: string, answer: unknown): void => {
    const reply = (answer ?? {}) as { servers?: unknown; tools?: unknown };
    const tools = Array.isArray(reply.tools) ? reply.tools.length : 0;
    this.cell.set({
      loaded: { state: "ready", servers: readServers(reply.servers) },
      notes: { ...this.state.notes, [key]: uiText("mcpToolsConnected", tools) },
    });
  };

  // A catalog entry installed, with its token where it needs one; the token form closes once
  // the install went through.
  install = (entry: CatalogEntry, token?: string): void =>
    void this.run(`catalog:${entry.id}`, async () => {
      this.installed(`catalog:${entry.id}`, await this.backend.mcpInstall(entry.id, token ?? null));
      this.cell.set({ tokenFor: null });
    });

  setTokenFor = (entryId: string | null): void => this.cell.set({ tokenFor: entryId });

  chooseAddress = (listingId: string, address: string): void =>
    this.cell.set({ addressOf: { ...this.state.addressOf, [listingId]: address } });

  pictureFailed = (src: string): void => {
    if (!this.state.failedPictures.has(src))
      this.cell.set({ failedPictures: new Set([...this.state.failedPictures, src]) });
  };
}
