// Document drafts: one per project and set of cards, kept in the page's local storage with the
// previous text of each body as its checkpoint. A draft the storage refuses lives in memory for
// the page's life, and the dialog says so.

import type { Card } from "../backend/types";
import { edgesOf, markdownOf, mermaidOf, textDiagramOf, type DocumentFormat } from "./documentText";
import { displayTitle } from "../map/cardText";

export const DRAFTS_KEY = "slatecue.selection-documents";
export const DRAFT_LIMIT = 12;
export const DRAFTS_SIZE_LIMIT = 1_600_000;
export const INSTRUCTION_LIMIT = 2_000;

export type BodyFormat = "markdown" | "mermaid" | "text";
export const BODY_FORMATS: readonly BodyFormat[] = ["markdown", "mermaid", "text"];
const FORMATS: readonly DocumentFormat[] = ["markdown", "pdf", "mermaid", "text"];

export type Bodies = Record<BodyFormat, string>;

export interface EditorPosition {
  start: number;
  end: number;
  top: number;
}

export interface DocumentDraft {
  key: string;
  format: DocumentFormat;
  draft: { title: string; bodies: Bodies; checkpoints: Partial<Bodies> };
  cardOrder: string[];
  positions: Partial<Record<BodyFormat, EditorPosition>>;
  instructions: Partial<Record<BodyFormat, string>>;
  updatedAt: number;
}

// The draft key: the JSON text of [project id, the card ids sorted].
export function draftKey(projectId: string, cardIds: readonly string[]): string {
  return JSON.stringify([projectId, ...[...new Set(cardIds)].sort()]);
}

// The project and cards of a key, or null when it is not one.
export function parseDraftKey(key: string): { projectId: string; cardIds: string[] } | null {
  let value: unknown;
  try {
    value = JSON.parse(key);
  } catch {
    return null;
  }
  if (!Array.isArray(value) || value.length < 2 || !value.every((item) => typeof item === "string")) return null;
  const [projectId, ...cardIds] = value as string[];
  if (projectId === "" || draftKey(projectId!, cardIds) !== key) return null;
  return { projectId: projectId!, cardIds };
}

// The body the format edits: PDF is made from the Markdown body.
export function bodyFormat(format: DocumentFormat): BodyFormat {
  return format === "pdf" ? "markdown" : format;
}

// The stored order restricted to the selected cards, then the other selected cards in selection
// order.
export function documentCardOrder(stored: readonly string[], selected: readonly string[]): string[] {
  const chosen = new Set(selected);
  const kept = [...new Set(stored)].filter((id) => chosen.has(id));
  const placed = new Set(kept);
  for (const id of selected) {
    if (placed.has(id)) continue;
    placed.add(id);
    kept.push(id);
  }
  return kept;
}

export interface DraftCards {
  title: string;
  bodies: Bodies;
}

// The first draft from the cards in order: a one-card document is titled by its card.
export function buildFromCards(cards: readonly Card[], projectTitle: string): DraftCards {
  const edges = edgesOf(cards);
  return {
    title: cards.length === 1 ? displayTitle(cards[0]!) : projectTitle,
    bodies: { markdown: markdownOf(cards), mermaid: mermaidOf(cards, edges), text: textDiagramOf(cards, edges) },
  };
}

export function newDraft(key: string, cardOrder: string[], built: DraftCards, now: number): DocumentDraft {
  return {
    key,
    format: "markdown",
    draft: { title: built.title, bodies: { ...built.bodies }, checkpoints: { ...built.bodies } },
    cardOrder,
    positions: {},
    instructions: {},
    updatedAt: now,
  };
}

// The body replaced by new text; the old one becomes its checkpoint.
export function replaceBody(draft: DocumentDraft, body: BodyFormat, text: string): DocumentDraft {
  const old = draft.draft.bodies[body];
  return {
    ...draft,
    draft: {
      ...draft.draft,
      bodies: { ...draft.draft.bodies, [body]: text },
      checkpoints: { ...draft.draft.checkpoints, [body]: old },
    },
  };
}

// The checkpoint put back; the current body becomes the checkpoint.
export function restoreCheckpoint(draft: DocumentDraft, body: BodyFormat): DocumentDraft {
  const checkpoint = draft.draft.checkpoints[body];
  return checkpoint === undefined ? draft : replaceBody(draft, body, checkpoint);
}

