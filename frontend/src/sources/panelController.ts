// The sources panel's controller: which entry, fragment and snapshot are open, the filters, the
// excerpt options, their persistence between openings, and the reads of cited excerpts through the
// back-end. Plain TypeScript; the panel's views draw its state and call its actions.

import type { BackendClient } from "../backend";
import type { SourceReadView } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import type { ProjectFolder } from "../backend/types";
import {
  fragmentsOf,
  NO_FILTER,
  ReviewChecks,
  shownCitation,
  type ReviewVersion,
  type CatalogEntry,
  type CatalogFilter,
  type FileCitation,
  type FileEntry,
  type Fragment,
} from "./catalog";
import { loadPanelState, savePanelState, WRITE_DELAY_MS, type PanelState, type PanelTab } from "./panelState";
import { readCacheOf, type CitationRef, type ReadCache } from "./sourceReads";

export type PanelBackend = Pick<BackendClient, "source" | "prefetchSourceExcerpts" | "openSource" | "openWebSource">;

// Where the state is kept: one place per project and covered cards.
export interface PanelPlace {
  storage: Storage | null;
  projectId: string;
  cardIds: readonly string[] | null;
}

export type PanelTarget = { cardId: string; index: number } | { url: string };

export interface PanelView {
  filter: CatalogFilter;
  entryKey: string | null;
  fragmentKey: string | null;
  citationCard: string | null;
  wrap: boolean;
  tab: PanelTab | null;
}

export type ReadState =
  { status: "loading" } | { status: "read"; view: SourceReadView } | { status: "failed"; error: unknown };

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const pageTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Opens a card; from the card review, with the review item it belongs to.
export type OpenCard = (cardId: string, review?: { version: ReviewVersion; itemKey: string; checked: boolean }) => void;

export interface PanelSetup {
  place: PanelPlace;
  // The panel opens at a target, so the kept state is not read back.
  opensTarget: boolean;
  focusedId: string | null;
  backend: PanelBackend;
  // Where the card review keeps its checks (local storage).
  reviewStorage: Storage | null;
  timers?: Timers;
  // The recent reads; by default those of the project, shared by every opening of the panel.
  cache?: ReadCache;
}

export class SourcesPanelController {
  private view: PanelView;
  private readonly listeners = new Set<() => void>();
  private writeTimer: unknown = null;
  private place: PanelPlace;
  private readonly backend: PanelBackend;
  private readonly reviewStorage: Storage | null;
  private readonly timers: Timers;
  private readonly ownCache: ReadCache | null;

  constructor(setup: PanelSetup) {
    const { place, focusedId } = setup;
    this.place = place;
    this.backend = setup.backend;
    this.reviewStorage = setup.reviewStorage;
    this.timers = setup.timers ?? pageTimers;
    this.ownCache = setup.cache ?? null;
    const kept = loadPanelState(setup.opensTarget ? null : place.storage, place.projectId, place.cardIds);
    this.view = {
      filter: {
        query: kept.query,
        kind: kept.kind,
        folderId: kept.folderId,
        onlyCard: kept.onlyCard ? focusedId : null,
        reviewOnly: kept.reviewOnly,
      },
      entryKey: kept.detail ? kept.entryKey : null,
      fragmentKey: kept.fragmentKey,
      citationCard: kept.citationKey,
      wrap: kept.wrap,
      tab: kept.tab,
    };
    this.scheduleWrite();
  }

  private get cache(): ReadCache {
    return this.ownCache ?? readCacheOf(this.place.projectId);
  }

  // The card review's checks as they are stored now.
  reviewChecks(): ReviewChecks {
    return new ReviewChecks(this.reviewStorage);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): PanelView => this.view;

  // The state as it is kept between openings.
  storedState(): PanelState {
    const { filter, entryKey, fragmentKey, citationCard, wrap, tab } = this.view;
    return {
      query: filter.query,
      kind: filter.kind,
      folderId: filter.folderId,
      onlyCard: filter.onlyCard !== null,
      reviewOnly: filter.reviewOnly,
      detail: entryKey !== null,
      entryKey,
      fragmentKey,
      citationKey: citationCard,
      wrap,
      tab,
      catalogScrollTop: 0,
    };
  }

  setFilter(filter: CatalogFilter): void {
    this.change({ filter });
  }

  openEntry(key: string): void {
    this.change({ entryKey: key, fragmentKey: null, citationCard: null });
  }

  backToList(): void {
    this.change({ entryKey: null });
  }

  // The entry `step` rows away in the shown list from the open one; from an entry the filters
  // hide, a step forward goes to the first row.
  step(shown: readonly CatalogEntry[], step: number): void {
    const at = shown.findIndex((entry) => entry.key === this.view.entryKey);
    const next = shown[at + step];
    if (next) this.openEntry(next.key);
  }

  chooseFragment(key: string): void {
    this.change({ fragmentKey: key, citationCard: null });
  }

  chooseCitationCard(cardId: string): void {
    this.change({ citationCard: cardId });
  }

  setWrap(wrap: boolean): void {
    this.change({ wrap });
  }

  setTab(tab: PanelTab): void {
    this.change({ tab });
  }

