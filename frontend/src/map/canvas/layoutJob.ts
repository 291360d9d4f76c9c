// The map's layout as one job that can run away from the page's thread: the few card fields
// the layout reads, in flat lists (cheap to hand to a worker), and the work on them, which
// gives exactly what the page would compute itself.

import type { Card, Direction, Position, Project, Question, Relation, RelationKind } from "../../backend/types";
import {
  estimateCardHeight,
  estimateHeadingHeight,
  layoutMap,
  type LayoutConnection,
  type MapLayout,
  type Point,
} from "../layout";
import { hierarchyEdges } from "../layout/hierarchy";
import { cardLinks } from "../cardText";
import { geometryBasis, placeMap, type GeometryBasis, type Placement } from "./mapGeometry";
import { cardCells, type CardCells } from "./canvasRules";
import type { RelationCurve, RelationLayout } from "./relations";
import type { Measured } from "./useCardElements";

export interface LayoutJob {
  projectId: string;
  rootCardId: string;
  ids: string[];
  titles: string[];
  layerTitles: (string | null | undefined)[];
  bodies: string[];
  children: (string[] | null | undefined)[];
  sequences: (string[] | undefined)[];
  origins: (Question | null | undefined)[];
  positions: (Position | null | undefined)[];
  relations: (Relation[] | undefined)[];
  // Only the cards whose heights the page has measured.
  measured: [string, Measured][];
  expanded: boolean;
  preset: number;
}

export interface LayoutResult {
  projectId: string;
  heights: Map<string, number>;
  layout: MapLayout;
  placement: Placement;
  basis: GeometryBasis;
  // The placed cards' grid, in the order of `placement.positions`, where it came with the result.
  cells?: CardCells;
}

// A result as the worker hands it back: numbers in typed lists, each card by its place in the
// job, which is far cheaper to copy across and to read back than the maps and records.
export interface PackedResult {
  projectId: string;
  // Places in the job of the cards the heights and positions are for, in their maps' order.
  heightCards: Int32Array;
  heights: Float64Array;
  positionCards: Int32Array;
  // x and y of each card: where the layout puts it, and where it is placed.
  laidOut: Float64Array;
  placed: Float64Array;
  connections: PackedConnections;
  placedConnections: PackedConnections;
  curves: PackedCurves;
  ports: PackedPorts;
  bounds: GeometryBasis["bounds"];
  connectors: GeometryBasis["connectors"];
  // The placed cards' grid, by their places in `positionCards`.
  cells: CardCells;
}

// The relation curves: a record each was most of the copy's cost.
interface PackedCurves {
  // From and to, two places in the job a curve.
  ends: Int32Array;
  kinds: RelationKind[];
  directions: Direction[];
  labels: string[];
  // Whether each runs across y.
  acrossY: Uint8Array;
  // Start, end and the two control points, eight numbers a curve.
  points: Float64Array;
}

// The connectors' ports on sides that relations share, by connection, in the map's order.
interface PackedPorts {
  connections: Int32Array;
  // One bit each: has a start, has an end, and the end came first.
  flags: Uint8Array;
  // Start and end, four numbers a port.
  points: Float64Array;
}

interface PackedConnections {
  // Source and target, two places in the job a connection.
  ends: Int32Array;
  // One bit each: runs across y, ordered, reversed, and whether it has a turn or exit offset.
  flags: Uint8Array;
  // Lane, turn and exit offset, three numbers a connection.
  numbers: Float64Array;
  // The routed ones' paths, by connection.
  paths: [number, NonNullable<LayoutConnection["path"]>][];
}

const HAS_START = 1;
const HAS_END = 2;
const END_FIRST = 4;

function packCurves(curves: readonly RelationCurve[], place: Map<string, number>): PackedCurves {
  const packed: PackedCurves = {
    ends: new Int32Array(curves.length * 2),
    kinds: [],
    directions: [],
    labels: [],
    acrossY: new Uint8Array(curves.length),
    points: new Float64Array(curves.length * 8),
  };
  curves.forEach((curve, i) => {
    packed.ends[i * 2] = place.get(curve.fromId)!;
    packed.ends[i * 2 + 1] = place.get(curve.toId)!;
    packed.kinds.push(curve.kind);
    packed.directions.push(curve.direction);
    packed.labels.push(curve.label);
    packed.acrossY[i] = curve.axis === "y" ? 1 : 0;
    packed.points.set(
      [curve.start.x, curve.start.y, curve.end.x, curve.end.y, curve.c1.x, curve.c1.y, curve.c2.x, curve.c2.y],
      i * 8,
    );
  });
  return packed;
}

