// A view over more cards than it mounts (a large map seen whole) keeps from frame to frame what
// would cost most to work out again. The cards it mounts stay the same while the view moves;
// once it rests somewhere else they are chosen again. The connectors, the relation curves not mounted and every card
// as a box are pictures of the whole map at one scale: a moving view draws them at its offset,
// a zooming one draws them scaled, and they are painted afresh at the new scale once the zoom
// rests. A mounted card's element covers its box.

import type { Camera } from "./camera";
import {
  drawCardBoxes,
  drawCurveLines,
  drawMapBitmap,
  drawWholeConnectors,
  mapBitmapFits,
  paintMapBitmap,
  type MapBitmap,
  type MapColours,
} from "./draw";
import type { MapGeometry } from "./mapGeometry";
import type { RelationCurve } from "./relations";

// How long the camera rests before a view counts as still.
export const SETTLE_MS = 160;

interface Chosen {
  geometry: MapGeometry;
  camera: Pick<Camera, "x" | "y" | "scale">;
  mounted: string[];
}

interface Layers {
  geometry: MapGeometry;
  connectors?: MapBitmap;
  curves?: MapBitmap;
  boxes?: MapBitmap;
}

type Paint = Parameters<typeof paintMapBitmap>[5];

export class WholeView {
  private chosen: Chosen | null = null;
  private layers: Layers | null = null;
  private last: Pick<Camera, "x" | "y" | "scale"> | null = null;
  private movedAt = -Infinity;
  private zoomedAt = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;

  // `wake` asks for a frame, once the view rests.
  constructor(private readonly wake: () => void) {}

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // Notes this frame's camera: when it last moved, and when its scale last changed.
  note(camera: Pick<Camera, "x" | "y" | "scale">, now: number): void {
    const last = this.last;
    if (!last || last.x !== camera.x || last.y !== camera.y || last.scale !== camera.scale) this.movedAt = now;
    if (!last || last.scale !== camera.scale) this.zoomedAt = now;
    this.last = { x: camera.x, y: camera.y, scale: camera.scale };
  }

  // A view with every card near it mounted holds no choice.
  forget(): void {
    this.chosen = null;
  }

  private resting(now: number): boolean {
    return now - this.movedAt >= SETTLE_MS;
  }

  // A frame once the view has rested, to finish what a moving view put off.
  private wakeWhenResting(now: number, from: number): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(
      () => {
        this.timer = null;
        this.wake();
      },
      Math.max(0, from + SETTLE_MS - now) + 1,
    );
  }

  // The cards mounted: those `choose` picks, kept while the view moves and chosen again once it
  // rests somewhere else.
  mounted(camera: Camera, geometry: MapGeometry, now: number, choose: () => string[]): string[] {
    const chosen = this.chosen;
    if (chosen && chosen.geometry === geometry) {
      const at = chosen.camera;
      if (at.x === camera.x && at.y === camera.y && at.scale === camera.scale) return chosen.mounted;
      if (!this.resting(now)) {
        this.wakeWhenResting(now, this.movedAt);
        return chosen.mounted;
      }
    }
    const mounted = choose();
    this.chosen = { geometry, camera: { x: camera.x, y: camera.y, scale: camera.scale }, mounted };
    return mounted;
  }

  // Draws the whole map's connectors (where `connectors`), relation curves other than
  // `mountedCurves` and boxes from its pictures; false where the map does not fit a picture at
  // this scale and none is there to scale, and the caller draws them itself.
  draw(
    ctx: CanvasRenderingContext2D,
    camera: Camera,
    geometry: MapGeometry,
    colours: MapColours,
    ratio: number,
    now: number,
    parts: { connectors: boolean; related: () => void; mountedCurves: ReadonlySet<number>; curvesKey: string },
  ): boolean {
    if (this.layers?.geometry !== geometry) this.layers = { geometry };
    const layers = this.layers;
    const bounds = geometry.bounds;
    const fits = mapBitmapFits(bounds, camera.scale, ratio);
    const zooming = now - this.zoomedAt < SETTLE_MS;
    // A picture that is there but for another scale is scaled while the zoom goes on.
    const usable = (kept: MapBitmap | undefined, key: string) =>
      kept !== undefined && kept.ratio === ratio && kept.key === key && (kept.scale === camera.scale || zooming);
    const needed: [keyof Omit<Layers, "geometry">, string, Paint][] = [];
    if (parts.connectors)
      needed.push([
        "connectors",
        `${colours.link}|${colours.sequence}`,
        (into, at, width, height) =>
          drawWholeConnectors(into, geometry.wholeConnectors(), { ...camera, ...at }, colours, width, height),
      ]);
    needed.push(
      [
        "curves",
        `${colours.relation}|${parts.curvesKey}`,
        (into, at) =>
          drawCurveLines(
            into,
            geometry.curves.filter((_, i) => !parts.mountedCurves.has(i)),
            at,
            colours,
          ),
      ],
      [
        "boxes",
        `${colours.card}|${colours.cardLine}`,
        (into, at) => drawCardBoxes(into, [...geometry.placed.ids()], geometry.placed, at, colours),
      ],
    );
    for (const [name, key] of needed) {
      if (usable(layers[name], key)) continue;
      if (!fits) return false;
    }
    for (const [name, key, paint] of needed) {
      const kept = layers[name];
      if (usable(kept, key)) {
        if (kept!.scale !== camera.scale) this.wakeWhenResting(now, this.zoomedAt);
        continue;
      }
      const made = fits ? paintMapBitmap(kept?.canvas, bounds!, camera.scale, ratio, key, paint) : null;
      if (!made) return false;
      layers[name] = made;
    }
    if (layers.connectors && parts.connectors) drawMapBitmap(ctx, layers.connectors, camera);
    parts.related();
    drawMapBitmap(ctx, layers.curves!, camera);
    drawMapBitmap(ctx, layers.boxes!, camera);
    return true;
  }
}

// The curves near the view that end on a mounted card, and, of the others, those in view.
export function splitCurves(
  inView: readonly number[],
  curves: readonly RelationCurve[],
  mounted: ReadonlySet<string>,
): { mounted: number[]; drawn: number[] } {
  const split = { mounted: [] as number[], drawn: [] as number[] };
  for (const i of inView) {
    const curve = curves[i]!;
    (mounted.has(curve.fromId) || mounted.has(curve.toId) ? split.mounted : split.drawn).push(i);
  }
  return split;
}
