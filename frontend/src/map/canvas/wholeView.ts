// A view over more cards than it mounts (a large map seen whole) keeps from frame to frame what
// would cost most to work out again. The cards it mounts stay the same while the view moves,
// and are chosen again once it rests somewhere else. The connectors, the relation curves not
// mounted and every card as a box are pictures of the whole map at one scale: a moving view
// draws them at its offset, a zooming one draws them scaled, and once the zoom rests they are
// painted again at the new scale, a part a frame. A new layout of the map (the whole map's, after
// the first view's neighbourhood of the root) has its pictures painted so too, those of the
// layout before shown meanwhile. A mounted card's element covers its box.

import type { Camera } from "./camera";
import {
  connectorPartSteps,
  drawCardBoxes,
  drawCurveLines,
  drawMapBitmap,
  drawWholeConnectors,
  mapBitmapFits,
  paintMapBitmap,
  startMapBitmap,
  type MapBitmap,
  type MapColours,
  type StartedMapBitmap,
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
type LayerName = keyof Omit<Layers, "geometry">;

// How many cards' boxes a frame paints again after a zoom.
const BOX_SLICE = 20_000;

interface Repaint extends StartedMapBitmap {
  name: LayerName;
  steps: Paint[];
  next: number;
}

export class WholeView {
  private chosen: Chosen | null = null;
  private layers: Layers | null = null;
  // The pictures of the layout shown before, while those of `layers` are painted.
  private before: Layers | null = null;
  private repaint: Repaint | null = null;
  private last: Pick<Camera, "x" | "y" | "scale"> | null = null;
  private movedAt = -Infinity;
  private zoomedAt = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // When the mounted cards were last chosen.
  private choseAt = -Infinity;

  // `wake` asks for a frame: once the view rests, and for each part of a picture painted again.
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
    this.choseAt = now;
    this.chosen = { geometry, camera: { x: camera.x, y: camera.y, scale: camera.scale }, mounted };
    return mounted;
  }

  // Draws the whole map's connectors (where `connectors`), relation curves other than
  // `mountedCurves` and boxes from its pictures; false where the map does not fit a picture at
  // this scale and none is there to scale, and the caller draws them itself. A picture for
  // another scale is drawn scaled while the zoom goes on; once it rests, the pictures are
  // painted again at the new scale a part a frame, each taking the old one's place when done.
  draw(
    ctx: CanvasRenderingContext2D,
    camera: Camera,
    geometry: MapGeometry,
    colours: MapColours,
    ratio: number,
    now: number,
    parts: { connectors: boolean; related: () => void; mountedCurves: ReadonlySet<number>; curvesKey: string },
  ): boolean {
    if (this.layers?.geometry !== geometry) {
      // The pictures of the layout before stand while those of this one are painted a part a
      // frame; a view with none paints them at once.
      const before = this.layers;
      if (before && (before.connectors || before.curves || before.boxes)) this.before = before;
      this.layers = { geometry };
      this.repaint = null;
    }
    const layers = this.layers;
    const bounds = geometry.bounds;
    const fits = mapBitmapFits(bounds, camera.scale, ratio);
    const zooming = now - this.zoomedAt < SETTLE_MS;
    // A picture that shows what is asked for, at whichever scale.
    const showing = (kept: MapBitmap | undefined, key: string) =>
      kept !== undefined && kept.ratio === ratio && kept.key === key;
    // Each picture's key and its steps; the connectors' are painted again in other steps.
    const needed: [LayerName, string, () => Paint[], (() => Paint[] | null)?][] = [];
    if (parts.connectors)
      needed.push([
        "connectors",
        `${colours.link}|${colours.sequence}`,
        () => [
          (into, at, width, height) =>
            drawWholeConnectors(into, geometry.wholeConnectors(), { ...camera, ...at }, colours, width, height),
        ],
        () => connectorPartSteps(geometry, colours),
      ]);
    needed.push(
      [
        "curves",
        `${colours.relation}|${parts.curvesKey}`,
        () => [
          (into, at) =>
            drawCurveLines(
              into,
              geometry.curves.filter((_, i) => !parts.mountedCurves.has(i)),
              at,
              colours,
            ),
        ],
      ],
      [
        "boxes",
        `${colours.card}|${colours.cardLine}`,
        () => {
          const ids = [...geometry.placed.ids()];
          const slices: Paint[] = [];
          for (let from = 0; from < ids.length; from += BOX_SLICE)
            slices.push((into, at) =>
              drawCardBoxes(into, ids.slice(from, from + BOX_SLICE), geometry.placed, at, colours),
            );
          return slices;
        },
      ],
    );
    for (const [name, key] of needed) {
      const kept = layers[name];
      if (showing(kept, key) && (kept!.scale === camera.scale || zooming)) continue;
      if (!fits) return false;
    }
    const pending = this.repaint;
    if (pending && (pending.scale !== camera.scale || pending.bitmap.ratio !== ratio || zooming)) this.repaint = null;
    for (const [name, key, steps, parted] of needed) {
      const kept = layers[name];
      if (showing(kept, key)) {
        if (kept!.scale === camera.scale) continue;
        if (zooming) {
          this.wakeWhenResting(now, this.zoomedAt);
          continue;
        }
        // Resting at another scale: painted again a part a frame, one picture at a time.
        if (!this.repaint) {
          const started = startMapBitmap(bounds!, camera.scale, ratio, key);
          if (started) this.repaint = { name, ...started, steps: parted?.() ?? steps(), next: 0 };
        }
        continue;
      }
      if (this.before && fits) {
        if (zooming) this.wakeWhenResting(now, this.zoomedAt);
        else if (!this.repaint) {
          const started = startMapBitmap(bounds, camera.scale, ratio, key);
          if (started) this.repaint = { name, ...started, steps: parted?.() ?? steps(), next: 0 };
        }
        if (this.repaint || zooming) continue;
      }
      const made = fits
        ? paintMapBitmap(undefined, bounds!, camera.scale, ratio, key, (into, at, w, h) =>
            steps().forEach((step) => step(into, at, w, h)),
          )
        : null;
      if (!made) return false;
      layers[name] = made;
    }
    // A frame that chose the mounted cards again has done enough; the next one paints.
    // A moving view leaves the parts until it rests, as it does the choice.
    if (this.choseAt === now && this.repaint) this.wake();
    else if (this.repaint && !this.resting(now)) this.wakeWhenResting(now, this.movedAt);
    else this.paintPart(layers);
    if (needed.every(([name]) => layers[name])) this.before = null;
    const picture = (name: LayerName) => layers[name] ?? this.before?.[name];
    const connectors = picture("connectors");
    if (connectors && parts.connectors) drawMapBitmap(ctx, connectors, camera);
    parts.related();
    for (const name of ["curves", "boxes"] as const) {
      const kept = picture(name);
      if (kept) drawMapBitmap(ctx, kept, camera);
    }
    return true;
  }

  // One part of the picture being painted again, made to reach its pixels in this frame; the
  // picture takes the old one's place once done, and another frame is asked for meanwhile.
  private paintPart(layers: Layers): void {
    const repaint = this.repaint;
    if (!repaint) return;
    const { ctx, at, width, height } = repaint;
    repaint.steps[repaint.next]!(ctx, at, width, height);
    repaint.next++;
    ctx.getImageData(0, 0, 1, 1);
    if (repaint.next >= repaint.steps.length) {
      layers[repaint.name] = repaint.bitmap;
      this.repaint = null;
    }
    this.wake();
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
