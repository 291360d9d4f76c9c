// The diagram view: the open project's map on an infinite, zoomable plane. The camera moves
// outside React (one update per display frame); React only renders the cards near the view,
// the relation curves, the tools and the footer.

import { Plus } from "lucide-react";
import {
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from "react";
import type { Card, DiagramEdit, Project } from "../../backend/types";
import { describeError } from "../../i18n/describeError";
import { currentLanguage } from "../../i18n/language";
import { cardCount, uiText } from "../../i18n/uiText";
import { cardWidth, layoutBranch as computeBranchLayout, type Point } from "../layout";
import { cameraCentre, panBy, zoomAround, type Camera } from "./camera";
import { CanvasCards, type CardState } from "./CanvasCards";
import { useThemeColours, useToolFocusReturn, useWheel } from "./canvasHooks";
import { useCardHandlers } from "./useCardHandlers";
import { useMapLayout } from "./useMapLayout";
import { usePointerGestures } from "./usePointerGestures";
import { useCameraViews } from "./useCameraViews";
import { menuItems } from "./canvasMenu";
import { MapSelectionBar } from "./MapSelectionBar";
import { ToolForms } from "./ToolForms";
import { addCardPoint, clampPosition, newCardId, stepTarget } from "./canvasRules";
import { AlertBanner } from "./DiagramTools";
import { CanvasController } from "./controller";
import { useCardElements } from "./useCardElements";
import { drawFrame, EMPTY_VISIBLE, type Visible } from "./frame";
import { WholeView } from "./wholeView";
import { RelationLayer } from "./RelationLayer";
import { viewKey } from "./canvasKeys";
import { isTextField, useCanvasKeys } from "./useCanvasKeys";
import { type RelationDefaults, type Tool, type ToolEvent } from "./tools";
import { MapFooter } from "./MapFooter";
import type { RelationCurve } from "./relations";
import { EMPTY_SELECTION, pruneRoots, sameSelection, type Selection } from "./selection";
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
  // Fits the whole map in view.
  showAll(): void;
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

export type { CardState } from "./CanvasCards";

const reducedMotion = () =>
  typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

// A feature whose command this build does not serve yet.
function missingFeature(): string {
  return uiText("featureUnavailable");
}

export const MapCanvas = forwardRef<MapCanvasHandle, MapCanvasProps>(function MapCanvas(props, handleRef) {
  const { project, route, editable, busyLabel, preset } = props;
  const busy = busyLabel !== "";

  const rootRef = useRef<HTMLDivElement>(null);
  const viewportRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const planeRef = useRef<HTMLDivElement>(null);
  const shadeRef = useRef<HTMLDivElement>(null);
  const footerRef = useRef<HTMLDivElement>(null);

  const [visible, setVisible] = useState<Visible>(EMPTY_VISIBLE);
  const [focusedId, setFocusedIdState] = useState<string | null>(null);
  const [tool, setToolState] = useState<Tool | null>(null);
  const [toolError, setToolError] = useState<string | null>(null);
  const [alwaysExpand, setAlwaysExpand] = useState(false);
  const [drag, setDrag] = useState<{ id: string; preview: Point } | null>(null);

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
  // What a view over more cards than it mounts keeps from frame to frame.
  const [wholeView] = useState(() => new WholeView(() => controller.requestFrame()));
  const dispatchTool = useCallback((event: ToolEvent) => controller.dispatchTool(event), [controller]);
  const closeTool = useCallback(() => controller.dispatchTool({ type: "close" }), [controller]);

  const cardsById = useMemo(() => new Map(project.cards.map((card) => [card.id, card])), [project]);
  // The drawn cards' elements and their measured heights.
  const { measured, cardElements, elementRef } = useCardElements(cardsById);
  // On a large map the layout may still be the root's neighbourhood's, or one for the map as it
  // was; editing waits for the layout of the map as it is.
  const { hierarchy, heights, placement, geometry, provisional, current } = useMapLayout(
    project,
    measured,
    alwaysExpand && !visible.compact,
    preset,
    drag,
  );
  const staleSet = useMemo(() => new Set(props.stale), [props.stale]);
  const editing = props.editingCardId ?? null;
  const canEditDiagram = editable && editing === null && !busy && current;
  const selection = props.selection ?? EMPTY_SELECTION;
  const selectionAvailable =
    props.selection !== undefined && !busy && editing === null && tool === null && !props.emptyDiagram;
  const selectedSet = useMemo(() => new Set(selection.ids), [selection.ids]);

  const positions = placement.positions;
  controller.setGeometry(geometry);

  const limits = useCallback(() => controller.limits(), [controller]);

  // ---- Frames -------------------------------------------------------------------------------

  const requestFrame = useCallback(() => controller.requestFrame(), [controller]);
  const coloursRef = useThemeColours(rootRef, requestFrame);

  // React hears about the camera only when the set of drawn things changes.
  const applyFrame = useCallback(() => {
    const elements = {
      plane: planeRef.current,
      canvas: canvasRef.current,
      shade: shadeRef.current,
      card: (id: string) => cardElements.current.get(id),
    };
    const next = drawFrame(
      elements,
      controller,
      controller.geometry,
      coloursRef.current,
      project.cards.length,
      wholeView,
    );
    setVisible((previous) => (previous.key === next.key ? previous : next));
  }, [controller, cardElements, coloursRef, project.cards.length, wholeView]);

  drawRef.current = applyFrame;
  const moveCamera = useCallback(
    (next: Partial<Camera>, immediate = false) => controller.move(next, immediate),
    [controller],
  );

  useEffect(
    () => () => {
      controller.dispose();
      wholeView.dispose();
      document.documentElement.style.removeProperty("--notice-offset");
    },
    [controller, wholeView],
  );

  // Geometry changes redraw at once.
  useEffect(() => requestFrame(), [geometry, requestFrame]);

  const { metrics, focusCard, showEntireMap, fitCards } = useCameraViews({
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
    waiting: !current,
  });

  // The project is gone from under an open tool: close it.
  useEffect(() => dispatchTool({ type: "mapChanged", exists: (id) => cardsById.has(id) }), [cardsById, dispatchTool]);

  useToolFocusReturn(tool, cardElements, viewportRef);

  // ---- Selection ----------------------------------------------------------------------------

  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const { onSelectionChange, onEditDiagram } = props;
  const changeSelection = useCallback(
    (next: Selection) => {
      const pruned = pruneRoots(next, hierarchy);
      if (!sameSelection(pruned, selectionRef.current)) onSelectionChange?.(pruned);
    },
    [hierarchy, onSelectionChange],
  );
  const hasChildren = useCallback((id: string) => hierarchy.branch(id, 1).length > 1, [hierarchy]);

  // ---- Edits --------------------------------------------------------------------------------

  const runToolEdit = useCallback(
    async (edit: DiagramEdit, again?: RelationDefaults) => {
      setToolError(null);
      try {
        await onEditDiagram(edit);
        dispatchTool({ type: "saved", again });
      } catch (error) {
        setToolError(describeError(error));
      }
    },
    [onEditDiagram, dispatchTool],
  );

  const screenToPlane = useCallback((at: Point): Point => controller.screenToPlane(at), [controller]);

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
      void runToolEdit({
        cards: [{ id, title, icon, position: { x: clampPosition(plane.x), y: clampPosition(plane.y) } }],
      });
    },
    [props.emptyDiagram, project.rootCardId, runToolEdit],
  );

  const chooseTarget = useCallback(
    (toId: string, at: Point) => dispatchTool({ type: "choose", cardId: toId, at }),
    [dispatchTool],
  );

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

  const itemsFor = (menu: Extract<Tool, { type: "menu" }>) =>
    menuItems(menu, {
      canEdit: canEditDiagram,
      // The menu itself is a tool, so selection counts as available as it was before it opened.
      selectable: props.selection !== undefined && !busy && editing === null && !props.emptyDiagram,
      hierarchy,
      hasChildren,
      selection: () => selectionRef.current,
      dispatchTool,
      changeSelection,
      onEditCard: props.onEditCard,
    });

  // ---- Pointer on the canvas ---------------------------------------------------------------

  const local = useCallback((event: { clientX: number; clientY: number }): Point => {
    const box = viewportRef.current?.getBoundingClientRect();
    return { x: event.clientX - (box?.left ?? 0), y: event.clientY - (box?.top ?? 0) };
  }, []);

  const pointer = usePointerGestures({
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
    onOpenCard: props.onOpenCard,
    onEditDiagram: props.onEditDiagram,
  });
  const { rect, setRect, pickPointer, dragError, setDragError, onGripDown } = pointer;

  useWheel(viewportRef, controller, moveCamera, limits);

  // ---- Cards --------------------------------------------------------------------------------

  const { openCard, onCardClick, onCardKeyDown, onCardMenu, onConnect, onCardLink } = useCardHandlers({
    controller,
    viewportRef,
    selectionRef,
    selectionAvailable,
    hierarchy,
    local,
    focusCard,
    changeSelection,
    chooseTarget,
    dispatchTool,
    openMenu,
    startPick,
    onOpenCard: props.onOpenCard,
  });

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

  useCanvasKeys(rootRef, viewportRef, controller, {
    busy,
    selectionAvailable,
    framing: rect !== null,
    selection: selectionRef.current,
    hierarchy,
    hasChildren,
    showEntireMap,
    openMenu,
    changeSelection,
    dropFrame: () => setRect(null),
  });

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
      showAll: () => showEntireMap(),
      searchScope: () => {
        const current = controller.tool;
        return {
          allowed: editing === null && (current === null || current.type === "pick"),
          exclude: current?.type === "pick" ? current.sourceId : null,
        };
      },
      layoutBranch: (rootId: string, cardIds: string[], chosen: number) =>
        computeBranchLayout(project, hierarchy.edges, positions, heights, rootId, cardIds, chosen),
      fitBranch: (cardIds: string[]) => fitCards(cardIds),
      view: () => ({ centre: cameraCentre(controller.target, controller.metrics), scale: controller.target.scale }),
      addCard: () => {
        const at = addCardPoint(controller.target, controller.metrics, controller.geometry.placed.values());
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
    [
      controller,
      focusCard,
      showEntireMap,
      editing,
      project,
      hierarchy,
      positions,
      heights,
      fitCards,
      openCreate,
      placement.connections,
      cardsById,
      openCard,
    ],
  );

  // ---- Selection bar ------------------------------------------------------------------------

  const selectionBar =
    props.selection !== undefined && selection.ids.length > 0 ? (
      <MapSelectionBar
        project={project}
        cardsById={cardsById}
        hierarchy={hierarchy}
        positions={positions}
        heights={heights}
        selection={selection}
        canLayout={canEditDiagram}
        busy={busy}
        onChange={changeSelection}
        onShow={(id) => focusCard(id)}
        onFit={fitCards}
        onEditDiagram={props.onEditDiagram}
        onNotice={props.onNotice}
        onSources={props.onSources}
        onHistory={props.onHistory}
        onCreateDocument={props.onCreateDocument}
        onConnectBranches={props.onConnectBranches}
      />
    ) : null;

  // ---- Render -------------------------------------------------------------------------------

  const level = focusedId !== null ? (hierarchy.levels.get(focusedId) ?? 0) + 1 : route.length;
  // The empty diagram's one card is a placeholder, not a card of the project.
  const status = busy
    ? busyLabel
    : uiText("mapStatus", cardCount(currentLanguage(), props.emptyDiagram ? 0 : project.cards.length), level);
  const showBodies = alwaysExpand && !visible.compact;
  const closingCard = controller.closing?.card ?? null;
  const toolsShown = canEditDiagram && tool === null;

  const drawn = props.emptyDiagram ? [] : visible.ids.filter((id) => cardsById.has(id) && positions.has(id));

  const curves = visible.curves
    .map((i) => geometry.curves[i])
    .filter((curve): curve is RelationCurve => curve !== undefined);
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
        aria-busy={current ? undefined : true}
        aria-description={selectionAvailable ? uiText("canvasGestures") : undefined}
        onPointerDown={pointer.onPointerDown}
        onPointerMove={pointer.onPointerMove}
        onPointerUp={pointer.onPointerUp}
        onPointerCancel={pointer.onPointerCancel}
        onClickCapture={pointer.onClickCapture}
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
          <CanvasCards
            ids={drawn}
            cardsById={cardsById}
            positions={positions}
            connections={placement.connections}
            focusedId={focusedId}
            closingId={closingCard}
            draggedId={drag?.id ?? null}
            editingId={editing}
            details={visible.details}
            selected={selectedSet}
            stale={staleSet}
            showBodies={showBodies}
            tools={toolsShown}
            bare={visible.crowded}
            heights={heights}
            renderCardBody={props.renderCardBody}
            renderCard={props.renderCard}
            onCardLink={onCardLink}
            onClick={onCardClick}
            onKeyDown={onCardKeyDown}
            onGripDown={onGripDown}
            onConnect={onConnect}
            onMenu={onCardMenu}
            elementRef={elementRef}
          />
        </div>
        {rect && (
          <div
            className="map-rectangle"
            style={{
              left: Math.min(rect.x0, rect.x1),
              top: Math.min(rect.y0, rect.y1),
              width: Math.abs(rect.x1 - rect.x0),
              height: Math.abs(rect.y1 - rect.y0),
            }}
          />
        )}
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
          <button
            type="button"
            className="button button-primary map-empty-create"
            onClick={() => openCreate({ x: (metrics?.width ?? 0) / 2 - 160, y: (metrics?.height ?? 0) / 2 - 120 })}
          >
            <Plus size={16} aria-hidden="true" />
            {uiText("createCard")}
          </button>
        )}
        <ToolForms
          tool={tool}
          cardsById={cardsById}
          busy={busy}
          error={toolError}
          menuItems={itemsFor}
          onCreate={createCard}
          onEdit={(edit, again) => void runToolEdit(edit, again)}
          onRepick={(draft) => dispatchTool({ type: "repick", draft })}
          onSearch={props.onOpenSearch}
          onClose={closeTool}
        />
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
            const at = addCardPoint(controller.target, controller.metrics, controller.geometry.placed.values());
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
