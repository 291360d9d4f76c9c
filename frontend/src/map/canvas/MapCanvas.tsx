// The diagram view: the open project's map on an infinite, zoomable plane. The camera moves
// outside React (one update per display frame); React only renders the cards near the view,
// the relation curves, the tools and the footer.

import { Plus } from "lucide-react";
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import type { Card, DiagramEdit, Direction, Project, RelationKind } from "../../backend/types";
import { describeError } from "../../i18n/describeError";
import { currentLanguage } from "../../i18n/language";
import { cardCount, uiText } from "../../i18n/uiText";
import { themeState } from "../../theme/theme";
import { displayTitle } from "../cardText";
import { buildHierarchy, cardWidth, estimateCardHeight, layoutBranch as computeBranchLayout, layoutMap, type Point } from "../layout";
import {
  cameraAtCentre,
  cameraCentre,
  fitBounds,
  focusOn,
  panBy,
  routeCardView,
  START_CAMERA,
  viewMetrics,
  wheelAction,
  zoomAround,
  zoomLimits,
  type Bounds,
  type Camera,
  type ViewMetrics,
} from "./camera";
import { CanvasCard } from "./CanvasCard";
import {
  addCardPoint,
  clampPosition,
  dragPosition,
  newCardId,
  rememberCamera,
  stepTarget,
  takeRememberedCamera,
} from "./canvasRules";
import { AlertBanner, ContextMenu, CreateCardForm, DeleteConfirm, PickBanner, RelationForm, type MenuItem } from "./DiagramTools";
import { CanvasController, firstView, FrameLatch } from "./controller";
import { headingEstimate, useCardElements } from "./useCardElements";
import { drawFrame, EMPTY_VISIBLE, type Visible } from "./frame";
import { RelationLayer } from "./RelationLayer";
import { canvasKey, viewKey } from "./canvasKeys";
import { type GestureEffect } from "./gestures";
import { menuEntries, toolCards, type RelationDefaults, type RelationDraft, type Tool, type ToolEvent } from "./tools";
import { DEFAULT_COLOURS, readColours, type MapColours } from "./draw";
import { MapFooter } from "./MapFooter";
import { mapGeometry, placeMap } from "./mapGeometry";
import type { RelationCurve } from "./relations";
import { SelectionBar } from "./SelectionBar";
import { addBranch, cardsInRectangle, EMPTY_SELECTION, pruneRoots, sameSelection, selectBranch, toggleCard, addCards, type Selection } from "./selection";
import "./canvas.css";

export interface MapCanvasHandle {
  focusedCard(): string | null;
  focusCard(id: string): void;
  searchScope(): { allowed: boolean; exclude: string | null };
  layoutBranch(rootId: string, cardIds: string[], preset: number): Map<string, Point> | null;
  fitBranch(cardIds: string[]): void;
  view(): { centre: Point; scale: number };
  addCard(): void;
  stepCard(direction: "back" | "forward"): boolean;
}

export interface MapCanvasProps {
  project: Project;
  route: string[];
  stale: readonly string[];
  editable: boolean;
  busyLabel: string;
  preset: number;
  emptyDiagram: boolean;
  editingCardId?: string | null;
  // Absent when the screen offers no selection.
  selection?: Selection;
  onSelectionChange?: (selection: Selection) => void;
  onOpenCard: (id: string) => void;
  // Sends one diagram edit; rejects with the failure.
  onEditDiagram: (edit: DiagramEdit) => Promise<void>;
  onNotice: (text: string, error: boolean) => void;
  onSources?: (cardIds: string[]) => void;
  onHistory?: (cardIds: string[]) => void;
  onCreateDocument?: (cardIds: string[]) => void;
  onConnectBranches?: (rootIds: string[]) => void;
  onEditCard: (cardId: string) => void;
  onOpenSearch: () => void;
  onOpenDetails: (cardId: string | null) => void;
  onOpenChat?: () => void;
  renderCardBody?: (card: Card) => ReactNode;
  // The whole content of a card (in place of its header and body) where the screen has its own,
  // such as the card being edited or the focused card with its actions; null keeps the canvas's.
  renderCard?: (card: Card, state: CardState) => ReactNode | null;
}

// What the screen needs to draw a card of its own: the focus, the opened details, the editing,
// and the cards one step back and forward along the map (null when there is none).
export interface CardState {
  focused: boolean;
  details: boolean;
  editing: boolean;
  previous: string | null;
  next: string | null;
}

const NEAREST_SCALE = 0.13;
const CLICK_SWALLOW_MS = 180;
const TEXT_FIELDS = "input, textarea, select, [contenteditable=''], [contenteditable='true']";

const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
const onWindows = () => /Win/i.test(navigator.platform || navigator.userAgent);

// A feature whose command this build does not serve yet.
function missingFeature(): string {
  return uiText("featureUnavailable");
}

function isTextField(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(TEXT_FIELDS) !== null;
}

