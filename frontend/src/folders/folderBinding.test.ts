import { describe, expect, it } from "vitest";
import { BusyGuard } from "../app/busy";
import { WorkspaceController } from "../app/workspaceController";
import type { ProjectFolder, ProjectView } from "../backend/types";
import { createdFolderIds, FolderBinding } from "./folderBinding";

const folder = (id: string, path: string): ProjectFolder => ({ id, name: path.split("/").at(-1)!, path });

describe("the ids a created project gives the draft's folders", () => {
  it.each<{ name: string; draft: ProjectFolder[]; created: ProjectFolder[]; ids: Array<[string, string]> }>([
    {
      name: "matched by path, whatever the order",
      draft: [folder("/a", "/a"), folder("/b", "/b")],
      created: [folder("f2", "/b"), folder("f1", "/a")],
      ids: [
        ["/a", "f1"],
        ["/b", "f2"],
      ],
    },
    {
      name: "a path the project wrote otherwise matches by place",
      draft: [folder("/a/", "/a/")],
      created: [folder("f1", "/a")],
      ids: [["/a/", "f1"]],
    },
    { name: "a folder the project did not keep has no id", draft: [folder("/a", "/a")], created: [], ids: [] },
  ])("$name", ({ draft, created, ids }) => {
    expect([...createdFolderIds(draft, created)]).toEqual(ids);
  });
});

describe("the draft made into a project", () => {
  const created = (folders: ProjectFolder[]): ProjectView =>
    ({
      project: { schemaVersion: 1, projectId: "p", title: "Новый проект", rootCardId: "r", cards: [] },
      route: [],
      folders,
      stale: [],
      access: "owner",
    }) as unknown as ProjectView;

  function fixture(bind: () => Promise<ProjectView>) {
    const calls: string[] = [];
    const workspace = new WorkspaceController({
      backend: {} as never,
      storage: null,
      accountId: () => null,
      fail: () => undefined,
      draftOpened: () => undefined,
    });
    workspace.newProject();
    const binding = new FolderBinding({
      backend: {
        create: async (path: string | null, title: string) => {
          calls.push(`create ${path} ${title}`);
          return created([folder("f1", "/a")]);
        },
        bindFolders: async (id: string, paths: string[]) => {
          calls.push(`bind ${id} ${paths.join(",")}`);
          return bind();
        },
        removeProject: async (id: string) => void calls.push(`remove ${id}`),
      } as never,
      guard: new BusyGuard(),
      workspace,
      reloadLibrary: async () => calls.push("library"),
    });
    return { binding, workspace, calls };
  }

  it("creates the project with the first folder, binds the others and opens it for reading", async () => {
    const { binding, workspace, calls } = fixture(async () => created([folder("f1", "/a"), folder("f2", "/b")]));
    const { folderIds } = await binding.createFromDraft([folder("/a", "/a"), folder("/b", "/b")]);
    expect(calls).toEqual(["create /a Новый проект", "bind p /b", "library"]);
    expect([...folderIds]).toEqual([
      ["/a", "f1"],
      ["/b", "f2"],
    ]);
    expect(workspace.openProjectId()).toBe("p");
    expect(workspace.state.mode).toBe("reading");
  });

  it("a binding that fails takes the new project away again and leaves the draft open", async () => {
    const { binding, workspace, calls } = fixture(async () => {
      throw new Error("папка недоступна");
    });
    await expect(binding.createFromDraft([folder("/a", "/a"), folder("/b", "/b")])).rejects.toThrow("папка недоступна");
    expect(calls).toEqual(["create /a Новый проект", "bind p /b", "remove p"]);
    expect(workspace.state.open.kind).toBe("draft");
  });
});
