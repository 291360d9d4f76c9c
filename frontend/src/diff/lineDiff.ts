// The line comparison shown by the sources panel and the history dialog: common first and last
// lines are set aside, the middle is compared line by line through a longest common subsequence
// (or shown as one removed and one added block when it is too large), and the result is cut into
// change blocks, folded unchanged runs and pages.

export type RowKind = "equal" | "removed" | "added";

// The part of a line that differs from its partner line, as a range of UTF-16 offsets.
export interface InlineMark {
  start: number;
  end: number;
}

export interface DiffRow {
  kind: RowKind;
  text: string;
  // Line numbers before and after; null on the side the line is absent from.
  before: number | null;
  after: number | null;
  mark?: InlineMark;
}

export interface LineRange {
  first: number;
  last: number;
}

export interface ChangeBlock {
  // Indices into the rows: the first and last changed row of the block.
  firstRow: number;
  lastRow: number;
  before: LineRange | null;
  after: LineRange | null;
}

export interface LineDiff {
  rows: DiffRow[];
  // The middle part was too large to compare line by line.
  coarse: boolean;
  added: number;
  removed: number;
  blocks: ChangeBlock[];
}

// Above this many (before lines × after lines) the middle is not compared line by line.
export const LCS_LIMIT = 750_000;
// Changed lines this close to each other belong to one block.
export const BLOCK_REACH = 7;
// Unchanged runs longer than this are folded to their first and last lines.
export const FOLD_OVER = 8;
export const FOLD_KEEP = 3;
export const PAGE_ROWS = 120;

export function normaliseBreaks(text: string): string {
  return text.replace(/\r\n/g, "\n");
}

// The lines of a text; a final line break ends the last line and starts no new one.
export function splitLines(text: string): string[] {
  if (text === "") return [];
  const lines = normaliseBreaks(text).split("\n");
  if (lines.at(-1) === "") lines.pop();
  return lines;
}

// Whole-line longest common subsequence of two middles, walked from the front; where dropping
// the before line and dropping the after line keep the same length, the removal comes first.
function compareMiddles(a: readonly string[], b: readonly string[]): RowKind[] {
  const n = a.length;
  const m = b.length;
  const width = m + 1;
  // suffix[i][j]: the LCS length of a[i..] and b[j..].
  const suffix = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      suffix[i * width + j] =
        a[i] === b[j]
          ? suffix[(i + 1) * width + j + 1]! + 1
          : Math.max(suffix[(i + 1) * width + j]!, suffix[i * width + j + 1]!);
    }
  }
  const out: RowKind[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      out.push("equal");
      i++;
      j++;
    } else if (suffix[(i + 1) * width + j]! >= suffix[i * width + j + 1]!) {
      out.push("removed");
      i++;
    } else {
      out.push("added");
      j++;
    }
  }
  while (i++ < n) out.push("removed");
  while (j++ < m) out.push("added");
  return out;
}

export function isBlank(text: string): boolean {
  return text.trim() === "";
}

// The differing middle of two paired lines, when what they share around it is enough to matter.
export function inlineMarks(removed: string, added: string): [InlineMark, InlineMark] | null {
  const shorter = Math.min(removed.length, added.length);
  let prefix = 0;
  while (prefix < shorter && removed[prefix] === added[prefix]) prefix++;
  let suffix = 0;
  while (suffix < shorter - prefix && removed[removed.length - 1 - suffix] === added[added.length - 1 - suffix])
    suffix++;
  if (prefix + suffix < Math.min(4, shorter)) return null;
  const shared = removed.slice(0, prefix) + removed.slice(removed.length - suffix);
  if (isBlank(shared)) return null;
  return [
    { start: prefix, end: removed.length - suffix },
    { start: prefix, end: added.length - suffix },
  ];
}

// Pairs the n-th removed with the n-th added line of every run of changes that removes as many
// lines as it adds.
function markRuns(rows: DiffRow[]): void {
  let start = 0;
  while (start < rows.length) {
    if (rows[start]!.kind === "equal") {
      start++;
      continue;
    }
    let end = start;
    while (end < rows.length && rows[end]!.kind !== "equal") end++;
    const run = rows.slice(start, end);
    const removed = run.filter((row) => row.kind === "removed");
    const added = run.filter((row) => row.kind === "added");
    if (removed.length === added.length) {
      removed.forEach((row, k) => {
        const partner = added[k]!;
        const marks = inlineMarks(row.text, partner.text);
        if (!marks) return;
        row.mark = marks[0];
        partner.mark = marks[1];
      });
    }
    start = end;
  }
}

