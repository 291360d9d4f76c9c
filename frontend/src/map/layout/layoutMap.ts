// The computed layout of a whole map: a layout tree over the card hierarchy, then either nested
// subtrees placed bottom-up around their cards or, for the band presets, rows by generation.

import type { Card, Project } from "../../backend/types";
import { bandLayout } from "./bands";
import { connectorPoints } from "./connector";
import {
  cardWidth,
  heightOf,
  otherAxis,
  type Axis,
  type Box,
  type LayoutConnection,
  type MapLayout,
  type Point,
} from "./geometry";
import { hierarchyRoots } from "./hierarchy";
import { defaultPreset } from "./presets";

// One card of the layout tree. Offsets and boxes are relative: a node's offset to its layout
// parent's top-left corner, its box (the subtree's extent) to its own top-left corner.
export interface LayoutNode {
  id: string;
  card: Card;
  height: number;
  parent: LayoutNode | null;
  axis: Axis;
  parentAxis?: Axis;
  routeAxis?: Axis;
  continuation?: Axis;
  tree: LayoutNode[];
  sequence: LayoutNode[];
  branches: LayoutNode[];
  singleChain: boolean;
  dx: number;
  dy: number;
  box: Box;
  placed: LayoutNode[];
  links: Link[];
}

// A connection drawn at one node's level, with its polylines in that node's coordinates: one
// for the cards' heights and one for cards of no height, since heights change once measured.
// Only contour packing reads the second, and most links never meet it, so it is made on first
// use from the places the link was made with.
interface Link {
  connection: LayoutConnection;
  from: Point;
  to: Point;
  line: Point[];
  flat: Point[] | null;
}

function linkLines(link: Link): [Point[], Point[]] {
  link.flat ??= connectorPoints(link.connection, { position: link.from, height: 0 }, { position: link.to, height: 0 });
  return [link.line, link.flat];
}

const FIXED_AXIS_PRESETS = new Set([3, 4, 7, 10]);

// What a node without children, placed subtrees or links holds: one shared list each, frozen,
// in place of five empty lists a card (most cards of a large map are leaves). A node gets its
// own list on its first entry.
const NO_NODES = Object.freeze([]) as readonly LayoutNode[] as LayoutNode[];
const NO_LINKS = Object.freeze([]) as readonly Link[] as Link[];
// Every node's box until its subtree is placed; placing gives it its own.
const NO_BOX: Box = Object.freeze({ minX: 0, minY: 0, maxX: 0, maxY: 0 });

export function layoutMap(
  project: Project,
  edges: Map<string, string[]>,
  heights: Map<string, number>,
  preset: number = defaultPreset,
): MapLayout {
  const roots = buildLayoutTree(project, edges, heights, preset);
  const positions = new Map<string, Point>();
  const connections: LayoutConnection[] = [];

  if (preset === 6 || preset === 8) {
    let cursor = 0;
    for (const root of roots) cursor = bandLayout(root, preset, gapOf(preset), cursor, positions, connections);
    return { positions: inMapOrder(project, positions), connections };
  }

  const g = gapOf(preset);
  const order = breadthFirst(roots);
  for (let i = order.length - 1; i >= 0; i--) placeSubtree(order[i]!, preset, g);

  // Layout roots stand side by side at y = 0, g apart.
  let cursor = 0;
  for (const root of roots) {
    root.dx = cursor - root.box.minX;
    root.dy = 0;
    cursor = root.dx + root.box.maxX + g;
  }
  for (const node of order) {
    const base = node.parent ? positions.get(node.parent.id)! : { x: 0, y: 0 };
    positions.set(node.id, { x: base.x + node.dx, y: base.y + node.dy });
    for (const link of node.links) connections.push(link.connection);
  }
  return { positions: inMapOrder(project, positions), connections };
}

function gapOf(preset: number): number {
  return preset === 5 ? 48 : 64;
}

function inMapOrder(project: Project, positions: Map<string, Point>): Map<string, Point> {
  const ordered = new Map<string, Point>();
  for (const card of project.cards) {
    const position = positions.get(card.id);
    if (position && !ordered.has(card.id)) ordered.set(card.id, position);
  }
  return ordered;
}

