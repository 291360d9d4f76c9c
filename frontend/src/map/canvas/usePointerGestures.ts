// The pointer on the canvas: the gesture machine's effects applied to the camera, the selection
// rectangle, the selection and a card's drag; a click on empty canvas, and near a card when the
// map is zoomed far out; the line that follows the pointer while picking a card to link.

import {
  useCallback,
  useState,
  type Dispatch,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type RefObject,
  type SetStateAction,
} from "react";
import type { DiagramEdit } from "../../backend/types";
import { describeError } from "../../i18n/describeError";
import { cardWidth, type CardHierarchy, type Point } from "../layout";
import { panBy, zoomAround, type Camera } from "./camera";
import { dragPosition } from "./canvasRules";
import { FrameLatch, type CanvasController } from "./controller";
import type { GestureEffect } from "./gestures";
import { addCards, cardsInRectangle, EMPTY_SELECTION, type Selection } from "./selection";
import type { ToolEvent } from "./tools";

const NEAREST_SCALE = 0.13;
const CLICK_SWALLOW_MS = 180;

export interface FrameRect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

export interface PointerGesturesInput {
  controller: CanvasController;
  viewportRef: RefObject<HTMLElement | null>;
  selectionRef: RefObject<Selection>;
  positions: Map<string, Point>;
  heights: Map<string, number>;
  hierarchy: CardHierarchy;
  selectionAvailable: boolean;
  canEditDiagram: boolean;
  // A client point in the view's own coordinates, and a view point on the plane.
  local: (event: { clientX: number; clientY: number }) => Point;
  screenToPlane: (at: Point) => Point;
  moveCamera: (next: Partial<Camera>, immediate?: boolean) => void;
  limits: () => { min: number; max: number };
  changeSelection: (selection: Selection) => void;
  dispatchTool: (event: ToolEvent) => void;
  focusCard: (id: string) => void;
  // The dragged card's preview; the layout places the card there.
  setDrag: Dispatch<SetStateAction<{ id: string; preview: Point } | null>>;
  onOpenCard: (id: string) => void;
  onEditDiagram: (edit: DiagramEdit) => Promise<void>;
}

