// The directory search behind the MCP browser: per query and per source, the listings the
// back-end gave, paged on demand and kept for the last few queries so that going back to one
// shows it at once. A changed query is asked for after a pause; an answer that a newer request
// for the same query and source has overtaken is dropped.

import type { BackendClient } from "../backend/client";
import { appendPage, readPage, type Listing, type SourceId } from "./mcpDirectory";

export const FRESH_MS = 120_000;
export const KEPT_QUERIES = 6;
export const QUERY_DELAY_MS = 170;

export interface SourceState {
  status: "loading" | "ready" | "failed";
  items: Listing[];
  nextCursor: string | null;
  cached: boolean;
  checkedAt: number;
  fetchedAt: number;
  // A further page is being read.
  more: boolean;
  // Which request the state belongs to; a later one supersedes it.
  fetch: number;
}

// What the browser draws from: per query, per source. Replaced, never changed, on every change.
export type SearchResults = ReadonlyMap<string, ReadonlyMap<SourceId, SourceState>>;

export interface SearchClock {
  now(): number;
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const pageClock: SearchClock = {
  now: () => Date.now(),
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class DirectorySearch {
  // The most recently used query last.
  private readonly kept = new Map<string, Map<SourceId, SourceState>>();
  private fetches = 0;
  private results: SearchResults = new Map();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly backend: Pick<BackendClient, "mcpBrowse">,
    private readonly clock: SearchClock = pageClock,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): SearchResults => this.results;

  // The query as typed: after a pause, the sources whose listings are neither fresh nor on their
  // way are asked for. The returned function cancels the wait.
  want(query: string, sources: readonly SourceId[]): () => void {
    const stale = this.staleSources(query, sources);
    if (stale.length === 0) return () => undefined;
    const timer = this.clock.set(() => this.fetch(query, stale, false), QUERY_DELAY_MS);
    return () => this.clock.clear(timer);
  }

  // Asks the back-end for the first page of each source at once; `refresh` skips its cache.
  fetch(query: string, sources: readonly SourceId[], refresh: boolean): void {
    const states = this.statesOf(query);
    for (const source of sources) {
      const fetch = ++this.fetches;
      const was = states.get(source);
      states.set(source, {
        status: "loading",
        items: was?.items ?? [],
        nextCursor: null,
        cached: false,
        checkedAt: was?.checkedAt ?? 0,
        fetchedAt: 0,
        more: false,
        fetch,
      });
      this.backend.mcpBrowse(source, query, null, refresh).then(
        (answer) => {
          if (states.get(source)?.fetch !== fetch) return;
          const page = readPage(answer);
          states.set(source, { ...page, status: "ready", fetchedAt: this.clock.now(), more: false, fetch });
          this.publish();
        },
        () => {
          if (states.get(source)?.fetch !== fetch) return;
          states.set(source, { ...states.get(source)!, status: "failed", fetchedAt: 0 });
          this.publish();
        },
      );
    }
    this.publish();
  }

  // The next page of each source that has one and is not already reading it.
  showMore(query: string, sources: readonly SourceId[]): void {
    const states = this.statesOf(query);
    for (const source of sources) {
      const state = states.get(source);
      if (!state || state.status !== "ready" || state.nextCursor === null || state.more) continue;
      const fetch = state.fetch;
      states.set(source, { ...state, more: true });
      this.backend.mcpBrowse(source, query, state.nextCursor, false).then(
        (answer) => {
          const now = states.get(source);
          if (!now || now.fetch !== fetch) return;
          const page = readPage(answer);
          states.set(source, {
            ...now,
            items: appendPage(now.items, page.items),
            nextCursor: page.nextCursor,
            cached: page.cached,
            checkedAt: Math.max(now.checkedAt, page.checkedAt),
            more: false,
          });
          this.publish();
        },
        () => {
          const now = states.get(source);
          if (!now || now.fetch !== fetch) return;
          states.set(source, { ...now, status: "failed", more: false });
          this.publish();
        },
      );
    }
    this.publish();
  }

  private staleSources(query: string, sources: readonly SourceId[]): SourceId[] {
    const states = this.kept.get(query);
    const now = this.clock.now();
    return sources.filter((source) => {
      const state = states?.get(source);
      if (state?.status === "loading") return false;
      return !(state?.status === "ready" && now - state.fetchedAt < FRESH_MS);
    });
  }

  // The query's states, now the most recently used; the oldest query beyond the limit goes.
  private statesOf(query: string): Map<SourceId, SourceState> {
    let states = this.kept.get(query);
    if (states) this.kept.delete(query);
    else states = new Map();
    this.kept.set(query, states);
    while (this.kept.size > KEPT_QUERIES) this.kept.delete(this.kept.keys().next().value!);
    return states;
  }

  private publish(): void {
    this.results = new Map([...this.kept].map(([query, states]) => [query, new Map(states)]));
    for (const listener of [...this.listeners]) listener();
  }
}

export interface SourceRow {
  source: SourceId;
  state: SourceState | undefined;
}

// The shown query's sources with what is known of each, and what the browser says of them.
export function sourceRows(results: SearchResults, query: string, sources: readonly SourceId[]): SourceRow[] {
  const states = results.get(query);
  return sources.map((source) => ({ source, state: states?.get(source) }));
}

export function rowsSummary(rows: readonly SourceRow[]) {
  return {
    loading: rows.some(({ state }) => !state || state.status === "loading"),
    latestCheck: Math.max(0, ...rows.map(({ state }) => state?.checkedAt ?? 0)),
    canShowMore: rows.some(({ state }) => state?.status === "ready" && state.nextCursor !== null && !state.more),
  };
}
