// The sources panel's state kept in session storage, so that closing and reopening the panel
// (or coming back from a card opened from it) finds the same entry, filters and tab. The whole
// map has one state per project; selections keep up to 8, newest first, each for its cards.

export type PanelTab = "current" | "snapshot" | "changes";

export interface PanelState {
  query: string;
  kind: "all" | "file" | "web";
  folderId: string | null;
  onlyCard: boolean;
  reviewOnly: boolean;
  detail: boolean;
  entryKey: string | null;
  fragmentKey: string | null;
  citationKey: string | null;
  wrap: boolean;
  tab: PanelTab | null;
  catalogScrollTop: number;
}

export const EMPTY_PANEL_STATE: PanelState = {
  query: "",
  kind: "all",
  folderId: null,
  onlyCard: false,
  reviewOnly: false,
  detail: false,
  entryKey: null,
  fragmentKey: null,
  citationKey: null,
  wrap: true,
  tab: null,
  catalogScrollTop: 0,
};

const SELECTION_STATES = 8;
export const WRITE_DELAY_MS = 160;

const wholeKey = (projectId: string) => `slatecue.sources.${projectId}`;
const selectionKey = (projectId: string) => `slatecue.sources-selection.${projectId}`;
export const selectionTag = (cardIds: readonly string[]) => JSON.stringify([...cardIds].sort());

const nullableText = (value: unknown) => (typeof value === "string" ? value : value === null ? null : undefined);

// Keeps the fields of the right type; the others take their defaults.
export function readState(value: unknown): PanelState {
  const state = { ...EMPTY_PANEL_STATE };
  if (typeof value !== "object" || value === null) return state;
  const raw = value as Record<string, unknown>;
  if (typeof raw["query"] === "string") state.query = raw["query"];
  if (raw["kind"] === "all" || raw["kind"] === "file" || raw["kind"] === "web") state.kind = raw["kind"];
  for (const key of ["folderId", "entryKey", "fragmentKey", "citationKey"] as const) {
    const text = nullableText(raw[key]);
    if (text !== undefined) state[key] = text;
  }
  for (const key of ["onlyCard", "reviewOnly", "detail", "wrap"] as const)
    if (typeof raw[key] === "boolean") state[key] = raw[key];
  if (raw["tab"] === "current" || raw["tab"] === "snapshot" || raw["tab"] === "changes") state.tab = raw["tab"];
  const top = raw["catalogScrollTop"];
  if (typeof top === "number" && Number.isFinite(top) && top >= 0) state.catalogScrollTop = top;
  return state;
}

function parse(storage: Storage | null, key: string): unknown {
  try {
    return JSON.parse(storage?.getItem(key) ?? "null");
  } catch {
    return null;
  }
}

export function loadPanelState(
  storage: Storage | null,
  projectId: string,
  cardIds: readonly string[] | null,
): PanelState {
  if (cardIds === null) return readState(parse(storage, wholeKey(projectId)));
  const list = parse(storage, selectionKey(projectId));
  const tag = selectionTag(cardIds);
  const found = Array.isArray(list)
    ? list.find(
        (entry) =>
          typeof entry === "object" && entry !== null && (entry as { selectionKey?: unknown }).selectionKey === tag,
      )
    : undefined;
  return readState(found);
}

export function savePanelState(
  storage: Storage | null,
  projectId: string,
  cardIds: readonly string[] | null,
  state: PanelState,
): void {
  try {
    if (cardIds === null) {
      storage?.setItem(wholeKey(projectId), JSON.stringify(state));
      return;
    }
    const tag = selectionTag(cardIds);
    const list = parse(storage, selectionKey(projectId));
    const others = (Array.isArray(list) ? list : []).filter(
      (entry) =>
        typeof entry === "object" && entry !== null && (entry as { selectionKey?: unknown }).selectionKey !== tag,
    );
    storage?.setItem(
      selectionKey(projectId),
      JSON.stringify([{ ...state, selectionKey: tag }, ...others].slice(0, SELECTION_STATES)),
    );
  } catch {
    // The state then lasts as long as the panel.
  }
}

export function forgetPanelStates(storage: Storage | null, projectId: string): void {
  try {
    storage?.removeItem(wholeKey(projectId));
    storage?.removeItem(selectionKey(projectId));
  } catch {
    // Nothing kept, nothing to forget.
  }
}
