// What the user does to projects from the main screen: open one or the example, the library's
// project actions (rename, remove, export, documents, share), saving a card, a step order, a
// diagram edit or a conflict's version, and switching the view. Each holds the operation guard
// while it runs; a change to a project reads the library again and syncs when signed in.

import type { SyncController } from "../account/syncController";
import type { ProjectLink } from "../account/links";
import type { MessageFiles } from "../assistant/messageFiles";
import { savedNotice } from "../backend";
import type { BackendClient, CardChanges } from "../backend/client";
import type { DiagramEdit, ProjectSummary, ProjectView } from "../backend/types";
import { removeProjectChats } from "../chats/chatStorage";
import type { FolderBinding } from "../folders/folderBinding";
import { uiText } from "../i18n/uiText";
import type { LibraryController } from "../library/libraryController";
import { isLinkProject } from "../library/libraryFilter";
import type { ProjectAction } from "../library/ProjectActionsMenu";
import { isEmptyMap } from "../project/emptyMap";
import { forgetRememberedView, type ViewMode } from "../project/projectViewMemory";
import { forgetPanelStates } from "../sources/panelState";
import type { BusyGuard } from "./busy";
import type { DialogRequest } from "./dialogs";
import type { NoticeCenter } from "./notices";
import { canEdit, type WorkspaceController } from "./workspaceController";

export interface ProjectActionsHost {
  backend: BackendClient;
  guard: BusyGuard;
  notices: NoticeCenter;
  workspace: WorkspaceController;
  library: LibraryController;
  sync: SyncController;
  folders: FolderBinding;
  files: MessageFiles;
  storage: Storage | null;
  // The per-tab storage the sources panel keeps its state in.
  sessionStorage(): Storage | null;
  accountId(): string | null;
  openDialog(request: DialogRequest | null): void;
  fail(error: unknown): void;
}

// How a removal reads the screen: the project's shared link, and the library as the sidebar
// shows it.
export interface RemovalContext {
  link: ProjectLink | undefined;
  shown: (list: readonly ProjectSummary[]) => ProjectSummary[];
}

export class ProjectActions {
  constructor(private readonly host: ProjectActionsHost) {}

  // The fire-and-forget form: a failure shows as an error notice.
  exclusive = (label: string, action: () => Promise<unknown>): void => {
    this.host.guard.runExclusive(label, action).catch(this.host.fail);
  };

  // After a change to the open project: the library again, and a sync when signed in.
  afterProjectChange = async (): Promise<void> => {
    await this.host.library.reload();
    this.host.sync.requestSync();
  };

  openProject = (id: string): void => {
    if (this.host.workspace.isOpen(id)) return;
    this.exclusive(uiText("openingProject"), () => this.host.workspace.loadAndShow(id));
  };

  // An import finished for this project: the library again, and the project when it is open.
  importFinished = (id: string): void => {
    const { workspace, backend } = this.host;
    void this.host.library.reload().then(async (list) => {
      if (!list || !workspace.isOpen(id) || !list.some((project) => project.id === id)) return;
      try {
        const view = await backend.project(id);
        if (workspace.isOpen(id)) workspace.showProject(view);
      } catch (error) {
        this.host.fail(error);
      }
    });
  };

  openExample = (): void =>
    this.exclusive(uiText("openingExample"), async () => {
      this.host.workspace.showProject(await this.host.backend.demo());
      await this.host.library.reload();
    });

  onLibraryAction = (action: ProjectAction, project: ProjectSummary): void => {
    const { openDialog, workspace, backend } = this.host;
    switch (action) {
      case "rename":
        openDialog({ type: "rename", project });
        break;
      case "remove":
        openDialog({ type: "remove", project });
        break;
      case "documents":
        openDialog({ type: "document-drafts", projectId: project.id });
        break;
      case "share":
        openDialog({ type: "share", projectId: project.id });
        break;
      case "export":
        this.exclusive(uiText("preparingExport"), async () => {
          const open = workspace.openView();
          const view =
            open !== null && open.project.projectId === project.id ? open : await backend.project(project.id);
          openDialog({ type: "export", view });
        });
        break;
    }
  };

  rename = (id: string, title: string): Promise<void> =>
    this.host.guard.runExclusive(uiText("renamingProject"), async () => {
      const view = await this.host.backend.renameProject(id, title);
      if (this.host.workspace.isOpen(id)) this.host.workspace.showProject(view);
      this.host.openDialog(null);
      await this.host.library.reload();
      this.host.sync.requestSync();
    });

