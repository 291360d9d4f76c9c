// What the cards on the canvas do when used: a click or Enter opens a card (or, while picking,
// takes it as the link's target; with Ctrl or Cmd, toggles it in the selection), and their
// tools open the menu and start a link. The handlers stay the same between renders so that the
// cards need not draw again; they read the view's newest state when called.

import {
  useCallback,
  useRef,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type RefObject,
} from "react";
import type { CardHierarchy, Point } from "../layout";
import type { CanvasController } from "./controller";
import { EMPTY_SELECTION, toggleCard, type Selection } from "./selection";
import type { ToolEvent } from "./tools";

export interface CardHandlersInput {
  controller: CanvasController;
  viewportRef: RefObject<HTMLElement | null>;
  selectionRef: RefObject<Selection>;
  selectionAvailable: boolean;
  hierarchy: CardHierarchy;
  local: (event: { clientX: number; clientY: number }) => Point;
  focusCard: (id: string) => void;
  changeSelection: (selection: Selection) => void;
  chooseTarget: (toId: string, at: Point) => void;
  dispatchTool: (event: ToolEvent) => void;
  openMenu: (cardId: string | null, at: Point) => void;
  startPick: (sourceId: string) => void;
  onOpenCard: (id: string) => void;
}

export function useCardHandlers(input: CardHandlersInput) {
  const {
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
    onOpenCard,
  } = input;

  const latest = useRef({
    selectionAvailable,
    focusCard,
    changeSelection,
    chooseTarget,
    hierarchy,
    dispatchTool,
    onOpenCard,
  });
  latest.current = {
    selectionAvailable,
    focusCard,
    changeSelection,
    chooseTarget,
    hierarchy,
    dispatchTool,
    onOpenCard,
  };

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
    [controller, selectionRef, local, openCard],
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
        now.chooseTarget(id, {
          x: box.left - (viewport?.left ?? 0) + box.width * 0.4,
          y: box.top - (viewport?.top ?? 0) + box.height * 0.45,
        });
        return;
      }
      if ((event.key === "Enter" || event.key === " ") && controller.focused !== id) {
        event.preventDefault();
        openCard(id);
      }
    },
    [controller, viewportRef, selectionRef, openCard],
  );

  const onCardMenu = useCallback((id: string, at: Point) => openMenuRef.current(id, at), []);
  const openMenuRef = useRef(openMenu);
  openMenuRef.current = openMenu;
  const onConnect = useCallback((id: string) => startPickRef.current(id), []);
  const startPickRef = useRef(startPick);
  startPickRef.current = startPick;
  const onCardLink = useCallback(
    (id: string) => {
      if (controller.geometry.placed.has(id)) openCard(id);
    },
    [controller, openCard],
  );

  return { openCard, onCardClick, onCardKeyDown, onCardMenu, onConnect, onCardLink };
}