function breadthFirst(roots: LayoutNode[]): LayoutNode[] {
  const order = [...roots];
  for (let i = 0; i < order.length; i++) order.push(...order[i]!.tree);
  return order;
}

// Every card once: trees from the hierarchy's roots first, then from any card not reached yet.
function buildLayoutTree(
  project: Project,
  edges: Map<string, string[]>,
  heights: Map<string, number>,
  preset: number,
): LayoutNode[] {
  const base: Axis = preset === 4 || preset === 7 ? "y" : "x";
  const fixed = FIXED_AXIS_PRESETS.has(preset);
  const cards = new Map<string, Card>();
  for (const card of project.cards) if (!cards.has(card.id)) cards.set(card.id, card);
  const visited = new Set<string>();
  const roots: LayoutNode[] = [];

  const makeNode = (card: Card, parent: LayoutNode | null, axis: Axis): LayoutNode => ({
    id: card.id,
    card,
    height: heightOf(heights, card.id),
    parent,
    axis,
    // Every node gets every field at once, so that all nodes share one shape and the walks over
    // a large map read them without falling back to generic property lookups.
    parentAxis: undefined,
    routeAxis: undefined,
    continuation: undefined,
    tree: NO_NODES,
    sequence: NO_NODES,
    branches: NO_NODES,
    singleChain: false,
    dx: 0,
    dy: 0,
    box: NO_BOX,
    placed: NO_NODES,
    links: NO_LINKS,
  });

  const expand = (node: LayoutNode) => {
    for (const childId of edges.get(node.id) ?? []) {
      const child = cards.get(childId);
      if (!child || visited.has(childId)) continue;
      visited.add(childId);
      if (node.tree === NO_NODES) node.tree = [];
      node.tree.push(makeNode(child, node, base));
    }
    const inSequence = new Set<string>();
    // Most cards have no sequence: their branches are their tree children, with no lookups made.
    if (node.card.sequence && node.card.sequence.length > 0 && node.tree.length > 0) {
      const byId = new Map(node.tree.map((child) => [child.id, child]));
      for (const member of node.card.sequence) {
        const child = byId.get(member);
        if (!child || inSequence.has(member)) continue;
        inSequence.add(member);
        if (node.sequence === NO_NODES) node.sequence = [];
        node.sequence.push(child);
      }
      node.branches = node.tree.filter((child) => !inSequence.has(child.id));
    } else if (node.tree.length > 0) node.branches = node.tree.slice();
    const only = node.tree.length === 1 ? node.tree[0]! : null;
    node.singleChain = only !== null && (inSequence.has(only.id) || !only.card.origin?.selection);

    if (node.singleChain) {
      node.continuation ??= node.routeAxis
        ? otherAxis(node.routeAxis)
        : preset === 7
          ? "y"
          : node.sequence.length > 0
            ? node.axis
            : otherAxis(node.axis);
      only!.axis = node.axis;
      only!.parentAxis = node.parentAxis;
      only!.continuation = node.continuation;
      return;
    }
    if (node.sequence.length === 0)
      node.axis = node.routeAxis ?? (preset === 2 && node.parentAxis ? node.parentAxis : node.axis);
    for (const child of node.tree) {
      child.axis = fixed ? base : otherAxis(node.axis);
      child.parentAxis = node.axis;
      if (node.sequence.length >= 2 && inSequence.has(child.id)) child.routeAxis = node.axis;
    }
  };

  for (const id of [...hierarchyRoots(project, edges), ...cards.keys()]) {
    const card = cards.get(id);
    if (!card || visited.has(id)) continue;
    visited.add(id);
    const root = makeNode(card, null, base);
    roots.push(root);
    const queue = [root];
    for (let i = 0; i < queue.length; i++) {
      expand(queue[i]!);
      queue.push(...queue[i]!.tree);
    }
  }
  return roots;
}

// --- coordinates along an axis ---

function extent(node: LayoutNode, axis: Axis): number {
  return axis === "x" ? cardWidth : node.height;
}

function offset(node: LayoutNode, axis: Axis): number {
  return axis === "x" ? node.dx : node.dy;
}

function setOffset(node: LayoutNode, axis: Axis, value: number): void {
  if (axis === "x") node.dx = value;
  else node.dy = value;
}

function low(box: Box, axis: Axis): number {
  return axis === "x" ? box.minX : box.minY;
}

