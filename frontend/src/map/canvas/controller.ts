// The canvas controller: the camera and its motion, the focused card and its reveal, the pointer
// gestures and the open diagram tool, in plain TypeScript. The React view feeds it input and
// draws what it holds; frames come from an injected scheduler, so tests run it without a DOM.

import type { Point } from "../layout";
import {
  closingDone,
  closingReveal,
  fitBounds,
  focusOn,
  panBy,
  START_CAMERA,
  stepCamera,
  viewMetrics,
  zoomAround,
  zoomLimits,
  type Bounds,
  type Camera,
  type Closing,
  type ViewMetrics,
} from "./camera";
import { GestureMachine } from "./gestures";
import type { MapGeometry } from "./mapGeometry";
import { nextTool, type Tool, type ToolEvent } from "./tools";

// How a project's map first shows: the remembered camera (with the route's last card opened
// when it is not the root), the whole map, or the route's last card at reading distance (then
// focused when it is not the root).
export type FirstView =
  | { kind: "remembered"; centre: Point; scale: number; open: string | null }
  | { kind: "whole" }
  | { kind: "card"; id: string; focus: boolean };

export interface FirstViewInput {
  remembered: { centre: Point; scale: number } | null;
  cardCount: number;
  // Some card has a stored position the user or the assistant gave it.
  hasStoredPositions: boolean;
  routeLast: string | null;
  rootId: string;
  placed: (id: string) => boolean;
}

export function firstView(input: FirstViewInput): FirstView {
  const { remembered, routeLast, rootId } = input;
  const beyondRoot = routeLast !== null && routeLast !== rootId ? routeLast : null;
  if (remembered) return { kind: "remembered", centre: remembered.centre, scale: remembered.scale, open: beyondRoot };
  if (input.cardCount > 1 && input.hasStoredPositions && beyondRoot === null) return { kind: "whole" };
  if (routeLast !== null && input.placed(routeLast)) return { kind: "card", id: routeLast, focus: beyondRoot !== null };
  return { kind: "whole" };
}

export interface FrameScheduler {
  request(callback: (now: number) => void): number;
  cancel(handle: number): void;
}

export interface ControllerHooks {
  // Called once per display frame while something moves, and after every immediate change.
  draw(): void;
  // The open tool changed.
  toolChanged(tool: Tool | null): void;
  // The focused card changed.
  focusChanged(id: string | null): void;
  // Whether motion is to be skipped (the system asks for reduced motion).
  reducedMotion(): boolean;
}

// Hands the latest of a run of values on once per display frame.
export class FrameLatch<T> {
  private value: T | null = null;
  private frame: number | null = null;

  constructor(
    private readonly deliver: (value: T) => void,
    private readonly scheduler: FrameScheduler = {
      request: (callback) => requestAnimationFrame(callback),
      cancel: (handle) => cancelAnimationFrame(handle),
    },
  ) {}

  set(value: T): void {
    this.value = value;
    this.frame ??= this.scheduler.request(() => {
      this.frame = null;
      const value = this.value;
      this.value = null;
      if (value !== null) this.deliver(value);
    });
  }

  cancel(): void {
    if (this.frame !== null) this.scheduler.cancel(this.frame);
    this.frame = null;
    this.value = null;
  }
}

export class CanvasController {
  camera: Camera = { ...START_CAMERA };
  target: Camera = { ...START_CAMERA };
  closing: Closing | null = null;
  metrics: ViewMetrics = viewMetrics(1, 1, 1, null);
  focused: string | null = null;
  tool: Tool | null = null;
  readonly gestures = new GestureMachine();
  // A click before this time ends a drag or a pan and is not a click.
  swallowClicksUntil = 0;
  private frame: number | null = null;
  private lastFrame: number | null = null;
  private laidOut: MapGeometry | null = null;

  constructor(
    private readonly scheduler: FrameScheduler,
    private readonly hooks: ControllerHooks,
  ) {}

  // ---- The map's geometry ---------------------------------------------------------------

  // Where everything on the map stands, as last laid out: what every frame, gesture and camera
  // view reads. The view hands each new one over before anything reads it.
  get geometry(): MapGeometry {
    if (!this.laidOut) throw new Error("The canvas has no geometry yet");
    return this.laidOut;
  }

