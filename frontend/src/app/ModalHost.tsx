// Every modal of the main screen in one place: the open dialog request drawn from the renderer
// table, the MCP browser and chat (the browser stays mounted once opened), the link conflict, the
// progress of a long run, the assistant's tool approvals and the native path prompts.

import type { AssistantSession } from "../assistant/assistantSession";
import type { BackendClient } from "../backend/client";
import { LinkConflictDialog } from "../account/ConflictsDialog";
import { McpScreens } from "../mcp/McpScreens";
import { RunModal, type RunState } from "../runs/RunDialogs";
import { PathPromptHost } from "../ui/PathPromptHost";
import { DialogHost, type DialogRenderers } from "./DialogHost";
import type { DialogRequest } from "./dialogs";
import { ApprovalPrompt } from "./lazyParts";

// Dialogs that show their own run's progress in place of their form.
const RUN_DIALOGS: ReadonlySet<string> = new Set(["research", "topic", "regenerate"]);

// The run's progress shows as a modal of its own unless the dialog that started it shows it.
export function runModalShown(run: RunState | null, request: DialogRequest | null): run is RunState {
  return run !== null && !(request !== null && RUN_DIALOGS.has(request.type));
}

export interface LinkConflictModal {
  busy: boolean;
  onChoose: (mode: "shared" | "local") => void;
  onClose: () => void;
}

export interface ModalHostProps {
  request: DialogRequest | null;
  renderers: DialogRenderers;
  setDialog: (request: DialogRequest | null) => void;
  backend: BackendClient;
  aiConnected: boolean;
  run: RunState | null;
  session: AssistantSession;
  // The shared link's conflict, while it is to be asked about; it waits behind any dialog.
  linkConflict: LinkConflictModal | null;
}

export function ModalHost(props: ModalHostProps) {
  const { request, run, linkConflict } = props;
  return (
    <>
      <DialogHost request={request} renderers={props.renderers} />
      <McpScreens
        backend={props.backend}
        dialog={request}
        setDialog={props.setDialog}
        aiConnected={props.aiConnected}
      />
      {linkConflict && request === null && <LinkConflictDialog {...linkConflict} />}
      {runModalShown(run, request) && <RunModal run={run} />}
      <ApprovalPrompt session={props.session} />
      <PathPromptHost />
    </>
  );
}
