import { describe, expect, it } from "vitest";
import { SyncController } from "../account/syncController";
import type { ProjectSummary, ProjectView } from "../backend/types";
import { FolderBinding } from "../folders/folderBinding";
import { LibraryController } from "../library/libraryController";
import { BusyGuard } from "./busy";
import type { DialogRequest } from "./dialogs";
import { NoticeCenter } from "./notices";
import { ProjectActions } from "./projectActions";
import { WorkspaceController } from "./workspaceController";

const summary = (id: string): ProjectSummary => ({
  id,
  title: id,
  icon: null,
  cardCount: 2,
  hasRepository: false,
  access: "owner",
});

function view(id: string): ProjectView {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title: id,
      rootCardId: "root",
      cards: [{ id: "root", title: id, body: "текст" }],
    },
    route: [],
    folders: [],
    stale: [],
    access: "owner",
    importPath: null,
    repository: null,
  } as ProjectView;
}

// Project actions over the real controllers; the back-end keeps a library of projects and logs
// the commands it is sent.
function fixture(ids: string[]) {
  const calls: string[] = [];
  let library = ids.map(summary);
  const dialogs: Array<DialogRequest | null> = [];
  const backend = {
    list: async () => library,
    project: async (id: string) => {
      calls.push(`project ${id}`);
      return view(id);
    },
    route: async () => undefined,
    removeProject: async (id: string) => {
      calls.push(`remove ${id}`);
      library = library.filter((entry) => entry.id !== id);
    },
    projectLink: async (request: { action: string; id: string }) => void calls.push(`${request.action} ${request.id}`),
    projectChat: async () => undefined,
    renameProject: async (id: string, title: string) => {
      calls.push(`rename ${id} ${title}`);
      return { ...view(id), project: { ...view(id).project, title } };
    },
  };
  const guard = new BusyGuard();
  const notices = new NoticeCenter();
  const fail = (error: unknown) => calls.push(`failed ${String(error)}`);
  const workspace = new WorkspaceController({
    backend: backend as never,
    storage: null,
    accountId: () => null,
    fail,
    draftOpened: () => undefined,
  });
  const libraryList = new LibraryController(backend, fail);
  const sync = new SyncController({
    backend: backend as never,
    storage: null,
    workspace,
    guard,
    accountId: () => null,
    reloadLibrary: libraryList.reload,
    closeDialog: () => undefined,
    synced: () => undefined,
    fail,
  });
  const actions = new ProjectActions({
    backend: backend as never,
    guard,
    notices,
    workspace,
    library: libraryList,
    sync,
    folders: new FolderBinding({ backend: backend as never, guard, workspace, reloadLibrary: libraryList.reload }),
    files: { removeProject: async () => undefined } as never,
    storage: null,
    sessionStorage: () => null,
    accountId: () => null,
    openDialog: (request) => dialogs.push(request),
    fail,
  });
  return { actions, workspace, libraryList, calls, dialogs, notices };
}

const everything = (list: readonly ProjectSummary[]) => [...list];

describe("removing a project", () => {
  it.each<{ name: string; ids: string[]; open: string; removed: string; opens: string | "draft" }>([
    {
      name: "the open one gives way to the first project left",
      ids: ["a", "b", "c"],
      open: "a",
      removed: "a",
      opens: "b",
    },
    { name: "the last one gives way to the draft", ids: ["a"], open: "a", removed: "a", opens: "draft" },
    { name: "another one leaves the open project", ids: ["a", "b"], open: "a", removed: "b", opens: "a" },
  ])("$name", async ({ ids, open, removed, opens }) => {
    const { actions, workspace, libraryList, calls, dialogs, notices } = fixture(ids);
    workspace.showProject(view(open));
    await actions.remove(removed, { link: undefined, shown: everything });
    expect(calls[0]).toBe(`remove ${removed}`);
    if (opens === "draft") expect(workspace.state.open.kind).toBe("draft");
    else expect(workspace.openProjectId()).toBe(opens);
    expect(libraryList.projects?.map((entry) => entry.id)).toEqual(ids.filter((id) => id !== removed));
    expect(libraryList.removing.size).toBe(0);
    expect(dialogs).toEqual([null]);
    expect(notices.current?.text).toBe("Проект удалён из библиотеки");
  });

  it("the next project is the first one the sidebar shows, not the first one read", async () => {
    const { actions, workspace } = fixture(["a", "hidden", "b"]);
    workspace.showProject(view("a"));
    await actions.remove("a", { link: undefined, shown: (list) => list.filter((entry) => entry.id !== "hidden") });
    expect(workspace.openProjectId()).toBe("b");
  });

  it("a shared link is left before its project goes; a link for a project of one's own is not", async () => {
    const link = { id: "L1", projectId: "link-0a1b2c3d-0000-4000-8000-00000000000f" } as never;
    const shared = fixture(["link-0a1b2c3d-0000-4000-8000-00000000000f"]);
    await shared.actions.remove("link-0a1b2c3d-0000-4000-8000-00000000000f", { link, shown: everything });
    expect(shared.calls.slice(0, 2)).toEqual(["leave L1", "remove link-0a1b2c3d-0000-4000-8000-00000000000f"]);
    const own = fixture(["a"]);
    await own.actions.remove("a", { link, shown: everything });
    expect(own.calls[0]).toBe("remove a");
  });
});

describe("renaming a project", () => {
  it("shows the new title only when the renamed project is the open one", async () => {
    const { actions, workspace, calls } = fixture(["a", "b"]);
    workspace.showProject(view("a"));
    await actions.rename("b", "Новое имя");
    expect(workspace.openView()?.project.title).toBe("a");
    await actions.rename("a", "Заказы");
    expect(workspace.openView()?.project.title).toBe("Заказы");
    expect(calls).toEqual(["rename b Новое имя", "rename a Заказы"]);
  });
});
