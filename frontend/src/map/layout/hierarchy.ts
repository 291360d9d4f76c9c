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
export interface HierarchyParts {
  edges: Map<string, string[]>;
  roots: string[];
  levels: Map<string, number>;
  parents: Map<string, string>;
}

export function buildHierarchy(project: Project, withQuestions: boolean): CardHierarchy {
  return hierarchyFrom(project, hierarchyParts(project, withQuestions));
}

export function hierarchyParts(project: Project, withQuestions: boolean): HierarchyParts {
  const edges = hierarchyEdges(project, withQuestions);
  const roots = hierarchyRoots(project, edges);
  const onMap = new Set<string>();
  for (const card of project.cards) onMap.add(card.id);
  const none: string[] = [];

  // The walks below skip children that are not on the map in place: on a large map a filtered
  // copy of every child list is garbage the first draw waits for.
  const levels = new Map<string, number>();
  const queue: string[] = [];
  for (const root of roots) {
    if (levels.has(root)) continue;
    levels.set(root, 0);
    queue.length = 0;
    queue.push(root);
    for (let i = 0; i < queue.length; i++) {
      const id = queue[i]!;
      const level = levels.get(id)!;
      for (const child of edges.get(id) ?? none) {
        if (!onMap.has(child) || levels.has(child)) continue;
        levels.set(child, level + 1);
        queue.push(child);
      }
    }
  }

  const parents = new Map<string, string>();
  for (const card of project.cards) {
    const level = levels.get(card.id);
    if (level === undefined) continue;
    for (const child of edges.get(card.id) ?? none) {
      if (onMap.has(child) && !parents.has(child) && levels.get(child) === level + 1) parents.set(child, card.id);
    }
  }
  return { edges, roots, levels, parents };
}

// The hierarchy of `project` from its parts, made here or handed over from elsewhere.
export function hierarchyFrom(project: Project, parts: HierarchyParts): CardHierarchy {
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
