// The camera's views of the map: focusing a card, fitting the whole map or some cards, the
// first view of each project, the route's last card taking the focus, and the camera kept for
// the next visit. The camera itself is the controller's.
//
// A card asked for while the layout in hand does not place it (a large map still being laid
// out, or laid out as it was before the card was made) takes the focus once a layout does.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { Card, Project } from "../../backend/types";
import { cardWidth, estimateCardHeight } from "../layout";
import {
  cameraAtCentre,
  cameraCentre,
  fitBounds,
  focusOn,
  routeCardView,
  type Bounds,
  type Camera,
  type ViewMetrics,
} from "./camera";
import { rememberCamera, takeRememberedCamera } from "./canvasRules";
import { useViewSize } from "./canvasHooks";
import { firstView, type CanvasController } from "./controller";
import type { MapGeometry } from "./mapGeometry";
import type { Measured } from "./useCardElements";

export interface CameraViewsInput {
  controller: CanvasController;
  project: Project;
  route: string[];
  preset: number;
  focusedId: string | null;
  cardsById: Map<string, Card>;
  measured: ReadonlyMap<string, Measured>;
  viewportRef: RefObject<HTMLElement | null>;
  footerRef: RefObject<HTMLElement | null>;
  moveCamera: (next: Partial<Camera>, immediate?: boolean) => void;
  requestFrame: () => void;
  // Draws the current frame at once.
  applyFrame: () => void;
  // The geometry is the root's neighbourhood's, shown while the whole map is being laid out.
  provisional: boolean;
  // The geometry in hand, and whether a layout of the map as it is now is still to come.
  geometry: MapGeometry;
  waiting: boolean;
}

