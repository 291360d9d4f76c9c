// Re-laying out one branch where it stands, moved aside when it would run into other cards.

import type { Project } from "../../backend/types";
import { cardWidth, heightOf, type Box, type Point } from "./geometry";
import { layoutMap } from "./layoutMap";
import { cardMargin, Occupancy, placeCards } from "./placement";

// Positions the diagram may store.
export const planeLimit = 200_000;

export function layoutBranch(
  project: Project,
  edges: Map<string, string[]>,
  positions: Map<string, Point>,
  heights: Map<string, number>,
  rootId: string,
  cardIds: string[],
  preset: number,
): Map<string, Point> | null {
  const members = new Set([rootId, ...cardIds]);
  const cards = project.cards.filter((card) => members.has(card.id));
  if (cards.length < 2) return new Map();

  const branchEdges = new Map<string, string[]>();
  for (const card of cards)
    branchEdges.set(
      card.id,
      (edges.get(card.id) ?? []).filter((id) => members.has(id)),
    );
  const questionParents = new Map<string, string>();
  for (const card of cards)
    if (card.origin && members.has(card.origin.parentId)) questionParents.set(card.id, card.origin.parentId);

  const branchProject: Project = { ...project, rootCardId: rootId, cards };
  const layout = layoutMap(branchProject, branchEdges, heights, preset);
  const placed = placeCards(layout.positions, heights, new Map(), questionParents, new Map());

  const anchor = positions.get(rootId);
  const origin = placed.get(rootId)!;
  const shiftX = anchor ? anchor.x - origin.x : 0;
  const shiftY = anchor ? anchor.y - origin.y : 0;

  const others = new Occupancy();
  let othersBox: Box | null = null;
  for (const [id, at] of positions) {
    if (members.has(id)) continue;
    const height = heightOf(heights, id);
    others.add({ x: at.x, y: at.y, width: cardWidth, height });
    othersBox = union(othersBox, { minX: at.x, minY: at.y, maxX: at.x + cardWidth, maxY: at.y + height });
  }

  const shifted = (dx: number, dy: number) => {
    const result = new Map<string, Point>();
    for (const [id, at] of placed)
      result.set(id, { x: Math.round(at.x + shiftX + dx), y: Math.round(at.y + shiftY + dy) });
    return result;
  };
  const collisions = (candidate: Map<string, Point>) => {
    const hit = new Set<{ x: number; y: number; width: number; height: number }>();
    for (const [id, at] of candidate)
      for (const rect of others.hits({ x: at.x, y: at.y, width: cardWidth, height: heightOf(heights, id) }, cardMargin))
        hit.add(rect);
    return [...hit];
  };
  const withinPlane = (candidate: Map<string, Point>) =>
    [...candidate.values()].every((at) => Math.abs(at.x) <= planeLimit && Math.abs(at.y) <= planeLimit);

  const first = shifted(0, 0);
  const colliding = collisions(first);
  if (colliding.length === 0) return withinPlane(first) ? first : null;

  // Candidate moves: past each side of the cards in the way, then of all other cards.
  let branchBox: Box | null = null;
  for (const [id, at] of first)
    branchBox = union(branchBox, {
      minX: at.x,
      minY: at.y,
      maxX: at.x + cardWidth,
      maxY: at.y + heightOf(heights, id),
    });
  let collidingBox: Box | null = null;
  for (const rect of colliding)
    collidingBox = union(collidingBox, {
      minX: rect.x,
      minY: rect.y,
      maxX: rect.x + rect.width,
      maxY: rect.y + rect.height,
    });
  const offsets: Point[] = [];
  for (const box of [collidingBox!, othersBox!]) {
    offsets.push(
      { x: box.maxX + cardMargin - branchBox!.minX, y: 0 },
      { x: 0, y: box.maxY + cardMargin - branchBox!.minY },
      { x: box.minX - cardMargin - branchBox!.maxX, y: 0 },
      { x: 0, y: box.minY - cardMargin - branchBox!.maxY },
    );
  }
  offsets.sort((a, b) => Math.abs(a.x) + Math.abs(a.y) - (Math.abs(b.x) + Math.abs(b.y)));
  for (const move of offsets) {
    const candidate = shifted(move.x, move.y);
    if (withinPlane(candidate) && collisions(candidate).length === 0) return candidate;
  }
  return null;
}

function union(box: Box | null, other: Box): Box {
  if (!box) return { ...other };
  return {
    minX: Math.min(box.minX, other.minX),
    minY: Math.min(box.minY, other.minY),
    maxX: Math.max(box.maxX, other.maxX),
    maxY: Math.max(box.maxY, other.maxY),
  };
}
