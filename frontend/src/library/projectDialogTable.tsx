// The dialogs of the project list's actions: rename, remove, export, the project's document
// drafts and the document of a selection of its cards.

import type { DialogRenderers } from "../app/DialogHost";
import type { DialogScreen } from "../app/dialogScreen";
import { lazyModule } from "../app/lazyModule";
import type { ProjectSummary } from "../backend/types";
import type { DraftStore } from "../documents/drafts";
import { uiText } from "../i18n/uiText";
import { ExportDialog, RemoveDialog, RenameDialog } from "./ProjectDialogs";

const DocumentDrafts = lazyModule(
  () => uiText("moduleDocumentDrafts"),
  () => import("../documents/DocumentDrafts"),
);
const SelectionDocument = lazyModule(
  () => uiText("selectionDocument"),
  () => import("../documents/SelectionDocument"),
);

export interface ProjectDialogDeps {
  // The library as read, hidden projects included.
  library: ProjectSummary[] | null;
  drafts: DraftStore;
  rename: (id: string, title: string) => Promise<void>;
  remove: (id: string) => Promise<void>;
  exportMap: (id: string, includedPaths: string[]) => Promise<boolean>;
  openDocument: (projectId: string, cardIds: string[], fromDrafts: boolean) => void;
}

export function projectDialogs(screen: DialogScreen, deps: ProjectDialogDeps): DialogRenderers {
  const { backend, busy, guard, view, aiConnected, setDialog, closeDialog } = screen;
  return {
    rename: (request) => (
      <RenameDialog
        title={request.project.title}
        disabled={busy}
        onRename={(title) => deps.rename(request.project.id, title)}
        onClose={closeDialog}
      />
    ),
    remove: (request) => (
      <RemoveDialog
        title={request.project.title}
        disabled={busy}
        onRemove={() => deps.remove(request.project.id)}
        onClose={closeDialog}
      />
    ),
    export: (request) => (
      <ExportDialog
        view={request.view}
        disabled={busy}
        onExport={(paths) => deps.exportMap(request.view.project.projectId, paths)}
        onClose={closeDialog}
      />
    ),
    "document-drafts": (request) => (
      <DocumentDrafts.View
        drafts={deps.drafts}
        projectId={request.projectId}
        projectTitle={deps.library?.find((entry) => entry.id === request.projectId)?.title ?? ""}
        onOpen={(cardIds) => deps.openDocument(request.projectId, cardIds, true)}
        onClose={closeDialog}
      />
    ),
    "selection-document": (request) => {
      const { cardIds, projectId } = request;
      if (view === null || view.project.projectId !== projectId) return null;
      return (
        <SelectionDocument.View
          backend={backend}
          drafts={deps.drafts}
          project={view.project}
          cardIds={cardIds}
          aiConnected={aiConnected}
          run={(label, action) => guard.runExclusive(label, action)}
          onConnectAi={() => setDialog({ type: "connect-ai", resume: request })}
          onClose={() => setDialog(request.fromDrafts ? { type: "document-drafts", projectId } : null)}
        />
      );
    },
  };
}
