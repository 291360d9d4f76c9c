import { describe, expect, it } from "vitest";
import { BusyGuard } from "../app/busy";
import type { DialogRequest } from "../app/dialogs";
import { WorkspaceController } from "../app/workspaceController";
import type { ProjectView } from "../backend/types";
import { RunController, runLanding, type RunFocus, type RunLanding } from "./runController";

function view(id: string, cards: string[], fields: Partial<ProjectView> = {}): ProjectView {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title: id,
      rootCardId: "root",
      cards: cards.map((card) => ({
        id: card,
        title: `Карточка ${card}`,
        // A map of the root alone is a new one, with its start hint.
        body: cards.length === 1 ? "Начните исследование, чтобы построить карту проекта." : "текст",
      })),
    },
    route: [],
    folders: [],
    stale: [],
    access: "owner",
    importPath: null,
    repository: null,
    ...fields,
  } as ProjectView;
}

describe("where a finished run leaves the reader", () => {
  it.each<{ name: string; route: string[]; focus: RunFocus; landing: RunLanding }>([
    {
      name: "a project run goes from the root to its focus card",
      route: ["root", "a", "b"],
      focus: { startCard: null, focusId: "new", wholeMap: false },
      landing: { kind: "route", route: ["root", "new"] },
    },
    {
      name: "a run from a card on the route keeps the route up to it",
      route: ["root", "a", "b"],
      focus: { startCard: "a", focusId: "new", wholeMap: false },
      landing: { kind: "route", route: ["root", "a", "new"] },
    },
    {
      name: "a run from a card off the route adds that card first",
      route: ["root", "a"],
      focus: { startCard: "c", focusId: "new", wholeMap: false },
      landing: { kind: "route", route: ["root", "a", "c", "new"] },
    },
    {
      name: "a focus that is the start card is not doubled",
      route: ["root", "a"],
      focus: { startCard: "a", focusId: "a", wholeMap: false },
      landing: { kind: "route", route: ["root", "a"] },
    },
    {
      name: "a filled empty map shows whole, focus or not",
      route: ["root"],
      focus: { startCard: null, focusId: "new", wholeMap: true },
      landing: { kind: "wholeMap" },
    },
    {
      name: "no focus card leaves the route",
      route: ["root", "a"],
      focus: { startCard: "a", focusId: null, wholeMap: false },
      landing: { kind: "stay" },
    },
  ])("$name", ({ route, focus, landing }) => {
    expect(runLanding(route, "root", focus)).toEqual(landing);
  });
});

// A run controller over a real workspace and guard; the back-end answers with the given results
// after sending one progress event, so the run's state can be seen while it lasts.
function fixture(open: ProjectView, answers: Record<string, unknown>) {
  const log: string[] = [];
  const dialogs: Array<DialogRequest | null> = [];
  const notices: string[] = [];
  const guard = new BusyGuard();
  const workspace = new WorkspaceController({
    backend: { project: async () => open, route: async () => undefined } as never,
    storage: null,
    accountId: () => null,
    fail: () => undefined,
    draftOpened: () => undefined,
  });
  workspace.showProject(open);
  const seen: Array<{ busy: boolean; title: string | undefined }> = [];
  const answer =
    (command: string) =>
    async (...args: unknown[]) => {
      log.push(command);
      const onProgress = args.find((arg) => typeof arg === "function") as ((event: unknown) => void) | undefined;
      onProgress?.({ phase: "writing", completed: 1, total: 2 });
      seen.push({ busy: guard.busy, title: controller.cell.get().run?.title });
      const reply = answers[command];
      if (reply instanceof Error) throw reply;
      return reply;
    };
  const controller = new RunController({
    backend: {
      research: answer("research"),
      studyTopic: answer("studyTopic"),
      regenerate: answer("regenerate"),
      refresh: answer("refresh"),
    } as never,
    guard,
    workspace,
    notice: (text) => notices.push(text),
    openDialog: (request) => dialogs.push(request),
    afterProjectChange: async () => void log.push("afterProjectChange"),
    reloadLibrary: async () => log.push("reloadLibrary"),
    requestSync: () => log.push("requestSync"),
  });
  return { controller, workspace, guard, log, dialogs, notices, seen };
}

const filled = view("p", ["root", "a", "new"]);