function high(box: Box, axis: Axis): number {
  return axis === "x" ? box.maxX : box.maxY;
}

// A child's box in its layout parent's coordinates.
function childLow(child: LayoutNode, axis: Axis): number {
  return offset(child, axis) + low(child.box, axis);
}

function childHigh(child: LayoutNode, axis: Axis): number {
  return offset(child, axis) + high(child.box, axis);
}

function size(child: LayoutNode, axis: Axis): number {
  return high(child.box, axis) - low(child.box, axis);
}

function overlapsBand(from: number, to: number, bandLow: number, bandHigh: number): boolean {
  return from < bandHigh && to > bandLow;
}

// The farthest coordinate along `axis` (lowest when `side` is -1, highest when 1) of whatever
// the subtree at (x, y) holds inside the band (bandLow, bandHigh) of the other axis: its cards
// and connectors. Parts of a subtree that cannot beat the best found so far are skipped.
function contour(
  node: LayoutNode,
  x: number,
  y: number,
  axis: Axis,
  side: -1 | 1,
  bandLow: number,
  bandHigh: number,
  best = side * -Infinity,
): number {
  const across = otherAxis(axis);
  const shift = axis === "x" ? x : y;
  const shiftAcross = axis === "x" ? y : x;
  const box = node.box;
  if (!overlapsBand(low(box, across) + shiftAcross, high(box, across) + shiftAcross, bandLow, bandHigh)) return best;
  if (side < 0 ? low(box, axis) + shift >= best : high(box, axis) + shift <= best) return best;
  const consider = (from: number, to: number, acrossFrom: number, acrossTo: number) => {
    if (!overlapsBand(acrossFrom + shiftAcross, acrossTo + shiftAcross, bandLow, bandHigh)) return;
    best = side < 0 ? Math.min(best, from + shift) : Math.max(best, to + shift);
  };
  consider(0, extent(node, axis), 0, extent(node, across));
  for (const link of node.links) {
    for (const line of linkLines(link)) {
      for (let i = 1; i < line.length; i++) {
        const a = line[i - 1]!;
        const b = line[i]!;
        const [from, to] =
          axis === "x" ? [Math.min(a.x, b.x), Math.max(a.x, b.x)] : [Math.min(a.y, b.y), Math.max(a.y, b.y)];
        const [acrossFrom, acrossTo] =
          axis === "x" ? [Math.min(a.y, b.y), Math.max(a.y, b.y)] : [Math.min(a.x, b.x), Math.max(a.x, b.x)];
        consider(from, to, acrossFrom, acrossTo);
      }
    }
  }
  for (const child of node.placed)
    best = contour(child, x + child.dx, y + child.dy, axis, side, bandLow, bandHigh, best);
  return best;
}

// --- placing one subtree around its card ---

interface Frame {
  node: LayoutNode;
  preset: number;
  g: number;
}

function placeSubtree(node: LayoutNode, preset: number, g: number): void {
  node.box = { minX: 0, minY: 0, maxX: cardWidth, maxY: node.height };
  const frame = { node, preset, g };
  const chain = node.singleChain ? node.tree : node.sequence;
  const branches = node.singleChain ? [] : node.branches;
  const along = node.singleChain ? node.continuation! : node.axis;
  const atRoot = node.parent === null;
  const sectorRoot = preset === 9 && atRoot && node.sequence.length > 0;

  if (chain.length > 0) placeChain(frame, chain, along, branches.length === 0, sectorRoot);
  if (branches.length === 0) return;
  if (preset === 7) placeTwoSided(frame, branches, atRoot);
  else if (preset === 9 && atRoot) placeSectors(frame, branches, sectorRoot);
  else if (preset === 3 || preset === 10) placeGrid(frame, branches, preset === 3 ? 1 : branches.length >= 6 ? 3 : 2);
  else placeRow(frame, branches, along, chain.length > 0);
}

function sourceCorner(node: LayoutNode, source: LayoutNode): Point {
  return source === node ? { x: 0, y: 0 } : { x: source.dx, y: source.dy };
}

