// The diagram tools as an explicit state machine, without a DOM: at most one tool is open, and
// every change of it goes through `nextTool`.
//
//   none --menu--> menu --item--> create | pick | delete | none
//   none --create--> create --saved | escape | click--> none
//   none --connect--> pick --card chosen--> link --saved--> none | pick (save and link another)
//                                           link --choose another card--> pick (keeping the draft)
//   none --relation clicked--> link;  none --delete--> delete --escape (unless deleting)--> none

import type { Direction, RelationKind } from "../../backend/types";
import type { Point } from "../layout";

export interface RelationDraft {
  kind: RelationKind;
  direction: Direction;
  label: string;
}

export interface RelationDefaults {
  kind?: RelationKind;
  direction?: Direction;
}

export type Tool =
  | { type: "menu"; at: Point; plane: Point; cardId: string | null }
  | { type: "create"; at: Point; plane: Point }
  | { type: "pick"; sourceId: string; kind?: RelationKind; direction?: Direction; draft?: RelationDraft }
  | { type: "link"; at: Point; fromId: string; toId: string; draft?: RelationDraft; defaults?: RelationDefaults }
  | { type: "delete"; cardId: string };

export type ToolEvent =
  | { type: "menu"; at: Point; plane: Point; cardId: string | null }
  | { type: "create"; at: Point; plane: Point }
  | { type: "connect"; sourceId: string }
  | { type: "delete"; cardId: string }
  // A card chosen in pick mode (a click, Enter, or the card search).
  | { type: "choose"; cardId: string; at: Point }
  // A drawn relation clicked or activated; only when no tool is open.
  | { type: "relation"; fromId: string; toId: string; at: Point }
  // The relation form asks for another card instead of its second one.
  | { type: "repick"; draft: RelationDraft }
  // An edit of the open tool went through; "again" keeps linking from the same card.
  | { type: "saved"; again?: RelationDefaults }
  | { type: "escape"; deleting: boolean }
  // A click on the canvas or on a card outside the tool.
  | { type: "click" }
  // The map changed: a tool whose cards are gone closes.
  | { type: "mapChanged"; exists: (id: string) => boolean }
  | { type: "close" };

// The cards a tool is about.
export function toolCards(tool: Tool): string[] {
  switch (tool.type) {
    case "menu":
      return tool.cardId === null ? [] : [tool.cardId];
    case "create":
      return [];
    case "pick":
      return [tool.sourceId];
    case "link":
      return [tool.fromId, tool.toId];
    case "delete":
      return [tool.cardId];
  }
}

export function nextTool(tool: Tool | null, event: ToolEvent): Tool | null {
  switch (event.type) {
    case "menu":
      return { type: "menu", at: event.at, plane: event.plane, cardId: event.cardId };
    case "create":
      return { type: "create", at: event.at, plane: event.plane };
    case "connect":
      return { type: "pick", sourceId: event.sourceId };
    case "delete":
      return { type: "delete", cardId: event.cardId };
    case "choose":
      if (tool?.type !== "pick" || event.cardId === tool.sourceId) return tool;
      return {
        type: "link",
        at: event.at,
        fromId: tool.sourceId,
        toId: event.cardId,
        draft: tool.draft,
        defaults: { kind: tool.kind, direction: tool.direction },
      };
    case "relation":
      return tool === null ? { type: "link", at: event.at, fromId: event.fromId, toId: event.toId } : tool;
    case "repick":
      return tool?.type === "link"
        ? {
            type: "pick",
            sourceId: tool.fromId,
            draft: event.draft,
            kind: tool.defaults?.kind,
            direction: tool.defaults?.direction,
          }
        : tool;
    case "saved":
      return tool?.type === "link" && event.again
        ? { type: "pick", sourceId: tool.fromId, kind: event.again.kind, direction: event.again.direction }
        : null;
    case "escape":
      return tool?.type === "delete" && event.deleting ? tool : null;
    case "click":
      return tool && (tool.type === "menu" || tool.type === "create" || tool.type === "link") ? null : tool;
    case "mapChanged":
      return tool && toolCards(tool).some((id) => !event.exists(id)) ? null : tool;
    case "close":
      return null;
  }
}

export type MenuEntry = "create" | "connect" | "selectBranch" | "addBranch" | "edit" | "delete";

export interface MenuContext {
  // The card the menu is for, or null on empty canvas.
  cardId: string | null;
  canEdit: boolean;
  selectable: boolean;
  hasChildren: boolean;
  branchRoots: readonly string[];
}

// The context menu's entries, in order: on empty canvas only "create card"; on a card the link,
// the branch selections (the second only beside another selected branch root), edit and delete.
export function menuEntries(context: MenuContext): MenuEntry[] {
  const { cardId, canEdit } = context;
  if (cardId === null) return canEdit ? ["create"] : [];
  const entries: MenuEntry[] = [];
  if (canEdit) entries.push("connect");
  if (context.selectable && context.hasChildren) {
    entries.push("selectBranch");
    if (context.branchRoots.some((root) => root !== cardId) && !context.branchRoots.includes(cardId))
      entries.push("addBranch");
  }
  if (canEdit) entries.push("edit", "delete");
  return entries;
}
