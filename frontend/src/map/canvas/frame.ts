// One display frame of the canvas: the plane's transform, the bitmap layer (grid, hierarchy and
// related connectors, boxes and curves for the cards and relations not mounted), the opening body of the focused card,
// the shade, and the set of things near the view that React draws. The parts that decide are
// plain functions.

import { cardWidth } from "../layout";
import { visibleBounds, type Bounds, type Camera, type ViewMetrics } from "./camera";
import { compactOverview, DETAILS_REVEAL, RENDER_MARGIN } from "./canvasRules";
import type { CanvasController } from "./controller";
import { splitCurves, type WholeView } from "./wholeView";
import {
  drawCardBoxes,
  drawConnectors,
  drawCurveLines,
  drawGrid,
  drawRelated,
  drawWholeConnectorsCached,
  type MapColours,
} from "./draw";
import { KEPT_LINES, type MapGeometry } from "./mapGeometry";

const LABEL_SCALE = 0.18;

// What React draws: the cards and relation curves near the view, and how.
export interface Visible {
  ids: string[];
  curves: number[];
  labels: boolean;
  compact: boolean;
  details: boolean;
  // More cards are near the view than are mounted (see `cardsNearView`).
  crowded: boolean;
  key: string;
}

export const EMPTY_VISIBLE: Visible = {
  ids: [],
  curves: [],
  labels: true,
  compact: false,
  details: false,
  crowded: false,
  key: "",
};

const meets = (a: Bounds, b: Bounds) =>
  a.right >= b.left && a.left <= b.right && a.bottom >= b.top && a.top <= b.bottom;

// How strong the shade under the focused card is (0 to 1): it fades in with the card's reveal,
// and only while the card is in view.
export function shadeAmount(camera: Camera, geometry: MapGeometry, view: Bounds): number {
  const placed = camera.revealedCard ? geometry.placed.get(camera.revealedCard) : undefined;
  if (
    !placed ||
    !meets(
      {
        left: placed.position.x,
        top: placed.position.y,
        right: placed.position.x + cardWidth,
        bottom: placed.position.y + placed.height,
      },
      view,
    )
  )
    return 0;
  const t = Math.min(1, Math.max(0, (camera.reveal - 0.55) / 0.45));
  return t * t * (3 - 2 * t);
}

// At most this many cards in the render margin are elements: a view over more of them (a large
// map seen whole) mounts the ones nearest its centre and draws the rest on the bitmap as boxes.
export const MOUNTED_CARDS = 500;

export interface NearView {
  // The cards mounted as elements, and those drawn as boxes in their stead.
  mounted: string[];
  boxed: string[];
  // Where more cards are near the view than are mounted though `boxed` does not list them.
  crowded?: boolean;
}

// The cards within the render margin, split into those mounted and those boxed, plus the
// focused, revealed and closing ones, which are always mounted.
export function cardsNearView(
  camera: Camera,
  metrics: ViewMetrics,
  geometry: MapGeometry,
  extras: readonly (string | null | undefined)[],
): NearView {
  const bounds = visibleBounds(camera, metrics, RENDER_MARGIN);
  const near = geometry.index.within(bounds);
  let mounted = near;
  let boxed: string[] = [];
  if (near.length > MOUNTED_CARDS) {
    const cx = (bounds.left + bounds.right) / 2;
    const cy = (bounds.top + bounds.bottom) / 2;
    const distances = new Float64Array(near.length);
    near.forEach((id, i) => {
      const position = geometry.placed.positionOf(id)!;
      distances[i] = Math.hypot(position.x + cardWidth / 2 - cx, position.y + geometry.placed.heightOf(id) / 2 - cy);
    });
    // The farthest distance still mounted; of the cards at it, the first ones in order are.
    const limit = Float64Array.from(distances).sort()[MOUNTED_CARDS - 1]!;
    let below = 0;
    for (const distance of distances) if (distance < limit) below++;
    let atLimit = MOUNTED_CARDS - below;
    mounted = [];
    near.forEach((id, i) => {
      const distance = distances[i]!;
      if (distance < limit || (distance === limit && atLimit-- > 0)) mounted.push(id);
      else boxed.push(id);
    });
  }
  for (const extra of extras) {
    if (!extra || !geometry.placed.has(extra) || mounted.includes(extra)) continue;
    mounted.push(extra);
    if (boxed.includes(extra)) boxed = boxed.filter((id) => id !== extra);
  }
  return { mounted, boxed };
}

// The cards `cardsNearView` mounts, without its boxed ones: found by walking the grid outward
// from the view's centre rather than by measuring every card near the view.
export function nearestMounted(camera: Camera, metrics: ViewMetrics, geometry: MapGeometry): string[] {
  const bounds = visibleBounds(camera, metrics, RENDER_MARGIN);
  return geometry.index.nearest(bounds, MOUNTED_CARDS) ?? cardsNearView(camera, metrics, geometry, []).mounted;
}

