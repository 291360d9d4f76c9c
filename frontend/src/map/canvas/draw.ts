// The bitmap layer under the cards: the dot grid, the hierarchy connectors, the dashed
// connectors of related cards and the plain boxes of cards not mounted as elements, drawn for
// the view only.

import { cardWidth, type Point } from "../layout";
import type { Bounds, Camera } from "./camera";
import type { WholeConnectors } from "./mapGeometry";
import type { RelationCurve } from "./relations";

export interface MapColours {
  dot: string;
  link: string;
  sequence: string;
  // A card's face and border, as its element has them, and a relation curve's colour.
  card: string;
  cardLine: string;
  relation: string;
}

export const DEFAULT_COLOURS: MapColours = {
  dot: "#746189",
  link: "#8b68bd78",
  sequence: "#bc93eee0",
  card: "#1c1f24",
  cardLine: "#3b414a",
  relation: "#8b68bd",
};

export function readColours(element: Element): MapColours {
  const style = getComputedStyle(element);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    dot: read("--map-dot-color", DEFAULT_COLOURS.dot),
    link: read("--map-link-color", DEFAULT_COLOURS.link),
    sequence: read("--map-sequence-color", DEFAULT_COLOURS.sequence),
    card: read("--bg-raised", DEFAULT_COLOURS.card),
    cardLine: read("--line-strong", DEFAULT_COLOURS.cardLine),
    relation: read("--map-relation-color", read("--accent", DEFAULT_COLOURS.relation)),
  };
}

const smoothstep = (t: number) => {
  const x = Math.min(1, Math.max(0, t));
  return x * x * (3 - 2 * x);
};

// The two dot layers for a scale: a finer one fading out as a coarser one of twice its spacing
// fades in, so zooming never makes the grid jump.
export function gridLayers(scale: number): { spacing: number; opacity: number }[] {
  const d = 52 * scale;
  const f = Math.log2(32 / d);
  const h = Math.floor(f);
  const s = smoothstep(f - h);
  const spacing = d * 2 ** h;
  const fine = 0.46 * (1 - s);
  const coarse = (0.46 - fine) / (1 - fine);
  return [
    { spacing, opacity: fine },
    { spacing: spacing * 2, opacity: coarse },
  ].filter((layer) => layer.opacity >= 0.002);
}

