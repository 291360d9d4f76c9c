import { describe, expect, it } from "vitest";
import type { ProjectView } from "../backend/types";
import { writeRememberedView, readRememberedView } from "../project/projectViewMemory";
import { WorkspaceController } from "./workspaceController";

function view(id: string, cards: string[], route: string[] = []): ProjectView {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title: id,
      rootCardId: cards[0]!,
      cards: cards.map((card) => ({ id: card, title: card, body: "" })),
    },
    route,
    folders: [],
    stale: [],
    access: "owner",
  } as unknown as ProjectView;
}

// A page storage over a map, and a back-end that answers the views it holds.
function fixture(views: Record<string, ProjectView>) {
  const items = new Map<string, string>();
  const storage = {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  } as unknown as Storage;
  const calls: string[] = [];
  const failures: unknown[] = [];
  const controller = new WorkspaceController({
    backend: {
      project: async (id: string) => {
        calls.push(`project ${id}`);
        return views[id]!;
      },
      route: async (id: string, route: string[]) => {
        calls.push(`route ${id} ${route.join("/")}`);
      },
    } as never,
    storage,
    accountId: () => null,
    fail: (error) => failures.push(error),
    draftOpened: () => calls.push("draft"),
  });
  return { controller, storage, calls, failures };
}

describe("the workspace controller", () => {
  it("opens a project at its saved route with the view it remembers, and keeps the route on a reload", async () => {
    const { controller, storage, calls } = fixture({ a: view("a", ["root", "x", "y"], ["root", "x"]) });
    writeRememberedView(storage, "a", { mode: "scheme", preset: 2, selectedIds: ["y", "gone"], branchRoots: [] });
    await controller.loadAndShow("a");
    expect(controller.state).toMatchObject({
      mode: "scheme",
      preset: 2,
      nav: { route: ["root", "x"] },
      selection: { ids: ["y"] },
    });
    expect(calls).toEqual(["project a", "route a root/x"]);

    controller.openCard("y");
    controller.showProject(view("a", ["root", "x", "y"], ["root"]));
    expect(controller.state.nav.route).toEqual(["root", "x", "y"]);
    // A card that is not on the map is no step.
    controller.openCard("nowhere");
    expect(controller.state.nav.route).toEqual(["root", "x", "y"]);
  });

  it("remembers the mode and the selection with the open project only", () => {
    const { controller, storage } = fixture({});
    controller.applyMode("scheme");
    expect(storage.getItem("slatecue.project-view.a")).toBeNull();
    controller.showProject(view("a", ["root", "x"]));
    controller.applyMode("scheme");
    controller.changeSelection({ ids: ["x"], roots: ["x"] });
    expect(readRememberedView(storage, "a", () => true)).toEqual({
      mode: "scheme",
      preset: 4,
      selectedIds: ["x"],
      branchRoots: ["x"],
    });
  });

  it("a synced view waits for the card edit to end, then is read again", async () => {
    const { controller, calls } = fixture({ a: view("a", ["root", "x", "new"]) });
    controller.showProject(view("a", ["root", "x"]));
    controller.setEditing("x");
    controller.showSynced(view("a", ["root", "x", "new"]));
    expect(controller.openView()?.project.cards).toHaveLength(2);
    controller.setEditing(null);
    await Promise.resolve();
    await Promise.resolve();
    expect(calls).toEqual(["project a"]);
    expect(controller.openView()?.project.cards).toHaveLength(3);
  });

  it("a deferred reload is dropped when another project opened meanwhile", () => {
    const { controller, calls } = fixture({});
    controller.showProject(view("a", ["root"]));
    controller.setEditing("root");
    controller.showSynced(view("a", ["root", "x"]));
    controller.showProject(view("b", ["root"]));
    controller.setEditing(null);
    expect(calls).toEqual([]);
    expect(controller.openProjectId()).toBe("b");
  });

  it("only the draft the program opened by itself is automatic", () => {
    const { controller, calls } = fixture({});
    controller.openDraftAutomatically();
    expect(controller.automaticDraft).toBe(true);
    controller.newProject();
    expect(controller.automaticDraft).toBe(false);
    expect(controller.state.open).toEqual({ kind: "draft", folders: [] });
    expect(calls).toEqual(["draft", "draft"]);
  });
});
