import { describe, expect, it } from "vitest";
import type { ProjectView } from "../backend/types";
import { START_WORKSPACE, WorkspaceStore, workspaceReducer, type Workspace, type WorkspaceAction } from "./workspace";

function view(id: string, cards: string[]): ProjectView {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title: id,
      rootCardId: cards[0]!,
      cards: cards.map((card) => ({ id: card, title: card, body: "" })),
    },
    route: [],
    folders: [],
  } as unknown as ProjectView;
}

const a = view("a", ["root", "x", "y"]);
const open: Workspace = {
  ...START_WORKSPACE,
  open: { kind: "project", view: a },
  nav: { route: ["root", "x"], forward: ["y", "z"] },
  mode: "scheme",
  preset: 7,
  selection: { ids: ["x", "y"], roots: ["y"] },
  sourcesOpen: true,
};

describe("workspace", () => {
  it.each<{ name: string; state: Workspace; action: WorkspaceAction; expected: Partial<Workspace> }>([
    {
      name: "a reload of the open project keeps what still exists",
      state: open,
      action: { type: "reloaded", view: view("a", ["root", "x"]), route: ["root", "x"] },
      expected: {
        nav: { route: ["root", "x"], forward: [] },
        selection: { ids: ["x"], roots: [] },
        mode: "scheme",
        preset: 7,
        sourcesOpen: true,
      },
    },
    {
      name: "another project brings its remembered view and closes the sources",
      state: open,
      action: {
        type: "opened",
        view: view("b", ["r"]),
        route: ["r"],
        remembered: { mode: "reading", preset: 4, selection: { ids: [], roots: [] } },
      },
      expected: {
        nav: { route: ["r"], forward: [] },
        mode: "reading",
        preset: 4,
        selection: { ids: [], roots: [] },
        sourcesOpen: false,
      },
    },
    {
      name: "a new project is an empty draft in the chat view",
      state: open,
      action: { type: "newProject" },
      expected: {
        open: { kind: "draft", folders: [] },
        nav: { route: [], forward: [] },
        mode: "reading",
        preset: 4,
        selection: { ids: [], roots: [] },
        sourcesOpen: false,
      },
    },
    {
      name: "draft folders change only a draft",
      state: open,
      action: { type: "draftFolders", folders: [] },
      expected: { open: open.open },
    },
    {
      name: "the sources panel toggles",
      state: open,
      action: { type: "sources", open: "toggle" },
      expected: { sourcesOpen: false },
    },
  ])("$name", ({ state, action, expected }) => {
    expect(workspaceReducer(state, action)).toMatchObject(expected);
  });

  it("the store answers the newest state at once and tells its listeners once per change", () => {
    const store = new WorkspaceStore();
    let calls = 0;
    store.subscribe(() => calls++);
    store.dispatch({ type: "newProject" });
    expect(store.state.open).toEqual({ kind: "draft", folders: [] });
    store.dispatch({ type: "draftFolders", folders: [{ id: "/p", name: "p", path: "/p" }] });
    expect(store.openProjectId()).toBeNull();
    store.dispatch({
      type: "opened",
      view: a,
      route: ["root"],
      remembered: { mode: "scheme", preset: 2, selection: { ids: [], roots: [] } },
    });
    expect(store.openProjectId()).toBe("a");
    store.dispatch({ type: "draftFolders", folders: [] });
    expect(calls).toBe(3);
  });
});
