// Every modal of the main screen in one place: the open dialog request drawn from the renderer
// table, the MCP browser and chat (the browser stays mounted once opened), the link conflict, the
// progress of a long run, the assistant's tool approvals and the native path prompts.

import type { BackendClient } from "../backend/client";
import { LinkConflictDialog } from "../account/ConflictsDialog";
import { McpScreens } from "../mcp/McpScreens";
import { RunModal, type RunState } from "../runs/RunDialogs";
import { PathPromptHost } from "../ui/PathPromptHost";
import { DialogHost, type DialogRenderers } from "./DialogHost";
import type { DialogRequest } from "./dialogs";
import { ApprovalPrompt } from "./lazyParts";
import type { MainControllers } from "./mainControllers";
import { useCell } from "./stateCell";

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
  backend: BackendClient;
  controllers: MainControllers;
  renderers: DialogRenderers;
  // The shared link's conflict, while it is to be asked about; it waits behind any dialog.
  linkConflict: LinkConflictModal | null;
}

export function ModalHost({ backend, controllers: c, renderers, linkConflict }: ModalHostProps) {
  const { request } = useCell(c.dialogs.cell);
  const { run } = useCell(c.runs.cell);
  const { settings } = useCell(c.settings.cell);
  return (
    <>
      <DialogHost request={request} renderers={renderers} />
      <McpScreens
        backend={backend}
        dialog={request}
        setDialog={c.dialogs.open}
        aiConnected={settings?.aiConnected ?? false}
      />
      {linkConflict && request === null && <LinkConflictDialog {...linkConflict} />}
      {runModalShown(run, request) && <RunModal run={run} />}
      <ApprovalPrompt session={c.assistant.session} />
      <PathPromptHost />
    </>
  );
}
