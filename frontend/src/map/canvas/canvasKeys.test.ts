import { describe, expect, it } from "vitest";
import { canvasKey, viewKey, type KeyContext, type KeyInput } from "./canvasKeys";

const key = (key: string, extra: Partial<KeyInput> = {}): KeyInput => ({
  key,
  code: "",
  shift: false,
  ctrl: false,
  meta: false,
  alt: false,
  inTextField: false,
  inCardEditor: false,
  ...extra,
});
const calm: KeyContext = {
  toolOpen: false,
  deleting: false,
  framing: false,
  selected: 0,
  selectionAvailable: true,
  cardId: "a",
  hasChildren: true,
};

describe("canvas keys", () => {
  it.each([
    {
      name: "Escape closes the open tool first",
      input: key("Escape"),
      context: { ...calm, toolOpen: true, framing: true, selected: 2 },
      action: { type: "closeTool" },
    },
    {
      name: "Escape leaves a running deletion alone",
      input: key("Escape"),
      context: { ...calm, toolOpen: true, deleting: true },
      action: null,
    },
    {
      name: "Escape then drops a frame being drawn",
      input: key("Escape"),
      context: { ...calm, framing: true, selected: 2 },
      action: { type: "dropFrame" },
    },
    {
      name: "Escape then clears the selection",
      input: key("Escape"),
      context: { ...calm, selected: 2 },
      action: { type: "clearSelection" },
    },
    {
      name: "Escape at last shows the whole map",
      input: key("Escape"),
      context: calm,
      action: { type: "showEntireMap" },
    },
    {
      name: "Escape in a text field leaves the view alone",
      input: key("Escape", { inTextField: true }),
      context: { ...calm, selected: 2 },
      action: null,
    },
    {
      name: "Escape on a card being edited leaves the view alone",
      input: key("Escape", { inCardEditor: true }),
      context: calm,
      action: null,
    },
    {
      name: "Escape in a tool's form closes the tool",
      input: key("Escape", { inTextField: true }),
      context: { ...calm, toolOpen: true },
      action: { type: "closeTool" },
    },
    {
      name: "B selects the branch",
      input: key("b"),
      context: calm,
      action: { type: "selectBranch", cardId: "a", add: false },
    },
    {
      name: "Shift+B adds the branch",
      input: key("B", { shift: true }),
      context: calm,
      action: { type: "selectBranch", cardId: "a", add: true },
    },
    {
      name: "B by its key code in another layout",
      input: key("и", { code: "KeyB" }),
      context: calm,
      action: { type: "selectBranch", cardId: "a", add: false },
    },
    { name: "Ctrl+B is not ours", input: key("b", { ctrl: true }), context: calm, action: null },
    { name: "B in a text field types", input: key("b", { inTextField: true }), context: calm, action: null },
    {
      name: "B on a card without children does nothing",
      input: key("b"),
      context: { ...calm, hasChildren: false },
      action: null,
    },
    {
      name: "B without selection does nothing",
      input: key("b"),
      context: { ...calm, selectionAvailable: false },
      action: null,
    },
    { name: "the ContextMenu key opens the menu", input: key("ContextMenu"), context: calm, action: { type: "menu" } },
    { name: "Shift+F10 opens the menu", input: key("F10", { shift: true }), context: calm, action: { type: "menu" } },
  ])("$name", ({ input, context, action }) => {
    expect(canvasKey(input, context)).toEqual(action);
  });

  it.each([
    ["+", { type: "zoom", factor: 1.22 }],
    ["=", { type: "zoom", factor: 1.22 }],
    ["-", { type: "zoom", factor: 1 / 1.22 }],
    ["0", { type: "fit" }],
    ["ArrowLeft", { type: "pan", dx: 90, dy: 0 }],
    ["ArrowDown", { type: "pan", dx: 0, dy: -90 }],
    ["x", null],
  ])("view key %s", (name, action) => {
    expect(viewKey(name)).toEqual(action);
  });
});
