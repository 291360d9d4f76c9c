// Final card positions: stored places win, the computed layout fills in around them, and
// question cards follow their parents.

import { cardWidth, heightOf, type LayoutConnection, type Point } from "./geometry";

// Cards keep this much clear space around them.
export const cardMargin = 48;
// A question card stands this far right of its parent's left edge.
const FOLLOWER_STEP = cardWidth + 56;
const CELL = 512;

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Cells are keyed by one number: a text key per cell and lookup was most of the placement's
// garbage on large maps. Offsetting keeps both halves positive well past any plane coordinate.
const CELL_OFFSET = 2 ** 25;
const cellKey = (cx: number, cy: number) => (cx + CELL_OFFSET) * 2 ** 26 + (cy + CELL_OFFSET);

// The placed rectangles, bucketed by 512-unit cells so that a lookup only sees its neighbours.
export class Occupancy {
  private readonly cells = new Map<number, Rect[]>();

  add(rect: Rect): void {
    const [fromX, toX, fromY, toY] = cellRange(rect, 0);
    for (let cx = fromX; cx <= toX; cx++) {
      for (let cy = fromY; cy <= toY; cy++) {
        const key = cellKey(cx, cy);
        const list = this.cells.get(key);
        if (list) list.push(rect);
        else this.cells.set(key, [rect]);
      }
    }
  }

  // The placed rectangles that the outline of `rect`, enlarged by `margin`, overlaps.
  hits(rect: Rect, margin: number): Rect[] {
    const found = new Set<Rect>();
    this.visitHits(rect, margin, (other) => found.add(other));
    return [...found];
  }

  // Calls `visit` for each rectangle the enlarged outline overlaps (once per cell it shares);
  // answers whether there was any.
  visitHits(rect: Rect, margin: number, visit: (other: Rect) => void): boolean {
    const left = rect.x - margin;
    const top = rect.y - margin;
    const right = rect.x + rect.width + margin;
    const bottom = rect.y + rect.height + margin;
    const [fromX, toX, fromY, toY] = cellRange(rect, margin);
    let any = false;
    for (let cx = fromX; cx <= toX; cx++) {
      for (let cy = fromY; cy <= toY; cy++) {
        const list = this.cells.get(cellKey(cx, cy));
        if (!list) continue;
        for (const other of list) {
          if (left < other.x + other.width && other.x < right && top < other.y + other.height && other.y < bottom) {
            any = true;
            visit(other);
          }
        }
      }
    }
    return any;
  }
}

function cellRange(rect: Rect, margin: number): [number, number, number, number] {
  return [
    Math.floor((rect.x - margin) / CELL),
    Math.floor((rect.x + rect.width + margin) / CELL),
    Math.floor((rect.y - margin) / CELL),
    Math.floor((rect.y + rect.height + margin) / CELL),
  ];
}

// The free spot nearest `wanted` for a card of this height: step right or down past whatever
// is in the way, whichever lands closer to the wanted point.
export function freeSpot(occupancy: Occupancy, wanted: Point, height: number): Point {
  let at = wanted;
  let right = -Infinity;
  let bottom = -Infinity;
  const edges = (rect: Rect) => {
    right = Math.max(right, rect.x + rect.width + cardMargin);
    bottom = Math.max(bottom, rect.y + rect.height + cardMargin);
  };
  for (;;) {
    right = -Infinity;
    bottom = -Infinity;
    if (!occupancy.visitHits({ x: at.x, y: at.y, width: cardWidth, height }, cardMargin, edges)) return at;
    const byRight = { x: right, y: at.y };
    const byDown = { x: at.x, y: bottom };
    at = distance(wanted, byRight) <= distance(wanted, byDown) ? byRight : byDown;
  }
}

function distance(a: Point, b: Point): number {
  return Math.hypot(a.x - b.x, a.y - b.y);
}

export function placeCards(
  layout: Map<string, Point>,
  heights: Map<string, number>,
  stored: Map<string, Point>,
  questionParents: Map<string, string>,
  suggested: Map<string, Point>,
): Map<string, Point> {
  const placed = new Map<string, Point>();
  const order: string[] = [];
  const occupancy = new Occupancy();
  const put = (id: string, position: Point) => {
    placed.set(id, position);
    order.push(id);
    occupancy.add({ x: position.x, y: position.y, width: cardWidth, height: heightOf(heights, id) });
  };
  const near = (id: string, wanted: Point) => put(id, freeSpot(occupancy, wanted, heightOf(heights, id)));

  // Stored places are kept exactly, even where they overlap.
  for (const [id, position] of stored) if (layout.has(id)) put(id, position);

  const followers = new Map<string, string[]>();
  const following = new Set<string>();
  for (const id of layout.keys()) {
    if (placed.has(id)) continue;
    const parent = questionParents.get(id);
    if (parent !== undefined && layout.has(parent) && parent !== id) {
      const list = followers.get(parent);
      if (list) list.push(id);
      else followers.set(parent, [id]);
      following.add(id);
    } else if (!suggested.has(id)) {
      near(id, layout.get(id)!);
    }
  }
  for (const [id, position] of suggested)
    if (layout.has(id) && !placed.has(id) && !following.has(id)) near(id, position);

  // Followers come after their parents, breadth-first from every placed card.
  const placeFollowersOf = (from: number) => {
    for (let i = from; i < order.length; i++) {
      const parent = order[i]!;
      const at = placed.get(parent)!;
      for (const id of followers.get(parent) ?? []) {
        if (placed.has(id)) continue;
        near(id, { x: at.x + FOLLOWER_STEP, y: at.y });
      }
    }
  };
  placeFollowersOf(0);
  // Followers whose parents were never placed (question cards asking about each other).
  for (const id of following) {
    if (placed.has(id)) continue;
    const from = order.length;
    near(id, layout.get(id)!);
    placeFollowersOf(from);
  }

  const result = new Map<string, Point>();
  for (const id of layout.keys()) result.set(id, placed.get(id)!);
  return result;
}

// The layout's connections for the final positions: one whose ends no longer stand where the
// layout put them is redrawn as a plain connector between the cards' actual places.
export function placeConnections(
  connections: LayoutConnection[],
  layout: Map<string, Point>,
  placed: Map<string, Point>,
  heights: Map<string, number>,
): LayoutConnection[] {
  const moved = (id: string) => {
    const a = layout.get(id);
    const b = placed.get(id);
    return !a || !b || a.x !== b.x || a.y !== b.y;
  };
  return connections.map((connection) => {
    if (!moved(connection.source) && !moved(connection.target)) return connection;
    const s = placed.get(connection.source);
    const t = placed.get(connection.target);
    if (!s || !t) return connection;
    const { source, target, ordered } = connection;
    if (Math.abs(t.x - s.x) >= cardWidth) {
      const reverse = t.x < s.x;
      const lane = reverse ? (t.x + cardWidth + s.x) / 2 - s.x : (s.x + cardWidth + t.x) / 2 - s.x;
      return reverse
        ? { source, target, axis: "x", ordered, lane, reverse }
        : { source, target, axis: "x", ordered, lane };
    }
    const reverse = t.y < s.y;
    const lane = reverse
      ? (t.y + heightOf(heights, target) + s.y) / 2 - s.y
      : (s.y + heightOf(heights, source) + t.y) / 2 - s.y;
    return reverse
      ? { source, target, axis: "y", ordered, lane, reverse }
      : { source, target, axis: "y", ordered, lane };
  });
}