// Records a placed child and a connection into it, and grows the box over both.
function attach(
  frame: Frame,
  child: LayoutNode | null,
  connection: LayoutConnection,
  source: LayoutNode,
  target: LayoutNode,
): void {
  const { node } = frame;
  if (child) {
    if (node.placed === NO_NODES) node.placed = [];
    node.placed.push(child);
    grow(node.box, childLow(child, "x"), childLow(child, "y"), childHigh(child, "x"), childHigh(child, "y"));
  }
  const from = sourceCorner(node, source);
  const to = { x: target.dx, y: target.dy };
  const line = connectorPoints(
    connection,
    { position: from, height: source.height },
    { position: to, height: target.height },
  );
  for (const point of line) grow(node.box, point.x, point.y, point.x, point.y);
  if (node.links === NO_LINKS) node.links = [];
  node.links.push({ connection, from, to, line, flat: null });
}

function grow(box: Box, minX: number, minY: number, maxX: number, maxY: number): void {
  box.minX = Math.min(box.minX, minX);
  box.minY = Math.min(box.minY, minY);
  box.maxX = Math.max(box.maxX, maxX);
  box.maxY = Math.max(box.maxY, maxY);
}

// The chain: a node's sequence (or its only child) one after another along `along`.
function placeChain(frame: Frame, chain: LayoutNode[], along: Axis, noBranches: boolean, sectorRoot: boolean): void {
  const { node, g } = frame;
  const across = otherAxis(along);
  const routeAlong = node.routeAxis === along;

  // A chain running the same way as the node's own route would collide with the route's next
  // step, so it moves past the node to run beside it.
  let centre = extent(node, across) / 2;
  if (routeAlong || sectorRoot) {
    let reach = 0;
    for (const card of chain) reach = Math.max(reach, extent(card, across) / 2 + Math.max(0, -low(card.box, across)));
    centre = extent(node, across) + g + reach;
  }
  for (const card of chain) setOffset(card, across, centre - extent(card, across) / 2);

  if (sectorRoot) {
    let total = -g;
    for (const card of chain) total += size(card, along) + g;
    let cursor = extent(node, along) / 2 - total / 2;
    for (const card of chain) {
      setOffset(card, along, cursor - low(card.box, along));
      cursor += size(card, along) + g;
    }
  } else {
    const first = chain[0]!;
    let start = low(first.box, along);
    if (noBranches && !node.routeAxis && packs(frame.preset)) {
      const [x, y] = along === "x" ? [0, first.dy] : [first.dx, 0];
      const packed = contour(first, x, y, along, -1, -g, extent(node, across) + g);
      if (Number.isFinite(packed)) start = packed;
    }
    setOffset(first, along, extent(node, along) + g - start);
    for (let i = 1; i < chain.length; i++)
      setOffset(chain[i]!, along, childHigh(chain[i - 1]!, along) + g - low(chain[i]!.box, along));
  }

  const inSequence = new Set(node.sequence);
  chain.forEach((card, i) => {
    const source = i === 0 ? node : chain[i - 1]!;
    const ordered = i > 0 || inSequence.has(card);
    let connection: LayoutConnection;
    if (i === 0 && sectorRoot) {
      connection = { source: node.id, target: card.id, axis: "y", ordered, lane: node.height + g / 2 };
    } else {
      const sourceStart = source === node ? 0 : offset(source, along);
      const lane = (sourceStart + extent(source, along) + offset(card, along)) / 2 - sourceStart;
      connection = { source: source.id, target: card.id, axis: along, ordered, lane };
      if (i === 0 && routeAlong) connection.branchTurn = extent(node, across) + g / 2;
    }
    attach(frame, card, connection, source, card);
  });
}

function packs(preset: number): boolean {
  return preset !== 7 && preset !== 9;
}

// Stacks subtrees one after another along `axis`, g apart, the first box starting at `start`.
function stack(children: LayoutNode[], axis: Axis, start: number, g: number): void {
  let cursor = start;
  for (const child of children) {
    setOffset(child, axis, cursor - low(child.box, axis));
    cursor += size(child, axis) + g;
  }
}

function stackCentred(children: LayoutNode[], axis: Axis, centre: number, g: number): void {
  let total = -g;
  for (const child of children) total += size(child, axis) + g;
  stack(children, axis, centre - total / 2, g);
}

