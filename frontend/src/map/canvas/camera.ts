// The canvas camera: where the plane sits on screen, how far it is zoomed, the parallax offset of
// the dot grid and how far the focused card is opened. A screen point is plane × scale + (x, y).

import { cardWidth, type Point } from "../layout";

export interface Camera {
  x: number;
  y: number;
  scale: number;
  gridX: number;
  gridY: number;
  revealedCard: string | null;
  reveal: number;
}

export interface ViewMetrics {
  width: number;
  height: number;
  windowWidth: number;
  focusTop: number;
  focusBottom: number;
}

export interface Bounds {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const START_CAMERA: Camera = { x: 0, y: 0, scale: 0.65, gridX: 0, gridY: 0, revealedCard: null, reveal: 0 };

const MOTION_MS = 86;
const REVEAL_MS = 70;
const CLOSE_MS = 180;
const MAX_FRAME_MS = 60;
const GRID_PAN_PARALLAX = 0.15;
const GRID_ZOOM_PARALLAX = 0.05;

export const FOCUS_MARGIN = 12;

export function viewMetrics(width: number, height: number, windowWidth: number, footerTop: number | null): ViewMetrics {
  return { width, height, windowWidth, focusTop: FOCUS_MARGIN, focusBottom: (footerTop ?? height) - FOCUS_MARGIN };
}

export function focusHeight(metrics: ViewMetrics): number {
  return Math.max(1, metrics.focusBottom - metrics.focusTop);
}

export function zoomLimits(metrics: ViewMetrics, fitScale: number): { min: number; max: number } {
  return { min: Math.min(0.008, fitScale), max: Math.max(4, (2 * metrics.width) / cardWidth) };
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

// The scale and offset that show the whole map inside the focus band.
export function fitBounds(bounds: Bounds, metrics: ViewMetrics): Pick<Camera, "x" | "y" | "scale"> {
  const mapWidth = Math.max(1, bounds.right - bounds.left);
  const mapHeight = Math.max(1, bounds.bottom - bounds.top);
  const band = focusHeight(metrics);
  const scale = Math.min(0.8, (0.9 * metrics.width) / mapWidth, Math.min(band, 0.78 * metrics.height) / mapHeight);
  const top = Math.max(metrics.focusTop, metrics.focusTop + (band - mapHeight * scale) / 2);
  return { scale, x: metrics.width / 2 - (bounds.left + mapWidth / 2) * scale, y: top - bounds.top * scale };
}

// The camera that shows one card at reading size, its top as high as it needs to be.
export function focusOn(position: Point, height: number, metrics: ViewMetrics): Pick<Camera, "x" | "y" | "scale"> {
  const scale = Math.min(Math.min(550, 0.9 * metrics.width) / cardWidth, focusHeight(metrics) / (height + 47));
  const scaled = height * scale;
  const top = Math.max(metrics.focusTop, Math.min((metrics.height - scaled) / 2, metrics.focusBottom - scaled));
  return { scale, x: metrics.width / 2 - (position.x + cardWidth / 2) * scale, y: top - position.y * scale };
}

// The first view of a project without a remembered camera when it opens on one card.
export function routeCardView(position: Point, metrics: ViewMetrics): Pick<Camera, "x" | "y" | "scale"> {
  const scale = Math.min(0.7, metrics.width / 624);
  return {
    scale,
    x: metrics.width / 2 - (position.x + cardWidth / 2) * scale,
    y: 0.23 * metrics.height - position.y * scale,
  };
}

// Zooms by `factor` keeping the screen point `at` over the same plane point; the grid follows by
// a damped share of the movement.
export function zoomAround(camera: Camera, factor: number, at: Point, limits: { min: number; max: number }): Camera {
  const scale = clamp(camera.scale * factor, limits.min, limits.max);
  const ratio = scale / camera.scale;
  const x = at.x - (at.x - camera.x) * ratio;
  const y = at.y - (at.y - camera.y) * ratio;
  const r = Math.abs(ratio - 1);
  const share = r < 1e-9 ? GRID_ZOOM_PARALLAX : (GRID_ZOOM_PARALLAX * Math.log(1 + r)) / r;
  return {
    ...camera,
    scale,
    x,
    y,
    gridX: camera.gridX + (x - camera.x) * share,
    gridY: camera.gridY + (y - camera.y) * share,
  };
}

export function panBy(camera: Camera, dx: number, dy: number): Camera {
  return {
    ...camera,
    x: camera.x + dx,
    y: camera.y + dy,
    gridX: camera.gridX + dx * GRID_PAN_PARALLAX,
    gridY: camera.gridY + dy * GRID_PAN_PARALLAX,
  };
}

// A card that lost the focus while it was open.
export interface Closing {
  card: string;
  from: number;
  elapsed: number;
}

export function closingReveal(closing: Closing): number {
  const remaining = Math.max(0, 1 - closing.elapsed / CLOSE_MS);
  return closing.from * remaining * remaining;
}

export function closingDone(closing: Closing): boolean {
  return closing.elapsed >= CLOSE_MS;
}

function settled(camera: Camera, target: Camera): boolean {
  return (
    Math.abs(camera.scale - target.scale) < 0.00006 &&
    Math.abs(camera.x - target.x) < 0.3 &&
    Math.abs(camera.y - target.y) < 0.3 &&
    Math.abs(camera.gridX - target.gridX) < 0.03 &&
    Math.abs(camera.gridY - target.gridY) < 0.03 &&
    Math.abs(camera.reveal - target.reveal) < 0.001
  );
}

// One display frame of motion towards the target; answers the new camera and whether it arrived.
export function stepCamera(camera: Camera, target: Camera, dtMs: number): { camera: Camera; done: boolean } {
  const dt = clamp(dtMs, 0, MAX_FRAME_MS);
  const k = 1 - Math.exp(-dt / MOTION_MS);
  const kr = 1 - Math.exp(-dt / REVEAL_MS);
  const towards = (from: number, to: number, share: number) => from + (to - from) * share;
  const reveal = camera.revealedCard === target.revealedCard ? towards(camera.reveal, target.reveal, kr) : 0;
  const next: Camera = {
    x: towards(camera.x, target.x, k),
    y: towards(camera.y, target.y, k),
    scale: towards(camera.scale, target.scale, k),
    gridX: towards(camera.gridX, target.gridX, k),
    gridY: towards(camera.gridY, target.gridY, k),
    revealedCard: target.revealedCard,
    reveal,
  };
  if (settled(next, target)) return { camera: { ...target }, done: true };
  return { camera: next, done: false };
}

// The camera's centre in plane units, as the remembered camera and the navigation handle give it.
export function cameraCentre(camera: Pick<Camera, "x" | "y" | "scale">, metrics: ViewMetrics): Point {
  return { x: (metrics.width / 2 - camera.x) / camera.scale, y: (metrics.height / 2 - camera.y) / camera.scale };
}

export function cameraAtCentre(centre: Point, scale: number, metrics: ViewMetrics): Pick<Camera, "x" | "y" | "scale"> {
  return { scale, x: metrics.width / 2 - centre.x * scale, y: metrics.height / 2 - centre.y * scale };
}

// The plane rectangle the view shows, widened by `margin` screen pixels on every side.
export function visibleBounds(camera: Pick<Camera, "x" | "y" | "scale">, metrics: ViewMetrics, margin: number): Bounds {
  return {
    left: (-margin - camera.x) / camera.scale,
    top: (-margin - camera.y) / camera.scale,
    right: (metrics.width + margin - camera.x) / camera.scale,
    bottom: (metrics.height + margin - camera.y) / camera.scale,
  };
}

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

const LINE_PIXELS = 16;

// What a wheel turn does: a zoom factor or a pan in screen pixels.
export function wheelAction(
  input: WheelInput,
  windows: boolean,
  metrics: ViewMetrics,
): { zoom: number } | { panX: number; panY: number } {
  const unitX = input.deltaMode === 1 ? LINE_PIXELS : input.deltaMode === 2 ? metrics.width : 1;
  const unitY = input.deltaMode === 1 ? LINE_PIXELS : input.deltaMode === 2 ? metrics.height : 1;
  const dx = input.deltaX * unitX;
  const dy = input.deltaY * unitY;
  if (input.ctrlKey) return { zoom: Math.exp(clamp(-dy / 100, -0.25, 0.25)) };
  if (windows && dx === 0 && !input.shiftKey) return { zoom: Math.exp(-clamp(dy, -240, 240) * 0.0021) };
  return { panX: -dx, panY: -dy };
}

export const KEY_ZOOM = 1.22;
export const KEY_PAN = 90;
