// One display frame of the canvas: the plane's transform, the bitmap layer (grid, hierarchy and
// related connectors), the opening body of the focused card, the shade, and the set of things
// near the view that React draws. The parts that decide are plain functions.

import { cardWidth } from "../layout";
import { visibleBounds, type Bounds, type Camera, type ViewMetrics } from "./camera";
import { compactOverview, DETAILS_REVEAL, RENDER_MARGIN } from "./canvasRules";
import type { CanvasController } from "./controller";
import { drawConnectors, drawGrid, drawRelated, type MapColours } from "./draw";
import type { MapGeometry } from "./mapGeometry";

const LABEL_SCALE = 0.18;

// What React draws: the cards and relation curves near the view, and how.
export interface Visible {
  ids: string[];
  curves: number[];
  labels: boolean;
  compact: boolean;
  details: boolean;
  key: string;
}

export const EMPTY_VISIBLE: Visible = { ids: [], curves: [], labels: true, compact: false, details: false, key: "" };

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

// The cards within the render margin (plus the focused, revealed and closing ones), the relation
// curves within 10 pixels of the view, and the label, overview and details switches.
export function visibleSet(
  camera: Camera,
  metrics: ViewMetrics,
  geometry: MapGeometry,
  extras: readonly (string | null | undefined)[],
  cardCount: number,
): Visible {
  const view = visibleBounds(camera, metrics, 0);
  const ids = geometry.index.within(visibleBounds(camera, metrics, RENDER_MARGIN));
  for (const extra of extras) if (extra && geometry.placed.has(extra) && !ids.includes(extra)) ids.push(extra);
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
  const labels = camera.scale > LABEL_SCALE;
  const compact = compactOverview(cardCount, camera.scale);
  const details = camera.revealedCard !== null && camera.reveal > DETAILS_REVEAL;
  return {
    ids,
    curves,
    labels,
    compact,
    details,
    key: `${ids.join("\u0000")}|${curves.join(",")}|${labels}|${compact}|${details}`,
  };
}

export interface FrameElements {
  plane: HTMLElement | null;
  canvas: HTMLCanvasElement | null;
  shade: HTMLElement | null;
  card(id: string): HTMLElement | undefined;
}

// Draws one frame from the controller's camera; answers what React should draw.
export function drawFrame(
  elements: FrameElements,
  controller: CanvasController,
  geometry: MapGeometry,
  colours: MapColours,
  cardCount: number,
): Visible {
  const camera = controller.camera;
  const m = controller.metrics;
  if (elements.plane) elements.plane.style.transform = `translate(${camera.x}px, ${camera.y}px) scale(${camera.scale})`;

  const view = visibleBounds(camera, m, 0);
  const canvas = elements.canvas;
  const ctx = canvas?.getContext("2d");
  if (canvas && ctx) {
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
    drawConnectors(ctx, geometry.connectorsIn(view), camera, colours);
    drawRelated(ctx, geometry.relatedIn(view), camera, colours);
  }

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

  return visibleSet(
    camera,
    m,
    geometry,
    [camera.revealedCard, controller.closing?.card, controller.focused],
    cardCount,
  );
}