export function usePointerGestures(input: PointerGesturesInput) {
  const {
    controller,
    viewportRef,
    selectionRef,
    positions,
    heights,
    hierarchy,
    selectionAvailable,
    canEditDiagram,
    local,
    screenToPlane,
    moveCamera,
    limits,
    changeSelection,
    dispatchTool,
    focusCard,
    setDrag,
    onOpenCard,
    onEditDiagram,
  } = input;
  const [rect, setRect] = useState<FrameRect | null>(null);
  const [pickPointer, setPickPointer] = useState<Point | null>(null);
  const [dragError, setDragError] = useState<string | null>(null);

  const onEmptyClick = useCallback(
    (at: Point, shift: boolean) => {
      dispatchTool({ type: "click" });
      if (shift || selectionRef.current.ids.length > 0) changeSelection(EMPTY_SELECTION);
      if (controller.camera.scale < NEAREST_SCALE) {
        const plane = screenToPlane(at);
        const reach = 8 / controller.camera.scale;
        let best: { id: string; distance: number } | null = null;
        for (const [id, placed] of controller.geometry.placed) {
          const dx = Math.max(placed.position.x - plane.x, 0, plane.x - placed.position.x - cardWidth);
          const dy = Math.max(placed.position.y - plane.y, 0, plane.y - placed.position.y - placed.height);
          const distance = Math.hypot(dx, dy);
          if (distance <= reach && (!best || distance < best.distance)) best = { id, distance };
        }
        if (best) {
          focusCard(best.id);
          onOpenCard(best.id);
        }
      }
    },
    [controller, selectionRef, dispatchTool, changeSelection, screenToPlane, focusCard, onOpenCard],
  );

  // The drag preview goes to React once per display frame.
  const [dragLatch] = useState(
    () =>
      new FrameLatch<{ id: string; preview: Point }>(
        (value) => controller.gestures.gesture.state === "dragging" && setDrag(value),
      ),
  );

  const finishDrag = useCallback(
    async (id: string, position: Point) => {
      setDragError(null);
      try {
        await onEditDiagram({ cards: [{ id, position }] });
      } catch (error) {
        setDragError(describeError(error));
      } finally {
        setDrag(null);
      }
    },
    [onEditDiagram, setDrag],
  );

  // What the gesture machine asks for, applied to the camera, the selection and the drag.
  const apply = (effects: GestureEffect[]) => {
    for (const effect of effects) {
      switch (effect.type) {
        case "pan":
          moveCamera(panBy(controller.camera, effect.dx, effect.dy), true);
          break;
        case "pinch":
          moveCamera(
            zoomAround(panBy(controller.camera, effect.dx, effect.dy), effect.factor, effect.centre, limits()),
            true,
          );
          break;
        case "frame":
          setRect({ x0: effect.from.x, y0: effect.from.y, x1: effect.to.x, y1: effect.to.y });
          break;
        case "framed": {
          const a = screenToPlane({ x: Math.min(effect.from.x, effect.to.x), y: Math.min(effect.from.y, effect.to.y) });
          const b = screenToPlane({ x: Math.max(effect.from.x, effect.to.x), y: Math.max(effect.from.y, effect.to.y) });
          setRect(null);
          changeSelection(
            addCards(
              selectionRef.current,
              cardsInRectangle({ left: a.x, top: a.y, right: b.x, bottom: b.y }, positions, heights),
              hierarchy,
            ),
          );
          break;
        }
        case "drag":
          dragLatch.set({
            id: effect.cardId,
            preview: dragPosition(effect.before, effect.dx, effect.dy, controller.camera.scale),
          });
          break;
        case "dropped": {
          dragLatch.cancel();
          const position = dragPosition(effect.before, effect.dx, effect.dy, controller.camera.scale);
          setDrag({ id: effect.cardId, preview: position });
          void finishDrag(effect.cardId, position);
          break;
        }
        case "dragCancelled":
          dragLatch.cancel();
          setDrag(null);
          break;
        case "click":
          onEmptyClick(effect.at, effect.shift);
          break;
        case "swallowClick":
          controller.swallowClicksUntil = performance.now() + CLICK_SWALLOW_MS;
          break;
      }
    }
  };

  const pointerInput = (event: ReactPointerEvent) => ({
    pointerId: event.pointerId,
    button: event.button,
    at: local(event),
    shift: event.shiftKey,
  });

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    const onCard = target.closest(".map-card, .map-floating, .map-banner, .map-relation, .map-empty-create") !== null;
    if (event.button !== 1 && (event.button !== 0 || onCard)) return;
    viewportRef.current?.setPointerCapture?.(event.pointerId);
    apply(controller.gestures.down(pointerInput(event), event.button === 0 && event.shiftKey && selectionAvailable));
    if (event.button === 1) event.preventDefault();
  };

  const onGripDown = useCallback(
    (id: string, event: ReactPointerEvent) => {
      if (event.button !== 0 || !canEditDiagram) return;
      event.stopPropagation();
      event.preventDefault();
      const placed = controller.geometry.placed.get(id);
      if (!placed) return;
      viewportRef.current?.setPointerCapture?.(event.pointerId);
      controller.gestures.grip(id, event.pointerId, local(event), placed.position);
    },
    [canEditDiagram, controller, viewportRef, local],
  );

  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (controller.tool?.type === "pick") setPickPointer(local(event));
    if (controller.gestures.gesture.state !== "idle") apply(controller.gestures.move(pointerInput(event)));
  };

  const onPointerUp = (event: ReactPointerEvent<HTMLDivElement>) => apply(controller.gestures.up(pointerInput(event)));

  const onPointerCancel = (event: ReactPointerEvent<HTMLDivElement>) => {
    apply(controller.gestures.cancel(event.pointerId));
    setRect(null);
  };

  // A click that ends a drag is not a click.
  const onClickCapture = (event: ReactMouseEvent) => {
    if (performance.now() < controller.swallowClicksUntil) {
      event.stopPropagation();
      event.preventDefault();
    }
  };

  return {
    rect,
    setRect,
    pickPointer,
    dragError,
    setDragError,
    onPointerDown,
    onPointerMove,
    onPointerUp,
    onPointerCancel,
    onGripDown,
    onClickCapture,
  };
}