describe("the run controller", () => {
  it("research on a map with cards routes to the focus card and tells what it added", async () => {
    const start = view("p", ["root", "a"]);
    const { controller, workspace, log, dialogs, notices, seen } = fixture(start, {
      research: { project: filled, focusId: "new", indexedCards: 3 },
    });
    workspace.openCard("a");
    await controller.research({ question: null, folderId: null, depth: 1, deepResearch: false });
    expect(seen).toEqual([{ busy: true, title: "Строим карту проекта" }]);
    expect(controller.cell.get().run).toBeNull();
    expect(workspace.state.nav.route).toEqual(["root", "new"]);
    expect(workspace.state.mode).toBe("reading");
    expect(dialogs).toEqual([null]);
    expect(notices).toEqual(["Карточек добавлено — 3"]);
    expect(log).toEqual(["research", "afterProjectChange"]);
  });

  it("research that fills an empty map shows the whole diagram", async () => {
    const { controller, workspace } = fixture(view("p", ["root"]), {
      research: { project: filled, focusId: "new", indexedCards: 2 },
    });
    await controller.research({ question: "Как?", folderId: null, depth: 0, deepResearch: false });
    expect(workspace.state.mode).toBe("scheme");
    expect(workspace.state.nav.route).toEqual(["root"]);
  });

  it.each<{ direction: "start" | "deeper"; mode: string; route: string[] }>([
    { direction: "deeper", mode: "reading", route: ["root", "a", "new"] },
    { direction: "start", mode: "scheme", route: ["root", "a"] },
  ])("a topic study $direction from a card lands on $mode", async ({ direction, mode, route }) => {
    const { controller, workspace, log, notices } = fixture(view("p", ["root", "a"]), {
      studyTopic: { project: filled, cardId: "new", added: 1 },
    });
    workspace.openCard("a");
    await controller.studyCard("a", { question: null, selection: "", direction, depth: 0, deepResearch: false });
    expect(log[0]).toBe("studyTopic");
    expect(workspace.state.mode).toBe(mode);
    expect(workspace.state.nav.route).toEqual(route);
    expect(notices).toEqual(["Карточек добавлено — 1"]);
  });

  it("a study from a card of a project with folders and no topic is a research from that card", async () => {
    const withFolder = view("p", ["root", "a"], {
      folders: [{ id: "f", name: "src", path: "/src" }] as ProjectView["folders"],
    });
    const { controller, workspace, log } = fixture(withFolder, {
      research: { project: filled, focusId: "new", indexedCards: 1 },
    });
    await controller.studyCard("a", {
      question: null,
      selection: "",
      direction: "auto",
      depth: 0,
      deepResearch: false,
    });
    expect(log[0]).toBe("research");
    expect(workspace.state.nav.route).toEqual(["root", "a", "new"]);
  });

  it("a regeneration shows the saved map and names what it changed", async () => {
    const { controller, workspace, notices, log } = fixture(view("p", ["root", "a"]), { regenerate: filled });
    await controller.regenerate("a", { note: null, depth: 2, deepResearch: false });
    expect(workspace.openView()).toBe(filled);
    expect(notices).toEqual(["Ветка обновлена"]);
    expect(log).toEqual(["regenerate", "afterProjectChange"]);
  });

  it.each<{ name: string; result: Record<string, unknown>; dialog: DialogRequest | null; notice: string[] }>([
    {
      name: "a clean refresh ends with a notice",
      result: { project: filled, checked: 3, updated: 1, relocated: 0 },
      dialog: null,
      notice: ["Проверено 3 · обновлено 1 · уточнено ссылок 0"],
    },
    {
      name: "stale cards are reported by title",
      result: { project: { ...filled, stale: ["a", "gone"] }, checked: 3, updated: 0, relocated: 0 },
      dialog: {
        type: "refresh",
        summary: "Проверено 3 · обновлено 0 · уточнено ссылок 0",
        staleTitles: ["Карточка a"],
        errors: [],
      },
      notice: [],
    },
    {
      name: "failures are reported",
      result: { project: filled, errors: ["нет доступа"] },
      dialog: {
        type: "refresh",
        summary: "Проверено 0 · обновлено 0 · уточнено ссылок 0",
        staleTitles: [],
        errors: ["нет доступа"],
      },
      notice: [],
    },
  ])("$name", async ({ result, dialog, notice }) => {
    const { controller, dialogs, notices, log } = fixture(view("p", ["root", "a"]), { refresh: result });
    await controller.refresh();
    expect(dialogs).toEqual(dialog ? [dialog] : []);
    expect(notices).toEqual(notice);
    expect(log).toEqual(["refresh", "reloadLibrary", "requestSync"]);
  });

  it("a failed run leaves no progress behind, frees the guard and changes nothing", async () => {
    const start = view("p", ["root", "a"]);
    const { controller, workspace, guard, dialogs, notices } = fixture(start, { research: new Error("сбой") });
    await expect(
      controller.research({ question: null, folderId: null, depth: 0, deepResearch: false }),
    ).rejects.toThrow("сбой");
    expect(controller.cell.get().run).toBeNull();
    expect(guard.busy).toBe(false);
    expect(workspace.openView()).toBe(start);
    expect(dialogs).toEqual([]);
    expect(notices).toEqual([]);
  });
});
