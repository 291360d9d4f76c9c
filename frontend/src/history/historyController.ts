// The history dialog's controller: the timeline list and its reloads, the scope and the filters,
// the chosen group and card, and the reads of a card's change in a group with those around it
// read ahead. Plain TypeScript; the dialog's views draw its state and call its actions.

import type { BackendClient } from "../backend";
import { loadHistory } from "./historyCache";
import {
  combineChanges,
  entriesForCard,
  needsMiddle,
  type CardChange,
  type HistoryEntry,
  type HistoryFilter,
  type HistoryGroup,
  type HistoryOperation,
  type HistoryScope,
} from "./historyRules";

export type HistoryBackend = Pick<BackendClient, "history" | "historyOperation">;

export type ListState =
  | { status: "loading" }
  | { status: "ready"; entries: HistoryEntry[] }
  | { status: "failed"; error: unknown; entries: HistoryEntry[] | null };

export type ChangeState =
  { status: "loading" } | { status: "ready"; change: CardChange | null } | { status: "failed"; error: unknown };

export interface HistoryState {
  list: ListState;
  scopeKind: HistoryScope["kind"];
  // The card of the card scope.
  scopeCard: string | null;
  filter: HistoryFilter;
  chosenId: string | null;
  cardIndex: number;
  change: ChangeState;
}

export interface HistoryTimers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const pageTimers: HistoryTimers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const CHANGE_CACHE = 12;
export const PREFETCH_AFTER_MS = 40;

// Changes of one card in one group, kept for the last 12 pairs asked for.
export class ChangeCache {
  private readonly kept = new Map<string, Promise<CardChange | null>>();

  get(key: string, load: () => Promise<CardChange | null>): Promise<CardChange | null> {
    let found = this.kept.get(key);
    if (found) {
      this.kept.delete(key);
      this.kept.set(key, found);
      return found;
    }
    found = load();
    // A failure is not kept: the next try reads again.
    found.catch(() => this.kept.delete(key));
    this.kept.set(key, found);
    while (this.kept.size > CHANGE_CACHE) this.kept.delete(this.kept.keys().next().value!);
    return found;
  }
}

export interface HistorySetup {
  backend: HistoryBackend;
  projectId: string;
  // The card the dialog was opened for, if any.
  cardId: string | null;
  initialScope: HistoryScope["kind"];
  timers?: HistoryTimers;
}

export class HistoryController {
  private state: HistoryState;
  private readonly listeners = new Set<() => void>();
  private backend: HistoryBackend;
  private projectId: string;
  private readonly openedFor: string | null;
  private readonly timers: HistoryTimers;
  private readonly changes = new ChangeCache();
  private lists = 0;
  private listRead = 0;
  // The pair whose change is shown, its read and the read ahead around it.
  private pair: { group: HistoryGroup; cardId: string; ahead: [HistoryGroup, string][] } | null = null;
  private pairKey: string | null = null;
  private changeRead = 0;
  private aheadTimer: unknown = null;

