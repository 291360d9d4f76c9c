// Where everything on the map stands: the cards' final places, the connectors, the related-card
// routes and the relation curves, worked out once per change of the map, the heights or a drag,
// and read by every frame.

import type { Project } from "../../backend/types";
import {
  cardWidth,
  connectorPoints,
  estimateCardHeight,
  placeCards,
  placeConnections,
  type LayoutConnection,
  type MapLayout,
  type Point,
} from "../layout";
import type { Bounds } from "./camera";
import { CardIndex, type CardCells } from "./canvasRules";
import { CONNECTOR_RADIUS, polylineBounds, roundedPath } from "./draw";
import { RELATED_NEIGHBOURHOOD, RELATED_RAISE, relatedPairs, routeRelated } from "./related";
import { curveBounds, layoutRelations, type RelationCurve, type RelationLayout } from "./relations";

export interface Placement {
  positions: Map<string, Point>;
  connections: LayoutConnection[];
}

export interface PlacedCard {
  position: Point;
  height: number;
}

// Every placed card's place and height, read from the positions and heights themselves: a large
// map would otherwise hold a record per card that hardly any frame reads.
export class PlacedCards {
  constructor(
    private readonly positions: ReadonlyMap<string, Point>,
    private readonly heights: ReadonlyMap<string, number>,
  ) {}

  get size(): number {
    return this.positions.size;
  }

  has(id: string): boolean {
    return this.positions.has(id);
  }

  ids(): IterableIterator<string> {
    return this.positions.keys();
  }

  // A card's place and height without a record, for loops over most of the map each frame.
  positionOf(id: string): Point | undefined {
    return this.positions.get(id);
  }

  heightOf(id: string): number {
    return this.heights.get(id) ?? 110;
  }

  get(id: string): PlacedCard | undefined {
    const position = this.positions.get(id);
    return position ? { position, height: this.heights.get(id) ?? 110 } : undefined;
  }

  *values(): IterableIterator<PlacedCard> {
    for (const [id, position] of this.positions) yield { position, height: this.heights.get(id) ?? 110 };
  }

  *[Symbol.iterator](): IterableIterator<[string, PlacedCard]> {
    for (const [id, position] of this.positions) yield [id, { position, height: this.heights.get(id) ?? 110 }];
  }
}

export interface DrawnLine {
  points: Point[];
  bounds: Bounds;
}

// Every connector of the map as one path a colour, in plane coordinates, and the last segment of
// each ordered one (four numbers a segment: from, then tip), for its arrowhead.
export interface WholeConnectors {
  plain: Path2D;
  ordered: Path2D;
  lastSegments: Float64Array;
}

export interface MapGeometry {
  placed: PlacedCards;
  curves: RelationCurve[];
  // Left, top, right, bottom of each curve, four numbers a curve.
  curveBounds: Float64Array;
  // The hierarchy connectors and related-card routes that meet `view`, in map order; their
  // polylines are made when a view first needs them.
  connectorsIn(view: Bounds): { points: Point[]; ordered: boolean }[];
  relatedIn(view: Bounds): Point[][];
  // How many connectors may meet `view` (by the boxes they surely stay in), and all of them as
  // paths, made once, for views over more than `KEPT_LINES` of them.
  connectorCountIn(view: Bounds): number;
  wholeConnectors(): WholeConnectors;
  // The same for the connectors from `from` to before `to` of `connectorTotal`, for a picture
  // painted a part at a time.
  connectorsPart(from: number, to: number): WholeConnectors;
  connectorTotal: number;
  index: CardIndex;
  bounds: Bounds | null;
}

// Stored places win (a dragged card stands at its preview); the rest come from the layout.
export function placeMap(
  project: Project,
  layout: MapLayout,
  heights: Map<string, number>,
  drag: { id: string; preview: Point } | null,
): Placement {
  const ids = new Set(project.cards.map((card) => card.id));
  const stored = new Map<string, Point>();
  const suggested = new Map<string, Point>();
  const questionParents = new Map<string, string>();
  for (const card of project.cards) {
    if (card.position && !card.position.suggested) stored.set(card.id, { x: card.position.x, y: card.position.y });
    else if (card.position) suggested.set(card.id, { x: card.position.x, y: card.position.y });
    const parent = card.origin?.parentId;
    if (parent && ids.has(parent)) questionParents.set(card.id, parent);
  }
  if (drag) stored.set(drag.id, drag.preview);
  const positions = placeCards(layout.positions, heights, stored, questionParents, suggested);
  return { positions, connections: placeConnections(layout.connections, layout.positions, positions, heights) };
}

const meets = (a: Bounds, b: Bounds) =>
  a.right >= b.left && a.left <= b.right && a.bottom >= b.top && a.top <= b.bottom;

// Made polylines kept for the frames that follow, up to this many; panning far starts afresh.
export const KEPT_LINES = 4096;