function unpackCurves(packed: PackedCurves, ids: readonly string[]): RelationCurve[] {
  const { points } = packed;
  const curves: RelationCurve[] = [];
  for (let i = 0; i < packed.acrossY.length; i++) {
    const at = i * 8;
    curves.push({
      fromId: ids[packed.ends[i * 2]!]!,
      toId: ids[packed.ends[i * 2 + 1]!]!,
      kind: packed.kinds[i]!,
      direction: packed.directions[i]!,
      label: packed.labels[i]!,
      axis: packed.acrossY[i] ? "y" : "x",
      start: { x: points[at]!, y: points[at + 1]! },
      end: { x: points[at + 2]!, y: points[at + 3]! },
      c1: { x: points[at + 4]!, y: points[at + 5]! },
      c2: { x: points[at + 6]!, y: points[at + 7]! },
    });
  }
  return curves;
}

function packPorts(ports: RelationLayout["ports"]): PackedPorts {
  const packed: PackedPorts = {
    connections: new Int32Array(ports.size),
    flags: new Uint8Array(ports.size),
    points: new Float64Array(ports.size * 4),
  };
  let k = 0;
  for (const [connection, port] of ports) {
    packed.connections[k] = connection;
    let flags = 0;
    if (port.start) {
      flags |= HAS_START;
      packed.points[k * 4] = port.start.x;
      packed.points[k * 4 + 1] = port.start.y;
    }
    if (port.end) {
      flags |= HAS_END;
      packed.points[k * 4 + 2] = port.end.x;
      packed.points[k * 4 + 3] = port.end.y;
      if (Object.keys(port)[0] === "end") flags |= END_FIRST;
    }
    packed.flags[k++] = flags;
  }
  return packed;
}

function unpackPorts(packed: PackedPorts): RelationLayout["ports"] {
  const ports: RelationLayout["ports"] = new Map();
  const { points } = packed;
  for (let k = 0; k < packed.flags.length; k++) {
    const flags = packed.flags[k]!;
    const start = flags & HAS_START ? { x: points[k * 4]!, y: points[k * 4 + 1]! } : undefined;
    const end = flags & HAS_END ? { x: points[k * 4 + 2]!, y: points[k * 4 + 3]! } : undefined;
    const port: { start?: Point; end?: Point } = {};
    if (flags & END_FIRST) port.end = end;
    if (start) port.start = start;
    if (end) port.end = end;
    ports.set(packed.connections[k]!, port);
  }
  return ports;
}

const ACROSS_Y = 1;
const ORDERED = 2;
const REVERSE = 4;
const TURN = 8;
const EXIT = 16;

function packConnections(connections: readonly LayoutConnection[], place: Map<string, number>): PackedConnections {
  const packed: PackedConnections = {
    ends: new Int32Array(connections.length * 2),
    flags: new Uint8Array(connections.length),
    numbers: new Float64Array(connections.length * 3),
    paths: [],
  };
  connections.forEach((connection, i) => {
    packed.ends[i * 2] = place.get(connection.source)!;
    packed.ends[i * 2 + 1] = place.get(connection.target)!;
    let flags = connection.axis === "y" ? ACROSS_Y : 0;
    if (connection.ordered) flags |= ORDERED;
    if (connection.reverse) flags |= REVERSE;
    packed.numbers[i * 3] = connection.lane;
    if (connection.branchTurn !== undefined) {
      flags |= TURN;
      packed.numbers[i * 3 + 1] = connection.branchTurn;
    }
    if (connection.exitOffset !== undefined) {
      flags |= EXIT;
      packed.numbers[i * 3 + 2] = connection.exitOffset;
    }
    packed.flags[i] = flags;
    if (connection.path) packed.paths.push([i, connection.path]);
  });
  return packed;
}

