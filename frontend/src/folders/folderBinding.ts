// The folders of what is open: picked into the new-project draft, bound to and detached from a
// project, and the draft made into a project with its folders.

import type { BusyGuard } from "../app/busy";
import type { WorkspaceController } from "../app/workspaceController";
import type { BackendClient } from "../backend/client";
import type { DiagramEdit, ProjectFolder, ProjectView } from "../backend/types";
import { uiText, uiTextIn } from "../i18n/uiText";
import { FolderDrafts } from "./folderTasks";

export interface FolderBindingHost {
  backend: Pick<
    BackendClient,
    "create" | "bindFolders" | "removeProject" | "pickFolders" | "inspectProjectFolder" | "detachFolder"
  >;
  guard: BusyGuard;
  workspace: WorkspaceController;
  reloadLibrary(): Promise<unknown>;
}

// The ids a created project gave the draft's folders, matched by path, else by place.
export function createdFolderIds(
  draft: readonly ProjectFolder[],
  created: readonly ProjectFolder[],
): Map<string, string> {
  const ids = new Map<string, string>();
  draft.forEach((folder, index) => {
    const match = created.find((candidate) => candidate.path === folder.path) ?? created[index];
    if (match) ids.set(folder.id, match.id);
  });
  return ids;
}

export class FolderBinding {
  // What the folders dialog held when it closed, per project and branch.
  readonly drafts = new FolderDrafts();

  constructor(private readonly host: FolderBindingHost) {}

  // The new-project draft becomes a project: the first folder with the project, the others bound
  // to it (when binding fails the new project goes again). Answers the view and the new ids of
  // the draft's folders.
  createFromDraft = async (
    folders: ProjectFolder[],
    edit?: DiagramEdit,
  ): Promise<{ view: ProjectView; folderIds: Map<string, string> }> => {
    const { backend, workspace } = this.host;
    const [first, ...rest] = folders;
    let view = await backend.create(first?.path ?? null, uiTextIn("ru", "newProject"), edit);
    const id = view.project.projectId;
    if (rest.length > 0) {
      try {
        view = await backend.bindFolders(
          id,
          rest.map((folder) => folder.path),
        );
      } catch (error) {
        await backend.removeProject(id).catch(() => undefined);
        throw error;
      }
    }
    const folderIds = createdFolderIds(folders, view.folders);
    workspace.showProject(view);
    workspace.applyMode("reading");
    await this.host.reloadLibrary();
    return { view, folderIds };
  };

  // Folders picked for the draft, named by inspecting them; answers the ids it added.
  attachDraftFolders = async (): Promise<string[]> => {
    const { backend, workspace } = this.host;
    const paths = await backend.pickFolders();
    if (paths.length === 0) return [];
    return this.host.guard.runExclusive(uiText("linkingFolder"), async () => {
      const current = workspace.state.open;
      if (current.kind !== "draft") return [];
      const folders = [...current.folders];
      const added: string[] = [];
      for (const path of paths) {
        if (folders.some((folder) => folder.path === path)) continue;
        const inspection = await backend.inspectProjectFolder(path);
        folders.push({ id: path, name: inspection.name, path });
        added.push(path);
      }
      workspace.store.dispatch({ type: "draftFolders", folders });
      return added;
    });
  };

  // Folders picked for what is open; answers the ids it added.
  attach = async (): Promise<string[]> => {
    const { backend, workspace } = this.host;
    const current = workspace.state.open;
    if (current.kind === "draft") return this.attachDraftFolders();
    if (current.kind !== "project") return [];
    const paths = await backend.pickFolders();
    if (paths.length === 0) return [];
    const id = current.view.project.projectId;
    const before = new Set(current.view.folders.map((folder) => folder.id));
    return this.host.guard.runExclusive(uiText("linkingFolder"), async () => {
      const view = await backend.bindFolders(id, paths);
      workspace.showProject(view);
      return view.folders.map((folder) => folder.id).filter((folderId) => !before.has(folderId));
    });
  };

  detach = async (folderId: string): Promise<void> => {
    const { backend, workspace } = this.host;
    const current = workspace.state.open;
    if (current.kind === "draft") {
      workspace.store.dispatch({
        type: "draftFolders",
        folders: current.folders.filter((folder) => folder.id !== folderId),
      });
      return;
    }
    if (current.kind !== "project") return;
    const id = current.view.project.projectId;
    await this.host.guard.runExclusive(uiText("disconnectingFolder"), async () => {
      workspace.showProject(await backend.detachFolder(id, folderId));
    });
  };
}
