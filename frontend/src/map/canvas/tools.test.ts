import { describe, expect, it } from "vitest";
import { menuEntries, nextTool, type MenuContext, type Tool, type ToolEvent } from "./tools";

const at = { x: 10, y: 20 };
const draft = { kind: "dependency", direction: "both", label: "пишет" } as const;

describe("diagram tools", () => {
  it.each<{ name: string; tool: Tool | null; event: ToolEvent; next: Tool | null }>([
    {
      name: "the card menu opens",
      tool: null,
      event: { type: "menu", at, plane: at, cardId: "a" },
      next: { type: "menu", at, plane: at, cardId: "a" },
    },
    {
      name: "a menu item replaces the menu",
      tool: { type: "menu", at, plane: at, cardId: "a" },
      event: { type: "connect", sourceId: "a" },
      next: { type: "pick", sourceId: "a" },
    },
    {
      name: "pick mode ignores its own card",
      tool: { type: "pick", sourceId: "a" },
      event: { type: "choose", cardId: "a", at },
      next: { type: "pick", sourceId: "a" },
    },
    {
      name: "another card opens the relation form with the draft and defaults",
      tool: { type: "pick", sourceId: "a", kind: "flow", direction: "none", draft },
      event: { type: "choose", cardId: "b", at },
      next: { type: "link", at, fromId: "a", toId: "b", draft, defaults: { kind: "flow", direction: "none" } },
    },
    {
      name: "choosing outside pick mode does nothing",
      tool: null,
      event: { type: "choose", cardId: "b", at },
      next: null,
    },
    {
      name: "a relation opens its form when nothing is open",
      tool: null,
      event: { type: "relation", fromId: "a", toId: "b", at },
      next: { type: "link", at, fromId: "a", toId: "b" },
    },
    {
      name: "a relation does not open over a tool",
      tool: { type: "pick", sourceId: "a" },
      event: { type: "relation", fromId: "a", toId: "b", at },
      next: { type: "pick", sourceId: "a" },
    },
    {
      name: "another card instead keeps the draft",
      tool: { type: "link", at, fromId: "a", toId: "b", defaults: { kind: "flow" } },
      event: { type: "repick", draft },
      next: { type: "pick", sourceId: "a", draft, kind: "flow", direction: undefined },
    },
    {
      name: "save and link another goes back to pick mode with the kind and direction",
      tool: { type: "link", at, fromId: "a", toId: "b" },
      event: { type: "saved", again: { kind: "dependency", direction: "reverse" } },
      next: { type: "pick", sourceId: "a", kind: "dependency", direction: "reverse" },
    },
    {
      name: "a saved edit closes the tool",
      tool: { type: "create", at, plane: at },
      event: { type: "saved" },
      next: null,
    },
    {
      name: "Escape closes a tool",
      tool: { type: "pick", sourceId: "a" },
      event: { type: "escape", deleting: false },
      next: null,
    },
    {
      name: "Escape leaves a running deletion open",
      tool: { type: "delete", cardId: "a" },
      event: { type: "escape", deleting: true },
      next: { type: "delete", cardId: "a" },
    },
    {
      name: "a click closes the create form",
      tool: { type: "create", at, plane: at },
      event: { type: "click" },
      next: null,
    },
    {
      name: "a click keeps pick mode",
      tool: { type: "pick", sourceId: "a" },
      event: { type: "click" },
      next: { type: "pick", sourceId: "a" },
    },
    {
      name: "a click keeps the delete confirmation",
      tool: { type: "delete", cardId: "a" },
      event: { type: "click" },
      next: { type: "delete", cardId: "a" },
    },
    {
      name: "the tool of a removed card closes",
      tool: { type: "link", at, fromId: "a", toId: "b" },
      event: { type: "mapChanged", exists: (id) => id !== "b" },
      next: null,
    },
    {
      name: "the empty canvas menu outlives map changes",
      tool: { type: "menu", at, plane: at, cardId: null },
      event: { type: "mapChanged", exists: () => false },
      next: { type: "menu", at, plane: at, cardId: null },
    },
  ])("$name", ({ tool, event, next }) => {
    expect(nextTool(tool, event)).toEqual(next);
  });
});

describe("context menu", () => {
  const onCard: MenuContext = { cardId: "a", canEdit: true, selectable: true, hasChildren: true, branchRoots: [] };
  it.each<{ name: string; context: MenuContext; entries: string[] }>([
    { name: "empty canvas of an editable map", context: { ...onCard, cardId: null }, entries: ["create"] },
    { name: "empty canvas of a read-only map", context: { ...onCard, cardId: null, canEdit: false }, entries: [] },
    { name: "a card with children", context: onCard, entries: ["connect", "selectBranch", "edit", "delete"] },
    {
      name: "beside another branch root",
      context: { ...onCard, branchRoots: ["b"] },
      entries: ["connect", "selectBranch", "addBranch", "edit", "delete"],
    },
    {
      name: "on the selected branch root itself",
      context: { ...onCard, branchRoots: ["a", "b"] },
      entries: ["connect", "selectBranch", "edit", "delete"],
    },
    { name: "a leaf card", context: { ...onCard, hasChildren: false }, entries: ["connect", "edit", "delete"] },
    { name: "a read-only map with selection", context: { ...onCard, canEdit: false }, entries: ["selectBranch"] },
  ])("$name", ({ context, entries }) => {
    expect(menuEntries(context)).toEqual(entries);
  });
});