export function drawGrid(
  ctx: CanvasRenderingContext2D,
  camera: Camera,
  width: number,
  height: number,
  colour: string,
): void {
  ctx.fillStyle = colour;
  for (const layer of gridLayers(camera.scale)) {
    const r = Math.min(1, layer.spacing / 24);
    const startX = (((camera.gridX % layer.spacing) + layer.spacing) % layer.spacing) - layer.spacing;
    const startY = (((camera.gridY % layer.spacing) + layer.spacing) % layer.spacing) - layer.spacing;
    ctx.globalAlpha = layer.opacity;
    ctx.beginPath();
    for (let x = startX; x <= width + layer.spacing; x += layer.spacing) {
      for (let y = startY; y <= height + layer.spacing; y += layer.spacing) ctx.rect(x - r, y - r, 2 * r, 2 * r);
    }
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

function toScreen(points: readonly Point[], camera: Camera): Point[] {
  return points.map((p) => ({ x: p.x * camera.scale + camera.x, y: p.y * camera.scale + camera.y }));
}

// How round a connector's bends are, in plane units.
export const CONNECTOR_RADIUS = 14;

export function roundedPath(ctx: CanvasPath, points: readonly Point[], radius: number): void {
  ctx.moveTo(points[0]!.x, points[0]!.y);
  for (let i = 1; i < points.length - 1; i++) {
    const prev = points[i - 1]!;
    const at = points[i]!;
    const next = points[i + 1]!;
    const r = Math.min(
      radius,
      Math.hypot(at.x - prev.x, at.y - prev.y) / 2,
      Math.hypot(next.x - at.x, next.y - at.y) / 2,
    );
    ctx.arcTo(at.x, at.y, next.x, next.y, r);
  }
  const last = points[points.length - 1]!;
  ctx.lineTo(last.x, last.y);
}

export function linkWidth(scale: number): number {
  return Math.max(0.8, Math.min(1.8 * scale, 2));
}

export function arrowLength(scale: number, lastSegment: number): number {
  return Math.min(Math.max(3, Math.min(8, 13 * scale)), lastSegment / 2);
}

function arrowhead(ctx: CanvasRenderingContext2D, from: Point, tip: Point, length: number): void {
  const angle = Math.atan2(tip.y - from.y, tip.x - from.x);
  const spread = 0.45;
  ctx.moveTo(tip.x, tip.y);
  ctx.lineTo(tip.x - length * Math.cos(angle - spread), tip.y - length * Math.sin(angle - spread));
  ctx.lineTo(tip.x - length * Math.cos(angle + spread), tip.y - length * Math.sin(angle + spread));
  ctx.closePath();
}

export interface DrawnConnector {
  points: Point[];
  ordered: boolean;
}

// Hierarchy connectors in plane coordinates; the caller has already left out those off the view.
export function drawConnectors(
  ctx: CanvasRenderingContext2D,
  connectors: readonly DrawnConnector[],
  camera: Camera,
  colours: MapColours,
): void {
  const radius = CONNECTOR_RADIUS * camera.scale;
  ctx.lineWidth = linkWidth(camera.scale);
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  for (const ordered of [false, true]) {
    const colour = ordered ? colours.sequence : colours.link;
    ctx.strokeStyle = colour;
    ctx.beginPath();
    const heads: Point[][] = [];
    for (const connector of connectors) {
      if (connector.ordered !== ordered || connector.points.length < 2) continue;
      const points = toScreen(connector.points, camera);
      roundedPath(ctx, points, radius);
      if (ordered) heads.push(points);
    }
    ctx.stroke();
    if (heads.length > 0) {
      ctx.fillStyle = colour;
      ctx.beginPath();
      for (const points of heads) {
        const tip = points[points.length - 1]!;
        const from = points[points.length - 2]!;
        arrowhead(ctx, from, tip, arrowLength(camera.scale, Math.hypot(tip.x - from.x, tip.y - from.y)));
      }
      ctx.fill();
    }
  }
}

// The whole map's connectors, made once as paths in plane coordinates: the plane's transform
// draws them, so a view over most of a large map costs no work a line. The same curves and
// widths as `drawConnectors`; arrowheads off the view are left out.
export function drawWholeConnectors(
  ctx: CanvasRenderingContext2D,
  whole: WholeConnectors,
  camera: Camera,
  colours: MapColours,
  width: number,
  height: number,
): void {
  const scale = camera.scale;
  ctx.save();
  ctx.transform(scale, 0, 0, scale, camera.x, camera.y);
  ctx.lineWidth = linkWidth(scale) / scale;
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  ctx.strokeStyle = colours.link;
  ctx.stroke(whole.plain);
  ctx.strokeStyle = colours.sequence;
  ctx.stroke(whole.ordered);
  ctx.restore();
  drawArrowheads(ctx, whole.lastSegments, camera, colours, width, height);
}

// The ordered connectors' arrowheads, from their last segments (see `WholeConnectors`), those off
// the view left out.
function drawArrowheads(
  ctx: CanvasRenderingContext2D,
  segments: Float64Array,
  camera: Pick<Camera, "x" | "y" | "scale">,
  colours: MapColours,
  width: number,
  height: number,
): void {
  const scale = camera.scale;
  if (segments.length === 0) return;
  ctx.fillStyle = colours.sequence;
  ctx.beginPath();
  for (let at = 0; at < segments.length; at += 4) {
    const tip = { x: segments[at + 2]! * scale + camera.x, y: segments[at + 3]! * scale + camera.y };
    if (tip.x < -10 || tip.y < -10 || tip.x > width + 10 || tip.y > height + 10) continue;
    const from = { x: segments[at]! * scale + camera.x, y: segments[at + 1]! * scale + camera.y };
    arrowhead(ctx, from, tip, arrowLength(scale, Math.hypot(tip.x - from.x, tip.y - from.y)));
  }
  ctx.fill();
}

// A colour as its opaque self and its alpha, where it is written #rrggbb or #rrggbbaa.
function splitAlpha(colour: string): { opaque: string; alpha: number } | null {
  const match = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(colour);
  if (!match) return null;
  return { opaque: `#${match[1]}`, alpha: match[2] === undefined ? 1 : parseInt(match[2], 16) / 255 };
}

// How many connectors a frame strokes while a picture of them is painted a part at a time.
export const CONNECTOR_SLICE = 8_000;

// `drawWholeConnectors` as steps that each stroke a part of the connectors. Stroked translucent
// a part at a time, the parts would darken where they cross; so each colour's lines are stroked
// opaque into a canvas of their own, and the last step lays those canvases on the picture with
// the colour's alpha, then adds the arrowheads. Null where the colours carry their alpha in
// another form.
export function connectorPartSteps(
  geometry: { connectorTotal: number; connectorsPart(from: number, to: number): WholeConnectors },
  colours: MapColours,
  slice: number = CONNECTOR_SLICE,
):
  | ((
      ctx: CanvasRenderingContext2D,
      camera: Pick<Camera, "x" | "y" | "scale">,
      width: number,
      height: number,
    ) => void)[]
  | null {
  const link = splitAlpha(colours.link);
  const sequence = splitAlpha(colours.sequence);
  if (!link || !sequence) return null;
  let layers: { plain: CanvasRenderingContext2D; ordered: CanvasRenderingContext2D } | null = null;
  const segments: number[] = [];
  const steps: NonNullable<ReturnType<typeof connectorPartSteps>> = [];
  const total = Math.max(1, geometry.connectorTotal);
  for (let from = 0; from < total; from += slice) {
    const last = from + slice >= total;
    steps.push((ctx, camera, width, height) => {
      const scale = camera.scale;
      const ratio = ctx.canvas.width / width;
      if (!layers) {
        const layer = () => {
          const canvas = document.createElement("canvas");
          canvas.width = ctx.canvas.width;
          canvas.height = ctx.canvas.height;
          const made = canvas.getContext("2d")!;
          made.setTransform(ratio, 0, 0, ratio, 0, 0);
          made.transform(scale, 0, 0, scale, camera.x, camera.y);
          made.lineWidth = linkWidth(scale) / scale;
          made.lineJoin = "round";
          made.lineCap = "round";
          return made;
        };
        layers = { plain: layer(), ordered: layer() };
        layers.plain.strokeStyle = link.opaque;
        layers.ordered.strokeStyle = sequence.opaque;
      }
      const part = geometry.connectorsPart(from, from + slice);
      layers.plain.stroke(part.plain);
      layers.ordered.stroke(part.ordered);
      segments.push(...part.lastSegments);
      // Made to reach the layers' pixels now, not when they are laid on the picture.
      layers.plain.getImageData(0, 0, 1, 1);
      layers.ordered.getImageData(0, 0, 1, 1);
      if (!last) return;
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = link.alpha;
      ctx.drawImage(layers.plain.canvas, 0, 0, ctx.canvas.width, ctx.canvas.height);
      ctx.globalAlpha = sequence.alpha;
      ctx.drawImage(layers.ordered.canvas, 0, 0, ctx.canvas.width, ctx.canvas.height);
      ctx.restore();
      layers = null;
      drawArrowheads(ctx, Float64Array.from(segments), camera, colours, width, height);
      segments.length = 0;
    });
  }
  return steps;
}

// A picture of the whole map at one scale, drawn once into a bitmap that holds the map and a
// margin; a view that only moves draws the bitmap at its offset, snapped to the device's pixels,
// and a view in the middle of a zoom draws it scaled. `key` tells what the picture shows.
export interface MapBitmap {
  canvas: HTMLCanvasElement;
  scale: number;
  ratio: number;
  key: string;
  left: number;
  top: number;
}

const BITMAP_SIDE = 4096;
const BITMAP_MARGIN = 400;

const bitmapSide = (extent: number, scale: number, ratio: number) =>
  Math.ceil((extent + 2 * BITMAP_MARGIN) * scale * ratio);

// Whether the whole map fits such a bitmap at the scale.
export function mapBitmapFits(bounds: Bounds | null, scale: number, ratio: number): bounds is Bounds {
  return (
    bounds !== null &&
    bitmapSide(bounds.right - bounds.left, scale, ratio) <= BITMAP_SIDE &&
    bitmapSide(bounds.bottom - bounds.top, scale, ratio) <= BITMAP_SIDE
  );
}

// Paints the whole map at `scale` into a bitmap (the one given, made anew); `paint` draws with a
// camera whose origin is the bitmap's corner. Null where the canvas gives no context.
export function paintMapBitmap(
  reuse: HTMLCanvasElement | undefined,
  bounds: Bounds,
  scale: number,
  ratio: number,
  key: string,
  paint: (
    ctx: CanvasRenderingContext2D,
    camera: Pick<Camera, "x" | "y" | "scale">,
    width: number,
    height: number,
  ) => void,
): MapBitmap | null {
  const started = startMapBitmap(bounds, scale, ratio, key, reuse);
  if (!started) return null;
  paint(started.ctx, started.at, started.width, started.height);
  return started.bitmap;
}

// A map bitmap sized and cleared, with what it is painted with.
export interface StartedMapBitmap {
  bitmap: MapBitmap;
  ctx: CanvasRenderingContext2D;
  at: Pick<Camera, "x" | "y" | "scale">;
  width: number;
  height: number;
  scale: number;
}

// A map bitmap sized and cleared for `scale`, to be painted with `at` as the camera, `width` by
// `height` in CSS pixels.
export function startMapBitmap(
  bounds: Bounds,
  scale: number,
  ratio: number,
  key: string,
  reuse?: HTMLCanvasElement,
): StartedMapBitmap | null {
  const canvas = reuse ?? document.createElement("canvas");
  canvas.width = bitmapSide(bounds.right - bounds.left, scale, ratio);
  canvas.height = bitmapSide(bounds.bottom - bounds.top, scale, ratio);
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  const left = bounds.left - BITMAP_MARGIN;
  const top = bounds.top - BITMAP_MARGIN;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  return {
    bitmap: { canvas, scale, ratio, key, left, top },
    ctx,
    at: { x: -left * scale, y: -top * scale, scale },
    width: canvas.width / ratio,
    height: canvas.height / ratio,
    scale,
  };
}

// Draws a map bitmap where the camera puts the map: at its offset when made at the camera's
// scale, else scaled to it.
export function drawMapBitmap(
  ctx: CanvasRenderingContext2D,
  kept: MapBitmap,
  camera: Pick<Camera, "x" | "y" | "scale">,
): void {
  const { ratio } = kept;
  const factor = camera.scale / kept.scale;
  const width = (kept.canvas.width / ratio) * factor;
  const height = (kept.canvas.height / ratio) * factor;
  let x = camera.x + kept.left * camera.scale;
  let y = camera.y + kept.top * camera.scale;
  if (factor === 1) {
    x = Math.round(x * ratio) / ratio;
    y = Math.round(y * ratio) / ratio;
  }
  ctx.drawImage(kept.canvas, x, y, width, height);
}

// The whole map's connectors for one scale in a map bitmap. Maps too large for such a bitmap at
// the scale are drawn as paths each frame.
const connectorBitmaps = new WeakMap<WholeConnectors, MapBitmap>();

export function drawWholeConnectorsCached(
  ctx: CanvasRenderingContext2D,
  whole: WholeConnectors,
  bounds: Bounds | null,
  camera: Camera,
  colours: MapColours,
  ratio: number,
  width: number,
  height: number,
): void {
  const scale = camera.scale;
  if (!mapBitmapFits(bounds, scale, ratio)) {
    drawWholeConnectors(ctx, whole, camera, colours, width, height);
    return;
  }
  const key = `${colours.link}|${colours.sequence}`;
  let kept = connectorBitmaps.get(whole);
  if (!kept || kept.scale !== scale || kept.ratio !== ratio || kept.key !== key) {
    const made = paintMapBitmap(kept?.canvas, bounds, scale, ratio, key, (into, at, w, h) =>
      drawWholeConnectors(into, whole, { ...camera, ...at }, colours, w, h),
    );
    if (!made) {
      drawWholeConnectors(ctx, whole, camera, colours, width, height);
      return;
    }
    kept = made;
    connectorBitmaps.set(whole, kept);
  }
  drawMapBitmap(ctx, kept, camera);
}

export function drawRelated(
  ctx: CanvasRenderingContext2D,
  routes: readonly Point[][],
  camera: Camera,
  colours: MapColours,
): void {
  if (routes.length === 0) return;
  ctx.save();
  ctx.strokeStyle = colours.sequence;
  ctx.globalAlpha = 0.65;
  ctx.lineWidth = linkWidth(camera.scale);
  ctx.lineCap = "round";
  ctx.setLineDash([Math.max(3, 8 * camera.scale), Math.max(2, 5 * camera.scale)]);
  ctx.beginPath();
  for (const route of routes) roundedPath(ctx, toScreen(route, camera), 14 * camera.scale);
  ctx.stroke();
  ctx.restore();
}

// Relation curves as plain lines, where their elements are not mounted.
export function drawCurveLines(
  ctx: CanvasRenderingContext2D,
  curves: readonly RelationCurve[],
  camera: Pick<Camera, "x" | "y" | "scale">,
  colours: MapColours,
): void {
  if (curves.length === 0) return;
  const at = (p: Point) => [p.x * camera.scale + camera.x, p.y * camera.scale + camera.y] as const;
  ctx.save();
  ctx.strokeStyle = colours.relation;
  ctx.lineWidth = linkWidth(camera.scale);
  ctx.beginPath();
  for (const curve of curves) {
    ctx.moveTo(...at(curve.start));
    ctx.bezierCurveTo(...at(curve.c1), ...at(curve.c2), ...at(curve.end));
  }
  ctx.stroke();
  ctx.restore();
}

// Cards as boxes of their face and border, rounded as their elements are.
export function drawCardBoxes(
  ctx: CanvasRenderingContext2D,
  ids: readonly string[],
  placed: { positionOf(id: string): Point | undefined; heightOf(id: string): number },
  camera: Pick<Camera, "x" | "y" | "scale">,
  colours: MapColours,
): void {
  if (ids.length === 0) return;
  const radius = 14 * camera.scale;
  ctx.save();
  ctx.fillStyle = colours.card;
  ctx.strokeStyle = colours.cardLine;
  ctx.lineWidth = Math.min(1, Math.max(0.5, camera.scale));
  ctx.beginPath();
  for (const id of ids) {
    const position = placed.positionOf(id);
    if (!position) continue;
    const x = position.x * camera.scale + camera.x;
    const y = position.y * camera.scale + camera.y;
    const width = cardWidth * camera.scale;
    const height = placed.heightOf(id) * camera.scale;
    if (radius >= 1) ctx.roundRect(x, y, width, height, radius);
    else ctx.rect(x, y, width, height);
  }
  ctx.fill();
  ctx.stroke();
  ctx.restore();
}

export function polylineBounds(points: readonly Point[]) {
  let left = Infinity;
  let right = -Infinity;
  let top = Infinity;
  let bottom = -Infinity;
  for (const p of points) {
    left = Math.min(left, p.x);
    right = Math.max(right, p.x);
    top = Math.min(top, p.y);
    bottom = Math.max(bottom, p.y);
  }
  return { left, right, top, bottom };
}