// The connections back as records, fields in the order the layout gives them; where `same`
// holds an equal one at that index, that one is taken.
function unpackConnections(
  packed: PackedConnections,
  ids: readonly string[],
  same?: readonly LayoutConnection[],
): LayoutConnection[] {
  const paths = new Map(packed.paths);
  const connections: LayoutConnection[] = [];
  for (let i = 0; i < packed.flags.length; i++) {
    const flags = packed.flags[i]!;
    const connection: LayoutConnection = {
      source: ids[packed.ends[i * 2]!]!,
      target: ids[packed.ends[i * 2 + 1]!]!,
      axis: flags & ACROSS_Y ? "y" : "x",
      ordered: (flags & ORDERED) !== 0,
      lane: packed.numbers[i * 3]!,
    };
    if (flags & REVERSE) connection.reverse = true;
    if (flags & TURN) connection.branchTurn = packed.numbers[i * 3 + 1]!;
    if (flags & EXIT) connection.exitOffset = packed.numbers[i * 3 + 2]!;
    const path = paths.get(i);
    if (path) connection.path = path;
    const earlier = same?.[i];
    connections.push(earlier && sameConnection(earlier, connection) ? earlier : connection);
  }
  return connections;
}

function sameConnection(a: LayoutConnection, b: LayoutConnection): boolean {
  return (
    a.source === b.source &&
    a.target === b.target &&
    a.axis === b.axis &&
    a.ordered === b.ordered &&
    a.lane === b.lane &&
    a.reverse === b.reverse &&
    a.branchTurn === b.branchTurn &&
    a.exitOffset === b.exitOffset &&
    a.path === b.path
  );
}

// The placed positions in the order of the layout's, the order they are unpacked in.
function* placedInLayoutOrder(result: LayoutResult): Generator<[string, Point]> {
  for (const id of result.layout.positions.keys()) yield [id, result.placement.positions.get(id)!];
}

export function packResult(job: LayoutJob, result: LayoutResult): PackedResult {
  const place = new Map<string, number>();
  job.ids.forEach((id, i) => {
    if (!place.has(id)) place.set(id, i);
  });
  const heightCards = new Int32Array(result.heights.size);
  const heights = new Float64Array(result.heights.size);
  let k = 0;
  for (const [id, height] of result.heights) {
    heightCards[k] = place.get(id)!;
    heights[k++] = height;
  }
  const positions = result.layout.positions;
  const positionCards = new Int32Array(positions.size);
  const laidOut = new Float64Array(positions.size * 2);
  const placed = new Float64Array(positions.size * 2);
  k = 0;
  for (const [id, at] of positions) {
    positionCards[k] = place.get(id)!;
    laidOut[k * 2] = at.x;
    laidOut[k * 2 + 1] = at.y;
    const final = result.placement.positions.get(id)!;
    placed[k * 2] = final.x;
    placed[k * 2 + 1] = final.y;
    k++;
  }
  return {
    projectId: result.projectId,
    heightCards,
    heights,
    positionCards,
    laidOut,
    placed,
    connections: packConnections(result.layout.connections, place),
    placedConnections: packConnections(result.placement.connections, place),
    curves: packCurves(result.basis.relations.curves, place),
    ports: packPorts(result.basis.relations.ports),
    bounds: result.basis.bounds,
    connectors: result.basis.connectors,
    cells: cardCells(placedInLayoutOrder(result), result.heights),
  };
}

function unpackPositions(ids: readonly string[], cards: Int32Array, places: Float64Array): Map<string, Point> {
  const positions = new Map<string, Point>();
  for (let k = 0; k < cards.length; k++) positions.set(ids[cards[k]!]!, { x: places[k * 2]!, y: places[k * 2 + 1]! });
  return positions;
}

