// The map sync as the main screen sees it: the sync loop's status, the card conflicts of the open
// project, and what a finished sync does to the library and the open project. That last choice is
// a pure function of plain data; the controller only carries it out.

import type { BackendClient } from "../backend/client";
import type { ProjectSummary } from "../backend/types";
import type { BusyGuard } from "../app/busy";
import { StateCell } from "../app/stateCell";
import type { WorkspaceController } from "../app/workspaceController";
import { forgetRememberedView } from "../project/projectViewMemory";
import { changeCount, MapSync, readConflicts, type CardConflict, type SyncStatus } from "./mapSync";

// What is open when a sync ends, as far as the choice after it is concerned.
export type OpenAtSync = { kind: "none" } | { kind: "draft"; automatic: boolean } | { kind: "project"; id: string };

export interface AfterSyncInput {
  changed: number;
  // The library read after the sync, in its order; null when it could not be read.
  library: ReadonlyArray<{ id: string }> | null;
  open: OpenAtSync;
  // Another operation holds the screen.
  busy: boolean;
}

export type AfterSync =
  | { kind: "nothing" }
  // The draft the program opened by itself gives way to the first project the sync brought.
  | { kind: "openFirst"; projectId: string }
  // The open project may have changed: its view again.
  | { kind: "reload"; projectId: string }
  // The open project is gone: the next one to open, or the draft when none is left.
  | { kind: "gone"; projectId: string; next: string | null };

export function afterSync({ changed, library, open, busy }: AfterSyncInput): AfterSync {
  if (changed === 0 || library === null) return { kind: "nothing" };
  if (open.kind === "draft") {
    const first = library[0];
    return open.automatic && first !== undefined && !busy
      ? { kind: "openFirst", projectId: first.id }
      : { kind: "nothing" };
  }
  if (open.kind !== "project") return { kind: "nothing" };
  if (library.some((project) => project.id === open.id)) return { kind: "reload", projectId: open.id };
  return { kind: "gone", projectId: open.id, next: library[0]?.id ?? null };
}

export interface SyncView {
  status: SyncStatus;
  running: boolean;
  // The card conflicts of the open project.
  conflicts: CardConflict[];
}

export interface SyncHost {
  backend: Pick<BackendClient, "sync" | "syncPending" | "project" | "conflicts">;
  storage: Storage | null;
  workspace: WorkspaceController;
  guard: BusyGuard;
  accountId(): string | null;
  // The library again; null when it failed or a newer request overtook it.
  reloadLibrary(): Promise<ProjectSummary[] | null>;
  closeDialog(): void;
  synced(): void;
  fail(error: unknown): void;
}

export class SyncController {
  readonly cell = new StateCell<SyncView>({ status: null, running: false, conflicts: [] });
  readonly loop: MapSync;

  constructor(private readonly host: SyncHost) {
    this.loop = new MapSync({
      sync: async () => changeCount(await host.backend.sync()),
      pending: async () => (await host.backend.syncPending()) === true,
      afterSync: (changed) => this.afterSync(changed),
      exclusiveRunning: () => host.guard.busy,
      editing: () => host.workspace.editingCard !== null,
      setStatus: (status) => this.cell.set({ status }),
      setRunning: (running) => this.cell.set({ running }),
      synced: () => host.synced(),
      failed: (error) => host.fail(error),
    });
  }

  // After a change made from the page: a sync when signed in.
  requestSync = (): void => {
    if (this.host.accountId() !== null) void this.loop.syncMaps(false);
  };

  syncNow = (): void => void this.loop.syncMaps(true);

  // Another account, or none: no status and no conflicts until asked again.
  resetStatus(): void {
    this.cell.set({ status: null, conflicts: [] });
  }

  clearConflicts = (): void => this.cell.set({ conflicts: [] });

  loadConflicts = async (projectId: string): Promise<void> => {
    try {
      const list = readConflicts(await this.host.backend.conflicts(projectId));
      if (this.host.workspace.isOpen(projectId)) this.cell.set({ conflicts: list });
    } catch (error) {
      this.host.fail(error);
    }
  };

  private async afterSync(changed: number): Promise<void> {
    const { workspace, guard, backend } = this.host;
    const library = await this.host.reloadLibrary();
    const current = workspace.state.open;
    const open: OpenAtSync =
      current.kind === "project"
        ? { kind: "project", id: current.view.project.projectId }
        : current.kind === "draft"
          ? { kind: "draft", automatic: workspace.automaticDraft }
          : { kind: "none" };
    const step = afterSync({ changed, library, open, busy: guard.busy });
    switch (step.kind) {
      case "nothing":
        return;
      case "openFirst": {
        const view = await backend.project(step.projectId);
        if (workspace.state.open === current && !guard.busy) workspace.showProject(view);
        return;
      }
      case "reload":
        workspace.showSynced(await backend.project(step.projectId));
        return;
      case "gone":
        this.clearConflicts();
        this.host.closeDialog();
        forgetRememberedView(this.host.storage, step.projectId);
        if (step.next !== null) await workspace.loadAndShow(step.next);
        else workspace.openDraftAutomatically();
        return;
    }
  }
}
