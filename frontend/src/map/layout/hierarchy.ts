// Which card hangs below which: the tree the layout, the route steps and the branch selection
// all follow.

import type { Project } from "../../backend/types";
import { cardLinks } from "../cardText";

export interface CardHierarchy {
  // Card id to its child list.
  edges: Map<string, string[]>;
  roots: string[];
  levels: Map<string, number>;
  parents: Map<string, string>;
  // The cards below `id` (itself at depth 0), breadth-first, only ever going down a level.
  branch(id: string, depthLimit?: number): { id: string; depth: number }[];
}

// A card's children are its explicit list, else the cards its body links to. Question cards
// join their parent's list, unless a sequence already places them; without questions, their
// own lists are left out.
export function hierarchyEdges(project: Project, withQuestions: boolean): Map<string, string[]> {
  const edges = new Map<string, string[]>();
  for (const card of project.cards) {
    if (edges.has(card.id)) continue;
    if (!withQuestions && card.origin) continue;
    edges.set(card.id, [...(card.children ?? cardLinks(card.body))]);
  }
  if (!withQuestions) return edges;
  const inSequence = new Set<string>();
  for (const card of project.cards) for (const member of card.sequence ?? []) inSequence.add(member);
  for (const card of project.cards) {
    const parent = card.origin ? edges.get(card.origin.parentId) : undefined;
    if (!parent || inSequence.has(card.id) || parent.includes(card.id)) continue;
    parent.push(card.id);
  }
  return edges;
}

// The root card first, then every card that no card lists as a child, in map order.
export function hierarchyRoots(project: Project, edges: Map<string, string[]>): string[] {
  const listed = new Set<string>();
  for (const children of edges.values()) for (const child of children) listed.add(child);
  const roots: string[] = [];
  const onMap = new Set<string>();
  for (const card of project.cards) onMap.add(card.id);
  if (onMap.has(project.rootCardId)) roots.push(project.rootCardId);
  const seen = new Set(roots);
  for (const card of project.cards) {
    if (seen.has(card.id) || listed.has(card.id)) continue;
    seen.add(card.id);
    roots.push(card.id);
  }
  return roots;
}

// What the hierarchy is made of; the branch walk is made over these.
interface HierarchyParts {
  edges: Map<string, string[]>;
  roots: string[];
  levels: Map<string, number>;
  parents: Map<string, string>;
}

export function buildHierarchy(project: Project, withQuestions: boolean): CardHierarchy {
  return hierarchyFrom(project, hierarchyParts(project, withQuestions));
}

function hierarchyParts(project: Project, withQuestions: boolean): HierarchyParts {
  const edges = hierarchyEdges(project, withQuestions);

  // The walks below go by each card's place in the map (each id once) and keep what they learn
  // in flat lists of numbers: on a large map a set or map per walk, keyed by id, was most of
  // the work and of the garbage the first draw waited for.
  const index = new Map<string, number>();
  const ids: string[] = [];
  for (const card of project.cards) {
    if (index.has(card.id)) continue;
    index.set(card.id, ids.length);
    ids.push(card.id);
  }
  const count = ids.length;
  // Each card's children on the map, as places, in list order.
  const firstChild = new Int32Array(count + 1);
  const children: number[] = [];
  const listed = new Uint8Array(count);
  for (let i = 0; i < count; i++) {
    firstChild[i] = children.length;
    for (const child of edges.get(ids[i]!) ?? []) {
      const at = index.get(child);
      if (at === undefined) continue;
      children.push(at);
      listed[at] = 1;
    }
  }
  firstChild[count] = children.length;

  // The root card first, then every card that no card lists as a child, in map order.
  const roots: string[] = [];
  const rootAt = index.get(project.rootCardId);
  if (rootAt !== undefined) roots.push(project.rootCardId);
  for (let i = 0; i < count; i++) if (listed[i] === 0 && i !== rootAt) roots.push(ids[i]!);

  // Levels breadth-first from each root in turn; `reached` keeps the order they were found in.
  const level = new Int32Array(count).fill(-1);
  const reached = new Int32Array(count);
  let found = 0;
  for (const root of roots) {
    const start = index.get(root)!;
    if (level[start]! >= 0) continue;
    level[start] = 0;
    let next = found;
    reached[found++] = start;
    for (; next < found; next++) {
      const at = reached[next]!;
      for (let k = firstChild[at]!; k < firstChild[at + 1]!; k++) {
        const child = children[k]!;
        if (level[child]! >= 0) continue;
        level[child] = level[at]! + 1;
        reached[found++] = child;
      }
    }
  }
  const levels = new Map<string, number>();
  for (let k = 0; k < found; k++) levels.set(ids[reached[k]!]!, level[reached[k]!]!);

  const parents = new Map<string, string>();
  const parentOf = new Int32Array(count).fill(-1);
  for (let at = 0; at < count; at++) {
    if (level[at]! < 0) continue;
    for (let k = firstChild[at]!; k < firstChild[at + 1]!; k++) {
      const child = children[k]!;
      if (parentOf[child]! >= 0 || level[child] !== level[at]! + 1) continue;
      parentOf[child] = at;
      parents.set(ids[child]!, ids[at]!);
    }
  }
  return { edges, roots, levels, parents };
}

// The hierarchy of `project` from its parts, with the branch walk over them.
function hierarchyFrom(project: Project, parts: HierarchyParts): CardHierarchy {
  const { edges, levels } = parts;
  const onMap = new Set<string>();
  for (const card of project.cards) onMap.add(card.id);
  const childrenOf = (id: string) => (edges.get(id) ?? []).filter((child) => onMap.has(child));

  function branch(id: string, depthLimit?: number): { id: string; depth: number }[] {
    if (!onMap.has(id)) return [];
    const found = [{ id, depth: 0 }];
    const seen = new Set([id]);
    for (let i = 0; i < found.length; i++) {
      const { id: parent, depth } = found[i]!;
      if (depthLimit !== undefined && depth >= depthLimit) continue;
      const level = levels.get(parent);
      for (const child of childrenOf(parent)) {
        const childLevel = levels.get(child);
        if (seen.has(child) || level === undefined || childLevel === undefined || childLevel <= level) continue;
        seen.add(child);
        found.push({ id: child, depth: depth + 1 });
      }
    }
    return found;
  }

  return { ...parts, branch };
}
