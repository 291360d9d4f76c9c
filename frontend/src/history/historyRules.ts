// The rules of the change history: entries merged into groups, their labels, the scopes and
// filters over them, the change of one card across a group, and the fields that differ between
// two versions of a card.

import type { Card, Project, Source } from "../backend/types";
import type { TextKey } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";

export type OperationKind = "manual" | "assistant" | "import" | "sync";

export interface HistoryEntry {
  id: string;
  kind: OperationKind;
  at: number;
  author: { id: string; name: string } | null;
  cardIds: string[];
}

export interface CardChange {
  before: Card | null;
  after: Card | null;
}

export interface HistoryOperation {
  id: string;
  kind: OperationKind;
  at: number;
  author?: { id: string; name: string } | null;
  cards: Record<string, CardChange>;
}

export interface HistoryGroup {
  id: string;
  // Newest first, as the back-end lists them.
  entries: HistoryEntry[];
  cardIds: Set<string>;
}

// Manual edits of one author within three minutes of each other are one group.
export const MERGE_WINDOW_MS = 180_000;

export function groupEntries(entries: readonly HistoryEntry[]): HistoryGroup[] {
  const groups: HistoryGroup[] = [];
  let previous: HistoryEntry | null = null;
  for (const entry of entries) {
    const last = groups.at(-1);
    const gap = previous === null ? -1 : previous.at - entry.at;
    if (
      last &&
      previous !== null &&
      previous.kind === "manual" &&
      entry.kind === "manual" &&
      (previous.author?.id ?? null) === (entry.author?.id ?? null) &&
      gap >= 0 &&
      gap <= MERGE_WINDOW_MS
    ) {
      last.entries.push(entry);
      entry.cardIds.forEach((id) => last.cardIds.add(id));
    } else {
      groups.push({ id: entry.id, entries: [entry], cardIds: new Set(entry.cardIds) });
    }
    previous = entry;
  }
  return groups;
}

export function authorKey(entry: HistoryEntry): string {
  if (entry.author) return `author:${entry.author.id}`;
  return entry.kind === "sync" ? "unknown" : "local";
}

export const KIND_LABELS: Record<OperationKind, TextKey> = {
  manual: "historyKindManual",
  assistant: "historyKindAssistant",
  import: "historyKindImport",
  sync: "historyKindSync",
};

// The author's name, or the text key of the label for an unnamed author.
export function authorLabel(entry: HistoryEntry): { name: string } | { key: TextKey } {
  if (entry.author && entry.author.name !== "") return { name: entry.author.name };
  return { key: entry.kind === "sync" ? "historyAuthorUnrecorded" : "historyAuthorLocal" };
}

// Display titles; a title several cards share gets the card id after it.
export function cardNames(project: Project): Map<string, string> {
  const titles = new Map(project.cards.map((card) => [card.id, displayTitle(card)]));
  const counts = new Map<string, number>();
  for (const title of titles.values()) counts.set(title, (counts.get(title) ?? 0) + 1);
  const names = new Map<string, string>();
  for (const [id, title] of titles) names.set(id, (counts.get(title) ?? 0) > 1 ? `${title} (${id})` : title);
  return names;
}

export type HistoryScope =
  { kind: "project" } | { kind: "card"; cardId: string } | { kind: "selection"; cardIds: string[] };

export function inScope(group: HistoryGroup, scope: HistoryScope): boolean {
  switch (scope.kind) {
    case "project":
      return true;
    case "card":
      return group.cardIds.has(scope.cardId);
    case "selection":
      return scope.cardIds.some((id) => group.cardIds.has(id));
  }
}

export interface HistoryFilter {
  author: string | null;
  kind: OperationKind | null;
  query: string;
}

export const SEARCH_FROM_GROUPS = 12;
export const SEARCH_LIMIT = 120;

// Filters match a group by its first entry; every query word must occur in the author label,
// the kind label and the names of the group's cards.
export function filterGroups(
  groups: readonly HistoryGroup[],
  filter: HistoryFilter,
  describe: (group: HistoryGroup) => string,
): HistoryGroup[] {
  const words = filter.query.toLocaleLowerCase().split(/\s+/).filter(Boolean);
  return groups.filter((group) => {
    const first = group.entries[0]!;
    if (filter.author !== null && authorKey(first) !== filter.author) return false;
    if (filter.kind !== null && first.kind !== filter.kind) return false;
    if (words.length === 0) return true;
    const text = describe(group).toLocaleLowerCase();
    return words.every((word) => text.includes(word));
  });
}

// The group's cards in scope: the scope's card, the selected cards it touches, or all of them
// in map order followed by cards no longer on the map.
export function groupCards(group: HistoryGroup, scope: HistoryScope, project: Project): string[] {
  if (scope.kind === "card") return [scope.cardId];
  if (scope.kind === "selection") return scope.cardIds.filter((id) => group.cardIds.has(id));
  const onMap = project.cards.map((card) => card.id).filter((id) => group.cardIds.has(id));
  const present = new Set(onMap);
  return [...onMap, ...[...group.cardIds].filter((id) => !present.has(id)).sort()];
}

