// The plane the map is laid out on: one unit is one pixel at zoom 1, y grows downwards.

export interface Point {
  x: number;
  y: number;
}

export type Axis = "x" | "y";

// Every card has the same width; only heights differ.
export const cardWidth = 480;

// The height of a card whose height is neither measured nor estimated.
export const defaultCardHeight = 110;

// One connection of the card hierarchy as the layout draws it.
export interface LayoutConnection {
  source: string;
  target: string;
  axis: Axis;
  // Steps of a sequence, drawn with an arrow.
  ordered: boolean;
  // Where the middle segment runs: a coordinate along `axis`, relative to the source's top-left.
  lane: number;
  // The target lies on the decreasing side of the source.
  reverse?: boolean;
  // The connector leaves from the source's far side and turns at this offset (across `axis`).
  branchTurn?: number;
  // The exit point moved sideways by this much.
  exitOffset?: number;
  // A routed connector: where it leaves the source and its bends relative to the source.
  path?: { exit: "left" | "top" | "bottom"; bends: Point[] };
}

export interface MapLayout {
  positions: Map<string, Point>;
  connections: LayoutConnection[];
}

export interface Box {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

export function otherAxis(axis: Axis): Axis {
  return axis === "x" ? "y" : "x";
}

export function heightOf(heights: Map<string, number>, id: string): number {
  return heights.get(id) ?? defaultCardHeight;
}