  // A target clears the filters and opens its entry, with that card's fragment when possible.
  openTarget(target: PanelTarget, catalog: readonly CatalogEntry[]): void {
    if ("url" in target) {
      this.change({ filter: NO_FILTER, entryKey: `web:${target.url}` });
      return;
    }
    const cites = (citation: FileCitation) => citation.cardId === target.cardId && citation.index === target.index;
    const found = catalog.find((entry) => entry.kind === "file" && entry.citations.some(cites)) as
      FileEntry | undefined;
    if (!found) {
      this.change({ filter: NO_FILTER });
      return;
    }
    const citation = found.citations.find(cites)!;
    this.change({
      filter: NO_FILTER,
      entryKey: found.key,
      fragmentKey: `${citation.source.startLine ?? ""}:${citation.source.endLine ?? ""}`,
      citationCard: target.cardId,
    });
  }

  // The panel now covers other cards or another project: what it holds is written where it was
  // and, a moment later, where it is now.
  moveTo(place: PanelPlace): void {
    const same =
      place.storage === this.place.storage &&
      place.projectId === this.place.projectId &&
      JSON.stringify(place.cardIds) === JSON.stringify(this.place.cardIds);
    if (same) return;
    this.flush();
    this.place = place;
    this.scheduleWrite();
  }

  // Writes the state at once (the page hides or the panel closes).
  flush(): void {
    if (this.writeTimer !== null) this.timers.clear(this.writeTimer);
    this.writeTimer = null;
    savePanelState(this.place.storage, this.place.projectId, this.place.cardIds, this.storedState());
  }

  // Reads one citation's excerpt, from the recent reads unless `again`; `onState` hears the
  // loading and the outcome until the returned function cancels.
  read(ref: CitationRef, again: boolean, onState: (state: ReadState) => void): () => void {
    const kept = again ? null : this.cache.fresh(ref);
    if (kept) {
      onState({ status: "read", view: kept });
      return () => undefined;
    }
    let live = true;
    onState({ status: "loading" });
    this.cache.begin(ref);
    this.backend
      .source(this.place.projectId, ref.cardId, ref.index)
      .then((view) => {
        this.cache.put(ref, view);
        if (live) onState({ status: "read", view });
      })
      .catch((error: unknown) => {
        this.cache.forget(ref);
        if (live) onState({ status: "failed", error });
      })
      .finally(() => this.cache.end(ref));
    return () => {
      live = false;
    };
  }

  // Reads ahead, in one call, the citations neither recently read nor being read.
  async readAhead(refs: readonly CitationRef[]): Promise<void> {
    const wanted = refs.filter((ref) => !this.cache.fresh(ref) && !this.cache.busy(ref));
    if (wanted.length === 0) return;
    wanted.forEach((ref) => this.cache.begin(ref));
    try {
      const views = await this.backend.prefetchSourceExcerpts(this.place.projectId, wanted);
      if (Array.isArray(views)) views.forEach((view, k) => view && this.cache.put(wanted[k]!, view as SourceReadView));
    } catch {
      // Read ahead only; the fragment reads for itself when opened.
    } finally {
      wanted.forEach((ref) => this.cache.end(ref));
    }
  }

  // Opens the cited file in the editor at the line; a notice says when the editor could not go there.
  openInEditor(citation: FileCitation, line: number | null, notice: (text: string, error?: boolean) => void): void {
    this.backend
      .openSource(this.place.projectId, citation.cardId, citation.index, line)
      .then((reply) => {
        const answer = reply as { line?: number; atLine?: boolean } | null;
        if (answer && answer.atLine === false && typeof answer.line === "number")
          notice(uiText("sourcesGoToLine", answer.line));
      })
      .catch((error: unknown) => notice(describeError(error), true));
  }

  openWebSource(address: string, notice: (text: string, error?: boolean) => void): void {
    this.backend.openWebSource(address).catch((error: unknown) => notice(describeError(error), true));
  }

  private change(patch: Partial<PanelView>): void {
    this.view = { ...this.view, ...patch };
    this.scheduleWrite();
    for (const listener of [...this.listeners]) listener();
  }

  private scheduleWrite(): void {
    if (this.writeTimer !== null) this.timers.clear(this.writeTimer);
    this.writeTimer = this.timers.set(() => {
      this.writeTimer = null;
      savePanelState(this.place.storage, this.place.projectId, this.place.cardIds, this.storedState());
    }, WRITE_DELAY_MS);
  }
}

// Up to four reads worth having ready: the fragments on either side and the best citation of the
// file entries on either side whose folder is linked.
export function neighbourCitations(
  catalog: readonly CatalogEntry[],
  folders: readonly ProjectFolder[],
  entry: CatalogEntry,
  fragments: readonly Fragment[],
  index: number,
  focus: string | null,
): CitationRef[] {
  const out: CitationRef[] = [];
  const add = (fragment: Fragment) => {
    const citation = shownCitation(fragment, focus);
    out.push({ cardId: citation.cardId, index: citation.index });
  };
  for (const near of [fragments[index + 1], fragments[index - 1]]) if (near) add(near);
  const shown = catalog.includes(entry) ? catalog : [entry];
  const at = shown.indexOf(entry);
  const linked = (candidate: CatalogEntry | undefined): candidate is FileEntry =>
    candidate?.kind === "file" && folders.some((folder) => folder.id === candidate.folderId);
  for (const step of [1, -1]) {
    for (let k = at + step; k >= 0 && k < shown.length; k += step) {
      const candidate = shown[k];
      if (candidate?.kind === "web") continue;
      if (linked(candidate)) add(fragmentsOf(candidate)[0]!);
      break;
    }
  }
  return out.slice(0, 4);
}