  // Removes the project with what the page kept of it; the open one gives way to the next shown
  // project, or the draft.
  remove = (id: string, context: RemovalContext): Promise<void> =>
    this.host.library.whileRemoving(id, () =>
      this.host.guard.runExclusive(uiText("removingProject"), async () => {
        const { backend, storage, workspace } = this.host;
        const link = isLinkProject(id) ? context.link : undefined;
        if (link) await backend.projectLink({ action: "leave", id: link.id });
        await backend.removeProject(id);
        const signedIn = this.host.accountId();
        if (signedIn !== null) {
          backend.projectChat({ action: "removeProject", accountId: signedIn, projectId: id }).catch(this.host.fail);
        }
        removeProjectChats(storage, signedIn, id);
        void this.host.files.removeProject(signedIn, id);
        forgetRememberedView(storage, id);
        forgetPanelStates(this.host.sessionStorage(), id);
        this.host.openDialog(null);
        const wasOpen = workspace.isOpen(id);
        const list = await this.host.library.reload();
        if (wasOpen) {
          const next = context.shown(list ?? []).find((project) => project.id !== id);
          if (next) await workspace.loadAndShow(next.id);
          else workspace.newProject();
        }
        this.host.notices.show(uiText("projectRemoved"));
      }),
    );

  exportMap = (id: string, includedPaths: string[]): Promise<boolean> =>
    this.host.guard.runExclusive(uiText("exportMap"), async () => {
      const saved = await this.host.backend.exportMap(id, includedPaths);
      if (saved) {
        this.host.openDialog(null);
        this.host.notices.show(savedNotice(saved, uiText("mapSaved")));
      }
      return saved !== null;
    });

  // The document of a project's cards; a draft chosen from the list opens its project first.
  openDocument = (projectId: string, cardIds: string[], fromDrafts: boolean): void => {
    const request = { type: "selection-document" as const, projectId, cardIds, fromDrafts };
    if (this.host.workspace.isOpen(projectId)) {
      this.host.openDialog(request);
      return;
    }
    this.exclusive(uiText("openingProject"), async () => {
      await this.host.workspace.loadAndShow(projectId);
      this.host.openDialog(request);
    });
  };

  chooseVersion = (conflictId: string, alternative: boolean): void =>
    this.exclusive(uiText("savingVersion"), async () => {
      const view = (await this.host.backend.resolve(conflictId, alternative)) as ProjectView;
      this.host.workspace.showProject(view);
      this.host.sync.requestSync();
    });

  // One diagram edit: on the open project, or on the draft, which becomes a project with it.
  applyDiagramEdit = (edit: DiagramEdit): Promise<void> =>
    this.host.guard.runExclusive(uiText("savingDiagram"), async () => {
      const { workspace, backend } = this.host;
      const current = workspace.state.open;
      if (current.kind === "project") {
        if (!canEdit(current.view)) throw new Error(uiText("operationInProgress"));
        const before = current.view.project.cards.length;
        const view = await backend.editDiagram(current.view.project.projectId, edit);
        workspace.showProject(view);
        if (view.project.cards.length !== before) await this.host.library.reload();
      } else if (current.kind === "draft") {
        await this.host.folders.createFromDraft(current.folders, edit);
        workspace.applyMode("scheme");
      } else return;
      this.host.sync.requestSync();
    });

  // The diagram of a map without cards opens its canvas first.
  switchMode = (next: ViewMode): void => {
    const { workspace, backend } = this.host;
    if (next === workspace.state.mode) return;
    const view = workspace.openView();
    if (next === "scheme" && view !== null && isEmptyMap(view.project) && canEdit(view)) {
      const id = view.project.projectId;
      this.exclusive(uiText("savingDiagram"), async () => {
        workspace.showProject(await backend.editDiagram(id, { openCanvas: true }));
        workspace.applyMode("scheme");
      });
      return;
    }
    workspace.applyMode(next);
  };

  saveCard = (cardId: string, changes: CardChanges): Promise<void> =>
    this.host.guard.runExclusive(uiText("savingCard"), async () => {
      const { workspace, backend } = this.host;
      const id = workspace.openProjectId();
      if (id === null) return;
      const saved = await backend.editCard(id, cardId, changes);
      if (workspace.isOpen(id)) workspace.showProject(saved);
      workspace.setEditing(null);
      await this.afterProjectChange();
    });

  saveSequence = (cardId: string, sequence: string[]): Promise<void> =>
    this.host.guard.runExclusive(uiText("savingStepOrder"), async () => {
      const { workspace, backend } = this.host;
      const id = workspace.openProjectId();
      if (id === null) return;
      await backend.setCardSequence(id, cardId, sequence);
      const reloaded = await backend.project(id);
      if (workspace.isOpen(id)) workspace.showProject(reloaded);
      this.host.openDialog(null);
      await this.afterProjectChange();
    });

  // The folders dialog; from a draft without folders, the folder picker comes first.
  openFolders = (): void => {
    const { workspace, folders, openDialog } = this.host;
    const current = workspace.state.open;
    if (current.kind === "draft" && current.folders.length === 0) {
      folders.attachDraftFolders().then((added) => {
        if (added.length > 0) openDialog({ type: "bind", scopeOnly: false, branches: [] });
      }, this.host.fail);
      return;
    }
    openDialog({ type: "bind", scopeOnly: false, branches: [] });
  };
}
