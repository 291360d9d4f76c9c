// The main screen's workspace state: what is open (nothing, the new-project draft or a loaded
// project), the route and forward list, the view mode, layout preset, selection, the sources
// panel and the card being edited. One reducer changes it; the store keeps the newest state readable at once, so async
// work never acts on a stale copy.

import { useSyncExternalStore } from "react";
import type { ProjectFolder, ProjectView } from "../backend/types";
import { EMPTY_SELECTION, type Selection } from "../map/canvas/selection";
import type { ViewMode } from "../project/projectViewMemory";
import type { Navigation } from "./route";

export type OpenState =
  { kind: "none" } | { kind: "draft"; folders: ProjectFolder[] } | { kind: "project"; view: ProjectView };

export interface Workspace {
  open: OpenState;
  nav: Navigation;
  mode: ViewMode;
  preset: number;
  selection: Selection;
  sourcesOpen: boolean;
  editingCard: string | null;
}

// What a project brings along when it is opened: its remembered view.
export interface RememberedWorkspace {
  mode: ViewMode;
  preset: number;
  selection: Selection;
}

export type WorkspaceAction =
  // A loaded view of the project already open: the route and selection keep what still exists.
  | { type: "reloaded"; view: ProjectView; route: string[] }
  // Another project opened with its route and remembered view; the sources panel closes.
  | { type: "opened"; view: ProjectView; route: string[]; remembered: RememberedWorkspace }
  | { type: "newProject" }
  | { type: "draftFolders"; folders: ProjectFolder[] }
  | { type: "navigate"; nav: Navigation }
  | { type: "mode"; mode: ViewMode }
  | { type: "preset"; preset: number }
  | { type: "selection"; selection: Selection }
  | { type: "sources"; open: boolean | "toggle" }
  | { type: "editing"; cardId: string | null };

export const START_WORKSPACE: Workspace = {
  open: { kind: "none" },
  nav: { route: [], forward: [] },
  mode: "reading",
  preset: 4,
  selection: EMPTY_SELECTION,
  sourcesOpen: false,
  editingCard: null,
};

export function workspaceReducer(state: Workspace, action: WorkspaceAction): Workspace {
  switch (action.type) {
    case "reloaded": {
      const ids = new Set(action.view.project.cards.map((card) => card.id));
      const selection = state.selection.ids.every((id) => ids.has(id))
        ? state.selection
        : {
            ids: state.selection.ids.filter((id) => ids.has(id)),
            roots: state.selection.roots.filter((id) => ids.has(id)),
          };
      return {
        ...state,
        open: { kind: "project", view: action.view },
        nav: { route: action.route, forward: state.nav.forward.filter((id) => ids.has(id)) },
        selection,
      };
    }
    case "opened":
      return {
        ...state,
        open: { kind: "project", view: action.view },
        nav: { route: action.route, forward: [] },
        mode: action.remembered.mode,
        preset: action.remembered.preset,
        selection: action.remembered.selection,
        sourcesOpen: false,
      };
    case "newProject":
      return { ...START_WORKSPACE, open: { kind: "draft", folders: [] } };
    case "draftFolders":
      return state.open.kind === "draft" ? { ...state, open: { kind: "draft", folders: action.folders } } : state;
    case "navigate":
      return { ...state, nav: action.nav };
    case "mode":
      return { ...state, mode: action.mode };
    case "preset":
      return { ...state, preset: action.preset };
    case "selection":
      return { ...state, selection: action.selection };
    case "sources":
      return { ...state, sourcesOpen: action.open === "toggle" ? !state.sourcesOpen : action.open };
    case "editing":
      return state.editingCard === action.cardId ? state : { ...state, editingCard: action.cardId };
  }
}

export class WorkspaceStore {
  private current: Workspace = START_WORKSPACE;
  private listeners = new Set<() => void>();

  get state(): Workspace {
    return this.current;
  }

  dispatch = (action: WorkspaceAction): void => {
    const next = workspaceReducer(this.current, action);
    if (next === this.current) return;
    this.current = next;
    this.listeners.forEach((listener) => listener());
  };

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // The id of the open project, or null for the draft and nothing.
  openProjectId(): string | null {
    return this.current.open.kind === "project" ? this.current.open.view.project.projectId : null;
  }
}

export function useWorkspace(store: WorkspaceStore): Workspace {
  return useSyncExternalStore(store.subscribe, () => store.state);
}
