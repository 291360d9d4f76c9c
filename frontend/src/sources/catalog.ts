// What the sources panel lists: one entry per cited file and per linked web page of the cards in
// scope, their fragments, the filters over them, and the review records kept per version of a
// compared excerpt.

import type { Card, Project, ProjectView, Source } from "../backend/types";
import { displayTitle, webLinks } from "../map/cardText";

export interface FileCitation {
  cardId: string;
  index: number;
  source: Source;
}

export interface WebCitation {
  cardId: string;
  texts: string[];
}

export interface FileEntry {
  kind: "file";
  key: string;
  label: string;
  address: string;
  path: string;
  folderId: string;
  citations: FileCitation[];
  search: string;
}

export interface WebEntry {
  kind: "web";
  key: string;
  label: string;
  address: string;
  citations: WebCitation[];
  search: string;
}

export type CatalogEntry = FileEntry | WebEntry;

export const PRIMARY_FOLDER = "primary";

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function normaliseQuery(text: string): string {
  return text.toLowerCase().replace(/\\/g, "/");
}

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts.at(-1) || path;
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

function looksLikeUrl(text: string): boolean {
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(text.trim());
}

// The catalog of the cards in scope (all cards when `cardIds` is null), sorted by kind and then
// by address, numbers compared as numbers.
export function buildCatalog(view: ProjectView, cardIds: ReadonlySet<string> | null = null): CatalogEntry[] {
  const folderNames = new Map(view.folders.map((folder) => [folder.id, folder.name]));
  const several = view.folders.length > 1;
  const files = new Map<string, FileEntry>();
  const web = new Map<string, WebEntry>();
  const cards = view.project.cards.filter((card) => cardIds === null || cardIds.has(card.id));
  const cardsById = new Map(view.project.cards.map((card) => [card.id, card]));

  for (const card of cards) {
    (card.sources ?? []).forEach((source, index) => {
      const folderId = source.folderId ?? PRIMARY_FOLDER;
      const sourceKey = folderId === PRIMARY_FOLDER ? source.path : `${folderId}:${source.path}`;
      const key = `file:${sourceKey}`;
      let entry = files.get(key);
      if (!entry) {
        const named = several || source.folderId != null;
        const folderName = folderNames.get(folderId) ?? folderId;
        entry = {
          kind: "file",
          key,
          label: fileName(source.path),
          address: named ? `${folderName}/${source.path}` : source.path,
          path: source.path,
          folderId,
          citations: [],
          search: "",
        };
        files.set(key, entry);
      }
      entry.citations.push({ cardId: card.id, index, source });
    });
    const linkTexts = new Map<string, string[]>();
    for (const link of webLinks(card.body)) {
      const texts = linkTexts.get(link.url) ?? [];
      if (link.text !== "" && !texts.includes(link.text)) texts.push(link.text);
      linkTexts.set(link.url, texts);
    }
    for (const [url, texts] of linkTexts) {
      const key = `web:${url}`;
      let entry = web.get(key);
      if (!entry) {
        entry = { kind: "web", key, label: hostOf(url), address: url, citations: [], search: "" };
        web.set(key, entry);
      }
      entry.citations.push({ cardId: card.id, texts });
    }
  }

  for (const entry of web.values()) {
    const host = entry.label;
    const named = entry.citations
      .flatMap((citation) => citation.texts)
      .find((text) => text !== host && !looksLikeUrl(text));
    if (named !== undefined) entry.label = named;
  }
  const entries: CatalogEntry[] = [...files.values(), ...web.values()];
  for (const entry of entries) {
    const parts = [entry.label, entry.address];
    for (const citation of entry.citations) {
      const card = cardsById.get(citation.cardId);
      if (card) parts.push(card.title, card.layerTitle ?? "");
      if (entry.kind === "web") parts.push(...(citation as WebCitation).texts);
    }
    entry.search = normaliseQuery(parts.join("\n"));
  }
  return entries.sort(
    (a, b) => (a.kind === b.kind ? 0 : a.kind === "file" ? -1 : 1) || collator.compare(a.address, b.address),
  );
}

export type KindFilter = "all" | "file" | "web";

export interface CatalogFilter {
  query: string;
  kind: KindFilter;
  folderId: string | null;
  // The focused card, when only its entries are wanted.
  onlyCard: string | null;
  reviewOnly: boolean;
}

export const NO_FILTER: CatalogFilter = { query: "", kind: "all", folderId: null, onlyCard: null, reviewOnly: false };

