// The workspace controller: opening and showing projects over the workspace store, with the
// view each project remembers (mode, layout preset, selection) and its stored route, the card
// being edited and the reload a sync asked for during that edit. Plain TypeScript, read by the
// screen through the store.

import type { BackendClient } from "../backend/client";
import type { ProjectView } from "../backend/types";
import { rememberWorkspace } from "../chats/chatStorage";
import type { Selection } from "../map/canvas/selection";
import {
  readRememberedView,
  writeRememberedView,
  type RememberedView,
  type ViewMode,
} from "../project/projectViewMemory";
import { goBack, goForward, goToCard, normaliseRoute, routeOfLoadedProject, type Navigation } from "./route";
import { WorkspaceStore } from "./workspace";

export interface WorkspaceHost {
  backend: Pick<BackendClient, "project" | "route">;
  storage: Storage | null;
  accountId(): string | null;
  fail(error: unknown): void;
  // The new-project draft took the place of the project that was open.
  draftOpened(): void;
}

export const canEdit = (view: ProjectView) => view.access !== "view" && view.access !== "revoked";

export class WorkspaceController {
  readonly store = new WorkspaceStore();
  // Only a draft the program opened by itself gives way to a project a sync brings.
  automaticDraft = false;
  // A project a sync changed while a card was being edited, reloaded when the edit ends.
  private deferredReload: string | null = null;

  constructor(private readonly host: WorkspaceHost) {}

  get state() {
    return this.store.state;
  }

  openProjectId(): string | null {
    return this.store.openProjectId();
  }

  // The open project's view, or null for the draft and nothing.
  openView(): ProjectView | null {
    const open = this.store.state.open;
    return open.kind === "project" ? open.view : null;
  }

  isOpen(projectId: string): boolean {
    return this.store.openProjectId() === projectId;
  }

  // Shows a loaded project view; answers the route it now shows. The project already open keeps
  // its route; another one opens at its saved route with the view it remembers.
  showProject = (view: ProjectView): string[] => {
    const id = view.project.projectId;
    if (this.isOpen(id)) {
      const route = routeOfLoadedProject(view.project, this.state.nav.route);
      this.store.dispatch({ type: "reloaded", view, route });
      return route;
    }
    const route = routeOfLoadedProject(view.project, view.route);
    const remembered = this.remembered(view);
    this.store.dispatch({
      type: "opened",
      view,
      route,
      remembered: {
        mode: remembered.mode,
        preset: remembered.preset,
        selection: { ids: remembered.selectedIds, roots: remembered.branchRoots },
      },
    });
    rememberWorkspace(this.host.storage, this.host.accountId(), id);
    return route;
  };

  // Loads a project, shows it and stores the route it shows.
  loadAndShow = async (id: string): Promise<void> => {
    const view = await this.host.backend.project(id);
    const route = this.showProject(view);
    await this.saveRoute(id, normaliseRoute(route));
  };

  saveRoute(id: string, route: string[]): Promise<void> {
    return this.host.backend.route(id, route).then(() => undefined, this.host.fail);
  }

  // The new-project draft the user asked for.
  newProject = (): void => this.openDraft(false);

  // The draft the program opened by itself, when there is no project to show.
  openDraftAutomatically = (): void => this.openDraft(true);

  private openDraft(automatic: boolean): void {
    this.automaticDraft = automatic;
    this.host.draftOpened();
    this.store.dispatch({ type: "newProject" });
    rememberWorkspace(this.host.storage, this.host.accountId(), null);
  }

  // Route changes of the open project are stored with the project.
  navigate = (next: Navigation): void => {
    const view = this.openView();
    if (view === null) return;
    const normalised = { route: normaliseRoute(next.route), forward: next.forward };
    this.store.dispatch({ type: "navigate", nav: normalised });
    void this.saveRoute(view.project.projectId, normalised.route);
  };

  cardExists = (id: string): boolean => this.openView()?.project.cards.some((card) => card.id === id) ?? false;

  openCard = (id: string): void => {
    if (this.cardExists(id)) this.navigate(goToCard(this.state.nav, id));
  };

  back = (): void => this.navigate(goBack(this.state.nav));

  forward = (): void => this.navigate(goForward(this.state.nav, this.cardExists));

  // The view mode, remembered with the open project's view.
  applyMode = (mode: ViewMode): void => {
    this.store.dispatch({ type: "mode", mode });
    this.rememberView({ mode });
  };

  // The selection, remembered with the open project's view.
  changeSelection = (selection: Selection): void => {
    this.store.dispatch({ type: "selection", selection });
    this.rememberView({ selectedIds: selection.ids, branchRoots: selection.roots });
  };

  setSourcesOpen = (open: boolean | "toggle"): void => this.store.dispatch({ type: "sources", open });

  get editingCard(): string | null {
    return this.state.editingCard;
  }

  // A card edit starts or ends; a reload a sync asked for meanwhile comes once it ends.
  setEditing = (cardId: string | null): void => {
    this.store.dispatch({ type: "editing", cardId });
    if (cardId === null && this.deferredReload !== null) this.reloadDeferred(this.deferredReload);
  };

  // A newer view of the open project that a sync brought: shown now, or once the edit ends.
  showSynced(view: ProjectView): void {
    const id = view.project.projectId;
    if (!this.isOpen(id)) return;
    if (this.editingCard !== null) this.deferredReload = id;
    else this.showProject(view);
  }

  private reloadDeferred(id: string): void {
    this.deferredReload = null;
    if (!this.isOpen(id)) return;
    this.host.backend.project(id).then((view) => this.showSynced(view), this.host.fail);
  }

  private remembered(view: ProjectView): RememberedView {
    const ids = new Set(view.project.cards.map((card) => card.id));
    return readRememberedView(this.host.storage, view.project.projectId, (card) => ids.has(card));
  }

  private rememberView(change: Partial<RememberedView>): void {
    const view = this.openView();
    if (view === null) return;
    writeRememberedView(this.host.storage, view.project.projectId, { ...this.remembered(view), ...change });
  }
}
