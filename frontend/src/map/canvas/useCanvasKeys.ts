// The canvas's keys heard on the whole page while the focus is on the map (or nowhere): the
// key table decides, this applies its answer.

import { useEffect, useRef, type RefObject } from "react";
import type { CardHierarchy, Point } from "../layout";
import { canvasKey } from "./canvasKeys";
import type { CanvasController } from "./controller";
import { addBranch, EMPTY_SELECTION, selectBranch, type Selection } from "./selection";

// Any editable element counts, the card title's plain-text one included.
const TEXT_FIELDS = "input, textarea, select, [contenteditable]:not([contenteditable='false'])";

export function isTextField(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(TEXT_FIELDS) !== null;
}

// The view's state when a key comes, read afresh for each key.
export interface CanvasKeyState {
  busy: boolean;
  selectionAvailable: boolean;
  framing: boolean;
  selection: Selection;
  hierarchy: CardHierarchy;
  hasChildren: (id: string) => boolean;
  showEntireMap: () => void;
  openMenu: (cardId: string | null, at: Point) => void;
  changeSelection: (selection: Selection) => void;
  // Drops the selection rectangle being drawn.
  dropFrame: () => void;
}

export function useCanvasKeys(
  rootRef: RefObject<HTMLElement | null>,
  viewportRef: RefObject<HTMLElement | null>,
  controller: CanvasController,
  state: CanvasKeyState,
) {
  const latest = useRef(state);
  latest.current = state;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const root = rootRef.current;
      const active = document.activeElement;
      const inside = !active || active === document.body || (root !== null && root.contains(active));
      if (!inside || event.defaultPrevented) return;
      const now = latest.current;
      const cardElement = active instanceof HTMLElement ? active.closest<HTMLElement>(".map-card") : null;
      const cardId = cardElement?.dataset["cardId"] ?? controller.focused;
      const gesture = controller.gestures.gesture;
      const action = canvasKey(
        {
          key: event.key,
          code: event.code,
          shift: event.shiftKey,
          ctrl: event.ctrlKey,
          meta: event.metaKey,
          alt: event.altKey,
          inTextField: isTextField(event.target),
          inCardEditor: event.target instanceof Element && event.target.closest(".card-view.is-editing") !== null,
        },
        {
          toolOpen: controller.tool !== null,
          deleting: controller.tool?.type === "delete" && now.busy,
          framing:
            now.framing || gesture.state === "framing" || (gesture.state === "pointing" && gesture.kind === "rect"),
          selected: now.selection.ids.length,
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
          now.dropFrame();
          now.changeSelection(EMPTY_SELECTION);
          break;
        case "clearSelection":
          now.changeSelection(EMPTY_SELECTION);
          break;
        case "showEntireMap":
          now.showEntireMap();
          break;
        case "selectBranch":
          now.changeSelection(
            action.add
              ? addBranch(now.selection, now.hierarchy, action.cardId)
              : selectBranch(now.hierarchy, action.cardId),
          );
          break;
        case "menu": {
          const element =
            cardElement ?? (active instanceof HTMLElement && root?.contains(active) ? active : viewportRef.current);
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
  }, [rootRef, viewportRef, controller]);
}