export function useCameraViews(input: CameraViewsInput) {
  const {
    controller,
    project,
    route,
    preset,
    focusedId,
    cardsById,
    measured,
    viewportRef,
    footerRef,
    moveCamera,
    requestFrame,
    applyFrame,
    provisional,
    geometry,
    waiting,
  } = input;
  const projectId = project.projectId;
  const [metrics, setMetrics] = useState<ViewMetrics | null>(null);

  // ---- Focus --------------------------------------------------------------------------------

  const fullHeight = useCallback(
    (id: string) => {
      const card = cardsById.get(id);
      const known = measured.get(id);
      return known?.full ?? (card ? estimateCardHeight(card) : 110);
    },
    [cardsById, measured],
  );
  const fullHeightRef = useRef(fullHeight);
  fullHeightRef.current = fullHeight;

  // The card to focus once a layout places it; any later focus or fit takes its place.
  const pendingFocus = useRef<string | null>(null);
  const waitingRef = useRef(waiting);
  waitingRef.current = waiting;

  const setFocused = useCallback(
    (id: string | null) => {
      pendingFocus.current = null;
      controller.setFocused(id);
    },
    [controller],
  );

  const cameraForFocus = useCallback(
    (id: string) => {
      const placed = controller.geometry.placed.get(id);
      if (!placed) return null;
      return focusOn(placed.position, fullHeightRef.current(id), controller.metrics);
    },
    [controller],
  );

  const focusCard = useCallback(
    (id: string, immediate = false) => {
      if (!controller.geometry.placed.has(id)) {
        if (waitingRef.current) pendingFocus.current = id;
        return;
      }
      setFocused(id);
      const next = cameraForFocus(id);
      if (next) moveCamera(next, immediate);
    },
    [controller, setFocused, cameraForFocus, moveCamera],
  );

  const fitAll = useCallback(
    (immediate = false) => {
      const bounds = controller.geometry.bounds;
      if (bounds) moveCamera(fitBounds(bounds, controller.metrics), immediate);
    },
    [controller, moveCamera],
  );

  const showEntireMap = useCallback(() => {
    setFocused(null);
    fitAll();
  }, [setFocused, fitAll]);

  const fitCards = useCallback(
    (ids: string[]) => {
      let bounds: Bounds | null = null;
      for (const id of ids) {
        const placed = controller.geometry.placed.get(id);
        if (!placed) continue;
        const b = {
          left: placed.position.x,
          top: placed.position.y,
          right: placed.position.x + cardWidth,
          bottom: placed.position.y + placed.height,
        };
        bounds = bounds
          ? {
              left: Math.min(bounds.left, b.left),
              top: Math.min(bounds.top, b.top),
              right: Math.max(bounds.right, b.right),
              bottom: Math.max(bounds.bottom, b.bottom),
            }
          : b;
      }
      if (bounds) moveCamera(fitBounds(bounds, controller.metrics));
    },
    [controller, moveCamera],
  );

  // ---- Metrics, first view, route --------------------------------------------------------

  const onMeasured = useCallback(
    (before: ViewMetrics, next: ViewMetrics) => {
      setMetrics(next);
      // A resize keeps the focused card in place.
      const focused = controller.focused;
      if (focused && (before.width !== next.width || before.height !== next.height)) {
        const camera = cameraForFocus(focused);
        if (camera) moveCamera(camera, true);
      }
      requestFrame();
    },
    [controller, cameraForFocus, moveCamera, requestFrame],
  );
  useViewSize(viewportRef, footerRef, controller, onMeasured);

  const startedFor = useRef<string | null>(null);
  const lastRouteCard = useRef<string | null>(null);
  const routeLast = route.at(-1) ?? null;

  const remembered = useRef<ReturnType<typeof takeRememberedCamera>>(null);
  // Where the first view over the root's neighbourhood left the camera.
  const neighbourhoodView = useRef<Camera | null>(null);

  // The first view of each project, once the view has a size; taken again once the whole map's
  // layout replaces the neighbourhood's, unless the camera has been moved since. It reads the
  // render's route, map and camera steps, and runs only when the view's size or stage changes.
  const takeFirstView = useRef<() => void>(() => undefined);
  takeFirstView.current = () => {
    const stage = provisional ? `${projectId}\u0000neighbourhood` : projectId;
    if (metrics === null || startedFor.current === stage) return;
    const again = startedFor.current === `${projectId}\u0000neighbourhood`;
    startedFor.current = stage;
    if (again) {
      const left = neighbourhoodView.current;
      const target = controller.target;
      if (left && (left.x !== target.x || left.y !== target.y || left.scale !== target.scale)) return;
    } else {
      lastRouteCard.current = routeLast;
      pendingFocus.current = null;
      controller.reset();
      remembered.current = takeRememberedCamera(projectId, preset);
    }
    const view = firstView({
      remembered: remembered.current,
      cardCount: project.cards.length,
      hasStoredPositions: project.cards.some((card) => card.position && !card.position.suggested),
      routeLast,
      rootId: project.rootCardId,
      placed: (id) => controller.geometry.placed.has(id),
    });
    if (view.kind === "remembered") {
      moveCamera(cameraAtCentre(view.centre, view.scale, controller.metrics), true);
      if (view.open) setFocused(view.open);
    } else if (view.kind === "whole") fitAll(true);
    else {
      moveCamera(routeCardView(controller.geometry.placed.get(view.id)!.position, controller.metrics), true);
      if (view.focus) focusCard(view.id);
    }
    neighbourhoodView.current = provisional ? { ...controller.target } : null;
    // The first picture is drawn at once, not a frame later.
    applyFrame();
  };
  useLayoutEffect(() => takeFirstView.current(), [metrics, projectId, provisional]);

  // Later, a new last card of the route takes the focus.
  useEffect(() => {
    if (startedFor.current !== projectId || routeLast === lastRouteCard.current) return;
    lastRouteCard.current = routeLast;
    if (routeLast && routeLast !== controller.focused) focusCard(routeLast);
  }, [controller, routeLast, projectId, focusCard]);

  // A layout that places the card asked for focuses it; the layout of the map as it is that still
  // does not place it drops the request.
  useEffect(() => {
    const id = pendingFocus.current;
    if (id === null) return;
    if (geometry.placed.has(id)) focusCard(id);
    else if (!waiting) pendingFocus.current = null;
  }, [geometry, waiting, focusCard]);

  // The focused card's height becoming known moves the camera to show it whole; another card
  // taking the focus with the same height leaves the camera where the focus put it.
  const focusedHeight = focusedId ? fullHeight(focusedId) : null;
  const followedHeight = useRef<number | null | undefined>(undefined);
  useEffect(() => {
    if (followedHeight.current === focusedHeight) return;
    followedHeight.current = focusedHeight;
    if (focusedId === null || focusedHeight === null || controller.tool?.type === "pick") return;
    const next = cameraForFocus(focusedId);
    if (next) moveCamera(next);
  }, [focusedId, focusedHeight, controller, cameraForFocus, moveCamera]);

  // Leaving the diagram keeps the camera for the next visit.
  const presetRef = useRef(preset);
  presetRef.current = preset;
  useEffect(
    () => () => {
      const camera = controller.target;
      rememberCamera(projectId, {
        centre: cameraCentre(camera, controller.metrics),
        scale: camera.scale,
        preset: presetRef.current,
      });
    },
    [controller, projectId],
  );

  return { metrics, setFocused, focusCard, fitAll, showEntireMap, fitCards, cameraForFocus };
}