// A box that holds a connector's whole polyline: both cards, its lane, its turn and its bends
// (ports only move its ends along the cards' sides). Four numbers at `at` in `into`.
function connectorReach(
  connection: LayoutConnection,
  s: Point,
  sourceHeight: number,
  t: Point,
  targetHeight: number,
  into: Float64Array,
  at: number,
): void {
  let left = Math.min(s.x, t.x);
  let right = Math.max(s.x, t.x) + cardWidth;
  let top = Math.min(s.y, t.y);
  let bottom = Math.max(s.y + sourceHeight, t.y + targetHeight);
  if (connection.path) {
    for (const bend of connection.path.bends) {
      left = Math.min(left, s.x + bend.x);
      right = Math.max(right, s.x + bend.x);
      top = Math.min(top, s.y + bend.y);
      bottom = Math.max(bottom, s.y + bend.y);
    }
  } else if (connection.axis === "x") {
    left = Math.min(left, s.x + connection.lane);
    right = Math.max(right, s.x + connection.lane);
    if (connection.branchTurn !== undefined) {
      top = Math.min(top, s.y + connection.branchTurn);
      bottom = Math.max(bottom, s.y + connection.branchTurn);
    }
  } else {
    top = Math.min(top, s.y + connection.lane);
    bottom = Math.max(bottom, s.y + connection.lane);
    if (connection.branchTurn !== undefined) {
      left = Math.min(left, s.x + connection.branchTurn);
      right = Math.max(right, s.x + connection.branchTurn);
    }
  }
  if (connection.exitOffset !== undefined) {
    left = Math.min(left, s.x + cardWidth / 2 + connection.exitOffset);
    right = Math.max(right, s.x + cardWidth / 2 + connection.exitOffset);
  }
  into[at] = left;
  into[at + 1] = top;
  into[at + 2] = right;
  into[at + 3] = bottom;
}

const reachMeets = (reach: Float64Array, at: number, view: Bounds) =>
  reach[at + 2]! >= view.left &&
  reach[at]! <= view.right &&
  reach[at + 3]! >= view.top &&
  reach[at + 1]! <= view.bottom;

// The parts of the geometry that read every card of the map: the relation curves, the map's
// bounds and a box for each connector. On a large map they are worked out with the layout, away
// from the page.
export interface GeometryBasis {
  relations: RelationLayout;
  bounds: Bounds | null;
  connectors: ConnectorReaches;
}

// A box each connector surely stays in (four numbers a connector), where both its cards are
// placed (one a connector).
export interface ConnectorReaches {
  reaches: Float64Array;
  placed: Uint8Array;
}

function connectorReaches(placement: Placement, heights: ReadonlyMap<string, number>): ConnectorReaches {
  const { positions, connections } = placement;
  const reaches = new Float64Array(connections.length * 4);
  const placed = new Uint8Array(connections.length);
  for (let i = 0; i < connections.length; i++) {
    const connection = connections[i]!;
    const source = positions.get(connection.source);
    const target = positions.get(connection.target);
    if (!source || !target) continue;
    placed[i] = 1;
    connectorReach(
      connection,
      source,
      heights.get(connection.source) ?? 110,
      target,
      heights.get(connection.target) ?? 110,
      reaches,
      i * 4,
    );
  }
  return { reaches, placed };
}

// `expanded`: the map's bounds count the heights in use; otherwise the estimates with bodies.
export function geometryBasis(
  project: Project,
  placement: Placement,
  heights: Map<string, number>,
  expanded: boolean,
): GeometryBasis {
  const { positions, connections } = placement;
  const relations = layoutRelations(project.cards, new PlacedCards(positions, heights), connections);
  let bounds: Bounds | null = null;
  if (positions.size > 0) {
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    const take = (position: Point, height: number) => {
      left = Math.min(left, position.x);
      top = Math.min(top, position.y);
      right = Math.max(right, position.x + cardWidth);
      bottom = Math.max(bottom, position.y + height);
    };
    if (expanded) for (const [id, position] of positions) take(position, heights.get(id) ?? 110);
    else {
      // Every placed id is a card's: the layout places the map's cards only.
      for (const card of project.cards) {
        const position = positions.get(card.id);
        if (position) take(position, estimateCardHeight(card));
      }
    }
    bounds = { left, top, right, bottom };
  }
  return { relations, bounds, connectors: connectorReaches(placement, heights) };
}

