// Pointer gestures on the canvas as an explicit state machine, without a DOM: pointer events go
// in (screen points relative to the view), what the canvas should do comes out.
//
//   idle --down on empty canvas--> pointing(pan | rect) --moved 4 px--> panning | framing --up--> idle
//   idle --second pointer--> pinching --last pointer up--> idle
//   idle --down on a grip--> holding(card) --moved 4 px--> dragging --up--> idle (one move edit)
//   anything --cancel--> idle (a drag changes nothing)

import type { Point } from "../layout";
import { movedEnough } from "./canvasRules";

export type Gesture =
  | { state: "idle" }
  | { state: "pointing"; kind: "pan" | "rect"; start: Point; last: Point; button: number }
  | { state: "panning"; last: Point }
  | { state: "framing"; start: Point }
  | { state: "pinching"; distance: number; centre: Point }
  | { state: "holding"; cardId: string; start: Point; before: Point; pointerId: number }
  | { state: "dragging"; cardId: string; start: Point; before: Point; pointerId: number };

export type GestureEffect =
  | { type: "pan"; dx: number; dy: number }
  | { type: "pinch"; dx: number; dy: number; factor: number; centre: Point }
  | { type: "frame"; from: Point; to: Point }
  | { type: "framed"; from: Point; to: Point }
  // A drag moved the card by (dx, dy) screen pixels from where it was picked up; `before` is its
  // place on the plane then.
  | { type: "drag"; cardId: string; before: Point; dx: number; dy: number }
  | { type: "dropped"; cardId: string; before: Point; dx: number; dy: number }
  | { type: "dragCancelled" }
  | { type: "click"; at: Point; shift: boolean }
  // The click the browser sends after this release belongs to the gesture, not to the canvas.
  | { type: "swallowClick" };

export interface PointerInput {
  pointerId: number;
  button: number;
  at: Point;
  shift?: boolean;
}

export const IDLE: Gesture = { state: "idle" };

const distanceOf = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);
const centreOf = (a: Point, b: Point) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

export class GestureMachine {
  gesture: Gesture = IDLE;
  private pointers = new Map<number, Point>();

  // A press on empty canvas (primary) or anywhere (middle); `rect` when it frames a selection.
  down(input: PointerInput, rect: boolean): GestureEffect[] {
    this.pointers.set(input.pointerId, input.at);
    if (this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()] as [Point, Point];
      this.gesture = { state: "pinching", distance: distanceOf(a, b), centre: centreOf(a, b) };
      return [];
    }
    this.gesture = {
      state: "pointing",
      kind: rect ? "rect" : "pan",
      start: input.at,
      last: input.at,
      button: input.button,
    };
    return [];
  }

  // A press on a card's grip; `before` is where the card stands on the plane.
  grip(cardId: string, pointerId: number, at: Point, before: Point): void {
    this.gesture = { state: "holding", cardId, start: at, before, pointerId };
  }

  move(input: PointerInput): GestureEffect[] {
    const g = this.gesture;
    if (g.state === "holding" || g.state === "dragging") {
      const dx = input.at.x - g.start.x;
      const dy = input.at.y - g.start.y;
      if (g.state === "holding" && !movedEnough(dx, dy)) return [];
      this.gesture = { state: "dragging", cardId: g.cardId, start: g.start, before: g.before, pointerId: g.pointerId };
      return [{ type: "drag", cardId: g.cardId, before: g.before, dx, dy }];
    }
    if (!this.pointers.has(input.pointerId)) return [];
    this.pointers.set(input.pointerId, input.at);
    switch (g.state) {
      case "pinching": {
        const [a, b] = [...this.pointers.values()] as [Point, Point];
        const distance = distanceOf(a, b);
        const centre = centreOf(a, b);
        this.gesture = { state: "pinching", distance, centre };
        return [
          {
            type: "pinch",
            dx: centre.x - g.centre.x,
            dy: centre.y - g.centre.y,
            factor: g.distance > 0 ? distance / g.distance : 1,
            centre,
          },
        ];
      }
      case "pointing": {
        if (!movedEnough(input.at.x - g.start.x, input.at.y - g.start.y)) return [];
        if (g.kind === "rect") {
          this.gesture = { state: "framing", start: g.start };
          return [{ type: "frame", from: g.start, to: input.at }];
        }
        this.gesture = { state: "panning", last: input.at };
        return [{ type: "pan", dx: input.at.x - g.last.x, dy: input.at.y - g.last.y }];
      }
      case "panning":
        this.gesture = { state: "panning", last: input.at };
        return [{ type: "pan", dx: input.at.x - g.last.x, dy: input.at.y - g.last.y }];
      case "framing":
        return [{ type: "frame", from: g.start, to: input.at }];
      default:
        return [];
    }
  }

  up(input: PointerInput): GestureEffect[] {
    const g = this.gesture;
    this.pointers.delete(input.pointerId);
    switch (g.state) {
      case "idle":
        return [];
      case "pinching":
        if (this.pointers.size === 0) this.gesture = IDLE;
        return [];
      case "holding":
        this.gesture = IDLE;
        return [{ type: "dragCancelled" }];
      case "dragging":
        this.gesture = IDLE;
        return [
          { type: "swallowClick" },
          {
            type: "dropped",
            cardId: g.cardId,
            before: g.before,
            dx: input.at.x - g.start.x,
            dy: input.at.y - g.start.y,
          },
        ];
      case "panning":
        this.gesture = IDLE;
        return [{ type: "swallowClick" }];
      case "framing":
        this.gesture = IDLE;
        return [{ type: "swallowClick" }, { type: "framed", from: g.start, to: input.at }];
      case "pointing":
        this.gesture = IDLE;
        // A middle-button press that did not move is no click on the canvas.
        return g.kind === "pan" && g.button !== 0 ? [] : [{ type: "click", at: input.at, shift: input.shift ?? false }];
    }
  }

  cancel(pointerId: number): GestureEffect[] {
    this.pointers.delete(pointerId);
    const dragging = this.gesture.state === "holding" || this.gesture.state === "dragging";
    this.gesture = IDLE;
    return dragging ? [{ type: "dragCancelled" }] : [];
  }

  // Escape during a framing gesture drops it.
  reset(): void {
    this.gesture = IDLE;
  }
}
