// What follows every change of the main screen: the focused card remembered for the project's
// next visit, editing ended on a move, and the assistant's queue sending its next message.

import { useEffect } from "react";
import type { AssistantScreen } from "../assistant/assistantHost";
import { rememberFocusedCard } from "../map/cards/cardSearch";
import type { WorkspaceController } from "./workspaceController";

export function useFocusMemory(workspace: WorkspaceController, openId: string | null, focusedId: string | null) {
  useEffect(() => {
    if (openId !== null && focusedId !== null) rememberFocusedCard(openId, focusedId);
    // Editing ends when the focus moves to another card or project.
    workspace.setEditing(null);
  }, [openId, focusedId, workspace]);
}

// After every change of the screen the assistant's queue may send its next message.
export function useAssistantQueue(assistant: AssistantScreen, dialogOpen: boolean, aiConnected: boolean) {
  useEffect(() => assistant.pump({ dialogOpen, aiConnected }));
  useEffect(() => assistant.pumpOnSessionChanges(), [assistant]);
}
