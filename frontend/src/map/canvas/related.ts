// Dashed connectors between cards whose bodies mention each other outside the hierarchy, routed
// over the tops of the cards and around the cards in between.

import type { Card } from "../../backend/types";
import { cardLinks } from "../cardText";
import { cardWidth, type Point } from "../layout";
import type { Bounds } from "./camera";

const RAISE = 12;
const MAX_TRIES = 40;
// Cards further than this from a pair's own rectangle cannot shape its route.
const NEIGHBOURHOOD = 1200;
// How far a route may stray from its pair's cards is bounded by these two.
export const RELATED_RAISE = RAISE;
export const RELATED_NEIGHBOURHOOD = NEIGHBOURHOOD;

// Pairs once each: a card with an explicit child list and each card its body links to that is
// neither itself nor its child, nor lists it as a child.
export function relatedPairs(cards: readonly Card[]): [string, string][] {
  // Made once a body links at all: most maps' bodies link to nothing.
  let byId: Map<string, Card> | null = null;
  const seen = new Set<string>();
  const pairs: [string, string][] = [];
  for (const card of cards) {
    if (!card.children) continue;
    const links = cardLinks(card.body);
    if (links.length === 0) continue;
    const children = new Set(card.children);
    byId ??= new Map(cards.map((card) => [card.id, card]));
    for (const linked of links) {
      const other = byId.get(linked);
      if (!other || linked === card.id || children.has(linked) || (other.children ?? []).includes(card.id)) continue;
      const key = card.id < linked ? `${card.id}\u0000${linked}` : `${linked}\u0000${card.id}`;
      if (seen.has(key)) continue;
      seen.add(key);
      pairs.push([card.id, linked]);
    }
  }
  return pairs;
}

// True when the axis-aligned segment passes through the rectangle's inside; touching its edge
// does not count.
function crosses(a: Point, b: Point, rect: Bounds): boolean {
  const left = Math.min(a.x, b.x);
  const right = Math.max(a.x, b.x);
  const top = Math.min(a.y, b.y);
  const bottom = Math.max(a.y, b.y);
  return left < rect.right && right > rect.left && top < rect.bottom && bottom > rect.top;
}

// The polyline from the top of one card to the top of the other: a three-segment detour through
// the shortest free level, else a straight line between the raised points.
export function routeRelated(
  from: { position: Point; height: number },
  to: { position: Point; height: number },
  obstacles: readonly Bounds[],
): Point[] {
  const fromTop = { x: from.position.x + cardWidth / 2, y: from.position.y };
  const toTop = { x: to.position.x + cardWidth / 2, y: to.position.y };
  const start = { x: fromTop.x, y: fromTop.y - RAISE };
  const end = { x: toTop.x, y: toTop.y - RAISE };
  const reach: Bounds = {
    left: Math.min(start.x, end.x) - NEIGHBOURHOOD,
    right: Math.max(start.x, end.x) + NEIGHBOURHOOD,
    top: Math.min(start.y, end.y) - NEIGHBOURHOOD,
    bottom: Math.max(start.y, end.y) + NEIGHBOURHOOD,
  };
  const near = obstacles.filter(
    (rect) => rect.left < reach.right && rect.right > reach.left && rect.top < reach.bottom && rect.bottom > reach.top,
  );

  const ys = new Set([start.y, end.y, (start.y + end.y) / 2]);
  const xs = new Set([start.x, end.x, (start.x + end.x) / 2]);
  for (const rect of near) {
    ys.add(rect.top - RAISE);
    ys.add(rect.bottom + RAISE);
    xs.add(rect.left - RAISE);
    xs.add(rect.right + RAISE);
  }
  const candidates: { length: number; points: Point[] }[] = [];
  for (const y of ys) {
    candidates.push({
      length: Math.abs(start.y - y) + Math.abs(end.x - start.x) + Math.abs(y - end.y),
      points: [start, { x: start.x, y }, { x: end.x, y }, end],
    });
  }
  for (const x of xs) {
    candidates.push({
      length: Math.abs(start.x - x) + Math.abs(end.y - start.y) + Math.abs(x - end.x),
      points: [start, { x, y: start.y }, { x, y: end.y }, end],
    });
  }
  candidates.sort((a, b) => a.length - b.length);
  for (const candidate of candidates.slice(0, MAX_TRIES)) {
    const [a, b, c, d] = candidate.points as [Point, Point, Point, Point];
    if (near.some((rect) => crosses(a, b, rect) || crosses(b, c, rect) || crosses(c, d, rect))) continue;
    return dropRepeats([fromTop, ...candidate.points, toTop]);
  }
  return [fromTop, start, end, toTop];
}

function dropRepeats(points: Point[]): Point[] {
  return points.filter((point, i) => i === 0 || point.x !== points[i - 1]!.x || point.y !== points[i - 1]!.y);
}
