// What the workspace shows of what is open: the map (the open project's, or the draft's one
// card), the route's cards, the folders and whether the user may edit.

import { useMemo } from "react";
import type { Card, Project, ProjectFolder, ProjectView } from "../backend/types";
import { projectFolders } from "../folders/folderTasks";
import { uiText } from "../i18n/uiText";
import type { Navigation } from "./route";
import { useWorkspace, type OpenState, type WorkspaceStore } from "./workspace";
import { canEdit } from "./workspaceController";

// The one-card map the diagram view shows for the new-project draft.
export function draftProject(folders: ProjectFolder[]): Project {
  const title = folders[0]?.name ?? uiText("newProject");
  return {
    schemaVersion: 1,
    projectId: "draft",
    title,
    rootCardId: "overview",
    cards: [{ id: "overview", title, body: "", position: { x: 0, y: 0 } }],
  };
}

export interface ShownWorkspace {
  view: ProjectView | null;
  project: Project | null;
  cardsById: ReadonlyMap<string, Card>;
  // The route's cards that are on the map; the draft's one card for the draft.
  trail: Card[];
  folders: ProjectFolder[];
  editable: boolean;
}

export function shownWorkspace(open: OpenState, nav: Navigation): ShownWorkspace {
  const view = open.kind === "project" ? open.view : null;
  const project = view ? view.project : open.kind === "draft" ? draftProject(open.folders) : null;
  const cardsById = new Map((project?.cards ?? []).map((card) => [card.id, card]));
  const trail = view
    ? nav.route.map((id) => cardsById.get(id)).filter((card): card is Card => card !== undefined)
    : project
      ? [project.cards[0]!]
      : [];
  const folders = view ? projectFolders(view) : open.kind === "draft" ? open.folders : [];
  const editable = open.kind === "draft" || (view !== null && canEdit(view));
  return { view, project, cardsById, trail, folders, editable };
}

// The view with its primary folder listed, for the panels that name and read folders.
export function linkedFolders(view: ProjectView | null): ProjectView | null {
  return view && view.folders.length === 0 && view.repository ? { ...view, folders: projectFolders(view) } : view;
}

// What the screen's parts read of the open workspace, derived once per change of it.
export interface ShownScreen extends ShownWorkspace {
  open: OpenState;
  nav: Navigation;
  linkedView: ProjectView | null;
  openId: string | null;
  // The route's last card: the one the diagram and the details panel focus.
  focused: Card | null;
  focusedId: string | null;
}

export function useShownWorkspace(store: WorkspaceStore): ShownScreen {
  const { open, nav } = useWorkspace(store);
  const shown = useMemo(() => shownWorkspace(open, nav), [open, nav]);
  const linkedView = useMemo(() => linkedFolders(shown.view), [shown.view]);
  return useMemo(() => {
    const focused = shown.trail.at(-1) ?? null;
    const openId = shown.view?.project.projectId ?? null;
    return { ...shown, open, nav, linkedView, openId, focused, focusedId: focused?.id ?? null };
  }, [shown, open, nav, linkedView]);
}