// Which entries' changes make up a card's change in a group: the newest and the oldest entry
// touching the card (one when only one does).
export function entriesForCard(group: HistoryGroup, cardId: string): HistoryEntry[] {
  return group.entries.filter((entry) => entry.cardIds.includes(cardId));
}

// The card's change across entries, newest first: the after of the newest change there is and
// the before of the oldest. An entry whose change could not be had is null.
export function combineChanges(changes: readonly (CardChange | null)[]): CardChange | null {
  const known = changes.filter((change): change is CardChange => change !== null);
  if (known.length === 0) return null;
  return { before: known.at(-1)!.before, after: known[0]!.after };
}

// With only the two ends fetched, the entries between are needed when an end gave nothing.
export function needsMiddle(ends: readonly (CardChange | null)[]): boolean {
  return ends.length > 1 && (ends[0] === null || ends.at(-1) === null);
}

export type FieldKey =
  | "historyFieldTitle"
  | "historyFieldLayer"
  | "historyFieldIcon"
  | "historyFieldNote"
  | "historyFieldChildren"
  | "historyFieldSequence"
  | "historyFieldDepends"
  | "historyFieldPosition"
  | "historyFieldRelations";

export interface FieldChange {
  field: FieldKey;
  before: string;
  after: string;
}

const ARROWS = { forward: "→", reverse: "←", both: "↔", none: "—" } as const;

export interface FieldTexts {
  name: (id: string) => string;
  relationKind: (kind: string) => string;
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

// An absent list and an empty one read the same ("—"): pinning a leaf's children writes `[]`.
function listValue<T>(list: readonly T[] | null | undefined): readonly T[] | null {
  return list && list.length > 0 ? list : null;
}

// The fields that differ, old and new as text ("" for empty); list fields count as changed when
// their lists differ even if their text does not.
export function fieldChanges(before: Card, after: Card, texts: FieldTexts): FieldChange[] {
  const names = (ids: readonly string[] | null | undefined, join: string) => (ids ?? []).map(texts.name).join(join);
  const relation = (card: Card) =>
    (card.relations ?? [])
      .map((r) => {
        const detail = [texts.relationKind(r.kind), r.label ?? ""].filter((part) => part !== "").join(" · ");
        return `${ARROWS[r.direction]} ${texts.name(r.target)}${detail !== "" ? ` (${detail})` : ""}`;
      })
      .join(" · ");
  const position = (card: Card) => (card.position ? `${card.position.x}, ${card.position.y}` : "");
  const fields: [FieldKey, unknown, unknown, (card: Card) => string][] = [
    ["historyFieldTitle", before.title, after.title, (card) => card.title],
    ["historyFieldLayer", before.layerTitle, after.layerTitle, (card) => card.layerTitle ?? ""],
    ["historyFieldIcon", before.layerIcon, after.layerIcon, (card) => card.layerIcon ?? ""],
    ["historyFieldNote", before.editorialNote, after.editorialNote, (card) => card.editorialNote ?? ""],
    [
      "historyFieldChildren",
      listValue(before.children),
      listValue(after.children),
      (card) => names(card.children, " · "),
    ],
    [
      "historyFieldSequence",
      listValue(before.sequence),
      listValue(after.sequence),
      (card) => names(card.sequence, " → "),
    ],
    [
      "historyFieldDepends",
      listValue(before.dependsOn),
      listValue(after.dependsOn),
      (card) => names(card.dependsOn, " · "),
    ],
    [
      "historyFieldPosition",
      before.position && { x: before.position.x, y: before.position.y },
      after.position && { x: after.position.x, y: after.position.y },
      position,
    ],
    ["historyFieldRelations", listValue(before.relations), listValue(after.relations), relation],
  ];
  return fields
    .filter(([, a, b]) => !same(a, b))
    .map(([field, , , text]) => ({ field, before: text(before), after: text(after) }));
}

// A source as the source changes list it: path, ":" and the start line, "–" and the end line.
export function sourceText(source: Source): string {
  if (source.startLine == null) return source.path;
  return `${source.path}:${source.startLine}${source.endLine != null ? `–${source.endLine}` : ""}`;
}

export function sourcesDiffer(before: Card | null, after: Card | null): boolean {
  return !same(before?.sources ?? [], after?.sources ?? []);
}

// Reading the back-end's outline list; anything malformed is left out rather than shown wrong.
export function readEntries(value: unknown): HistoryEntry[] {
  if (!Array.isArray(value)) return [];
  const kinds = new Set(["manual", "assistant", "import", "sync"]);
  return value.filter(
    (entry): entry is HistoryEntry =>
      typeof entry === "object" &&
      entry !== null &&
      typeof (entry as HistoryEntry).id === "string" &&
      kinds.has((entry as HistoryEntry).kind) &&
      typeof (entry as HistoryEntry).at === "number" &&
      Array.isArray((entry as HistoryEntry).cardIds),
  );
}
