// Small rules of the canvas that do not need a page: which cards are drawn and opened, where a
// dragged or created card lands, which card a step leads to, and the camera kept per project.

import type { Card } from "../../backend/types";
import { cardWidth, type LayoutConnection, type Point } from "../layout";
import type { Bounds } from "./camera";

export const RENDER_MARGIN = 120;
export const COMPACT_CARD_COUNT = 180;
export const COMPACT_SCALE = 0.4;
export const DRAG_THRESHOLD = 4;
export const POSITION_LIMIT = 200_000;
export const DETAILS_REVEAL = 0.82;

// Many cards seen from far away show their headings only, however they are set to open.
export function compactOverview(cardCount: number, scale: number): boolean {
  return cardCount >= COMPACT_CARD_COUNT && scale < COMPACT_SCALE;
}

export function showsBody(options: {
  alwaysExpand: boolean;
  cardCount: number;
  scale: number;
  revealed: boolean;
}): boolean {
  if (options.revealed) return true;
  return options.alwaysExpand && !compactOverview(options.cardCount, options.scale);
}

export function meets(position: Point, height: number, bounds: Bounds): boolean {
  return (
    position.x <= bounds.right &&
    position.x + cardWidth >= bounds.left &&
    position.y <= bounds.bottom &&
    position.y + height >= bounds.top
  );
}

// Cells are keyed by one number rather than a text, which a large map would make by the
// hundred thousand; the offset keeps both halves positive.
const CELL_OFFSET = 2 ** 25;
const cellKey = (cx: number, cy: number) => (cx + CELL_OFFSET) * 2 ** 26 + (cy + CELL_OFFSET);

const CELL = 1024;

// The grid's cells that hold cards, each with its cards by their place in the positions' order:
// flat lists, so that a large map's grid can be made with its layout, away from the page.
export interface CardCells {
  keys: Float64Array;
  // Where each cell's cards start in `members`, and one past the last cell's.
  starts: Int32Array;
  members: Int32Array;
}

export function cardCells(positions: Iterable<[string, Point]>, heights: ReadonlyMap<string, number>): CardCells {
  const lists = new Map<number, number[]>();
  let place = 0;
  let count = 0;
  for (const [id, at] of positions) {
    const height = heights.get(id) ?? 110;
    for (let cx = Math.floor(at.x / CELL); cx <= Math.floor((at.x + cardWidth) / CELL); cx++) {
      for (let cy = Math.floor(at.y / CELL); cy <= Math.floor((at.y + height) / CELL); cy++) {
        const key = cellKey(cx, cy);
        const list = lists.get(key);
        if (list) list.push(place);
        else lists.set(key, [place]);
        count++;
      }
    }
    place++;
  }
  const cells: CardCells = {
    keys: new Float64Array(lists.size),
    starts: new Int32Array(lists.size + 1),
    members: new Int32Array(count),
  };
  let slot = 0;
  let at = 0;
  for (const [key, list] of lists) {
    cells.keys[slot] = key;
    cells.starts[slot++] = at;
    cells.members.set(list, at);
    at += list.length;
  }
  cells.starts[slot] = at;
  return cells;
}

// The ids of the cards that meet `bounds`, found through a coarse grid so that panning a large
// map does not walk every card each frame. `cells` must be made from these positions.
export class CardIndex {
  private readonly slots = new Map<number, number>();
  private readonly ids: string[];

  constructor(
    private readonly positions: ReadonlyMap<string, Point>,
    private readonly heights: ReadonlyMap<string, number>,
    private readonly cells: CardCells = cardCells(positions, heights),
  ) {
    this.ids = [...positions.keys()];
    cells.keys.forEach((key, slot) => this.slots.set(key, slot));
  }

  within(bounds: Bounds): string[] {
    const found: string[] = [];
    this.visit(bounds, (id) => {
      found.push(id);
      return false;
    });
    return found;
  }

  // Whether more than `limit` cards meet `bounds`; stops at the first one over.
  holdsMore(bounds: Bounds, limit: number): boolean {
    let count = 0;
    let more = false;
    this.visit(bounds, () => (more = ++count > limit));
    return more;
  }

  // The `limit` cards meeting `bounds` whose centres are nearest the centre of `bounds`, in the
  // order `within` lists them; of the cards at the farthest distance taken, the first ones in that
  // order. The cells are walked in rings outward from the centre's, so that a view over most of a
  // large map looks at the cards near its centre only. Null where `within` would scan every card.
  nearest(bounds: Bounds, limit: number): string[] | null {
    const span = this.span(bounds);
    if (!span) return null;
    const { x0, x1, y0, y1 } = span;
    const cell = CELL;
    const cx = (bounds.left + bounds.right) / 2;
    const cy = (bounds.top + bounds.bottom) / 2;
    const mx = Math.floor(cx / cell);
    const my = Math.floor(cy / cell);
    const { starts, members } = this.cells;
    const seen = new Set<number>();
    const places: number[] = [];
    const distances: number[] = [];
    const rings = Math.max(mx - x0, x1 - mx, my - y0, y1 - my);
    const take = (gx: number, gy: number) => {
      if (gx < x0 || gx > x1 || gy < y0 || gy > y1) return;
      const slot = this.slots.get(cellKey(gx, gy));
      if (slot === undefined) return;
      for (let m = starts[slot]!; m < starts[slot + 1]!; m++) {
        const place = members[m]!;
        if (seen.has(place)) continue;
        seen.add(place);
        const id = this.ids[place]!;
        const position = this.positions.get(id)!;
        const height = this.heights.get(id) ?? 110;
        if (!meets(position, height, bounds)) continue;
        places.push(place);
        distances.push(Math.hypot(position.x + cardWidth / 2 - cx, position.y + height / 2 - cy));
      }
    };
    let farthest = Infinity;
    for (let r = 0; r <= rings; r++) {
      for (let gx = mx - r; gx <= mx + r; gx++) {
        if (gx === mx - r || gx === mx + r) for (let gy = my - r; gy <= my + r; gy++) take(gx, gy);
        else {
          take(gx, my - r);
          if (r > 0) take(gx, my + r);
        }
      }
      // A card not met yet has its centre at least `r` cells away.
      if (places.length >= limit) {
        farthest = Float64Array.from(distances).sort()[limit - 1]!;
        if (farthest < r * cell) break;
      }
    }
    // In the order `within` meets them: by the first cell of each in the bounds, then by place.
    const first = (place: number) => {
      const position = this.positions.get(this.ids[place]!)!;
      return [Math.max(x0, Math.floor(position.x / cell)), Math.max(y0, Math.floor(position.y / cell))] as const;
    };
    const order = places.map((place, i) => ({ place, distance: distances[i]!, cell: first(place) }));
    order.sort((a, b) => a.cell[0] - b.cell[0] || a.cell[1] - b.cell[1] || a.place - b.place);
    let below = 0;
    for (const distance of distances) if (distance < farthest) below++;
    let atLimit = limit - below;
    const chosen: string[] = [];
    for (const { place, distance } of order)
      if (distance < farthest || (distance === farthest && atLimit-- > 0)) chosen.push(this.ids[place]!);
    return chosen;
  }