export function mapGeometry(
  project: Project,
  placement: Placement,
  heights: Map<string, number>,
  expanded: boolean,
  basis: GeometryBasis = geometryBasis(project, placement, heights, expanded),
  cells?: CardCells,
): MapGeometry {
  const { positions, connections } = placement;
  const placed = new PlacedCards(positions, heights);
  const { relations, bounds } = basis;

  const curveBoxes = new Float64Array(relations.curves.length * 4);
  relations.curves.forEach((curve, i) => {
    const box = curveBounds(curve);
    curveBoxes.set([box.left, box.top, box.right, box.bottom], i * 4);
  });

  // Connectors: a box each that surely holds it, the polyline only when a view meets the box.
  const { reaches: connectorReaches, placed: connectorPlaced } = basis.connectors;
  const connectorLines = new Map<number, DrawnLine>();
  const connectorLine = (i: number): DrawnLine => {
    let line = connectorLines.get(i);
    if (!line) {
      const connection = connections[i]!;
      const points = connectorPoints(
        connection,
        placed.get(connection.source)!,
        placed.get(connection.target)!,
        relations.ports.get(i),
      );
      line = { points, bounds: polylineBounds(points) };
      if (connectorLines.size >= KEPT_LINES) connectorLines.clear();
      connectorLines.set(i, line);
    }
    return line;
  };
  const connectorsIn = (view: Bounds) => {
    const found: { points: Point[]; ordered: boolean }[] = [];
    for (let i = 0; i < connections.length; i++) {
      if (connectorPlaced[i] === 0 || !reachMeets(connectorReaches, i * 4, view)) continue;
      const line = connectorLine(i);
      if (meets(line.bounds, view)) found.push({ points: line.points, ordered: connections[i]!.ordered });
    }
    return found;
  };

  const connectorCountIn = (view: Bounds) => {
    let count = 0;
    for (let i = 0; i < connections.length; i++) {
      if (connectorPlaced[i] !== 0 && reachMeets(connectorReaches, i * 4, view)) count++;
    }
    return count;
  };
  // The connectors from `from` to before `to` as paths, one a colour.
  const connectorsPart = (from: number, to: number): WholeConnectors => {
    const plain = new Path2D();
    const ordered = new Path2D();
    const segments: number[] = [];
    for (let i = from; i < Math.min(to, connections.length); i++) {
      if (connectorPlaced[i] === 0) continue;
      const connection = connections[i]!;
      const points =
        connectorLines.get(i)?.points ??
        connectorPoints(
          connection,
          placed.get(connection.source)!,
          placed.get(connection.target)!,
          relations.ports.get(i),
        );
      if (points.length < 2) continue;
      roundedPath(connection.ordered ? ordered : plain, points, CONNECTOR_RADIUS);
      if (connection.ordered) {
        const from = points[points.length - 2]!;
        const tip = points[points.length - 1]!;
        segments.push(from.x, from.y, tip.x, tip.y);
      }
    }
    return { plain, ordered, lastSegments: Float64Array.from(segments) };
  };
  let whole: WholeConnectors | null = null;
  const wholeConnectors = (): WholeConnectors => (whole ??= connectorsPart(0, connections.length));

  // Related cards: a route looks at the cards around its pair, so its box reaches that far.
  const pairs = relatedPairs(project.cards).flatMap(([a, b]) => {
    const from = placed.get(a);
    const to = placed.get(b);
    return from && to ? [{ from, to }] : [];
  });
  let tallest = 0;
  if (pairs.length > 0) for (const height of heights.values()) tallest = Math.max(tallest, height);
  const relatedReaches = new Float64Array(pairs.length * 4);
  pairs.forEach(({ from, to }, i) => {
    const aroundX = RELATED_NEIGHBOURHOOD + cardWidth + 2 * RELATED_RAISE;
    const aroundY = RELATED_NEIGHBOURHOOD + tallest + 2 * RELATED_RAISE;
    relatedReaches.set(
      [
        Math.min(from.position.x, to.position.x) - aroundX,
        Math.min(from.position.y, to.position.y) - aroundY,
        Math.max(from.position.x, to.position.x) + cardWidth + aroundX,
        Math.max(from.position.y + from.height, to.position.y + to.height) + aroundY,
      ],
      i * 4,
    );
  });
  let obstacles: Bounds[] | null = null;
  const relatedLines = new Map<number, DrawnLine>();
  const relatedIn = (view: Bounds) => {
    const found: Point[][] = [];
    for (let i = 0; i < pairs.length; i++) {
      if (!reachMeets(relatedReaches, i * 4, view)) continue;
      let line = relatedLines.get(i);
      if (!line) {
        obstacles ??= [...placed.values()].map(({ position, height }) => ({
          left: position.x,
          top: position.y,
          right: position.x + cardWidth,
          bottom: position.y + height,
        }));
        const points = routeRelated(pairs[i]!.from, pairs[i]!.to, obstacles);
        line = { points, bounds: polylineBounds(points) };
        if (relatedLines.size >= KEPT_LINES) relatedLines.clear();
        relatedLines.set(i, line);
      }
      if (meets(line.bounds, view)) found.push(line.points);
    }
    return found;
  };

  return {
    placed,
    curves: relations.curves,
    curveBounds: curveBoxes,
    connectorsIn,
    relatedIn,
    connectorCountIn,
    wholeConnectors,
    connectorsPart,
    connectorTotal: connections.length,
    index: new CardIndex(positions, heights, cells),
    bounds,
  };
}