// The view reads the placement; the layout before placing only while a card is dragged, so its
// records are made on first read.
export function unpackResult(job: LayoutJob, packed: PackedResult): LayoutResult {
  const { ids } = job;
  const heights = new Map<string, number>();
  for (let k = 0; k < packed.heightCards.length; k++) heights.set(ids[packed.heightCards[k]!]!, packed.heights[k]!);
  const placement: Placement = {
    positions: unpackPositions(ids, packed.positionCards, packed.placed),
    connections: unpackConnections(packed.placedConnections, ids),
  };
  let layout: MapLayout | null = null;
  return {
    projectId: packed.projectId,
    heights,
    get layout() {
      layout ??= {
        positions: unpackPositions(ids, packed.positionCards, packed.laidOut),
        connections: unpackConnections(packed.connections, ids, placement.connections),
      };
      return layout;
    },
    placement,
    basis: {
      relations: { curves: unpackCurves(packed.curves, ids), ports: unpackPorts(packed.ports) },
      bounds: packed.bounds,
      connectors: packed.connectors,
    },
    cells: packed.cells,
  };
}

// Each card's height for the view: measured where known, else estimated; with the body when
// bodies are open.
export function viewHeights(
  cards: readonly Card[],
  measured: ReadonlyMap<string, Measured>,
  expanded: boolean,
): Map<string, number> {
  const heights = new Map<string, number>();
  for (const card of cards) {
    const known = measured.get(card.id);
    heights.set(
      card.id,
      expanded ? (known?.full ?? estimateCardHeight(card)) : (known?.heading ?? estimateHeadingHeight(card)),
    );
  }
  return heights;
}

export function layoutJob(
  project: Project,
  measured: ReadonlyMap<string, Measured>,
  expanded: boolean,
  preset: number,
): LayoutJob {
  const job: LayoutJob = {
    projectId: project.projectId,
    rootCardId: project.rootCardId,
    ids: [],
    titles: [],
    layerTitles: [],
    bodies: [],
    children: [],
    sequences: [],
    origins: [],
    positions: [],
    relations: [],
    measured: [...measured],
    expanded,
    preset,
  };
  for (const card of project.cards) {
    job.ids.push(card.id);
    job.titles.push(card.title);
    job.layerTitles.push(card.layerTitle);
    job.bodies.push(card.body);
    job.children.push(card.children);
    job.sequences.push(card.sequence);
    job.origins.push(card.origin);
    job.positions.push(card.position);
    job.relations.push(card.relations);
  }
  return job;
}

// The cards as the layout sees them: every field it reads, nothing else.
export function jobProject(job: LayoutJob): Project {
  const cards: Card[] = job.ids.map((id, i) => {
    const card: Card = { id, title: job.titles[i]!, body: job.bodies[i]! };
    const layerTitle = job.layerTitles[i];
    if (layerTitle !== undefined) card.layerTitle = layerTitle;
    const children = job.children[i];
    if (children !== undefined) card.children = children;
    const sequence = job.sequences[i];
    if (sequence !== undefined) card.sequence = sequence;
    const origin = job.origins[i];
    if (origin !== undefined) card.origin = origin;
    const position = job.positions[i];
    if (position !== undefined) card.position = position;
    const relations = job.relations[i];
    if (relations !== undefined) card.relations = relations;
    return card;
  });
  return { schemaVersion: 1, projectId: job.projectId, title: "", rootCardId: job.rootCardId, cards };
}

export function runLayoutJob(job: LayoutJob): LayoutResult {
  const project = jobProject(job);
  const heights = viewHeights(project.cards, new Map(job.measured), job.expanded);
  const layout = layoutMap(project, hierarchyEdges(project, true), heights, job.preset);
  const placement = placeMap(project, layout, heights, null);
  const basis = geometryBasis(project, placement, heights, job.expanded);
  return { projectId: job.projectId, heights, layout, placement, basis };
}

// The cards nearest the root along the hierarchy, at most `limit` of them, as a map of their
// own: what the first view shows while the whole map is still being laid out.
export function neighbourhood(project: Project, limit: number): Project {
  const byId = new Map<string, Card>();
  for (const card of project.cards) if (!byId.has(card.id)) byId.set(card.id, card);
  const start = byId.get(project.rootCardId) ?? project.cards[0];
  if (!start) return project;
  const chosen = [start];
  const seen = new Set([start.id]);
  for (let i = 0; i < chosen.length && chosen.length < limit; i++) {
    const card = chosen[i]!;
    for (const id of card.children ?? cardLinks(card.body)) {
      const child = byId.get(id);
      if (!child || seen.has(id)) continue;
      seen.add(id);
      chosen.push(child);
      if (chosen.length >= limit) break;
    }
  }
  return { ...project, cards: chosen };
}