export function canRestore(draft: DocumentDraft, body: BodyFormat): boolean {
  const checkpoint = draft.draft.checkpoints[body];
  return checkpoint !== undefined && checkpoint !== draft.draft.bodies[body];
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const isCount = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0;

// A stored record as a draft: null when it lacks a valid key, format, title or any body; the
// other fields fall back to empty ones when they are malformed.
export function readDraft(value: unknown): DocumentDraft | null {
  if (!isObject(value) || typeof value["key"] !== "string" || parseDraftKey(value["key"]) === null) return null;
  const format = value["format"];
  if (typeof format !== "string" || !FORMATS.includes(format as DocumentFormat)) return null;
  const draft = value["draft"];
  if (!isObject(draft) || typeof draft["title"] !== "string" || !isObject(draft["bodies"])) return null;
  const stored = draft["bodies"];
  if (!BODY_FORMATS.every((body) => typeof stored[body] === "string")) return null;
  const bodies = Object.fromEntries(BODY_FORMATS.map((body) => [body, stored[body] as string])) as Bodies;
  const checkpoints: Partial<Bodies> = {};
  const positions: DocumentDraft["positions"] = {};
  const instructions: DocumentDraft["instructions"] = {};
  const storedCheckpoints = isObject(draft["checkpoints"]) ? draft["checkpoints"] : {};
  const storedPositions = isObject(value["positions"]) ? value["positions"] : {};
  const storedInstructions = isObject(value["instructions"]) ? value["instructions"] : {};
  for (const body of BODY_FORMATS) {
    const checkpoint = storedCheckpoints[body];
    if (typeof checkpoint === "string") checkpoints[body] = checkpoint;
    const position = storedPositions[body];
    if (isObject(position) && isCount(position["start"]) && isCount(position["end"]) && isCount(position["top"])) {
      positions[body] = { start: position["start"], end: position["end"], top: position["top"] };
    }
    const instruction = storedInstructions[body];
    if (typeof instruction === "string") instructions[body] = instruction.slice(0, INSTRUCTION_LIMIT);
  }
  const order = value["cardOrder"];
  return {
    key: value["key"],
    format: format as DocumentFormat,
    draft: { title: draft["title"], bodies, checkpoints },
    cardOrder: Array.isArray(order) ? order.filter((id): id is string => typeof id === "string") : [],
    positions,
    instructions,
    updatedAt: isCount(value["updatedAt"]) ? value["updatedAt"] : 0,
  };
}

// Newest first, at most `DRAFT_LIMIT`, and at most `DRAFTS_SIZE_LIMIT` characters of JSON in all:
// the oldest go until the list fits, but one always stays.
export function fitDrafts(drafts: readonly DocumentDraft[]): DocumentDraft[] {
  const kept = [...drafts].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, DRAFT_LIMIT);
  while (kept.length > 1 && JSON.stringify(kept).length > DRAFTS_SIZE_LIMIT) kept.pop();
  return kept;
}

export class DraftStore {
  // Drafts saved in this page's life, newest first; read before the storage.
  private memory: DocumentDraft[] = [];
  // True once the storage refused a draft.
  sessionOnly = false;

  constructor(private readonly storage: Storage | null) {}

  stored(): DocumentDraft[] {
    if (!this.storage) return [];
    let text: string | null;
    try {
      text = this.storage.getItem(DRAFTS_KEY);
    } catch {
      return [];
    }
    if (text === null) return [];
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      return [];
    }
    if (!Array.isArray(value)) return [];
    return value.map(readDraft).filter((draft): draft is DocumentDraft => draft !== null);
  }

  load(key: string): DocumentDraft | null {
    return this.memory.find((draft) => draft.key === key) ?? this.stored().find((draft) => draft.key === key) ?? null;
  }

  // Keeps the draft; answers false when only the page's memory holds it.
  save(draft: DocumentDraft): boolean {
    this.memory = [draft, ...this.memory.filter((other) => other.key !== draft.key)].slice(0, DRAFT_LIMIT);
    if (!this.storage) {
      this.sessionOnly = true;
      return false;
    }
    try {
      const list = fitDrafts([draft, ...this.stored().filter((other) => other.key !== draft.key)]);
      this.storage.setItem(DRAFTS_KEY, JSON.stringify(list));
      // A draft the limits dropped at once was not kept by the storage.
      const kept = list.some((other) => other.key === draft.key);
      if (!kept) this.sessionOnly = true;
      return kept;
    } catch {
      this.sessionOnly = true;
      return false;
    }
  }

  // The project's drafts, from memory and storage, newest first.
  forProject(projectId: string): DocumentDraft[] {
    const byKey = new Map<string, DocumentDraft>();
    for (const draft of [...this.memory, ...this.stored()]) {
      if (parseDraftKey(draft.key)?.projectId === projectId && !byKey.has(draft.key)) byKey.set(draft.key, draft);
    }
    return [...byKey.values()].sort((a, b) => b.updatedAt - a.updatedAt);
  }
}
