// A plain tree layout of the map: children to the right of their parent, one row per leaf, and
// straight elbow connectors between them.

import type { Card, Project } from "../../backend/types";
import { cardLinks, displayTitle } from "../cardText";

export interface Point {
  x: number;
  y: number;
}

export const cardWidth = 480;

export interface CardHierarchy {
  edges: Map<string, string[]>;
  roots: string[];
  levels: Map<string, number>;
  parents: Map<string, string>;
  branch(id: string, depthLimit?: number): { id: string; depth: number }[];
}

export interface LayoutConnection {
  source: string;
  target: string;
  axis: "x" | "y";
  ordered: boolean;
  lane: number;
  reverse?: boolean;
  branchTurn?: number;
  exitOffset?: number;
  path?: { exit: "left" | "top" | "bottom"; bends: Point[] };
}

export interface MapLayout {
  positions: Map<string, Point>;
  connections: LayoutConnection[];
}

const GAP = 64;
const DEFAULT_HEIGHT = 110;

export const layoutPresets: readonly { preset: number; key: string }[] = [
  { preset: 1, key: "layoutAlternating" },
  { preset: 2, key: "layoutKeepBranches" },
  { preset: 3, key: "layoutDownward" },
  { preset: 4, key: "layoutRightward" },
  { preset: 5, key: "layoutCompact" },
  { preset: 6, key: "layoutDepthBands" },
  { preset: 7, key: "layoutTwoSided" },
  { preset: 8, key: "layoutCompactRoute" },
  { preset: 9, key: "layoutSectors" },
  { preset: 10, key: "layoutTiles" },
];

export function normalizePreset(value: unknown): number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 10 ? value : 4;
}

export function buildHierarchy(project: Project, withQuestions: boolean): CardHierarchy {
  const ids = new Set(project.cards.map((card) => card.id));
  const edges = new Map<string, string[]>();
  for (const card of project.cards) {
    if (!withQuestions && card.origin) continue;
    edges.set(card.id, [...(card.children ?? cardLinks(card.body))]);
  }
  if (withQuestions) {
    const inSequence = new Set(project.cards.flatMap((card) => card.sequence ?? []));
    for (const card of project.cards) {
      const parent = card.origin?.parentId;
      if (!parent || !ids.has(parent) || inSequence.has(card.id)) continue;
      const list = edges.get(parent) ?? [];
      if (!list.includes(card.id)) list.push(card.id);
      edges.set(parent, list);
    }
  }
  const childIds = new Set([...edges.values()].flat());
  const roots = [project.rootCardId, ...project.cards.map((card) => card.id).filter((id) => id !== project.rootCardId && !childIds.has(id))].filter((id) => ids.has(id));
  const levels = new Map<string, number>();
  for (const root of roots) {
    if (levels.has(root)) continue;
    levels.set(root, 0);
    const queue = [root];
    for (let i = 0; i < queue.length; i++) {
      const id = queue[i]!;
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
      if (!parents.has(child) && levels.get(child) === (levels.get(card.id) ?? 0) + 1) parents.set(child, card.id);
    }
  }
  const branch = (id: string, depthLimit?: number) => {
    const found = [{ id, depth: 0 }];
    const seen = new Set([id]);
    for (let i = 0; i < found.length; i++) {
      const { id: at, depth } = found[i]!;
      if (depthLimit !== undefined && depth >= depthLimit) continue;
      for (const child of edges.get(at) ?? []) {
        if (seen.has(child) || !ids.has(child) || (levels.get(child) ?? 0) <= (levels.get(at) ?? 0)) continue;
        seen.add(child);
        found.push({ id: child, depth: depth + 1 });
      }
    }
    return found;
  };
  return { edges, roots, levels, parents, branch };
}

// Heading lines of 32 characters and body lines of 58, as a card renders them.
export function estimateCardHeight(card: Card): number {
  const heading = 34 + 27 * Math.max(1, Math.ceil(displayTitle(card).length / 32));
  if (card.body === "") return heading;
  let body = 14;
  for (const line of card.body.split("\n")) {
    const trimmed = line.trim();
    body += trimmed === "" ? 8 : 23 * Math.ceil(trimmed.length / 58);
  }
  return heading + body;
}

function heightOf(heights: Map<string, number>, id: string): number {
  return heights.get(id) ?? DEFAULT_HEIGHT;
}

