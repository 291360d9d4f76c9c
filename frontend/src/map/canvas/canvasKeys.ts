// What a key does on the canvas, without a DOM: the view's own keys (zoom, pan, fit) and the
// canvas-wide ones (Escape, branch selection, the context menu).

import { KEY_PAN, KEY_ZOOM } from "./camera";

export type ViewKeyAction =
  { type: "zoom"; factor: number } | { type: "pan"; dx: number; dy: number } | { type: "fit" };

// Keys when the canvas itself has the focus.
export function viewKey(key: string): ViewKeyAction | null {
  switch (key) {
    case "+":
    case "=":
      return { type: "zoom", factor: KEY_ZOOM };
    case "-":
      return { type: "zoom", factor: 1 / KEY_ZOOM };
    case "0":
      return { type: "fit" };
    case "ArrowLeft":
      return { type: "pan", dx: KEY_PAN, dy: 0 };
    case "ArrowRight":
      return { type: "pan", dx: -KEY_PAN, dy: 0 };
    case "ArrowUp":
      return { type: "pan", dx: 0, dy: KEY_PAN };
    case "ArrowDown":
      return { type: "pan", dx: 0, dy: -KEY_PAN };
    default:
      return null;
  }
}

export interface KeyInput {
  key: string;
  code: string;
  shift: boolean;
  ctrl: boolean;
  meta: boolean;
  alt: boolean;
  inTextField: boolean;
  // The key comes from a card being edited (its fields, icon picker or buttons).
  inCardEditor: boolean;
}

export interface KeyContext {
  toolOpen: boolean;
  // The open tool is the delete confirmation of a deletion that runs.
  deleting: boolean;
  framing: boolean;
  selected: number;
  selectionAvailable: boolean;
  // The card the key is about (the focused card element, else the focused card) and whether it
  // has children.
  cardId: string | null;
  hasChildren: boolean;
}

export type CanvasKeyAction =
  | { type: "closeTool" }
  | { type: "dropFrame" }
  | { type: "clearSelection" }
  | { type: "showEntireMap" }
  | { type: "selectBranch"; cardId: string; add: boolean }
  | { type: "menu" }
  // Taken, but nothing to do (Escape while a deletion runs).
  | { type: "none" };

// Escape closes one thing at a time: the tool, a frame being drawn, the selection, else the focus.
// Typing in a field or editing a card keeps the view as it is: only a tool form closes there.
export function canvasKey(input: KeyInput, context: KeyContext): CanvasKeyAction | null {
  if (input.key === "Escape") {
    if (context.toolOpen) return context.deleting ? null : { type: "closeTool" };
    if (input.inTextField || input.inCardEditor) return null;
    if (context.framing) return { type: "dropFrame" };
    if (context.selected > 0) return { type: "clearSelection" };
    return { type: "showEntireMap" };
  }
  if (input.inTextField) return null;
  if ((input.key === "b" || input.key === "B" || input.code === "KeyB") && !input.ctrl && !input.meta && !input.alt) {
    if (!context.cardId || !context.selectionAvailable || !context.hasChildren) return null;
    return { type: "selectBranch", cardId: context.cardId, add: input.shift };
  }
  if (input.key === "ContextMenu" || (input.key === "F10" && input.shift)) return { type: "menu" };
  return null;
}
