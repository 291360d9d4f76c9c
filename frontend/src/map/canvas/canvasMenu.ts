// The context menu's items: the entries the tool machine offers, each with its text and what it
// does on the canvas.

import { uiText } from "../../i18n/uiText";
import type { CardHierarchy } from "../layout";
import type { MenuItem } from "./DiagramTools";
import { addBranch, selectBranch, type Selection } from "./selection";
import { menuEntries, type Tool, type ToolEvent } from "./tools";

export interface MenuActions {
  canEdit: boolean;
  selectable: boolean;
  hierarchy: CardHierarchy;
  hasChildren: (id: string) => boolean;
  // The selection when an item runs, not when the menu opened.
  selection: () => Selection;
  dispatchTool: (event: ToolEvent) => void;
  changeSelection: (selection: Selection) => void;
  onEditCard: (cardId: string) => void;
}

export function menuItems(menu: Extract<Tool, { type: "menu" }>, actions: MenuActions): MenuItem[] {
  const { cardId } = menu;
  const { hierarchy, dispatchTool } = actions;
  const close = () => dispatchTool({ type: "close" });
  const entries = menuEntries({
    cardId,
    canEdit: actions.canEdit,
    selectable: actions.selectable,
    hasChildren: cardId !== null && actions.hasChildren(cardId),
    branchRoots: actions.selection().roots,
  });
  return entries.map((entry): MenuItem => {
    switch (entry) {
      case "create":
        return {
          label: uiText("createCard"),
          run: () => dispatchTool({ type: "create", at: menu.at, plane: menu.plane }),
        };
      case "connect":
        return { label: uiText("connectToCard"), run: () => dispatchTool({ type: "connect", sourceId: cardId! }) };
      case "selectBranch":
        return {
          label: uiText("selectEntireBranch"),
          hint: "B",
          run: () => {
            close();
            actions.changeSelection(selectBranch(hierarchy, cardId!));
          },
        };
      case "addBranch":
        return {
          label: uiText("addBranchToSelection"),
          hint: "⇧B",
          run: () => {
            close();
            actions.changeSelection(addBranch(actions.selection(), hierarchy, cardId!));
          },
        };
      case "edit":
        return {
          label: uiText("editCard"),
          run: () => {
            close();
            actions.onEditCard(cardId!);
          },
        };
      case "delete":
        return {
          label: uiText("deleteCard"),
          danger: true,
          run: () => dispatchTool({ type: "delete", cardId: cardId! }),
        };
    }
  });
}