export function citesCard(entry: CatalogEntry, cardId: string): boolean {
  return entry.citations.some((citation) => citation.cardId === cardId);
}

// File entries cited by a stale card.
export function needsReview(entry: CatalogEntry, stale: ReadonlySet<string>): boolean {
  return entry.kind === "file" && entry.citations.some((citation) => stale.has(citation.cardId));
}

export function filterCatalog(
  entries: readonly CatalogEntry[],
  filter: CatalogFilter,
  stale: ReadonlySet<string>,
): CatalogEntry[] {
  const words = normaliseQuery(filter.query).split(/\s+/).filter(Boolean);
  return entries.filter(
    (entry) =>
      (filter.kind === "all" || entry.kind === filter.kind) &&
      (filter.folderId === null || (entry.kind === "file" && entry.folderId === filter.folderId)) &&
      (filter.onlyCard === null || citesCard(entry, filter.onlyCard)) &&
      (!filter.reviewOnly || needsReview(entry, stale)) &&
      words.every((word) => entry.search.includes(word)),
  );
}

export interface Fragment {
  key: string;
  startLine: number | null;
  endLine: number | null;
  citations: FileCitation[];
}

export function fragmentKey(source: Source): string {
  return `${source.startLine ?? ""}:${source.endLine ?? ""}`;
}

// The citations of a file grouped by line range, by start line (none as 0), then end line (none
// as no end).
export function fragmentsOf(entry: FileEntry): Fragment[] {
  const groups = new Map<string, Fragment>();
  for (const citation of entry.citations) {
    const key = fragmentKey(citation.source);
    let group = groups.get(key);
    if (!group) {
      group = {
        key,
        startLine: citation.source.startLine ?? null,
        endLine: citation.source.endLine ?? null,
        citations: [],
      };
      groups.set(key, group);
    }
    group.citations.push(citation);
  }
  return [...groups.values()].sort(
    (a, b) => (a.startLine ?? 0) - (b.startLine ?? 0) || (a.endLine ?? Infinity) - (b.endLine ?? Infinity),
  );
}

export type FragmentLabel =
  | { key: "sourceWholeFile" }
  | { key: "sourceFromLine"; args: [number] }
  | { key: "sourceOneLine"; args: [number] }
  | { key: "sourceLines"; args: [number, number] };

export function fragmentLabel(startLine: number | null | undefined, endLine: number | null | undefined): FragmentLabel {
  if (startLine == null) return { key: "sourceWholeFile" };
  if (endLine == null) return { key: "sourceFromLine", args: [startLine] };
  if (endLine === startLine) return { key: "sourceOneLine", args: [startLine] };
  return { key: "sourceLines", args: [startLine, endLine] };
}

// The citation a fragment shows: the focused card's with a stored excerpt, else the first with
// one, else the focused card's, else the first.
export function shownCitation(fragment: Fragment, focusedId: string | null): FileCitation {
  const stored = (citation: FileCitation) => citation.source.excerpt != null;
  const focused = (citation: FileCitation) => citation.cardId === focusedId;
  return (
    fragment.citations.find((c) => focused(c) && stored(c)) ??
    fragment.citations.find(stored) ??
    fragment.citations.find(focused) ??
    fragment.citations[0]!
  );
}

// Length, FNV-1a and the ×31 rolling hash of the text's UTF-16 code units.
export function shortHash(text: string): string {
  let fnv = 2166136261;
  let rolling = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    fnv = Math.imul(fnv ^ unit, 16777619) >>> 0;
    rolling = (Math.imul(rolling, 31) + unit) >>> 0;
  }
  return `${text.length}:${fnv >>> 0}:${rolling}`;
}

const unixBreaks = (text: string) => text.replace(/\r\n/g, "\n");

export interface ReviewVersion {
  projectId: string;
  scope: string;
  revision: string;
}

export function reviewVersion(
  projectId: string,
  folderPath: string,
  snapshot: Source,
  current: { text: string; startLine: number | null; endLine: number | null; wholeExcerpt: boolean },
): ReviewVersion {
  const scope = shortHash(
    JSON.stringify([folderPath, snapshot.path, snapshot.startLine ?? null, snapshot.endLine ?? null]),
  );
  const revision: unknown[] = [
    shortHash(unixBreaks(snapshot.excerpt ?? "")),
    shortHash(unixBreaks(current.text)),
    current.startLine,
    current.endLine,
  ];
  if (!current.wholeExcerpt) revision.push(snapshot.fragmentSha256 ?? snapshot.sha256 ?? null);
  return { projectId, scope, revision: JSON.stringify(revision) };
}

