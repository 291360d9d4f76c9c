// The one modal dialog that may be open, as a request record: its type and what it needs.

import type { ProjectSummary, ProjectView } from "../backend/types";
import type { TextKey } from "../i18n/uiText";

export type DialogType =
  | "account"
  | "bind"
  | "research"
  | "topic"
  | "mcp-chat"
  | "mcp-browser"
  | "card-search"
  | "selection-document"
  | "document-drafts"
  | "settings"
  | "connect-ai"
  | "map-question"
  | "map-clarification"
  | "regenerate"
  | "prompts"
  | "sequence"
  | "rename"
  | "remove"
  | "share"
  | "message-changes"
  | "history"
  | "export"
  | "refresh"
  | "conflicts";

export type DialogRequest =
  // "resume" is the dialog to reopen when this one closes (the one that sent the user here).
  | { type: "settings"; resume?: DialogRequest }
  | { type: "connect-ai"; resume?: DialogRequest }
  | { type: "rename"; project: ProjectSummary }
  | { type: "remove"; project: ProjectSummary }
  | { type: "export"; view: ProjectView }
  | { type: "bind"; scopeOnly: boolean; branches: Array<{ id: string; title: string }> }
  | { type: "document-drafts"; projectId: string }
  | { type: "card-search" }
  | { type: "sequence"; cardId: string }
  | { type: "prompts"; cardId: string }
  | {
      type: Exclude<
        DialogType,
        | "settings"
        | "connect-ai"
        | "rename"
        | "remove"
        | "export"
        | "bind"
        | "document-drafts"
        | "card-search"
        | "sequence"
        | "prompts"
      >;
      [key: string]: unknown;
    };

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