export function layoutMap(project: Project, edges: Map<string, string[]>, heights: Map<string, number>, _preset = 4): MapLayout {
  const ids = new Set(project.cards.map((card) => card.id));
  const sequences = new Map(project.cards.map((card) => [card.id, new Set(card.sequence ?? [])]));
  const positions = new Map<string, Point>();
  const connections: LayoutConnection[] = [];
  const visited = new Set<string>();
  const children = new Map<string, string[]>();
  const order = [project.rootCardId, ...project.cards.map((card) => card.id)];
  const roots: string[] = [];
  // Breadth-first so that a card reachable from two parents stays with the first one reached.
  for (const start of order) {
    if (!ids.has(start) || visited.has(start)) continue;
    visited.add(start);
    roots.push(start);
    const queue = [start];
    for (let i = 0; i < queue.length; i++) {
      const id = queue[i]!;
      const own = (edges.get(id) ?? []).filter((child) => ids.has(child) && !visited.has(child));
      own.forEach((child) => visited.add(child));
      children.set(id, own);
      queue.push(...own);
    }
  }
  let top = 0;
  // Iterative depth-first placement: a leaf takes the next row, a parent the top of its first child.
  for (const root of roots) {
    const stack: { id: string; depth: number; entered: boolean }[] = [{ id: root, depth: 0, entered: false }];
    const bottoms = new Map<string, number>();
    while (stack.length > 0) {
      const frame = stack[stack.length - 1]!;
      const kids = children.get(frame.id) ?? [];
      if (!frame.entered) {
        frame.entered = true;
        positions.set(frame.id, { x: frame.depth * (cardWidth + GAP), y: top });
        for (let i = kids.length - 1; i >= 0; i--) stack.push({ id: kids[i]!, depth: frame.depth + 1, entered: false });
        if (kids.length > 0) continue;
      }
      stack.pop();
      const ownBottom = positions.get(frame.id)!.y + heightOf(heights, frame.id);
      const bottom = Math.max(ownBottom, ...kids.map((kid) => bottoms.get(kid) ?? 0));
      bottoms.set(frame.id, bottom);
      if (kids.length === 0) top = bottom + GAP;
      else top = Math.max(top, ownBottom + GAP);
      for (const kid of kids) {
        connections.push({ source: frame.id, target: kid, axis: "x", ordered: sequences.get(frame.id)?.has(kid) ?? false, lane: cardWidth + GAP / 2 });
      }
    }
  }
  return { positions, connections };
}

// Stored positions win; the other cards keep their layout places.
export function placeCards(
  layout: Map<string, Point>,
  _heights: Map<string, number>,
  stored: Map<string, Point>,
  questionParents: Map<string, string>,
  suggested: Map<string, Point>,
): Map<string, Point> {
  const placed = new Map<string, Point>();
  for (const [id, point] of layout) placed.set(id, stored.get(id) ?? suggested.get(id) ?? point);
  for (const [id, parent] of questionParents) {
    const at = placed.get(parent);
    if (at && !stored.has(id)) placed.set(id, { x: at.x + cardWidth + 56, y: at.y });
  }
  return placed;
}

export function layoutBranch(
  project: Project,
  edges: Map<string, string[]>,
  positions: Map<string, Point>,
  heights: Map<string, number>,
  rootId: string,
  cardIds: string[],
  preset: number,
): Map<string, Point> | null {
  if (cardIds.length < 2) return null;
  const members = new Set(cardIds);
  const sub: Project = { ...project, rootCardId: rootId, cards: project.cards.filter((card) => members.has(card.id)) };
  const subEdges = new Map([...edges].filter(([id]) => members.has(id)).map(([id, list]) => [id, list.filter((child) => members.has(child))]));
  const { positions: local } = layoutMap(sub, subEdges, heights, preset);
  const anchor = positions.get(rootId) ?? { x: 0, y: 0 };
  const origin = local.get(rootId) ?? { x: 0, y: 0 };
  const result = new Map<string, Point>();
  for (const [id, point] of local) result.set(id, { x: Math.round(point.x - origin.x + anchor.x), y: Math.round(point.y - origin.y + anchor.y) });
  return result;
}

export function connectorPoints(
  connection: LayoutConnection,
  source: { position: Point; height: number },
  target: { position: Point; height: number },
  ports?: { start?: Point; end?: Point },
): Point[] {
  const s = source.position;
  const t = target.position;
  let points: Point[];
  if (connection.axis === "x") {
    const start = ports?.start ?? { x: connection.reverse ? s.x : s.x + cardWidth, y: s.y + source.height / 2 };
    const end = ports?.end ?? { x: connection.reverse ? t.x + cardWidth : t.x, y: t.y + target.height / 2 };
    const lane = s.x + connection.lane;
    points = [start, { x: lane, y: start.y }, { x: lane, y: end.y }, end];
  } else {
    const start = ports?.start ?? { x: s.x + cardWidth / 2, y: connection.reverse ? s.y : s.y + source.height };
    const end = ports?.end ?? { x: t.x + cardWidth / 2, y: connection.reverse ? t.y + target.height : t.y };
    const lane = s.y + connection.lane;
    points = [start, { x: start.x, y: lane }, { x: end.x, y: lane }, end];
  }
  return points.filter((point, i) => i === 0 || point.x !== points[i - 1]!.x || point.y !== points[i - 1]!.y);
}
