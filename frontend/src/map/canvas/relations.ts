// Geometry of the relations drawn between cards: which sides their curves leave and enter, how
// several ends on one side share it, and where the arrowheads and labels go. Hierarchy
// connectors that end on a side a relation uses take part in the spread too, so the two kinds
// never meet in one point.

import type { Card, Direction, RelationKind } from "../../backend/types";
import { cardWidth, type LayoutConnection, type Point } from "../layout";

export type Side = "left" | "right" | "top" | "bottom";

export interface PlacedCard {
  position: Point;
  height: number;
}

export interface RelationCurve {
  fromId: string;
  toId: string;
  kind: RelationKind;
  direction: Direction;
  label: string;
  axis: "x" | "y";
  start: Point;
  end: Point;
  c1: Point;
  c2: Point;
}

export interface RelationLayout {
  curves: RelationCurve[];
  // Start and end points for the hierarchy connections that share a side with a relation,
  // by index into the layout's connection list.
  ports: Map<number, { start?: Point; end?: Point }>;
}

interface End {
  card: string;
  side: Side;
  // Where the card at the other end lies along this side, for ordering.
  order: number;
  value: number;
  assign: (point: Point) => void;
}

const ALIGN_DISTANCE = 48;

function centre(card: PlacedCard): Point {
  return { x: card.position.x + cardWidth / 2, y: card.position.y + card.height / 2 };
}

function sideLength(card: PlacedCard, side: Side): number {
  return side === "left" || side === "right" ? card.height : cardWidth;
}

// The point on `side` at `value` along it (y for the vertical sides, x for the others).
function pointOn(card: PlacedCard, side: Side, value: number): Point {
  const { x, y } = card.position;
  switch (side) {
    case "left":
      return { x, y: value };
    case "right":
      return { x: x + cardWidth, y: value };
    case "top":
      return { x: value, y };
    case "bottom":
      return { x: value, y: y + card.height };
  }
}

function sideRange(card: PlacedCard, side: Side): { from: number; length: number } {
  const vertical = side === "left" || side === "right";
  return { from: vertical ? card.position.y : card.position.x, length: sideLength(card, side) };
}

export function spreadMargin(length: number): number {
  return Math.min(20, 0.2 * length);
}

// Positions along one side for `count` ends, centred, at most 32 apart.
export function spreadOffsets(length: number, count: number): number[] {
  if (count <= 1) return [length / 2];
  const margin = spreadMargin(length);
  const step = Math.min((length - 2 * margin) / (count - 1), 32);
  const first = length / 2 - (step * (count - 1)) / 2;
  return Array.from({ length: count }, (_, i) => first + i * step);
}

export function relationAxis(from: PlacedCard, to: PlacedCard): "x" | "y" {
  const a = centre(from);
  const b = centre(to);
  return Math.abs(to.position.x - from.position.x) >= cardWidth || Math.abs(a.y - b.y) < (from.height + to.height) / 2
    ? "x"
    : "y";
}

function facingSides(from: PlacedCard, to: PlacedCard, axis: "x" | "y"): [Side, Side] {
  const a = centre(from);
  const b = centre(to);
  if (axis === "x") return b.x >= a.x ? ["right", "left"] : ["left", "right"];
  return b.y >= a.y ? ["bottom", "top"] : ["top", "bottom"];
}

function connectionSides(connection: LayoutConnection): [Side, Side] | null {
  if (connection.path || connection.branchTurn !== undefined || connection.exitOffset !== undefined) return null;
  if (connection.axis === "x") return connection.reverse ? ["left", "right"] : ["right", "left"];
  return connection.reverse ? ["top", "bottom"] : ["bottom", "top"];
}

function along(side: Side, point: Point): number {
  return side === "left" || side === "right" ? point.y : point.x;
}