// The relation curves within 10 pixels of the view: as elements, and, while some cards near the
// view are boxes, only those that end on a mounted card; the others are drawn on the bitmap.
export function curvesNearView(
  camera: Camera,
  metrics: ViewMetrics,
  geometry: MapGeometry,
  near: NearView,
): { mounted: number[]; drawn: number[] } {
  const curves = curvesInView(camera, metrics, geometry);
  if (near.boxed.length === 0) return { mounted: curves, drawn: [] };
  return splitCurves(curves, geometry.curves, new Set(near.mounted));
}

// The relation curves within 10 pixels of the view.
function curvesInView(camera: Camera, metrics: ViewMetrics, geometry: MapGeometry): number[] {
  const view = visibleBounds(camera, metrics, 0);
  const margin = 10 / camera.scale;
  const widened = {
    left: view.left - margin,
    top: view.top - margin,
    right: view.right + margin,
    bottom: view.bottom + margin,
  };
  const curves: number[] = [];
  const boxes = geometry.curveBounds;
  for (let i = 0; i < geometry.curves.length; i++) {
    const at = i * 4;
    if (
      boxes[at + 2]! >= widened.left &&
      boxes[at]! <= widened.right &&
      boxes[at + 3]! >= widened.top &&
      boxes[at + 1]! <= widened.bottom
    )
      curves.push(i);
  }
  return curves;
}

// The cards near the view (see `cardsNearView`), the relation curves mounted near it (see
// `curvesNearView`), and the label, overview and details switches.
export function visibleSet(
  camera: Camera,
  metrics: ViewMetrics,
  geometry: MapGeometry,
  extras: readonly (string | null | undefined)[],
  cardCount: number,
  near: NearView = cardsNearView(camera, metrics, geometry, extras),
  curves: number[] = curvesNearView(camera, metrics, geometry, near).mounted,
): Visible {
  const ids = near.mounted;
  const labels = camera.scale > LABEL_SCALE;
  const compact = compactOverview(cardCount, camera.scale);
  const details = camera.revealedCard !== null && camera.reveal > DETAILS_REVEAL;
  const crowded = near.crowded ?? near.boxed.length > 0;
  return {
    ids,
    curves,
    labels,
    compact,
    details,
    crowded,
    key: `${ids.join("\u0000")}|${curves.join(",")}|${labels}|${compact}|${details}|${crowded}`,
  };
}

export interface FrameElements {
  plane: HTMLElement | null;
  canvas: HTMLCanvasElement | null;
  shade: HTMLElement | null;
  card(id: string): HTMLElement | undefined;
}

// The bitmap layer's canvas sized to the view, cleared, with the grid drawn; its context and
// pixel ratio.
function startBitmap(
  canvas: HTMLCanvasElement | null,
  camera: Camera,
  m: ViewMetrics,
  colours: MapColours,
): { ctx: CanvasRenderingContext2D; ratio: number } | null {
  const ctx = canvas?.getContext("2d");
  if (!canvas || !ctx) return null;
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  const width = Math.round(m.width * ratio);
  const height = Math.round(m.height * ratio);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, m.width, m.height);
  drawGrid(ctx, camera, m.width, m.height, colours.dot);
  return { ctx, ratio };
}

// The bitmap layer of a view over more cards than it mounts, kept by `whole` from frame to
// frame (see `WholeView`); answers the cards and curves mounted.
function drawCrowded(
  canvas: HTMLCanvasElement | null,
  camera: Camera,
  m: ViewMetrics,
  geometry: MapGeometry,
  colours: MapColours,
  extras: readonly (string | null | undefined)[],
  whole: WholeView,
  now: number,
): { near: NearView; curves: number[] } {
  whole.note(camera, now);
  const mounted = [...whole.mounted(camera, geometry, now, () => nearestMounted(camera, m, geometry))];
  for (const extra of extras) if (extra && geometry.placed.has(extra) && !mounted.includes(extra)) mounted.push(extra);
  const mountedSet = new Set(mounted);
  const curves = splitCurves(curvesInView(camera, m, geometry), geometry.curves, mountedSet);
  const near = { mounted, boxed: [], crowded: true };
  const started = startBitmap(canvas, camera, m, colours);
  if (!started) return { near, curves: curves.mounted };
  const { ctx, ratio } = started;
  const view = visibleBounds(camera, m, 0);
  const many = geometry.connectorCountIn(view) > KEPT_LINES;
  if (!many) drawConnectors(ctx, geometry.connectorsIn(view), camera, colours);
  const related = () => drawRelated(ctx, geometry.relatedIn(view), camera, colours);
  const mountedCurves = new Set<number>();
  geometry.curves.forEach((curve, i) => {
    if (mountedSet.has(curve.fromId) || mountedSet.has(curve.toId)) mountedCurves.add(i);
  });
  const parts = { connectors: many, related, mountedCurves, curvesKey: [...mountedCurves].join(",") };
  if (whole.draw(ctx, camera, geometry, colours, ratio, now, parts)) return { near, curves: curves.mounted };
  // The map is too large for pictures at this scale: what is near the view, drawn afresh.
  const boxed = geometry.index.within(visibleBounds(camera, m, RENDER_MARGIN)).filter((id) => !mountedSet.has(id));
  drawAfresh(ctx, ratio, camera, m, geometry, colours, many, curves.drawn, boxed);
  return { near, curves: curves.mounted };
}