export const MapCanvas = forwardRef<MapCanvasHandle, MapCanvasProps>(function MapCanvas(props, handleRef) {
  const { project, route, editable, busyLabel, preset } = props;
  const busy = busyLabel !== "";
  const projectId = project.projectId;

  const rootRef = useRef<HTMLDivElement>(null);
  const viewportRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const planeRef = useRef<HTMLDivElement>(null);
  const shadeRef = useRef<HTMLDivElement>(null);
  const footerRef = useRef<HTMLDivElement>(null);

  const coloursRef = useRef<MapColours>(DEFAULT_COLOURS);

  const [metrics, setMetrics] = useState<ViewMetrics | null>(null);
  const [visible, setVisible] = useState<Visible>(EMPTY_VISIBLE);
  const [focusedId, setFocusedIdState] = useState<string | null>(null);
  const [tool, setToolState] = useState<Tool | null>(null);
  const [toolError, setToolError] = useState<string | null>(null);
  const [dragError, setDragError] = useState<string | null>(null);
  const [alwaysExpand, setAlwaysExpand] = useState(false);
  const [drag, setDrag] = useState<{ id: string; preview: Point } | null>(null);
  const [rect, setRect] = useState<{ x0: number; y0: number; x1: number; y1: number } | null>(null);
  const [pickPointer, setPickPointer] = useState<Point | null>(null);
  const [colourTick, setColourTick] = useState(0);

  // The camera, the focus, the gestures and the tools live in the controller; React hears about
  // the focus and the tool, and draws each frame the controller asks for.
  const drawRef = useRef<() => void>(() => undefined);
  const [controller] = useState(
    () =>
      new CanvasController(
        { request: (callback) => requestAnimationFrame(callback), cancel: (handle) => cancelAnimationFrame(handle) },
        {
          draw: () => drawRef.current(),
          toolChanged: (next) => {
            setToolState(next);
            setToolError(null);
          },
          focusChanged: setFocusedIdState,
          reducedMotion,
        },
      ),
  );
  const dispatchTool = useCallback((event: ToolEvent) => controller.dispatchTool(event), [controller]);
  const closeTool = useCallback(() => controller.dispatchTool({ type: "close" }), [controller]);

  const cardsById = useMemo(() => new Map(project.cards.map((card) => [card.id, card])), [project]);
  // The drawn cards' elements and their measured heights.
  const { measured, cardElements, elementRef } = useCardElements(cardsById);
  const staleSet = useMemo(() => new Set(props.stale), [props.stale]);
  const editing = props.editingCardId ?? null;
  const canEditDiagram = editable && editing === null && !busy;
  const selection = props.selection ?? EMPTY_SELECTION;
  const selectionAvailable = props.selection !== undefined && !busy && editing === null && tool === null && !props.emptyDiagram;
  const selectedSet = useMemo(() => new Set(selection.ids), [selection.ids]);

  // Layout: the hierarchy, the heights (measured where known) and the placed cards.
  const hierarchy = useMemo(() => buildHierarchy(project, true), [project]);
  const expandedBodies = alwaysExpand && !visible.compact;
  const heights = useMemo(() => {
    const map = new Map<string, number>();
    for (const card of project.cards) {
      const known = measured.get(card.id);
      map.set(card.id, expandedBodies ? (known?.full ?? estimateCardHeight(card)) : (known?.heading ?? headingEstimate(card)));
    }
    return map;
  }, [project, measured, expandedBodies]);
  const layout = useMemo(() => layoutMap(project, hierarchy.edges, heights, preset), [project, hierarchy, heights, preset]);
  const placement = useMemo(() => placeMap(project, layout, heights, drag), [project, layout, heights, drag]);
  const positions = placement.positions;
  const geometry = useMemo(() => mapGeometry(project, placement, heights, expandedBodies), [project, placement, heights, expandedBodies]);
  const geometryRef = useRef(geometry);
  geometryRef.current = geometry;

  const fitScale = useCallback(() => (geometryRef.current.bounds ? fitBounds(geometryRef.current.bounds, controller.metrics).scale : START_CAMERA.scale), []);
  const limits = useCallback(() => zoomLimits(controller.metrics, fitScale()), [fitScale]);

  // ---- Frames -------------------------------------------------------------------------------

  // React hears about the camera only when the set of drawn things changes.
  const applyFrame = useCallback(() => {
    const elements = { plane: planeRef.current, canvas: canvasRef.current, shade: shadeRef.current, card: (id: string) => cardElements.current.get(id) };
    const next = drawFrame(elements, controller, geometryRef.current, coloursRef.current, project.cards.length);
    setVisible((previous) => (previous.key === next.key ? previous : next));
  }, [controller, cardElements, project.cards.length]);

  drawRef.current = applyFrame;
  const requestFrame = useCallback(() => controller.requestFrame(), [controller]);
  const moveCamera = useCallback((next: Partial<Camera>, immediate = false) => controller.move(next, immediate), [controller]);

  useEffect(() => () => {
    controller.dispose();
    document.documentElement.style.removeProperty("--notice-offset");
  }, []);

  // Geometry changes redraw at once.
  useEffect(() => requestFrame(), [geometry, requestFrame]);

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

  const setFocused = useCallback((id: string | null) => controller.setFocused(id), [controller]);

  const cameraForFocus = useCallback((id: string) => {
    const placed = geometryRef.current.placed.get(id);
    if (!placed) return null;
    return focusOn(placed.position, fullHeightRef.current(id), controller.metrics);
  }, []);

  const focusCard = useCallback(
    (id: string, immediate = false) => {
      if (!geometryRef.current.placed.has(id)) return;
      setFocused(id);
      const next = cameraForFocus(id);
      if (next) moveCamera(next, immediate);
    },
    [setFocused, cameraForFocus, moveCamera],
  );

  const fitAll = useCallback(
    (immediate = false) => {
      const bounds = geometryRef.current.bounds;
      if (bounds) moveCamera(fitBounds(bounds, controller.metrics), immediate);
    },
    [moveCamera],
  );

  const showEntireMap = useCallback(() => {
    setFocused(null);
    fitAll();
  }, [setFocused, fitAll]);

  const fitCards = useCallback(
    (ids: string[]) => {
      let bounds: Bounds | null = null;
      for (const id of ids) {
        const placed = geometryRef.current.placed.get(id);
        if (!placed) continue;
        const b = { left: placed.position.x, top: placed.position.y, right: placed.position.x + cardWidth, bottom: placed.position.y + placed.height };
        bounds = bounds ? { left: Math.min(bounds.left, b.left), top: Math.min(bounds.top, b.top), right: Math.max(bounds.right, b.right), bottom: Math.max(bounds.bottom, b.bottom) } : b;
      }
      if (bounds) moveCamera(fitBounds(bounds, controller.metrics));
    },
    [moveCamera],
  );

  // ---- Metrics, first view, route --------------------------------------------------------

  useLayoutEffect(() => {
    const viewport = viewportRef.current;
    if (!viewport) return;
    const measure = () => {
      const box = viewport.getBoundingClientRect();
      const footer = footerRef.current?.getBoundingClientRect();
      // Notices stand above the footer and its selection bar while the map shows.
      document.documentElement.style.setProperty("--notice-offset", `${Math.round(footer?.height ?? 0)}px`);
      const next = viewMetrics(Math.max(1, box.width), Math.max(1, box.height), window.innerWidth, footer ? footer.top - box.top : null);
      const before = controller.metrics;
      controller.metrics = next;
      setMetrics(next);
      // A resize keeps the focused card in place.
      const focused = controller.focused;
      if (focused && (before.width !== next.width || before.height !== next.height)) {
        const camera = cameraForFocus(focused);
        if (camera) moveCamera(camera, true);
      }
      requestFrame();
    };
    measure();
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", measure);
      return () => window.removeEventListener("resize", measure);
    }
    const observer = new ResizeObserver(measure);
    observer.observe(viewport);
    if (footerRef.current) observer.observe(footerRef.current);
    return () => observer.disconnect();
  }, [cameraForFocus, moveCamera, requestFrame]);

  const startedFor = useRef<string | null>(null);
  const lastRouteCard = useRef<string | null>(null);
  const routeLast = route.at(-1) ?? null;

  // The first view of each project, once the view has a size.
  useLayoutEffect(() => {
    if (metrics === null || startedFor.current === projectId) return;
    startedFor.current = projectId;
    lastRouteCard.current = routeLast;
    controller.reset();
    const view = firstView({
      remembered: takeRememberedCamera(projectId, preset),
      cardCount: project.cards.length,
      hasStoredPositions: project.cards.some((card) => card.position && !card.position.suggested),
      routeLast,
      rootId: project.rootCardId,
      placed: (id) => geometryRef.current.placed.has(id),
    });
    if (view.kind === "remembered") {
      moveCamera(cameraAtCentre(view.centre, view.scale, controller.metrics), true);
      if (view.open) setFocused(view.open);
    } else if (view.kind === "whole") fitAll(true);
    else {
      moveCamera(routeCardView(geometryRef.current.placed.get(view.id)!.position, controller.metrics), true);
      if (view.focus) focusCard(view.id);
    }
    // The first picture is drawn at once, not a frame later.
    applyFrame();
  }, [metrics, projectId]);

  // Later, a new last card of the route takes the focus.
  useEffect(() => {
    if (startedFor.current !== projectId || routeLast === lastRouteCard.current) return;
    lastRouteCard.current = routeLast;
    if (routeLast && routeLast !== controller.focused) focusCard(routeLast);
  }, [routeLast, projectId, focusCard]);

  // The focused card's height becoming known moves the camera to show it whole.
  const focusedHeight = focusedId ? fullHeight(focusedId) : null;
  useEffect(() => {
    if (focusedId === null || focusedHeight === null || controller.tool?.type === "pick") return;
    const next = cameraForFocus(focusedId);
    if (next) moveCamera(next);
  }, [focusedHeight]);

  // Leaving the diagram keeps the camera for the next visit.
  const presetRef = useRef(preset);
  presetRef.current = preset;
  useEffect(
    () => () => {
      const camera = controller.target;
      rememberCamera(projectId, { centre: cameraCentre(camera, controller.metrics), scale: camera.scale, preset: presetRef.current });
    },
    [projectId],
  );

  // Theme colours are read again when the theme changes.
  useEffect(() => {
    const read = () => {
      if (rootRef.current) coloursRef.current = readColours(rootRef.current);
      setColourTick((n) => n + 1);
      requestFrame();
    };
    read();
    return themeState.subscribe(read);
  }, [requestFrame]);
  void colourTick;

  // The project is gone from under an open tool: close it.
  useEffect(() => dispatchTool({ type: "mapChanged", exists: (id) => cardsById.has(id) }), [cardsById, dispatchTool]);

  // A tool that closes with the focus inside it (Escape in the card menu, a form that is done)
  // gives the focus back to its card, or to the canvas.
  const previousTool = useRef<Tool | null>(null);
  useEffect(() => {
    const before = previousTool.current;
    previousTool.current = tool;
    if (!before || tool) return;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const cardId = toolCards(before)[0] ?? null;
    const card = cardId ? cardElements.current.get(cardId) : undefined;
    (card ?? viewportRef.current)?.focus({ preventScroll: true });
  }, [tool]);

  // ---- Selection ----------------------------------------------------------------------------

  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const changeSelection = useCallback(
    (next: Selection) => {
      const pruned = pruneRoots(next, hierarchy);
      if (!sameSelection(pruned, selectionRef.current)) props.onSelectionChange?.(pruned);
    },
    [hierarchy, props.onSelectionChange],
  );
  const hasChildren = useCallback((id: string) => hierarchy.branch(id, 1).length > 1, [hierarchy]);

  // ---- Edits --------------------------------------------------------------------------------

  const runToolEdit = useCallback(
    async (edit: DiagramEdit, again?: RelationDefaults) => {
      setToolError(null);
      try {
        await props.onEditDiagram(edit);
        dispatchTool({ type: "saved", again });
      } catch (error) {
        setToolError(describeError(error));
      }
    },
    [props.onEditDiagram, dispatchTool],
  );

  const screenToPlane = useCallback((at: Point): Point => {
    const camera = controller.camera;
    return { x: (at.x - camera.x) / camera.scale, y: (at.y - camera.y) / camera.scale };
  }, []);

  const openCreate = useCallback(
    (at: Point) => {
      if (!canEditDiagram) return;
      dispatchTool({ type: "create", at, plane: screenToPlane(at) });
    },
    [canEditDiagram, screenToPlane, dispatchTool],
  );

  const createCard = useCallback(
    (title: string, icon: string, plane: Point) => {
      const id = props.emptyDiagram ? project.rootCardId : newCardId();
      void runToolEdit({ cards: [{ id, title, icon, position: { x: clampPosition(plane.x), y: clampPosition(plane.y) } }] });
    },
    [props.emptyDiagram, project.rootCardId, runToolEdit],
  );

  // The form's starting values: the draft, else the relation already between the two cards
  // (read from the other card with its direction mirrored), else the carried-over defaults.
  const relationStart = useCallback(
    (fromId: string, toId: string, draft?: RelationDraft, defaults?: { kind?: RelationKind; direction?: Direction }): { draft: RelationDraft; exists: boolean } => {
      const own = cardsById.get(fromId)?.relations?.find((relation) => relation.target === toId);
      const other = cardsById.get(toId)?.relations?.find((relation) => relation.target === fromId);
      const mirror: Record<Direction, Direction> = { forward: "reverse", reverse: "forward", both: "both", none: "none" };
      const existing = own ? { kind: own.kind, direction: own.direction, label: own.label ?? "" } : other ? { kind: other.kind, direction: mirror[other.direction], label: other.label ?? "" } : null;
      const start = draft ?? existing ?? { kind: defaults?.kind ?? "flow", direction: defaults?.direction ?? "forward", label: "" };
      return { draft: start, exists: existing !== null };
    },
    [cardsById],
  );

  const chooseTarget = useCallback((toId: string, at: Point) => dispatchTool({ type: "choose", cardId: toId, at }), [dispatchTool]);

  const startPick = useCallback(
    (sourceId: string) => {
      if (!canEditDiagram) return;
      dispatchTool({ type: "connect", sourceId });
    },
    [canEditDiagram, dispatchTool],
  );

  // ---- Menus ----------------------------------------------------------------------------------

  const openMenu = useCallback(
    (cardId: string | null, at: Point) => {
      if (!canEditDiagram && !(cardId && selectionAvailable)) return;
      const viewport = viewportRef.current?.getBoundingClientRect();
      const local = viewport ? { x: at.x - viewport.left, y: at.y - viewport.top } : at;
      dispatchTool({ type: "menu", at: local, plane: screenToPlane(local), cardId });
    },
    [canEditDiagram, selectionAvailable, screenToPlane, dispatchTool],
  );

  const menuItems = (current: Extract<Tool, { type: "menu" }>): MenuItem[] => {
    const cardId = current.cardId;
    // The menu itself is a tool, so selection counts as available as it was before it opened.
    const selectable = props.selection !== undefined && !busy && editing === null && !props.emptyDiagram;
    const entries = menuEntries({ cardId, canEdit: canEditDiagram, selectable, hasChildren: cardId !== null && hasChildren(cardId), branchRoots: selection.roots });
    return entries.map((entry): MenuItem => {
      switch (entry) {
        case "create":
          return { label: uiText("createCard"), run: () => dispatchTool({ type: "create", at: current.at, plane: current.plane }) };
        case "connect":
          return { label: uiText("connectToCard"), run: () => dispatchTool({ type: "connect", sourceId: cardId! }) };
        case "selectBranch":
          return {
            label: uiText("selectEntireBranch"),
            hint: "B",
            run: () => {
              closeTool();
              changeSelection(selectBranch(hierarchy, cardId!));
            },
          };
        case "addBranch":
          return {
            label: uiText("addBranchToSelection"),
            hint: "⇧B",
            run: () => {
              closeTool();
              changeSelection(addBranch(selectionRef.current, hierarchy, cardId!));
            },
          };
        case "edit":
          return {
            label: uiText("editCard"),
            run: () => {
              closeTool();
              props.onEditCard(cardId!);
            },
          };
        case "delete":
          return { label: uiText("deleteCard"), danger: true, run: () => dispatchTool({ type: "delete", cardId: cardId! }) };
      }
    });
  };

  // ---- Pointer on the canvas ---------------------------------------------------------------


  const local = useCallback((event: { clientX: number; clientY: number }): Point => {
    const box = viewportRef.current?.getBoundingClientRect();
    return { x: event.clientX - (box?.left ?? 0), y: event.clientY - (box?.top ?? 0) };
  }, []);

  const onEmptyClick = useCallback(
    (at: Point, shift: boolean) => {
      dispatchTool({ type: "click" });
      if (shift || selectionRef.current.ids.length > 0) changeSelection(EMPTY_SELECTION);
      if (controller.camera.scale < NEAREST_SCALE) {
        const plane = screenToPlane(at);
        const reach = 8 / controller.camera.scale;
        let best: { id: string; distance: number } | null = null;
        for (const [id, placed] of geometryRef.current.placed) {
          const dx = Math.max(placed.position.x - plane.x, 0, plane.x - placed.position.x - cardWidth);
          const dy = Math.max(placed.position.y - plane.y, 0, plane.y - placed.position.y - placed.height);
          const distance = Math.hypot(dx, dy);
          if (distance <= reach && (!best || distance < best.distance)) best = { id, distance };
        }
        if (best) {
          focusCard(best.id);
          props.onOpenCard(best.id);
        }
      }
    },
    [dispatchTool, changeSelection, screenToPlane, focusCard, props.onOpenCard],
  );

  // The drag preview goes to React once per display frame.
  const [dragLatch] = useState(() => new FrameLatch<{ id: string; preview: Point }>((value) => controller.gestures.gesture.state === "dragging" && setDrag(value)));

  const finishDrag = useCallback(
    async (id: string, position: Point) => {
      setDragError(null);
      try {
        await props.onEditDiagram({ cards: [{ id, position }] });
      } catch (error) {
        setDragError(describeError(error));
      } finally {
        setDrag(null);
      }
    },
    [props.onEditDiagram],
  );


  // What the gesture machine asks for, applied to the camera, the selection and the drag.
  const apply = (effects: GestureEffect[]) => {
    for (const effect of effects) {
      switch (effect.type) {
        case "pan":
          moveCamera(panBy(controller.camera, effect.dx, effect.dy), true);
          break;
        case "pinch":
          moveCamera(zoomAround(panBy(controller.camera, effect.dx, effect.dy), effect.factor, effect.centre, limits()), true);
          break;
        case "frame":
          setRect({ x0: effect.from.x, y0: effect.from.y, x1: effect.to.x, y1: effect.to.y });
          break;
        case "framed": {
          const a = screenToPlane({ x: Math.min(effect.from.x, effect.to.x), y: Math.min(effect.from.y, effect.to.y) });
          const b = screenToPlane({ x: Math.max(effect.from.x, effect.to.x), y: Math.max(effect.from.y, effect.to.y) });
          setRect(null);
          changeSelection(addCards(selectionRef.current, cardsInRectangle({ left: a.x, top: a.y, right: b.x, bottom: b.y }, positions, heights), hierarchy));
          break;
        }
        case "drag":
          dragLatch.set({ id: effect.cardId, preview: dragPosition(effect.before, effect.dx, effect.dy, controller.camera.scale) });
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

  const pointerInput = (event: ReactPointerEvent) => ({ pointerId: event.pointerId, button: event.button, at: local(event), shift: event.shiftKey });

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
      const placed = geometryRef.current.placed.get(id);
      if (!placed) return;
      viewportRef.current?.setPointerCapture?.(event.pointerId);
      controller.gestures.grip(id, event.pointerId, local(event), placed.position);
    },
    [canEditDiagram, controller, local],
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

  // The wheel needs a listener that may prevent scrolling the page.
  useEffect(() => {
    const viewport = viewportRef.current;
    if (!viewport) return;
    const onWheel = (event: WheelEvent) => {
      const target = event.target as Element;
      if (target.closest(".map-floating, .map-footer, .map-banner")) return;
      event.preventDefault();
      const action = wheelAction(event, onWindows(), controller.metrics);
      const box = viewport.getBoundingClientRect();
      if ("zoom" in action) moveCamera(zoomAround(controller.camera, action.zoom, { x: event.clientX - box.left, y: event.clientY - box.top }, limits()), true);
      else moveCamera(panBy(controller.camera, action.panX, action.panY), true);
    };
    viewport.addEventListener("wheel", onWheel, { passive: false });
    return () => viewport.removeEventListener("wheel", onWheel);
  }, [moveCamera, limits]);

  // A click that ends a drag is not a click.
  const onClickCapture = (event: ReactMouseEvent) => {
    if (performance.now() < controller.swallowClicksUntil) {
      event.stopPropagation();
      event.preventDefault();
    }
  };

  // ---- Cards --------------------------------------------------------------------------------

  const latest = useRef({ selectionAvailable, focusCard, changeSelection, chooseTarget, hierarchy, dispatchTool, onOpenCard: props.onOpenCard });
  latest.current = { selectionAvailable, focusCard, changeSelection, chooseTarget, hierarchy, dispatchTool, onOpenCard: props.onOpenCard };

  const openCard = useCallback((id: string) => {
    latest.current.focusCard(id);
    latest.current.onOpenCard(id);
  }, []);

  const onCardClick = useCallback(
    (id: string, event: ReactMouseEvent) => {
      const now = latest.current;
      // A control inside the card (its tools, an action, a link) has done its own thing.
      if ((event.target as Element).closest(".map-card-tools, .map-card-actions, button, [role='link']")) return;
      if ((event.ctrlKey || event.metaKey) && now.selectionAvailable) {
        now.changeSelection(toggleCard(selectionRef.current, id, now.hierarchy));
        return;
      }
      const current = controller.tool;
      if (current?.type === "pick") {
        now.chooseTarget(id, local(event));
        return;
      }
      now.dispatchTool({ type: "click" });
      if (selectionRef.current.ids.length > 0) now.changeSelection(EMPTY_SELECTION);
      if (controller.focused !== id) openCard(id);
    },
    [local, openCard],
  );

  const onCardKeyDown = useCallback(
    (id: string, event: ReactKeyboardEvent) => {
      if (event.target !== event.currentTarget) return;
      const now = latest.current;
      if ((event.key === "Enter" || event.key === " ") && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        if (now.selectionAvailable) now.changeSelection(toggleCard(selectionRef.current, id, now.hierarchy));
        return;
      }
      if (event.key === "Enter" && controller.tool?.type === "pick") {
        event.preventDefault();
        const box = event.currentTarget.getBoundingClientRect();
        const viewport = viewportRef.current?.getBoundingClientRect();
        now.chooseTarget(id, { x: box.left - (viewport?.left ?? 0) + box.width * 0.4, y: box.top - (viewport?.top ?? 0) + box.height * 0.45 });
        return;
      }
      if ((event.key === "Enter" || event.key === " ") && controller.focused !== id) {
        event.preventDefault();
        openCard(id);
      }
    },
    [openCard],
  );

  const onCardMenu = useCallback((id: string, at: Point) => openMenuRef.current(id, at), []);
  const openMenuRef = useRef(openMenu);
  openMenuRef.current = openMenu;
  const onConnect = useCallback((id: string) => startPickRef.current(id), []);
  const startPickRef = useRef(startPick);
  startPickRef.current = startPick;
  const onCardLink = useCallback((id: string) => {
    if (geometryRef.current.placed.has(id)) openCard(id);
  }, [openCard]);

  // ---- Keys ---------------------------------------------------------------------------------

  const onViewportKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    const action = viewKey(event.key);
    if (!action) return;
    event.preventDefault();
    const centre = { x: controller.metrics.width / 2, y: controller.metrics.height / 2 };
    if (action.type === "fit") showEntireMap();
    else if (action.type === "zoom") moveCamera(zoomAround(controller.target, action.factor, centre, limits()));
    else moveCamera(panBy(controller.target, action.dx, action.dy));
  };

  const keyState = useRef({ busy, selectionAvailable, rect, hasChildren, showEntireMap, openMenu, changeSelection, hierarchy });
  keyState.current = { busy, selectionAvailable, rect, hasChildren, showEntireMap, openMenu, changeSelection, hierarchy };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const root = rootRef.current;
      const active = document.activeElement;
      const inside = !active || active === document.body || (root !== null && root.contains(active));
      if (!inside || event.defaultPrevented) return;
      const now = keyState.current;
      const cardElement = active instanceof HTMLElement ? active.closest<HTMLElement>(".map-card") : null;
      const cardId = cardElement?.dataset["cardId"] ?? controller.focused;
      const gesture = controller.gestures.gesture;
      const action = canvasKey(
        { key: event.key, code: event.code, shift: event.shiftKey, ctrl: event.ctrlKey, meta: event.metaKey, alt: event.altKey, inTextField: isTextField(event.target) },
        {
          toolOpen: controller.tool !== null,
          deleting: controller.tool?.type === "delete" && now.busy,
          framing: now.rect !== null || gesture.state === "framing" || (gesture.state === "pointing" && gesture.kind === "rect"),
          selected: selectionRef.current.ids.length,
          selectionAvailable: now.selectionAvailable,
          cardId,
          hasChildren: cardId !== null && now.hasChildren(cardId),
        },
      );
      if (!action) return;
      event.preventDefault();
      switch (action.type) {
        case "closeTool":
          controller.dispatchTool({ type: "escape", deleting: false });
          break;
        case "dropFrame":
          controller.gestures.reset();
          setRect(null);
          now.changeSelection(EMPTY_SELECTION);
          break;
        case "clearSelection":
          now.changeSelection(EMPTY_SELECTION);
          break;
        case "showEntireMap":
          now.showEntireMap();
          break;
        case "selectBranch":
          now.changeSelection(action.add ? addBranch(selectionRef.current, now.hierarchy, action.cardId) : selectBranch(now.hierarchy, action.cardId));
          break;
        case "menu": {
          const element = cardElement ?? (active instanceof HTMLElement && root?.contains(active) ? active : viewportRef.current);
          if (!element) break;
          const box = element.getBoundingClientRect();
          now.openMenu(cardElement ? cardId : null, { x: box.left + box.width * 0.4, y: box.top + box.height * 0.45 });
          break;
        }
        case "none":
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller]);

  const onContextMenu = (event: ReactMouseEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    if (isTextField(target) || target.closest(".map-floating, .map-footer, .map-banner")) return;
    event.preventDefault();
    const card = target.closest<HTMLElement>(".map-card");
    openMenu(card?.dataset["cardId"] ?? null, { x: event.clientX, y: event.clientY });
  };

  // ---- Handle -------------------------------------------------------------------------------

  useImperativeHandle(
    handleRef,
    () => ({
      focusedCard: () => controller.focused,
      focusCard: (id: string) => focusCard(id),
      searchScope: () => {
        const current = controller.tool;
        return { allowed: editing === null && (current === null || current.type === "pick"), exclude: current?.type === "pick" ? current.sourceId : null };
      },
      layoutBranch: (rootId: string, cardIds: string[], chosen: number) => computeBranchLayout(project, hierarchy.edges, positions, heights, rootId, cardIds, chosen),
      fitBranch: (cardIds: string[]) => fitCards(cardIds),
      view: () => ({ centre: cameraCentre(controller.target, controller.metrics), scale: controller.target.scale }),
      addCard: () => {
        const at = addCardPoint(controller.target, controller.metrics, geometryRef.current.placed.values());
        openCreate(at);
      },
      stepCard: (direction: "back" | "forward") => {
        const focused = controller.focused;
        if (!focused) return false;
        const next = stepTarget(focused, direction, placement.connections, cardsById);
        if (next) openCard(next);
        return true;
      },
    }),
    [focusCard, editing, project, hierarchy, positions, heights, fitCards, openCreate, placement.connections, cardsById, openCard],
  );

  // ---- Selection bar actions ---------------------------------------------------------------

  const selectedCards = useMemo(() => selection.ids.map((id) => cardsById.get(id)).filter((card): card is Card => card !== undefined), [selection.ids, cardsById]);

  const layoutSelectedBranch = (chosen: number) => {
    const root = selection.roots[0];
    if (!root) return;
    const branch = hierarchy.branch(root).map((entry) => entry.id);
    const next = computeBranchLayout(project, hierarchy.edges, positions, heights, root, branch, chosen);
    if (!next) {
      props.onNotice(uiText("layoutNoRoom"), true);
      return;
    }
    const changed: Record<string, Point> = {};
    const expected: Record<string, unknown> = {};
    for (const [id, point] of next) {
      const current = positions.get(id);
      const stored = cardsById.get(id)?.position ?? null;
      if (current && current.x === point.x && current.y === point.y && !stored?.suggested) continue;
      changed[id] = { x: point.x, y: point.y };
      expected[id] = stored;
    }
    const ids = Object.keys(changed);
    const fit = () => requestAnimationFrame(() => fitCards(branch));
    if (ids.length === 0) {
      fit();
      return;
    }
    props
      .onEditDiagram({ positions: changed, expectedPositions: expected })
      .then(() => {
        props.onNotice(uiText("branchLayoutUpdated"), false);
        fit();
      })
      .catch((error: unknown) => props.onNotice(describeError(error), true));
  };

  const selectionBar =
    props.selection !== undefined && selection.ids.length > 0 ? (
      <SelectionBar
        cards={selectedCards}
        branchRoots={selection.roots}
        canLayout={canEditDiagram}
        disabled={busy}
        onShow={(id) => focusCard(id)}
        onDeselect={(id) => changeSelection(toggleCard(selection, id, hierarchy))}
        onClear={() => changeSelection(EMPTY_SELECTION)}
        onSources={() => (props.onSources ? props.onSources(selection.ids) : props.onNotice(missingFeature(), true))}
        onHistory={() => (props.onHistory ? props.onHistory(selection.ids) : props.onNotice(missingFeature(), true))}
        onLayout={layoutSelectedBranch}
        onConnectBranches={() => (props.onConnectBranches ? props.onConnectBranches(selection.roots) : props.onNotice(missingFeature(), true))}
        onCreateDocument={() => (props.onCreateDocument ? props.onCreateDocument(selection.ids) : props.onNotice(missingFeature(), true))}
      />
    ) : null;

  // ---- Render -------------------------------------------------------------------------------

  const level = focusedId !== null ? (hierarchy.levels.get(focusedId) ?? 0) + 1 : route.length;
  // The empty diagram's one card is a placeholder, not a card of the project.
  const status = busy ? busyLabel : uiText("mapStatus", cardCount(currentLanguage(), props.emptyDiagram ? 0 : project.cards.length), level);
  const showBodies = alwaysExpand && !visible.compact;
  const closingCard = controller.closing?.card ?? null;
  const toolsShown = canEditDiagram && tool === null;

  const order = (id: string) => {
    // The shade stands at 3: under the focused and the dragged card, over the others.
    if (drag?.id === id) return 5;
    if (id === focusedId) return 4;
    if (id === closingCard) return 2;
    return showBodies ? 1 : 0;
  };
  const drawn = props.emptyDiagram ? [] : visible.ids.filter((id) => cardsById.has(id) && positions.has(id));

  const curves = visible.curves.map((i) => geometry.curves[i]).filter((curve): curve is RelationCurve => curve !== undefined);
  const openRelation = (curve: RelationCurve, at: Point) => {
    if (!canEditDiagram || controller.tool !== null) return;
    dispatchTool({ type: "relation", fromId: curve.fromId, toId: curve.toId, at });
  };

  const pickSource = tool?.type === "pick" ? geometry.placed.get(tool.sourceId) : undefined;
  const camera = controller.camera;

  return (
    <div className="map-canvas" ref={rootRef}>
      <div
        className="map-viewport"
        ref={viewportRef}
        tabIndex={0}
        role="application"
        aria-label={uiText("viewScheme")}
        aria-description={selectionAvailable ? uiText("canvasGestures") : undefined}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerCancel}
        onClickCapture={onClickCapture}
        onContextMenu={onContextMenu}
        onKeyDown={onViewportKeyDown}
        onScroll={(event) => {
          // Focusing a card at the edge would scroll the view itself; only the camera moves it.
          event.currentTarget.scrollLeft = 0;
          event.currentTarget.scrollTop = 0;
        }}
      >
        <canvas className="map-bitmap" ref={canvasRef} aria-hidden="true" />
        <div className="map-plane" ref={planeRef}>
          <div className="map-shade" ref={shadeRef} aria-hidden="true" />
          <RelationLayer
            curves={curves}
            cardsById={cardsById}
            labels={visible.labels}
            editable={canEditDiagram}
            toolOpen={tool !== null}
            onOpen={openRelation}
            toView={(clientX, clientY) => local({ clientX, clientY })}
          />
          {drawn.map((id) => {
            const card = cardsById.get(id)!;
            const revealed = id === focusedId || id === closingCard;
            const body = showBodies ? "full" : revealed ? "reveal" : "none";
            return (
              <CanvasCard
                key={id}
                card={card}
                position={positions.get(id)!}
                z={order(id)}
                focused={id === focusedId}
                selected={selectedSet.has(id)}
                stale={staleSet.has(id)}
                body={body}
                tools={toolsShown && drag === null}
                dragging={drag?.id === id}
                renderBody={props.renderCardBody}
                content={
                  props.renderCard?.(card, {
                    focused: id === focusedId,
                    details: id === focusedId && visible.details,
                    editing: id === editing,
                    previous: id === focusedId ? stepTarget(id, "back", placement.connections, cardsById) : null,
                    next: id === focusedId ? stepTarget(id, "forward", placement.connections, cardsById) : null,
                  }) ?? null
                }
                onCardLink={onCardLink}
                onClick={onCardClick}
                onKeyDown={onCardKeyDown}
                onGripDown={onGripDown}
                onConnect={onConnect}
                onMenu={onCardMenu}
                elementRef={elementRef}
              />
            );
          })}
        </div>
        {rect && <div className="map-rectangle" style={{ left: Math.min(rect.x0, rect.x1), top: Math.min(rect.y0, rect.y1), width: Math.abs(rect.x1 - rect.x0), height: Math.abs(rect.y1 - rect.y0) }} />}
        {tool?.type === "pick" && pickSource && pickPointer && (
          <svg className="map-pick-preview" aria-hidden="true">
            <path
              d={(() => {
                const sx = (pickSource.position.x + cardWidth) * camera.scale + camera.x;
                const sy = (pickSource.position.y + pickSource.height / 2) * camera.scale + camera.y;
                const mx = (sx + pickPointer.x) / 2;
                return `M${sx},${sy} C${mx},${sy} ${mx},${pickPointer.y} ${pickPointer.x},${pickPointer.y}`;
              })()}
            />
          </svg>
        )}
        {props.emptyDiagram && canEditDiagram && tool === null && (
          <button type="button" className="button button-primary map-empty-create" onClick={() => openCreate({ x: (metrics?.width ?? 0) / 2 - 160, y: (metrics?.height ?? 0) / 2 - 120 })}>
            <Plus size={16} aria-hidden="true" />
            {uiText("createCard")}
          </button>
        )}
        {tool?.type === "menu" && <ContextMenu at={tool.at} items={menuItems(tool)} onClose={closeTool} />}
        {tool?.type === "create" && <CreateCardForm at={tool.at} busy={busy} error={toolError} onCreate={(title, icon) => createCard(title, icon, tool.plane)} onClose={closeTool} />}
        {tool?.type === "pick" && (
          <PickBanner
            sourceTitle={displayTitle(cardsById.get(tool.sourceId) ?? { title: tool.sourceId })}
            onSearch={props.onOpenSearch}
            onCancel={closeTool}
          />
        )}
        {tool?.type === "link" &&
          (() => {
            const start = relationStart(tool.fromId, tool.toId, tool.draft, tool.defaults);
            return (
              <RelationForm
                key={`${tool.fromId}\u0000${tool.toId}`}
                at={tool.at}
                fromTitle={displayTitle(cardsById.get(tool.fromId) ?? { title: tool.fromId })}
                toTitle={displayTitle(cardsById.get(tool.toId) ?? { title: tool.toId })}
                initial={start.draft}
                exists={start.exists}
                busy={busy}
                error={toolError}
                onSave={(draft, again) => {
                  void runToolEdit(
                    { relations: [{ fromId: tool.fromId, toId: tool.toId, kind: draft.kind, direction: draft.direction, label: draft.label }] },
                    again ? { kind: draft.kind, direction: draft.direction } : undefined,
                  );
                }}
                onRemove={() => void runToolEdit({ relations: [{ fromId: tool.fromId, toId: tool.toId, kind: null, direction: start.draft.direction, label: start.draft.label }] })}
                onRepick={(draft) => dispatchTool({ type: "repick", draft })}
                onClose={closeTool}
              />
            );
          })()}
        {tool?.type === "delete" && (
          <DeleteConfirm
            title={displayTitle(cardsById.get(tool.cardId) ?? { title: tool.cardId })}
            busy={busy}
            error={toolError}
            onDelete={() => void runToolEdit({ removeIds: [tool.cardId] })}
            onClose={closeTool}
          />
        )}
        {dragError && <AlertBanner text={dragError} onClose={() => setDragError(null)} />}
      </div>
      <div ref={footerRef}>
        <MapFooter
          alwaysExpand={alwaysExpand}
          canCreate={editable}
          status={status}
          selectionBar={selectionBar}
          onShowAll={showEntireMap}
          onToggleExpand={() => setAlwaysExpand(!alwaysExpand)}
          onCreate={() => {
            const at = addCardPoint(controller.target, controller.metrics, geometryRef.current.placed.values());
            openCreate(at);
          }}
          onSearch={props.onOpenSearch}
          onChat={() => (props.onOpenChat ? props.onOpenChat() : props.onNotice(missingFeature(), true))}
          onDetails={() => props.onOpenDetails(focusedId)}
        />
      </div>
    </div>
  );
});