  constructor(setup: HistorySetup) {
    this.backend = setup.backend;
    this.projectId = setup.projectId;
    this.openedFor = setup.cardId;
    this.timers = setup.timers ?? pageTimers;
    this.state = {
      list: { status: "loading" },
      scopeKind: setup.initialScope,
      scopeCard: setup.cardId,
      filter: { author: null, kind: null, query: "" },
      chosenId: null,
      cardIndex: 0,
      change: { status: "loading" },
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): HistoryState => this.state;

  // Reads the list for the project; after the first time, past the recent list. A failed reload
  // keeps the entries it had.
  loadList(backend: HistoryBackend = this.backend, projectId: string = this.projectId): void {
    this.backend = backend;
    this.projectId = projectId;
    const read = ++this.listRead;
    const again = this.lists++ > 0;
    const list = this.state.list;
    const previous = list.status === "loading" ? null : list.entries;
    loadHistory(backend, projectId, again).then(
      (entries) => read === this.listRead && this.change({ list: { status: "ready", entries } }),
      (error: unknown) =>
        read === this.listRead && this.change({ list: { status: "failed", error, entries: previous } }),
    );
  }

  // The dialog closes: answers still on their way are dropped.
  close(): void {
    this.listRead++;
    this.dropPair();
  }

  setScope(kind: HistoryScope["kind"]): void {
    this.change({ scopeKind: kind, chosenId: null, ...(kind === "card" ? { scopeCard: this.openedFor } : {}) });
  }

  // The card scope for this card, at the group chosen now.
  showCardHistory(cardId: string, chosenId: string | null): void {
    this.change({ scopeKind: "card", scopeCard: cardId, chosenId });
  }

  setFilter(filter: HistoryFilter): void {
    this.change({ filter });
  }

  // The group at `index` of the shown ones, clamped to the list, with its first card.
  choose(shown: readonly HistoryGroup[], index: number): void {
    const next = shown[Math.max(0, Math.min(shown.length - 1, index))];
    if (next) this.change({ chosenId: next.id, cardIndex: 0 });
  }

  setCardIndex(index: number): void {
    this.change({ cardIndex: index });
  }

  // The pair the dialog shows now, told on every drawing: a new pair is read (the one before is
  // dropped), and a moment later its neighbours in `ahead` are read ahead.
  show(group: HistoryGroup | null, cardId: string | null, ahead: [HistoryGroup, string][]): void {
    if (!group || cardId === null) {
      if (this.pairKey !== null) this.dropPair();
      return;
    }
    const key = `${group.id}|${cardId}`;
    if (key === this.pairKey) return;
    this.pairKey = key;
    this.pair = { group, cardId, ahead };
    this.readPair();
  }

  // Reads the shown pair's change again after a failure.
  retryChange(): void {
    if (this.pairKey !== null) this.readPair();
  }

  // The card's change in a group: the ends, and the entries between when an end gave nothing.
  changeOf(group: HistoryGroup, id: string): Promise<CardChange | null> {
    const { backend, projectId } = this;
    return this.changes.get(`${group.id}|${id}`, async () => {
      const touching = entriesForCard(group, id);
      const fetchOne = async (entry: HistoryEntry) => {
        const operation = (await backend.historyOperation(projectId, entry.id, id)) as HistoryOperation;
        return operation.cards?.[id] ?? null;
      };
      const ends = touching.length > 1 ? [touching[0]!, touching.at(-1)!] : touching;
      const endChanges = await Promise.all(ends.map(fetchOne));
      if (!needsMiddle(endChanges)) return combineChanges(endChanges);
      const middle = await Promise.all(touching.slice(1, -1).map(fetchOne));
      return combineChanges([endChanges[0]!, ...middle, endChanges.at(-1)!]);
    });
  }

  private readPair(): void {
    const { group, cardId, ahead } = this.pair!;
    const read = ++this.changeRead;
    this.clearAhead();
    this.change({ change: { status: "loading" } });
    this.changeOf(group, cardId).then(
      (found) => read === this.changeRead && this.change({ change: { status: "ready", change: found } }),
      (error: unknown) => read === this.changeRead && this.change({ change: { status: "failed", error } }),
    );
    this.aheadTimer = this.timers.set(() => {
      this.aheadTimer = null;
      for (const [near, id] of ahead) this.changeOf(near, id).catch(() => undefined);
    }, PREFETCH_AFTER_MS);
  }

  private dropPair(): void {
    this.changeRead++;
    this.pairKey = null;
    this.clearAhead();
  }

  private clearAhead(): void {
    if (this.aheadTimer !== null) this.timers.clear(this.aheadTimer);
    this.aheadTimer = null;
  }

  private change(patch: Partial<HistoryState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}

// The neighbours of the shown pair worth reading ahead: the groups on either side in the card
// scope, the cards on either side in the group otherwise.
export function pairsAhead(
  scope: HistoryScope,
  shown: readonly HistoryGroup[],
  chosenIndex: number,
  cards: readonly string[],
  cardId: string,
): [HistoryGroup, string][] {
  const chosen = shown[chosenIndex]!;
  if (scope.kind === "card")
    return [shown[chosenIndex - 1], shown[chosenIndex + 1]]
      .filter((group): group is HistoryGroup => !!group)
      .map((group) => [group, cardId]);
  const at = cards.indexOf(cardId);
  return [cards[at - 1], cards[at + 1]].filter((id): id is string => !!id).map((id) => [chosen, id]);
}