function extend(range: LineRange | null, line: number): LineRange {
  return range === null
    ? { first: line, last: line }
    : { first: Math.min(range.first, line), last: Math.max(range.last, line) };
}

export function changeBlocks(rows: readonly DiffRow[]): ChangeBlock[] {
  const blocks: ChangeBlock[] = [];
  let current: ChangeBlock | null = null;
  rows.forEach((row, index) => {
    if (row.kind === "equal") return;
    if (current === null || index - current.lastRow > BLOCK_REACH) {
      current = { firstRow: index, lastRow: index, before: null, after: null };
      blocks.push(current);
    }
    current.lastRow = index;
    if (row.kind === "removed") current.before = extend(current.before, row.before!);
    else current.after = extend(current.after, row.after!);
  });
  return blocks;
}

// Compares two texts; line numbers count from the two start lines.
export function lineDiff(beforeText: string, afterText: string, beforeStart = 1, afterStart = 1): LineDiff {
  const a = splitLines(beforeText);
  const b = splitLines(afterText);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const middleA = a.slice(head, a.length - tail);
  const middleB = b.slice(head, b.length - tail);
  const coarse = middleA.length * middleB.length > LCS_LIMIT;
  const kinds: RowKind[] = coarse
    ? [...middleA.map((): RowKind => "removed"), ...middleB.map((): RowKind => "added")]
    : compareMiddles(middleA, middleB);

  const rows: DiffRow[] = [];
  let i = 0;
  let j = 0;
  const push = (kind: RowKind) => {
    const text = kind === "added" ? b[j]! : a[i]!;
    rows.push({
      kind,
      text,
      before: kind === "added" ? null : beforeStart + i,
      after: kind === "removed" ? null : afterStart + j,
    });
    if (kind !== "added") i++;
    if (kind !== "removed") j++;
  };
  for (let k = 0; k < head; k++) push("equal");
  for (const kind of kinds) push(kind);
  for (let k = 0; k < tail; k++) push("equal");
  markRuns(rows);
  return {
    rows,
    coarse,
    added: rows.filter((row) => row.kind === "added").length,
    removed: rows.filter((row) => row.kind === "removed").length,
    blocks: changeBlocks(rows),
  };
}

// What is drawn: lines, and folds standing for the hidden middle of a long unchanged run.
export type DisplayItem = { type: "row"; index: number } | { type: "fold"; id: number; hidden: number; open: boolean };

// The display items; `open` holds the ids (first hidden row index) of unfolded runs, whose rows
// are shown with their fold item kept to fold them again.
export function displayItems(rows: readonly DiffRow[], open: ReadonlySet<number> = new Set()): DisplayItem[] {
  const items: DisplayItem[] = [];
  let index = 0;
  while (index < rows.length) {
    if (rows[index]!.kind !== "equal") {
      items.push({ type: "row", index: index++ });
      continue;
    }
    let end = index;
    while (end < rows.length && rows[end]!.kind === "equal") end++;
    const length = end - index;
    if (length <= FOLD_OVER) {
      for (let k = index; k < end; k++) items.push({ type: "row", index: k });
    } else {
      const id = index + FOLD_KEEP;
      const hidden = length - 2 * FOLD_KEEP;
      for (let k = index; k < id; k++) items.push({ type: "row", index: k });
      const unfolded = open.has(id);
      items.push({ type: "fold", id, hidden, open: unfolded });
      if (unfolded) for (let k = id; k < id + hidden; k++) items.push({ type: "row", index: k });
      for (let k = end - FOLD_KEEP; k < end; k++) items.push({ type: "row", index: k });
    }
    index = end;
  }
  return items;
}

export function pageCount(items: readonly DisplayItem[], pageRows = PAGE_ROWS): number {
  return Math.max(1, Math.ceil(items.length / pageRows));
}

// The page that shows row `rowIndex` (a hidden row counts as its fold's page).
export function pageOfRow(items: readonly DisplayItem[], rowIndex: number, pageRows = PAGE_ROWS): number {
  let position = items.findIndex((item) => item.type === "row" && item.index === rowIndex);
  if (position < 0) {
    position = items.findIndex(
      (item) => item.type === "fold" && !item.open && rowIndex >= item.id && rowIndex < item.id + item.hidden,
    );
  }
  return Math.max(0, Math.floor(position / pageRows));
}

// A line range as the block picker reads it: "12–14", or "—" when the side has none.
export function rangeText(range: LineRange | null): string {
  return range === null ? "—" : `${range.first}–${range.last}`;
}
