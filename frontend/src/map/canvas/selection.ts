// Which cards are selected on the canvas, and the branch roots whose whole branch was taken at
// once. Every change drops the roots whose branch is no longer wholly selected.

import type { CardHierarchy, Point } from "../layout";
import { cardWidth } from "../layout";

export interface Selection {
  ids: string[];
  roots: string[];
}

export const EMPTY_SELECTION: Selection = { ids: [], roots: [] };

type Branches = Pick<CardHierarchy, "branch">;

function branchIds(hierarchy: Branches, root: string): string[] {
  return hierarchy.branch(root).map((entry) => entry.id);
}

export function pruneRoots(selection: Selection, hierarchy: Branches): Selection {
  const selected = new Set(selection.ids);
  const roots = selection.roots.filter((root) => branchIds(hierarchy, root).every((id) => selected.has(id)));
  return roots.length === selection.roots.length ? selection : { ids: selection.ids, roots };
}

export function toggleCard(selection: Selection, id: string, hierarchy: Branches): Selection {
  const ids = selection.ids.includes(id) ? selection.ids.filter((other) => other !== id) : [...selection.ids, id];
  return pruneRoots({ ids, roots: selection.roots }, hierarchy);
}

export function addCards(selection: Selection, added: readonly string[], hierarchy: Branches): Selection {
  const ids = [...selection.ids];
  const seen = new Set(ids);
  for (const id of added) {
    if (seen.has(id)) continue;
    seen.add(id);
    ids.push(id);
  }
  return pruneRoots({ ids, roots: selection.roots }, hierarchy);
}

// "B": the card's branch becomes the whole selection.
export function selectBranch(hierarchy: Branches, root: string): Selection {
  return { ids: branchIds(hierarchy, root), roots: [root] };
}

// "Shift+B": the branch joins the selection, unless the card already lies in a selected branch;
// roots whose branches the new one contains give way to it.
export function addBranch(selection: Selection, hierarchy: Branches, root: string): Selection {
  if (selection.roots.some((other) => branchIds(hierarchy, other).includes(root))) return selection;
  const branch = branchIds(hierarchy, root);
  const inside = new Set(branch);
  const roots = [...selection.roots.filter((other) => !inside.has(other)), root];
  return pruneRoots(addCards({ ids: selection.ids, roots }, branch, hierarchy), hierarchy);
}

// The cards a selection rectangle meets, by rows of 70 and then left to right.
export function cardsInRectangle(
  rect: { left: number; top: number; right: number; bottom: number },
  positions: Map<string, Point>,
  heights: Map<string, number>,
): string[] {
  const hits: { id: string; x: number; y: number }[] = [];
  for (const [id, at] of positions) {
    const height = heights.get(id) ?? 110;
    if (at.x <= rect.right && at.x + cardWidth >= rect.left && at.y <= rect.bottom && at.y + height >= rect.top)
      hits.push({ id, x: at.x, y: at.y });
  }
  hits.sort((a, b) => Math.floor(a.y / 70) - Math.floor(b.y / 70) || a.x - b.x);
  return hits.map((hit) => hit.id);
}

export function sameSelection(a: Selection, b: Selection): boolean {
  return (
    a.ids.length === b.ids.length &&
    a.roots.length === b.roots.length &&
    a.ids.every((id, i) => id === b.ids[i]) &&
    a.roots.every((id, i) => id === b.roots[i])
  );
}
