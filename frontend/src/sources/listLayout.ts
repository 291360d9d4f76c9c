// Where the rows of the sources catalog sit: the "Files" and "Web" groups with their headings,
// so that only the rows in view need to be drawn.

import type { CatalogEntry } from "./catalog";

export const ROW_HEIGHT = 52;
export const HEADING_HEIGHT = 24;
export const FIRST_HEADING_TOP = 13;
export const GROUP_GAP = 20;

export interface ListLayout {
  headings: { kind: CatalogEntry["kind"]; top: number }[];
  rowTops: number[];
  height: number;
}

// Entries come sorted, files first, so each kind is one run.
export function listLayout(entries: readonly Pick<CatalogEntry, "kind">[]): ListLayout {
  const headings: ListLayout["headings"] = [];
  const rowTops: number[] = [];
  let y = FIRST_HEADING_TOP;
  entries.forEach((entry, index) => {
    if (index === 0 || entries[index - 1]!.kind !== entry.kind) {
      if (index > 0) y += GROUP_GAP;
      headings.push({ kind: entry.kind, top: y });
      y += HEADING_HEIGHT;
    }
    rowTops.push(y);
    y += ROW_HEIGHT;
  });
  return { headings, rowTops, height: y + FIRST_HEADING_TOP };
}

// The rows in view plus `overscan` on each side, as first and last index.
export function visibleWindow(layout: ListLayout, scrollTop: number, height: number, overscan: number) {
  const tops = layout.rowTops;
  if (tops.length === 0) return { first: 0, last: -1 };
  let low = 0;
  let high = tops.length - 1;
  // The first row whose bottom is below the top of the view.
  while (low < high) {
    const mid = (low + high) >> 1;
    if (tops[mid]! + ROW_HEIGHT <= scrollTop) low = mid + 1;
    else high = mid;
  }
  let last = low;
  while (last + 1 < tops.length && tops[last + 1]! < scrollTop + height) last++;
  return { first: Math.max(0, low - overscan), last: Math.min(tops.length - 1, last + overscan) };
}
