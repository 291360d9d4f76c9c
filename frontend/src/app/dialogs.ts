// The one modal dialog that may be open, as a request record: its type and what it needs.

import type { Clarification } from "../assistant/assistantSession";
import type { ProjectSummary, ProjectView } from "../backend/types";
import type { ChatMessage } from "../chats/chatStore";
import type { CloseChatQuestion } from "../chats/CloseChatDialog";
import type { TextKey } from "../i18n/uiText";

export type DialogRequest =
  // "resume" is the dialog to reopen when this one closes (the one that sent the user here).
  | { type: "settings"; resume?: DialogRequest }
  | { type: "connect-ai"; resume?: DialogRequest }
  | { type: "account" }
  | { type: "share"; projectId: string }
  | { type: "conflicts" }
  | { type: "rename"; project: ProjectSummary }
  | { type: "remove"; project: ProjectSummary }
  | { type: "export"; view: ProjectView }
  | { type: "document-drafts"; projectId: string }
  // "fromDrafts": closing goes back to the project's drafts list.
  | { type: "selection-document"; projectId: string; cardIds: string[]; fromDrafts: boolean }
  | { type: "bind"; scopeOnly: boolean; branches: Array<{ id: string; title: string }> }
  | { type: "card-search" }
  | { type: "sequence"; cardId: string }
  | { type: "prompts"; cardId: string }
  | { type: "history"; cardId: string | null; selection: string[]; scope: HistoryScope }
  | { type: "research" }
  | { type: "topic"; cardId: string; passage: string | null }
  | { type: "regenerate"; cardId: string }
  | { type: "refresh"; summary: string; staleTitles: string[]; errors: string[] }
  | { type: "map-question" }
  | { type: "map-clarification"; request: Clarification }
  | { type: "message-changes"; message: ChatMessage }
  | ({ type: "close-chat" } & CloseChatQuestion)
  | { type: "mcp-browser" }
  | { type: "mcp-chat"; serverId: string | null; fromBrowser?: boolean };

export type DialogType = DialogRequest["type"];

export type HistoryScope = "project" | "card" | "selection";

// The request of one dialog type.
export type DialogOf<T extends DialogType> = Extract<DialogRequest, { type: T }>;

// Closing a dialog reopens the one it was opened from, if any.
export function afterClose(request: DialogRequest): DialogRequest | null {
  return (request.type === "settings" || request.type === "connect-ai") && request.resume ? request.resume : null;
}

// The label of the button that leads back to the dialog that sent the user to the settings.
export function resumeLabel(request: DialogRequest): TextKey | null {
  const resume = afterClose(request);
  switch (resume?.type) {
    case "mcp-chat":
      return "backToMcpChat";
    case "bind":
      return "projectFolders";
    case "selection-document":
      return "backToDocument";
    default:
      return null;
  }
}