// Branch children in one row beside the node, on its far side across the chain's direction.
function placeRow(frame: Frame, branches: LayoutNode[], along: Axis, hasChain: boolean): void {
  const { node, preset, g } = frame;
  const across = otherAxis(along);
  const afterNode = node.routeAxis !== undefined && node.routeAxis !== along && hasChain;
  if (afterNode) {
    stack(branches, along, extent(node, along) + g, g);
  } else if (across === "x" || preset === 5) {
    const first = branches[0]!;
    setOffset(first, along, extent(node, along) / 2 - extent(first, along) / 2);
    stack(branches.slice(1), along, childHigh(first, along) + g, g);
  } else {
    stackCentred(branches, along, extent(node, along) / 2, g);
  }

  let rowLow = Infinity;
  let rowHigh = -Infinity;
  let centresLow = 0;
  let centresHigh = extent(node, along);
  for (const child of branches) {
    rowLow = Math.min(rowLow, childLow(child, along));
    rowHigh = Math.max(rowHigh, childHigh(child, along));
    const centre = offset(child, along) + extent(child, along) / 2;
    centresLow = Math.min(centresLow, centre);
    centresHigh = Math.max(centresHigh, centre);
  }

  let edge = high(node.box, across);
  if (preset === 4 && along === "y" && hasChain) {
    // A column beside a downward chain only has to clear the part of the chain next to it.
    const reach = contour(node, 0, 0, across, 1, rowLow - g, rowHigh + g);
    edge = Math.max(extent(node, across), Number.isFinite(reach) ? reach : -Infinity);
  }
  const lane = edge + g / 2;
  // Without a chain or a route, a subtree only has to keep clear of the node and of the lane's
  // span; what lies beyond may tuck in behind the lane.
  const packed = packs(preset) && !node.routeAxis && !hasChain;
  for (const child of branches) {
    let start = low(child.box, across);
    if (packed) {
      const [x, y] = along === "x" ? [child.dx, 0] : [0, child.dy];
      const reach = contour(child, x, y, across, -1, centresLow - g, centresHigh + g);
      if (Number.isFinite(reach)) start = reach;
    }
    setOffset(child, across, lane + g / 2 - start);
  }
  for (const child of branches) {
    const connection: LayoutConnection = { source: node.id, target: child.id, axis: across, ordered: false, lane };
    if (afterNode) connection.branchTurn = extent(node, along) + g / 2;
    attach(frame, child, connection, node, child);
  }
}

// Two columns, right and left of the node, balanced by height.
function placeTwoSided(frame: Frame, branches: LayoutNode[], atRoot: boolean): void {
  const { node, g } = frame;
  const right: LayoutNode[] = [];
  const left: LayoutNode[] = [];
  let rightTotal = 0;
  let leftTotal = 0;
  for (const child of branches) {
    if (rightTotal <= leftTotal) {
      right.push(child);
      rightTotal += size(child, "y") + g;
    } else {
      left.push(child);
      leftTotal += size(child, "y") + g;
    }
  }
  for (const [column, reverse] of [
    [right, false],
    [left, true],
  ] as const) {
    if (column.length === 0) continue;
    if (atRoot) stackCentred(column, "y", node.height / 2, g);
    else stack(column, "y", node.height + g, g);
    placeColumnBeside(frame, column, reverse);
  }
}

function placeColumnBeside(frame: Frame, column: LayoutNode[], reverse: boolean): void {
  const { node, g } = frame;
  const lane = reverse ? node.box.minX - g / 2 : node.box.maxX + g / 2;
  for (const child of column) {
    child.dx = reverse ? lane - g / 2 - child.box.maxX : lane + g / 2 - child.box.minX;
  }
  for (const child of column) {
    const connection: LayoutConnection = { source: node.id, target: child.id, axis: "x", ordered: false, lane };
    if (reverse) connection.reverse = true;
    attach(frame, child, connection, node, child);
  }
}