export interface ReviewItem {
  cardId: string;
  // The card it depends through, and how many steps from the source; null for anchor cards.
  via: string | null;
  distance: number | null;
}

export function reviewItemKey(item: ReviewItem): string {
  return JSON.stringify([item.cardId, item.via, item.distance]);
}

// The cards citing this fragment with the snapshot shown, then the cards that depend on them,
// nearest first.
export function reviewItems(project: Project, fragment: Fragment, snapshot: Source): ReviewItem[] {
  const same = (source: Source) =>
    snapshot.excerpt != null
      ? source.excerpt === snapshot.excerpt
      : source.excerpt == null && source.fragmentSha256 === snapshot.fragmentSha256;
  const anchors = [...new Set(fragment.citations.filter((c) => same(c.source)).map((c) => c.cardId))];
  const items: ReviewItem[] = anchors.map((cardId) => ({ cardId, via: null, distance: null }));
  const dependants = new Map<string, Card[]>();
  for (const card of project.cards) {
    for (const target of card.dependsOn ?? []) {
      const list = dependants.get(target) ?? [];
      list.push(card);
      dependants.set(target, list);
    }
  }
  const seen = new Set(anchors);
  let frontier = anchors.map((cardId) => ({ cardId, distance: 0 }));
  while (frontier.length > 0) {
    const next: { cardId: string; distance: number }[] = [];
    for (const { cardId, distance } of frontier) {
      for (const card of dependants.get(cardId) ?? []) {
        if (seen.has(card.id)) continue;
        seen.add(card.id);
        items.push({ cardId: card.id, via: cardId, distance: distance + 1 });
        next.push({ cardId: card.id, distance: distance + 1 });
      }
    }
    frontier = next;
  }
  return items;
}

// The chain of cards from the anchor to an affected card.
export function dependencyPath(items: readonly ReviewItem[], cardId: string): string[] {
  const byCard = new Map(items.map((item) => [item.cardId, item]));
  const path: string[] = [];
  let current = byCard.get(cardId);
  while (current) {
    path.unshift(current.cardId);
    current = current.via === null ? undefined : byCard.get(current.via);
  }
  return path;
}

interface CheckRecord {
  scope: string;
  revision: string;
  checked: string[];
}

const CHECK_LIMIT = 60;
const checksKey = (projectId: string) => `slatecue.source-review.${projectId}`;

// Review checks per project in local storage, newest first; broken storage keeps them in memory.
export class ReviewChecks {
  private memory = new Map<string, CheckRecord[]>();

  constructor(private readonly storage: Storage | null) {}

  private read(projectId: string): CheckRecord[] {
    const kept = this.memory.get(projectId);
    if (kept) return kept;
    let records: CheckRecord[] = [];
    try {
      const parsed: unknown = JSON.parse(this.storage?.getItem(checksKey(projectId)) ?? "[]");
      if (Array.isArray(parsed)) {
        records = parsed.filter(
          (record): record is CheckRecord =>
            typeof record === "object" &&
            record !== null &&
            typeof (record as CheckRecord).scope === "string" &&
            typeof (record as CheckRecord).revision === "string" &&
            Array.isArray((record as CheckRecord).checked) &&
            (record as CheckRecord).checked.every((key) => typeof key === "string"),
        );
      }
    } catch {
      records = [];
    }
    this.memory.set(projectId, records);
    return records;
  }

  checked(version: ReviewVersion): Set<string> {
    const record = this.read(version.projectId).find(
      (candidate) => candidate.scope === version.scope && candidate.revision === version.revision,
    );
    return new Set(record?.checked ?? []);
  }

  set(version: ReviewVersion, itemKey: string, checked: boolean): Set<string> {
    const records = this.read(version.projectId);
    const current = this.checked(version);
    if (checked) current.add(itemKey);
    else current.delete(itemKey);
    const rest = records.filter(
      (candidate) => !(candidate.scope === version.scope && candidate.revision === version.revision),
    );
    const next =
      current.size > 0 ? [{ scope: version.scope, revision: version.revision, checked: [...current] }, ...rest] : rest;
    const kept = next.slice(0, CHECK_LIMIT);
    this.memory.set(version.projectId, kept);
    try {
      this.storage?.setItem(checksKey(version.projectId), JSON.stringify(kept));
    } catch {
      // Checks then last as long as the page.
    }
    return current;
  }
}

export function citingTitle(project: Project, cardId: string): string {
  const card = project.cards.find((candidate) => candidate.id === cardId);
  return card ? displayTitle(card) : cardId;
}
