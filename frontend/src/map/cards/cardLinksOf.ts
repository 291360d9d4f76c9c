// The cards around a card that the details panel and the step-order dialog list.

import type { Card, Project } from "../../backend/types";
import { cardLinks } from "../cardText";
import type { Explanation } from "../../markdown/markdown";

// The part of the map's card hierarchy these lists need: each card's children and its parent.
export interface HierarchyView {
  edges: Map<string, string[]>;
  parents: Map<string, string>;
  levels: Map<string, number>;
}

// The card hierarchy with question cards: a card's children are its `children`, else the cards its
// body links to; a question card joins its parent's list unless it is a step of some sequence.
export function cardHierarchy(project: Project): HierarchyView {
  const ids = new Set(project.cards.map((card) => card.id));
  const inSequence = new Set(project.cards.flatMap((card) => card.sequence ?? []));
  const edges = new Map<string, string[]>();
  for (const card of project.cards) edges.set(card.id, [...(card.children ?? cardLinks(card.body))]);
  for (const card of project.cards) {
    const parent = card.origin?.parentId;
    const list = parent === undefined ? undefined : edges.get(parent);
    if (list && !inSequence.has(card.id) && !list.includes(card.id)) list.push(card.id);
  }
  const children = new Set([...edges.values()].flat());
  const roots = [project.rootCardId, ...project.cards.map((card) => card.id).filter((id) => id !== project.rootCardId && !children.has(id))].filter((id) => ids.has(id));
  const levels = new Map<string, number>();
  for (const root of roots) {
    if (levels.has(root)) continue;
    levels.set(root, 0);
    const queue = [root];
    while (queue.length > 0) {
      const id = queue.shift()!;
      for (const child of edges.get(id) ?? []) {
        if (!ids.has(child) || levels.has(child)) continue;
        levels.set(child, levels.get(id)! + 1);
        queue.push(child);
      }
    }
  }
  const parents = new Map<string, string>();
  for (const card of project.cards) {
    for (const child of edges.get(card.id) ?? []) {
      if (!parents.has(child) && levels.get(child) === (levels.get(card.id) ?? -2) + 1) parents.set(child, card.id);
    }
  }
  return { edges, parents, levels };
}

// Every card one step away, each once: steps, children, question cards, relations both ways and
// body links, in that order.
export function connectionsOf(project: Project, card: Card): Card[] {
  const byId = new Map(project.cards.map((other) => [other.id, other]));
  const ids = [
    ...(card.sequence ?? []),
    ...(card.children ?? cardLinks(card.body)),
    ...project.cards.filter((other) => other.origin?.parentId === card.id).map((other) => other.id),
    ...(card.relations ?? []).map((relation) => relation.target),
    ...project.cards.filter((other) => other.relations?.some((relation) => relation.target === card.id)).map((other) => other.id),
    ...cardLinks(card.body),
  ];
  const seen = new Set<string>([card.id]);
  const found: Card[] = [];
  for (const id of ids) {
    const other = byId.get(id);
    if (!other || seen.has(id)) continue;
    seen.add(id);
    found.push(other);
  }
  return found;
}

// The cards the step order may arrange: the card's `children`, else its hierarchy children one
// level down; a question card made from it stays out unless the card lists it or it is a step.
export function stepCandidates(project: Project, card: Card, hierarchy: HierarchyView): string[] {
  const byId = new Map(project.cards.map((other) => [other.id, other]));
  const sequence = new Set(card.sequence ?? []);
  const level = hierarchy.levels.get(card.id);
  const listed = card.children ?? (hierarchy.edges.get(card.id) ?? []).filter((id) => level !== undefined && hierarchy.levels.get(id) === level + 1);
  return listed.filter((id) => {
    const other = byId.get(id);
    if (!other) return false;
    if (sequence.has(id)) return true;
    const parent = hierarchy.parents.get(id);
    return (parent === undefined || parent === card.id) && (card.children != null || !other.origin);
  });
}

// The steps in their order, then the other candidates.
export function stepList(sequence: readonly string[], candidates: readonly string[]): string[] {
  const members = sequence.filter((id) => candidates.includes(id));
  return [...members, ...candidates.filter((id) => !members.includes(id))];
}

// The question cards made from passages of this card's body.
export function explanationsOf(project: Project, cardId: string): Explanation[] {
  return project.cards.flatMap((card) =>
    card.origin?.parentId === cardId && card.origin.selection ? [{ cardId: card.id, selection: card.origin.selection, occurrence: card.origin.selectionOccurrence ?? 0 }] : [],
  );
}
