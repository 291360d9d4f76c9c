// Reads of cited excerpts through the back-end, kept a short while per citation so that moving
// back and forth between fragments does not read the same file again and again.

import type { SourceReadView } from "../backend/types";

export const FRESH_MS = 3_000;
export const CACHE_LIMIT = 8;

export interface CitationRef {
  cardId: string;
  index: number;
}

export const citationKey = (ref: CitationRef) => `${ref.cardId}#${ref.index}`;

interface Kept {
  view: SourceReadView;
  at: number;
}

// The last view of each citation and its time; the least recently used goes beyond the limit.
export class ReadCache {
  private readonly kept = new Map<string, Kept>();
  private readonly reading = new Set<string>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  fresh(ref: CitationRef): SourceReadView | null {
    const key = citationKey(ref);
    const found = this.kept.get(key);
    if (!found || this.now() - found.at > FRESH_MS) return null;
    this.kept.delete(key);
    this.kept.set(key, found);
    return found.view;
  }

  put(ref: CitationRef, view: SourceReadView): void {
    const key = citationKey(ref);
    this.kept.delete(key);
    this.kept.set(key, { view, at: this.now() });
    while (this.kept.size > CACHE_LIMIT) this.kept.delete(this.kept.keys().next().value!);
  }

  forget(ref: CitationRef): void {
    this.kept.delete(citationKey(ref));
  }

  // Marks a read as under way; answers false when one already is.
  begin(ref: CitationRef): boolean {
    const key = citationKey(ref);
    if (this.reading.has(key)) return false;
    this.reading.add(key);
    return true;
  }

  end(ref: CitationRef): void {
    this.reading.delete(citationKey(ref));
  }

  busy(ref: CitationRef): boolean {
    return this.reading.has(citationKey(ref));
  }
}

const caches = new Map<string, ReadCache>();

export function readCacheOf(projectId: string): ReadCache {
  let cache = caches.get(projectId);
  if (!cache) {
    cache = new ReadCache();
    caches.set(projectId, cache);
  }
  return cache;
}
