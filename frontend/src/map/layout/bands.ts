// The band presets: each generation of one layout tree in a row below the previous one.

import { cardWidth, type LayoutConnection, type Point } from "./geometry";
import type { LayoutNode } from "./layoutMap";

const TRACK = 20;

interface Drop {
  source: LayoutNode;
  target: LayoutNode;
  ordered: boolean;
  from: number;
  to: number;
}

// Lays out one layout tree from `cursor` rightwards, adds its positions and connections and
// returns where the next tree may start.
export function bandLayout(
  root: LayoutNode,
  preset: number,
  g: number,
  cursor: number,
  positions: Map<string, Point>,
  connections: LayoutConnection[],
): number {
  const compact = preset === 8;
  const rows = formRows(root, compact);
  const rowOf = new Map<LayoutNode, number>();
  rows.forEach((row, r) => row.forEach((card) => rowOf.set(card, r)));

  // Across: each row centred on 0, or in the compact route under its cards' parents.
  const x = new Map<LayoutNode, number>();
  rows.forEach((row, r) => {
    let centre = 0;
    if (compact && r > 0) {
      const parents = [...new Set(row.map((card) => card.parent!))];
      centre = parents.reduce((sum, parent) => sum + x.get(parent)! + cardWidth / 2, 0) / parents.length;
    }
    const width = row.length * cardWidth + (row.length - 1) * g;
    row.forEach((card, i) => x.set(card, centre - width / 2 + i * (cardWidth + g)));
  });

  // Connections: steps side by side in a row, everything else dropping down from the source.
  const beside: LayoutConnection[] = [];
  const drops: Drop[] = [];
  for (const row of rows) {
    for (const card of row) {
      const parent = card.parent;
      if (!parent) continue;
      const step = parent.sequence.indexOf(card);
      const previous = step > 0 ? parent.sequence[step - 1]! : null;
      const source = previous && rowOf.get(previous) === rowOf.get(card) ? previous : parent;
      if (rowOf.get(source) === rowOf.get(card)) {
        const lane = (x.get(source)! + cardWidth + x.get(card)!) / 2 - x.get(source)!;
        beside.push({ source: source.id, target: card.id, axis: "x", ordered: step >= 0, lane });
      } else {
        drops.push({ source, target: card, ordered: step >= 0, from: rowOf.get(source)!, to: rowOf.get(card)! });
      }
    }
  }

  // The gap above each row holds one track per source passing through it.
  const tracks = rows.map(() => [] as LayoutNode[]);
  if (compact) {
    const addTrack = (r: number, source: LayoutNode) => {
      if (!tracks[r]!.includes(source)) tracks[r]!.push(source);
    };
    for (const drop of drops) {
      if (drop.to > drop.from + 1) addTrack(drop.from + 1, drop.source);
      addTrack(drop.to, drop.source);
    }
  }
  const gaps = tracks.map((list, r) => (r === 0 ? 0 : compact ? Math.max(g, (list.length + 1) * TRACK) : g));
  const tops: number[] = [];
  rows.forEach((row, r) => {
    tops.push(r === 0 ? 0 : tops[r - 1]! + Math.max(...rows[r - 1]!.map((card) => card.height)) + gaps[r]!);
  });
  const trackY = (r: number, source: LayoutNode): number => {
    if (!compact) return tops[r]! - g / 2;
    const list = tracks[r]!;
    return tops[r]! - gaps[r]! / 2 + (list.indexOf(source) - (list.length - 1) / 2) * TRACK;
  };

  let minX = Infinity;
  let maxX = -Infinity;
  for (const left of x.values()) {
    minX = Math.min(minX, left);
    maxX = Math.max(maxX, left + cardWidth);
  }

  let leftTracks = 0;
  let rightTracks = 0;
  for (const drop of drops) {
    const { source, target } = drop;
    const sx = x.get(source)!;
    const sy = tops[drop.from]!;
    const connection: LayoutConnection = {
      source: source.id,
      target: target.id,
      axis: "y",
      ordered: drop.ordered,
      lane: trackY(drop.to, source) - sy,
    };
    // A drop that starts right above another source's card of the next row would read as
    // entering it; above its own child the straight line is the truth.
    if (compact && rows[drop.from + 1]!.some((card) => card.parent !== source && Math.abs(x.get(card)! - sx) <= TRACK))
      connection.exitOffset = TRACK;
    if (drop.to > drop.from + 1) {
      const leftward = x.get(target)! < sx;
      const side = leftward ? minX - TRACK * ++leftTracks : maxX + TRACK * ++rightTracks;
      connection.path = {
        exit: "bottom",
        bends: [
          { x: side - sx, y: trackY(drop.from + 1, source) - sy },
          { x: side - sx, y: trackY(drop.to, source) - sy },
        ],
      };
    }
    connections.push(connection);
  }
  connections.push(...beside);

  const shift = cursor + leftTracks * TRACK - minX;
  rows.forEach((row, r) => row.forEach((card) => positions.set(card.id, { x: x.get(card)! + shift, y: tops[r]! })));
  return maxX + shift + rightTracks * TRACK + 2 * g;
}

// Generation by generation: each card's sequence as one group, then its other children one by
// one. The compact route starts with the root's sequence beside the root and breaks a
// generation into rows no longer than that first row (at least 3).
function formRows(root: LayoutNode, compact: boolean): LayoutNode[][] {
  const rows: LayoutNode[][] = [];
  const limit = Math.max(3, root.sequence.length + 1);
  let generation: LayoutNode[][] = compact && root.sequence.length > 0 ? [[root], root.sequence] : [[root]];
  let first = true;
  while (generation.length > 0) {
    if (!compact || first) {
      rows.push(generation.flat());
    } else {
      let row: LayoutNode[] = [];
      for (const group of generation) {
        if (row.length > 0 && row.length + group.length > limit) {
          rows.push(row);
          row = [];
        }
        row.push(...group);
      }
      rows.push(row);
    }
    const next: LayoutNode[][] = [];
    for (const card of generation.flat()) {
      const sequenceDone = compact && card === root;
      if (!sequenceDone && card.sequence.length > 0) next.push(card.sequence);
      for (const child of card.tree) if (!card.sequence.includes(child)) next.push([child]);
    }
    generation = next;
    first = false;
  }
  return rows;
}