// Branches of a root dealt round its sides: right, left, down and up (no down side when the
// root's sequence already runs below it).
function placeSectors(frame: Frame, branches: LayoutNode[], sequenceBelow: boolean): void {
  const { node, g } = frame;
  const sides = sequenceBelow ? (["right", "left", "up"] as const) : (["right", "left", "down", "up"] as const);
  const dealt = {
    right: [] as LayoutNode[],
    left: [] as LayoutNode[],
    down: [] as LayoutNode[],
    up: [] as LayoutNode[],
  };
  branches.forEach((child, i) => dealt[sides[i % sides.length]!].push(child));

  if (dealt.right.length > 0) {
    stackCentred(dealt.right, "y", node.height / 2, g);
    placeColumnBeside(frame, dealt.right, false);
  }
  if (dealt.left.length > 0) {
    // Subtrees on the left still grow rightwards, towards the root; their connections turn at
    // the left lane and enter from above instead of through them.
    const column = dealt.left;
    stackCentred(column, "y", node.height / 2, g);
    const lane = node.box.minX - g / 2;
    for (const child of column) child.dx = lane - g / 2 - child.box.maxX;
    for (const child of column) {
      const above = childLow(child, "y") - g / 2;
      const connection: LayoutConnection = {
        source: node.id,
        target: child.id,
        axis: "x",
        ordered: false,
        lane,
        reverse: true,
        path: {
          exit: "left",
          bends: [
            { x: lane, y: node.height / 2 },
            { x: lane, y: above },
          ],
        },
      };
      attach(frame, child, connection, node, child);
    }
  }
  if (dealt.down.length > 0) {
    const row = dealt.down;
    stackCentred(row, "x", cardWidth / 2, g);
    const lane = node.box.maxY + g / 2;
    for (const child of row) child.dy = lane + g / 2 - child.box.minY;
    for (const child of row)
      attach(frame, child, { source: node.id, target: child.id, axis: "y", ordered: false, lane }, node, child);
  }
  if (dealt.up.length > 0) {
    // The upper row is reached round the left edge and entered from above, clear of the node's
    // other sides.
    const row = dealt.up;
    stackCentred(row, "x", cardWidth / 2, g);
    const turn = node.box.minY - g / 2;
    for (const child of row) child.dy = node.box.minY - g - child.box.maxY;
    let rowLeft = Infinity;
    let rowTop = Infinity;
    for (const child of row) {
      rowLeft = Math.min(rowLeft, childLow(child, "x"));
      rowTop = Math.min(rowTop, childLow(child, "y"));
    }
    const edge = Math.min(node.box.minX, rowLeft) - g / 2;
    const lane = rowTop - g / 2;
    for (const child of row) {
      const connection: LayoutConnection = {
        source: node.id,
        target: child.id,
        axis: "y",
        ordered: false,
        lane,
        path: {
          exit: "top",
          bends: [
            { x: edge, y: turn },
            { x: edge, y: lane },
          ],
        },
      };
      attach(frame, child, connection, node, child);
    }
  }
}

// Branch children in a grid below the node; rows after the first are reached down its left edge.
function placeGrid(frame: Frame, branches: LayoutNode[], columns: number): void {
  const { node, g } = frame;
  const widths = new Array<number>(columns).fill(0);
  branches.forEach((child, i) => (widths[i % columns] = Math.max(widths[i % columns]!, size(child, "x"))));
  const starts: number[] = [];
  let cursor = 0;
  for (const width of widths) {
    starts.push(cursor);
    cursor += width + g;
  }

  const lanes: number[] = [];
  for (let row = 0; row * columns < branches.length; row++) {
    const cards = branches.slice(row * columns, (row + 1) * columns);
    const lane = node.box.maxY + g / 2;
    lanes.push(lane);
    cards.forEach((child, column) => {
      child.dx = starts[column]! - child.box.minX;
      child.dy = lane + g / 2 - child.box.minY;
    });
    for (const child of cards) {
      if (node.placed === NO_NODES) node.placed = [];
      node.placed.push(child);
      grow(node.box, childLow(child, "x"), childLow(child, "y"), childHigh(child, "x"), childHigh(child, "y"));
    }
  }
  const edge = node.box.minX - g / 2;
  branches.forEach((child, i) => {
    const row = Math.floor(i / columns);
    const connection: LayoutConnection = {
      source: node.id,
      target: child.id,
      axis: "y",
      ordered: false,
      lane: lanes[row]!,
    };
    if (row > 0)
      connection.path = {
        exit: "bottom",
        bends: [
          { x: edge, y: lanes[0]! },
          { x: edge, y: lanes[row]! },
        ],
      };
    attach(frame, null, connection, node, child);
  });
}