// What a frame draws afresh after the connectors' polylines, when there are any: the whole map's
// connector paths when `wholeConnectors`, the relations in view, the curves `curvesDrawn` and
// the boxes of the cards `boxed`.
function drawAfresh(
  ctx: CanvasRenderingContext2D,
  ratio: number,
  camera: Camera,
  m: ViewMetrics,
  geometry: MapGeometry,
  colours: MapColours,
  wholeConnectors: boolean,
  curvesDrawn: readonly number[],
  boxed: readonly string[],
) {
  if (wholeConnectors)
    drawWholeConnectorsCached(
      ctx,
      geometry.wholeConnectors(),
      geometry.bounds,
      camera,
      colours,
      ratio,
      m.width,
      m.height,
    );
  drawRelated(ctx, geometry.relatedIn(visibleBounds(camera, m, 0)), camera, colours);
  drawCurveLines(
    ctx,
    curvesDrawn.map((i) => geometry.curves[i]!),
    camera,
    colours,
  );
  drawCardBoxes(ctx, boxed, geometry.placed, camera, colours);
}

// Draws one frame from the controller's camera; answers what React should draw. With `whole`, a
// view over more cards than it mounts keeps its mounted cards and pictures of the map from
// frame to frame.
export function drawFrame(
  elements: FrameElements,
  controller: CanvasController,
  geometry: MapGeometry,
  colours: MapColours,
  cardCount: number,
  whole?: WholeView,
  now: number = performance.now(),
): Visible {
  const camera = controller.camera;
  const m = controller.metrics;
  if (elements.plane) elements.plane.style.transform = `translate(${camera.x}px, ${camera.y}px) scale(${camera.scale})`;

  const view = visibleBounds(camera, m, 0);
  const extras = [camera.revealedCard, controller.closing?.card, controller.focused];
  const crowded =
    whole !== undefined && geometry.index.holdsMore(visibleBounds(camera, m, RENDER_MARGIN), MOUNTED_CARDS);
  if (!crowded) whole?.forget();
  const shown =
    crowded && whole
      ? drawCrowded(elements.canvas, camera, m, geometry, colours, extras, whole, now)
      : drawSparse(elements.canvas, camera, m, geometry, colours, extras);

  // The open card's body follows the reveal.
  for (const id of [camera.revealedCard, controller.closing?.card]) {
    if (!id) continue;
    const clip = elements.card(id)?.querySelector<HTMLElement>(".map-card-body-clip.is-revealing");
    if (!clip) continue;
    const reveal = controller.revealOf(id);
    const full = clip.firstElementChild instanceof HTMLElement ? clip.firstElementChild.offsetHeight : 0;
    clip.style.height = `${reveal * full}px`;
    clip.style.opacity = String(Math.min(1, 5 * reveal));
  }

  // The shade lies in the plane between the focused card and the others, over the whole view;
  // the plane's scale would scale the blur too.
  const shade = elements.shade;
  if (shade) {
    const amount = shadeAmount(camera, geometry, view);
    shade.style.opacity = String(0.72 * amount);
    shade.style.backdropFilter = amount > 0 ? `blur(${(1.5 * amount) / camera.scale}px)` : "";
    shade.style.visibility = amount > 0 ? "visible" : "hidden";
    if (amount > 0) {
      shade.style.transform = `translate(${view.left}px, ${view.top}px)`;
      shade.style.width = `${view.right - view.left}px`;
      shade.style.height = `${view.bottom - view.top}px`;
    }
  }

  return visibleSet(camera, m, geometry, extras, cardCount, shown.near, shown.curves);
}

// The bitmap layer of a view that mounts every card near it, or of one without a `WholeView`:
// drawn afresh each frame.
function drawSparse(
  canvas: HTMLCanvasElement | null,
  camera: Camera,
  m: ViewMetrics,
  geometry: MapGeometry,
  colours: MapColours,
  extras: readonly (string | null | undefined)[],
): { near: NearView; curves: number[] } {
  const view = visibleBounds(camera, m, 0);
  const near = cardsNearView(camera, m, geometry, extras);
  const curves = curvesNearView(camera, m, geometry, near);
  const started = startBitmap(canvas, camera, m, colours);
  if (started) {
    const { ctx, ratio } = started;
    // A view over more connectors than are kept as polylines (a large map seen whole) draws
    // the whole map's paths; the others make the polylines of the connectors in view.
    const wholeConnectors = near.boxed.length > 0 && geometry.connectorCountIn(view) > KEPT_LINES;
    if (!wholeConnectors) drawConnectors(ctx, geometry.connectorsIn(view), camera, colours);
    drawAfresh(ctx, ratio, camera, m, geometry, colours, wholeConnectors, curves.drawn, near.boxed);
  }
  return { near, curves: curves.mounted };
}