export function layoutRelations(
  cards: readonly Card[],
  placed: { get(id: string): PlacedCard | undefined },
  connections: readonly LayoutConnection[],
): RelationLayout {
  const curves: RelationCurve[] = [];
  const ends = new Map<string, End[]>();
  // The cards that relations end on: only their connectors can share a side with one.
  const endCards = new Set<string>();
  const addEnd = (end: End) => {
    endCards.add(end.card);
    const key = `${end.card}\u0000${end.side}`;
    const list = ends.get(key);
    if (list) list.push(end);
    else ends.set(key, [end]);
  };
  const alignPairs: [End, End][] = [];

  for (const card of cards) {
    if (!card.relations || card.relations.length === 0) continue;
    const from = placed.get(card.id);
    if (!from) continue;
    for (const relation of card.relations) {
      const to = placed.get(relation.target);
      if (!to || relation.target === card.id) continue;
      const axis = relationAxis(from, to);
      const [fromSide, toSide] = facingSides(from, to, axis);
      const curve: RelationCurve = {
        fromId: card.id,
        toId: relation.target,
        kind: relation.kind,
        direction: relation.direction,
        label: relation.label ?? "",
        axis,
        start: { x: 0, y: 0 },
        end: { x: 0, y: 0 },
        c1: { x: 0, y: 0 },
        c2: { x: 0, y: 0 },
      };
      curves.push(curve);
      const startEnd: End = {
        card: card.id,
        side: fromSide,
        order: along(fromSide, centre(to)),
        value: 0,
        assign: (p) => (curve.start = p),
      };
      const endEnd: End = {
        card: relation.target,
        side: toSide,
        order: along(toSide, centre(from)),
        value: 0,
        assign: (p) => (curve.end = p),
      };
      addEnd(startEnd);
      addEnd(endEnd);
      alignPairs.push([startEnd, endEnd]);
    }
  }

  // Hierarchy connectors join the spread only on sides that relations use.
  const ports = new Map<number, { start?: Point; end?: Point }>();
  connections.forEach((connection, index) => {
    if (!endCards.has(connection.source) && !endCards.has(connection.target)) return;
    const sides = connectionSides(connection);
    const source = placed.get(connection.source);
    const target = placed.get(connection.target);
    if (!sides || !source || !target) return;
    const [sourceSide, targetSide] = sides;
    if (ends.has(`${connection.source}\u0000${sourceSide}`)) {
      addEnd({
        card: connection.source,
        side: sourceSide,
        order: along(sourceSide, centre(target)),
        value: 0,
        assign: (p) => ports.set(index, { ...ports.get(index), start: p }),
      });
    }
    if (ends.has(`${connection.target}\u0000${targetSide}`)) {
      addEnd({
        card: connection.target,
        side: targetSide,
        order: along(targetSide, centre(source)),
        value: 0,
        assign: (p) => ports.set(index, { ...ports.get(index), end: p }),
      });
    }
  });

  const sideOf = new Map<End, End[]>();
  for (const list of ends.values()) {
    list.sort((a, b) => a.order - b.order);
    const card = placed.get(list[0]!.card)!;
    const { from, length } = sideRange(card, list[0]!.side);
    spreadOffsets(length, list.length).forEach((offset, i) => (list[i]!.value = from + offset));
    for (const end of list) sideOf.set(end, list);
  }

  // Two ends close to each other line up when each can move there without leaving its side's
  // margins or passing a neighbour.
  const fits = (end: End, value: number) => {
    const list = sideOf.get(end)!;
    const card = placed.get(end.card)!;
    const { from, length } = sideRange(card, end.side);
    const margin = spreadMargin(length);
    if (value < from + margin || value > from + length - margin) return false;
    const i = list.indexOf(end);
    const before = list[i - 1];
    const after = list[i + 1];
    return (!before || before.value < value) && (!after || after.value > value);
  };
  for (const [a, b] of alignPairs) {
    if (Math.abs(a.value - b.value) > ALIGN_DISTANCE || a.value === b.value) continue;
    const value = (a.value + b.value) / 2;
    if (fits(a, value) && fits(b, value)) {
      a.value = value;
      b.value = value;
    }
  }

  for (const list of ends.values()) {
    const card = placed.get(list[0]!.card)!;
    for (const end of list) end.assign(pointOn(card, end.side, end.value));
  }
  for (const curve of curves) {
    if (curve.axis === "x") {
      const mid = (curve.start.x + curve.end.x) / 2;
      curve.c1 = { x: mid, y: curve.start.y };
      curve.c2 = { x: mid, y: curve.end.y };
    } else {
      const mid = (curve.start.y + curve.end.y) / 2;
      curve.c1 = { x: curve.start.x, y: mid };
      curve.c2 = { x: curve.end.x, y: mid };
    }
  }
  return { curves, ports };
}

// The point halfway along the curve.
export function curveMidpoint(curve: Pick<RelationCurve, "start" | "end" | "c1" | "c2">): Point {
  return {
    x: (curve.start.x + 3 * curve.c1.x + 3 * curve.c2.x + curve.end.x) / 8,
    y: (curve.start.y + 3 * curve.c1.y + 3 * curve.c2.y + curve.end.y) / 8,
  };
}

export function curveBounds(curve: Pick<RelationCurve, "start" | "end" | "c1" | "c2">) {
  const xs = [curve.start.x, curve.end.x, curve.c1.x, curve.c2.x];
  const ys = [curve.start.y, curve.end.y, curve.c1.y, curve.c2.y];
  return { left: Math.min(...xs), right: Math.max(...xs), top: Math.min(...ys), bottom: Math.max(...ys) };
}

export function arrowAtStart(direction: Direction): boolean {
  return direction === "reverse" || direction === "both";
}

export function arrowAtEnd(direction: Direction): boolean {
  return direction === "forward" || direction === "both";
}
