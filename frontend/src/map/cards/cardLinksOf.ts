// The cards around a card that the details panel and the step-order dialog list.

import type { Card, Project } from "../../backend/types";
import { cardLinks } from "../cardText";
import type { Explanation } from "../../markdown/markdown";
import type { CardHierarchy } from "../layout";

// Every card one step away, each once: steps, children, question cards, relations both ways and
// body links, in that order.
export function connectionsOf(project: Project, card: Card): Card[] {
  const byId = new Map(project.cards.map((other) => [other.id, other]));
  const ids = [
    ...(card.sequence ?? []),
    ...(card.children ?? cardLinks(card.body)),
    ...project.cards.filter((other) => other.origin?.parentId === card.id).map((other) => other.id),
    ...(card.relations ?? []).map((relation) => relation.target),
    ...project.cards
      .filter((other) => other.relations?.some((relation) => relation.target === card.id))
      .map((other) => other.id),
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
export function stepCandidates(
  project: Project,
  card: Card,
  hierarchy: Pick<CardHierarchy, "edges" | "parents" | "levels">,
): string[] {
  const byId = new Map(project.cards.map((other) => [other.id, other]));
  const sequence = new Set(card.sequence ?? []);
  const level = hierarchy.levels.get(card.id);
  const listed =
    card.children ??
    (hierarchy.edges.get(card.id) ?? []).filter((id) => level !== undefined && hierarchy.levels.get(id) === level + 1);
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
    card.origin?.parentId === cardId && card.origin.selection
      ? [{ cardId: card.id, selection: card.origin.selection, occurrence: card.origin.selectionOccurrence ?? 0 }]
      : [],
  );
}

// The same for every card at once, keyed by the explained card's id.
export function explanationsByCard(project: Project): Map<string, Explanation[]> {
  const found = new Map<string, Explanation[]>();
  for (const card of project.cards) {
    const origin = card.origin;
    if (!origin?.parentId || !origin.selection) continue;
    const list = found.get(origin.parentId) ?? [];
    list.push({ cardId: card.id, selection: origin.selection, occurrence: origin.selectionOccurrence ?? 0 });
    found.set(origin.parentId, list);
  }
  return found;
}
