// The folders dialog's logic: the tasks it can give the map assistant, the message each one
// sends, which folders start checked, and the drafts it remembers.

import { uiText, type TextKey } from "../i18n/uiText";
import type { ProjectFolder, ProjectView } from "../backend/types";

export type FolderTask = "study" | "diagram" | "plan" | "scenario" | "linking";

export const TASK_BUTTONS: ReadonlyArray<{ task: Exclude<FolderTask, "linking">; label: TextKey }> = [
  { task: "study", label: "taskStudy" },
  { task: "diagram", label: "taskDiagram" },
  { task: "plan", label: "taskPlan" },
  { task: "scenario", label: "taskScenario" },
];

const TEMPLATES: Readonly<Record<FolderTask, TextKey>> = {
  study: "templateStudy",
  diagram: "templateDiagram",
  plan: "templatePlan",
  scenario: "templateScenario",
  linking: "templateLinking",
};

export const NOTES_LIMIT = 4_000;

// The task's template with the trimmed notes in place of "{0}", trimmed.
export function taskMessage(task: FolderTask, notes: string): string {
  return uiText(TEMPLATES[task], notes.trim()).trim();
}

export interface MapAssistScope {
  folderIds: string[];
  branchIds: string[];
  linksOnly: boolean;
  allowEdits: boolean;
}

export function taskScope(task: FolderTask, folderIds: string[], branchIds: string[]): MapAssistScope {
  return { folderIds, branchIds, linksOnly: task === "linking", allowEdits: task !== "study" };
}

// A project's folders: its folder list, or for a project that has only the older single
// repository path, that path as the primary folder.
export function projectFolders(view: Pick<ProjectView, "folders" | "repository">): ProjectFolder[] {
  if (view.folders.length > 0) return view.folders;
  if (view.repository) {
    const parts = view.repository.split(/[\\/]/).filter((part) => part !== "");
    return [{ id: "primary", path: view.repository, name: parts[parts.length - 1] ?? view.repository }];
  }
  return [];
}

export interface InitialCheck {
  folders: readonly ProjectFolder[];
  scopeOnly: boolean;
  // The chat's remembered folder scope, if any.
  chatScope: readonly string[] | null;
  // The remembered draft's checked folders, if any.
  draftFolderIds: readonly string[] | null;
  // With branches: for each selected branch, the folder ids that hold its sources.
  branchFolders: ReadonlyArray<ReadonlySet<string>> | null;
}

// The folder ids checked when the dialog opens.
export function initiallyChecked({
  folders,
  scopeOnly,
  chatScope,
  draftFolderIds,
  branchFolders,
}: InitialCheck): string[] {
  const ids = folders.map((folder) => folder.id);
  const known = (list: readonly string[]) => ids.filter((id) => list.includes(id));
  if (scopeOnly) return chatScope !== null && known(chatScope).length > 0 ? known(chatScope) : ids;
  if (draftFolderIds !== null) return known(draftFolderIds);
  if (branchFolders !== null && branchFolders.length > 0 && branchFolders.every((set) => set.size > 0)) {
    // Linking branches usually spans folders, so every folder that holds a branch's sources.
    const holding = ids.filter((id) => branchFolders.some((set) => set.has(id)));
    if (holding.length > 0) return holding;
  }
  if (chatScope !== null && known(chatScope).length > 0) return known(chatScope);
  if (branchFolders !== null) return ids;
  return ids.slice(0, 1);
}

export interface FolderDraft {
  task: FolderTask;
  notes: string;
  folderIds: string[];
}

export const DRAFT_LIMIT = 12;

// The dialog's drafts for the page's life, per project and set of selected branches; the oldest
// goes first when there are too many.
export class FolderDrafts {
  private readonly drafts = new Map<string, FolderDraft>();

  static key(projectId: string | null, branchIds: readonly string[]): string {
    return JSON.stringify([projectId, [...branchIds].sort()]);
  }

  get(key: string): FolderDraft | null {
    return this.drafts.get(key) ?? null;
  }

  set(key: string, draft: FolderDraft): void {
    this.drafts.delete(key);
    this.drafts.set(key, draft);
    while (this.drafts.size > DRAFT_LIMIT) this.drafts.delete(this.drafts.keys().next().value!);
  }

  delete(key: string): void {
    this.drafts.delete(key);
  }
}
