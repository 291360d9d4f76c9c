// Keeping the local library in step with the account service: one sync at a time, a tick that
// asks the service whether anything waits (and syncs outright every sixth time), and the status
// the sidebar shows.

import type { Card } from "../backend/types";

export type SyncStatus = "synced" | "syncUnavailable" | null;

// Every sixth tick syncs without asking first.
export const FULL_SYNC_EVERY = 6;

export interface MapSyncHost {
  // The change count of one sync.
  sync(): Promise<number>;
  pending(): Promise<boolean>;
  // What the sync does with a change count: the library again, the open project, the draft.
  afterSync(changed: number): Promise<void>;
  exclusiveRunning(): boolean;
  editing(): boolean;
  setStatus(status: SyncStatus): void;
  setRunning(running: boolean): void;
  // The manual form's outcome.
  synced(): void;
  failed(error: unknown): void;
}

export class MapSync {
  private syncing = false;
  private ticking = false;
  private ticks = 0;

  constructor(private readonly host: MapSyncHost) {}

  get running(): boolean {
    return this.syncing;
  }

  async syncMaps(manual: boolean): Promise<void> {
    if (this.syncing || this.host.editing()) return;
    this.syncing = true;
    this.host.setRunning(true);
    try {
      const changed = await this.host.sync();
      await this.host.afterSync(changed);
      this.host.setStatus("synced");
      if (manual) this.host.synced();
    } catch (error) {
      this.host.setStatus("syncUnavailable");
      if (manual) this.host.failed(error);
    } finally {
      this.syncing = false;
      this.host.setRunning(false);
    }
  }

  async tick(): Promise<void> {
    if (this.ticking || this.syncing || this.host.exclusiveRunning() || this.host.editing()) return;
    this.ticking = true;
    try {
      this.ticks += 1;
      if (this.ticks % FULL_SYNC_EVERY === 0) {
        await this.syncMaps(false);
        return;
      }
      let pending: boolean;
      try {
        pending = await this.host.pending();
      } catch {
        this.host.setStatus("syncUnavailable");
        return;
      }
      if (pending && !this.host.exclusiveRunning()) await this.syncMaps(false);
    } finally {
      this.ticking = false;
    }
  }
}

// The reply of sync_now is its change count; anything else counts as a change, so the page
// reloads rather than misses one.
export function changeCount(reply: unknown): number {
  return typeof reply === "number" && Number.isFinite(reply) ? reply : 1;
}

export interface CardConflict {
  id: string;
  projectId: string;
  label: string;
  // Card id to the other version's card, or null for a card deleted there.
  cards: Array<[string, Card | null]>;
  headerTitle: string | null;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The conflicts reply as the page reads it; entries it cannot read are left out.
export function readConflicts(reply: unknown): CardConflict[] {
  if (!Array.isArray(reply)) return [];
  const out: CardConflict[] = [];
  for (const entry of reply) {
    if (!isRecord(entry) || typeof entry["id"] !== "string") continue;
    const alternative = isRecord(entry["alternative"]) ? entry["alternative"] : {};
    const cards: Array<[string, Card | null]> = [];
    if (isRecord(alternative["cards"])) {
      for (const [cardId, card] of Object.entries(alternative["cards"])) {
        if (card === null) cards.push([cardId, null]);
        else if (isRecord(card)) cards.push([cardId, card as unknown as Card]);
      }
    }
    const header = alternative["header"];
    out.push({
      id: entry["id"],
      projectId: typeof entry["projectId"] === "string" ? entry["projectId"] : "",
      label: typeof entry["label"] === "string" ? entry["label"] : "",
      cards,
      headerTitle: isRecord(header) && typeof header["title"] === "string" ? header["title"] : null,
    });
  }
  return out;
}

// The avatar's letter: the first character of the trimmed name, upper-cased for the language.
export function avatarLetter(name: string, language: string): string {
  const first = [...name.trim()][0];
  return first === undefined ? "" : first.toLocaleUpperCase(language);
}

// A profile poll's reply applies only when no sign-in or sign-out came while it ran.
export class ProfileGeneration {
  private value = 0;

  raise(): void {
    this.value += 1;
  }

  current(): number {
    return this.value;
  }
}
