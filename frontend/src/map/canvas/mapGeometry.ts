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
import { CardIndex } from "./canvasRules";
import { polylineBounds } from "./draw";
import { relatedPairs, routeRelated } from "./related";
import { layoutRelations, type RelationCurve } from "./relations";

export interface Placement {
  positions: Map<string, Point>;
  connections: LayoutConnection[];
}

export interface MapGeometry {
  placed: Map<string, { position: Point; height: number }>;
  curves: RelationCurve[];
  connectors: { points: Point[]; ordered: boolean; bounds: Bounds }[];
  related: { points: Point[]; bounds: Bounds }[];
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

// `expanded`: the map's bounds count the heights in use; otherwise the estimates with bodies.
export function mapGeometry(
  project: Project,
  placement: Placement,
  heights: Map<string, number>,
  expanded: boolean,
): MapGeometry {
  const { positions, connections } = placement;
  const placed = new Map<string, { position: Point; height: number }>();
  for (const [id, position] of positions) placed.set(id, { position, height: heights.get(id) ?? 110 });
  const relations = layoutRelations(project.cards, placed, connections);
  const connectors = connections.flatMap((connection, index) => {
    const source = placed.get(connection.source);
    const target = placed.get(connection.target);
    if (!source || !target) return [];
    const points = connectorPoints(connection, source, target, relations.ports.get(index));
    return [{ points, ordered: connection.ordered, bounds: polylineBounds(points) }];
  });
  const obstacles: Bounds[] = [...placed.values()].map(({ position, height }) => ({
    left: position.x,
    top: position.y,
    right: position.x + cardWidth,
    bottom: position.y + height,
  }));
  const related = relatedPairs(project.cards).flatMap(([a, b]) => {
    const from = placed.get(a);
    const to = placed.get(b);
    if (!from || !to) return [];
    const points = routeRelated(from, to, obstacles);
    return [{ points, bounds: polylineBounds(points) }];
  });
  const cards = new Map(project.cards.map((card) => [card.id, card]));
  let bounds: Bounds | null = null;
  for (const [id, position] of positions) {
    const card = cards.get(id);
    const height = expanded ? (heights.get(id) ?? 110) : card ? estimateCardHeight(card) : 110;
    const right = position.x + cardWidth;
    const bottom = position.y + height;
    bounds = bounds
      ? {
          left: Math.min(bounds.left, position.x),
          top: Math.min(bounds.top, position.y),
          right: Math.max(bounds.right, right),
          bottom: Math.max(bounds.bottom, bottom),
        }
      : { left: position.x, top: position.y, right, bottom };
  }
  return { placed, curves: relations.curves, connectors, related, index: new CardIndex(positions, heights), bounds };
}