  setGeometry(geometry: MapGeometry): void {
    this.laidOut = geometry;
  }

  // The scale that shows the whole map; the start scale while the map is empty.
  fitScale(): number {
    const bounds = this.laidOut?.bounds;
    return bounds ? fitBounds(bounds, this.metrics).scale : START_CAMERA.scale;
  }

  limits(): { min: number; max: number } {
    return zoomLimits(this.metrics, this.fitScale());
  }

  // ---- Motion ---------------------------------------------------------------------------

  // Every camera change goes through here: animated unless immediate or motion is reduced.
  move(next: Partial<Camera>, immediate = false): void {
    this.target = { ...this.target, ...next };
    if (immediate || this.hooks.reducedMotion()) {
      const revealed = this.camera.revealedCard === this.target.revealedCard;
      this.camera = { ...this.target, reveal: revealed || this.hooks.reducedMotion() ? this.target.reveal : 0 };
    }
    this.requestFrame();
  }

  requestFrame(): void {
    if (this.frame === null) this.frame = this.scheduler.request((now) => this.tick(now));
  }

  private tick(now: number): void {
    this.frame = null;
    const dt = this.lastFrame === null ? 16 : now - this.lastFrame;
    this.lastFrame = now;
    const stepped = stepCamera(this.camera, this.target, dt);
    this.camera = stepped.camera;
    let moving = !stepped.done;
    if (this.closing) {
      this.closing.elapsed += Math.min(dt, 60);
      if (closingDone(this.closing)) this.closing = null;
      else moving = true;
    }
    this.hooks.draw();
    if (moving) this.frame = this.scheduler.request((next) => this.tick(next));
    else this.lastFrame = null;
  }

  dispose(): void {
    if (this.frame !== null) this.scheduler.cancel(this.frame);
    this.frame = null;
  }

  // A new project: the start camera, nothing focused, nothing closing.
  reset(): void {
    this.camera = { ...START_CAMERA };
    this.target = { ...START_CAMERA };
    this.closing = null;
    this.setFocusedId(null);
  }

  // ---- Focus ----------------------------------------------------------------------------

  // The card whose body opens; the one that loses the focus closes over a short time.
  setFocused(id: string | null): void {
    const previous = this.focused;
    if (previous !== id && this.camera.revealedCard && this.camera.reveal > 0.001)
      this.closing = { card: this.camera.revealedCard, from: this.camera.reveal, elapsed: 0 };
    if (previous !== id) {
      this.camera = { ...this.camera, revealedCard: id, reveal: 0 };
      this.target = { ...this.target, revealedCard: id, reveal: id ? 1 : 0 };
    }
    this.setFocusedId(id);
    this.requestFrame();
  }

  private setFocusedId(id: string | null): void {
    if (this.focused === id) return;
    this.focused = id;
    this.hooks.focusChanged(id);
  }

  // How far a card's body is open: the focused one by the camera, the closing one as it closes.
  revealOf(id: string): number {
    if (this.camera.revealedCard === id) return this.camera.reveal;
    return this.closing?.card === id ? closingReveal(this.closing) : 0;
  }

  focusCamera(position: Point, height: number, immediate = false): void {
    this.move(focusOn(position, height, this.metrics), immediate);
  }

  fit(bounds: Bounds | null, immediate = false): void {
    if (bounds) this.move(fitBounds(bounds, this.metrics), immediate);
  }

  // ---- Direct manipulation --------------------------------------------------------------

  zoomAt(
    factor: number,
    at: Point,
    limits: { min: number; max: number },
    immediate = false,
    from: Camera = this.camera,
  ): void {
    this.move(zoomAround(from, factor, at, limits), immediate);
  }

  panBy(dx: number, dy: number, immediate = false, from: Camera = this.camera): void {
    this.move(panBy(from, dx, dy), immediate);
  }

  screenToPlane(at: Point): Point {
    return { x: (at.x - this.camera.x) / this.camera.scale, y: (at.y - this.camera.y) / this.camera.scale };
  }

  // ---- Tools ----------------------------------------------------------------------------

  dispatchTool(event: ToolEvent): void {
    const next = nextTool(this.tool, event);
    if (next === this.tool) return;
    this.tool = next;
    this.hooks.toolChanged(next);
  }
}
