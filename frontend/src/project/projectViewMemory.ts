// The view each project was last shown in, kept in local storage so it survives restarts.

import { normalizePreset } from "../map/layout";

export type ViewMode = "reading" | "scheme";

export interface RememberedView {
  mode: ViewMode;
  preset: number;
  selectedIds: string[];
  branchRoots: string[];
}

const KEY_PREFIX = "slatecue.project-view.";
const VERSION = 2;

function distinctTexts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((item): item is string => typeof item === "string"))];
}

// Unreadable data counts as none; only version 2 may open the diagram.
export function readRememberedView(
  storage: Pick<Storage, "getItem"> | null,
  projectId: string,
  cardExists: (id: string) => boolean,
): RememberedView {
  let parsed: unknown = null;
  try {
    const text = storage?.getItem(KEY_PREFIX + projectId);
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  const record = typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : {};
  return {
    mode: record["mode"] === "scheme" && record["version"] === VERSION ? "scheme" : "reading",
    // Every preset may be remembered, the first included.
    preset: normalizePreset(record["preset"]),
    selectedIds: distinctTexts(record["selectedIds"]).filter(cardExists),
    branchRoots: distinctTexts(record["branchRoots"]),
  };
}

export function writeRememberedView(
  storage: Pick<Storage, "setItem"> | null,
  projectId: string,
  view: RememberedView,
): void {
  try {
    storage?.setItem(KEY_PREFIX + projectId, JSON.stringify({ ...view, version: VERSION }));
  } catch {
    // Remembering is a convenience; the page works without it.
  }
}

export function forgetRememberedView(storage: Pick<Storage, "removeItem"> | null, projectId: string): void {
  try {
    storage?.removeItem(KEY_PREFIX + projectId);
  } catch {
    // Nothing to undo.
  }
}