  // The grid cells `bounds` covers; null where they outnumber the cards, which are then scanned.
  private span(bounds: Bounds): { x0: number; x1: number; y0: number; y1: number } | null {
    const x0 = Math.floor(bounds.left / CELL);
    const x1 = Math.floor(bounds.right / CELL);
    const y0 = Math.floor(bounds.top / CELL);
    const y1 = Math.floor(bounds.bottom / CELL);
    // A view zoomed far out covers more cells than there are cards.
    return (x1 - x0 + 1) * (y1 - y0 + 1) > this.positions.size ? null : { x0, x1, y0, y1 };
  }

  // Hands `take` each card meeting `bounds`, once, in the order `within` lists them, until it
  // answers true.
  private visit(bounds: Bounds, take: (id: string) => boolean): void {
    const span = this.span(bounds);
    if (!span) {
      for (const [id, at] of this.positions) if (meets(at, this.heights.get(id) ?? 110, bounds) && take(id)) return;
      return;
    }
    const seen = new Set<string>();
    const { starts, members } = this.cells;
    for (let cx = span.x0; cx <= span.x1; cx++) {
      for (let cy = span.y0; cy <= span.y1; cy++) {
        const slot = this.slots.get(cellKey(cx, cy));
        if (slot === undefined) continue;
        for (let m = starts[slot]!; m < starts[slot + 1]!; m++) {
          const id = this.ids[members[m]!]!;
          if (seen.has(id) || !meets(this.positions.get(id)!, this.heights.get(id) ?? 110, bounds)) continue;
          seen.add(id);
          if (take(id)) return;
        }
      }
    }
  }
}

export function clampPosition(value: number): number {
  return Math.max(-POSITION_LIMIT, Math.min(POSITION_LIMIT, Math.round(value)));
}

export function movedEnough(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD;
}

// Where a dragged card stands: its place before plus the pointer's movement in plane units.
export function dragPosition(before: Point, dx: number, dy: number, scale: number): Point {
  return { x: clampPosition(before.x + dx / scale), y: clampPosition(before.y + dy / scale) };
}

// The screen point where "create card" opens its form: at 44 % of the view height, right of the
// cards in that band; at 16 % across and 72 % down when that would leave the view.
export function addCardPoint(
  camera: { x: number; y: number; scale: number },
  view: { width: number; height: number },
  cards: Iterable<{ position: Point; height: number }>,
): Point {
  const y = 0.44 * view.height;
  const planeY = (y - camera.y) / camera.scale;
  let right = -Infinity;
  for (const card of cards) {
    if (card.position.y <= planeY && card.position.y + card.height >= planeY)
      right = Math.max(right, card.position.x + cardWidth);
  }
  const x = right === -Infinity ? view.width / 2 : right * camera.scale + camera.x + 40;
  if (x < 0 || x > view.width - 40) return { x: 0.16 * view.width, y: 0.72 * view.height };
  return { x, y };
}

// The card before or after `focused` along the layout's connections.
export function stepTarget(
  focused: string,
  direction: "back" | "forward",
  connections: readonly LayoutConnection[],
  cards: Map<string, Card>,
): string | null {
  if (direction === "back") return connections.find((connection) => connection.target === focused)?.source ?? null;
  const outgoing = connections.filter((connection) => connection.source === focused);
  const ordered = outgoing.find((connection) => connection.ordered);
  if (ordered) return ordered.target;
  if (outgoing.length !== 1) return null;
  const only = outgoing[0]!.target;
  return cards.get(only)?.origin?.selection ? null : only;
}

export interface RememberedCamera {
  centre: Point;
  scale: number;
  preset: number;
}

// The camera each project had when the user left the diagram, for this page's life; taken once.
const rememberedCameras = new Map<string, RememberedCamera>();

export function rememberCamera(projectId: string, camera: RememberedCamera): void {
  rememberedCameras.set(projectId, camera);
}

export function takeRememberedCamera(projectId: string, preset: number): RememberedCamera | null {
  const found = rememberedCameras.get(projectId);
  if (!found) return null;
  rememberedCameras.delete(projectId);
  return found.preset === preset ? found : null;
}

export function newCardId(): string {
  return `card-${crypto.randomUUID()}`;
}
