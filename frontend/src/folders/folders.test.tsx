// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProjectFolder } from "../backend/types";
import { languageState } from "../i18n/language";
import { FoldersDialog, type FoldersDialogProps } from "./FoldersDialog";
import { FolderDrafts, initiallyChecked, projectFolders, taskMessage, taskScope } from "./folderTasks";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("task messages", () => {
  it.each([
    {
      language: "ru",
      task: "study",
      notes: "  Где хранится заказ?  ",
      message: "Изучи выбранные папки и ответь по их исходникам.\n\nГде хранится заказ?",
    },
    { language: "ru", task: "study", notes: "   ", message: "Изучи выбранные папки и ответь по их исходникам." },
    {
      language: "ru",
      task: "diagram",
      notes: "",
      message:
        "По исходникам построй отдельное дерево на схеме для каждой выбранной папки. Покажи ключевые компоненты заголовками, иконками и направленными связями.",
    },
    {
      language: "ru",
      task: "plan",
      notes: "Начни с API",
      message:
        "По исходникам каждой выбранной папки добавь отдельное дерево с планом и шагами в порядке выполнения. Начни с API",
    },
    {
      language: "ru",
      task: "scenario",
      notes: "оплата",
      message:
        "По исходникам каждой выбранной папки добавь отдельное дерево со сценарием. Покажи триггер, последовательность действий и развилки. оплата",
    },
    {
      language: "ru",
      task: "linking",
      notes: " $& ",
      message:
        "Найди реальные точки интеграции между выделенными ветками. Проверь их по доступным исходникам и проставь связи между соответствующими карточками. $&",
    },
    {
      language: "en",
      task: "study",
      notes: "Where is the order kept?",
      message: "Study the selected folders and answer using their source files.\n\nWhere is the order kept?",
    },
    {
      language: "en",
      task: "plan",
      notes: "",
      message:
        "Use the files in each selected folder to add a separate tree with a plan and its steps in execution order.",
    },
  ] as const)("$language $task", ({ language, task, notes, message }) => {
    languageState.setPreference(language);
    expect(taskMessage(task, notes)).toBe(message);
  });

  it.each([
    { task: "study", scope: { folderIds: ["f"], branchIds: [], linksOnly: false, allowEdits: false } },
    { task: "diagram", scope: { folderIds: ["f"], branchIds: [], linksOnly: false, allowEdits: true } },
    { task: "linking", scope: { folderIds: ["f"], branchIds: [], linksOnly: true, allowEdits: true } },
  ] as const)("scope of $task", ({ task, scope }) => {
    expect(taskScope(task, ["f"], [])).toEqual(scope);
  });
});

const folder = (id: string, name = id): ProjectFolder => ({ id, name, path: `/src/${name}` });
const three = [folder("primary", "api"), folder("folder-1", "web"), folder("folder-2", "docs")];

describe("initially checked folders", () => {
  it.each([
    {
      name: "scope only, the chat's scope",
      input: { scopeOnly: true, chatScope: ["folder-1"] },
      checked: ["folder-1"],
    },
    {
      name: "scope only, all without a scope",
      input: { scopeOnly: true },
      checked: ["primary", "folder-1", "folder-2"],
    },
    {
      name: "scope only, a scope of gone folders counts as none",
      input: { scopeOnly: true, chatScope: ["gone"] },
      checked: ["primary", "folder-1", "folder-2"],
    },
    {
      name: "the remembered draft's folders",
      input: { draftFolderIds: ["folder-2", "gone"], chatScope: ["folder-1"] },
      checked: ["folder-2"],
    },
    { name: "a remembered draft with nothing checked", input: { draftFolderIds: [] }, checked: [] },
    {
      name: "with branches, the folders that hold their sources",
      input: { branchFolders: [new Set(["folder-1"]), new Set(["folder-2"])] },
      checked: ["folder-1", "folder-2"],
    },
    {
      name: "with branches lacking sources, the chat's scope",
      input: { branchFolders: [new Set(["folder-1"]), new Set<string>()], chatScope: ["primary"] },
      checked: ["primary"],
    },
    {
      name: "with branches and nothing else, all folders",
      input: { branchFolders: [new Set<string>()] },
      checked: ["primary", "folder-1", "folder-2"],
    },
    { name: "the chat's scope", input: { chatScope: ["folder-2", "folder-1"] }, checked: ["folder-1", "folder-2"] },
    { name: "else the first folder", input: {}, checked: ["primary"] },
  ])("$name", ({ input, checked }) => {
    expect(
      initiallyChecked({
        folders: three,
        scopeOnly: false,
        chatScope: null,
        draftFolderIds: null,
        branchFolders: null,
        ...input,
      }),
    ).toEqual(checked);
  });

  it("a project with only the older repository path has it as its primary folder", () => {
    expect(projectFolders({ folders: [], repository: "/home/me/orders/" })).toEqual([
      { id: "primary", path: "/home/me/orders/", name: "orders" },
    ]);
    expect(projectFolders({ folders: three, repository: "/x" })).toBe(three);
    expect(projectFolders({ folders: [], repository: null })).toEqual([]);
  });
});

describe("FolderDrafts", () => {
  it("keeps twelve drafts and drops the oldest first", () => {
    const drafts = new FolderDrafts();
    for (let i = 0; i < 13; i++)
      drafts.set(FolderDrafts.key(`p${i}`, []), { task: "study", notes: `n${i}`, folderIds: [] });
    expect(drafts.get(FolderDrafts.key("p0", []))).toBeNull();
    expect(drafts.get(FolderDrafts.key("p1", []))?.notes).toBe("n1");
    // Using a draft again makes it the newest.
    drafts.set(FolderDrafts.key("p1", []), { task: "plan", notes: "again", folderIds: [] });
    drafts.set(FolderDrafts.key("p13", []), { task: "study", notes: "", folderIds: [] });
    expect(drafts.get(FolderDrafts.key("p1", []))?.notes).toBe("again");
    expect(drafts.get(FolderDrafts.key("p2", []))).toBeNull();
  });

  it("keys a draft by project and the set of branches, in any order", () => {
    expect(FolderDrafts.key("p", ["b", "a"])).toBe(FolderDrafts.key("p", ["a", "b"]));
    expect(FolderDrafts.key("p", ["a"])).not.toBe(FolderDrafts.key("p", []));
    expect(FolderDrafts.key(null, [])).not.toBe(FolderDrafts.key("null", []));
  });
});

describe("FoldersDialog", () => {
  let root: Root | undefined;
  let container: HTMLElement;
  afterEach(() => {
    act(() => root?.unmount());
    container.remove();
  });

  function render(props: Partial<FoldersDialogProps> = {}) {
    const onSubmit = vi.fn(async () => undefined);
    const all: FoldersDialogProps = {
      folders: three,
      scopeOnly: false,
      branches: [],
      editable: true,
      canAttach: true,
      aiConnected: true,
      busy: false,
      initialChecked: ["primary"],
      initialDraft: null,
      onAttach: async () => [],
      onDetach: async () => undefined,
      onSubmit,
      onApplyScope: () => undefined,
      onDraftChange: () => undefined,
      onConnectAi: () => undefined,
      onClose: () => undefined,
      ...props,
    };
    container = document.createElement("div");
    document.body.append(container);
    act(() => {
      root = createRoot(container);
      root.render(<FoldersDialog {...all} />);
    });
    return { onSubmit };
  }
  const dialog = () => document.querySelector('[role="dialog"]')!;
  const buttonNamed = (name: string) =>
    [...dialog().querySelectorAll("button")].find(
      (node) => node.textContent === name || node.getAttribute("aria-label") === name,
    ) as HTMLButtonElement;
  const checks = () =>
    [...dialog().querySelectorAll<HTMLInputElement>(".folder-list input")].map((input) => input.checked);
  const type = (element: HTMLTextAreaElement, value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(element, value);
      element.dispatchEvent(new Event("input", { bubbles: true }));
    });

  it("shows the count, the select-all toggle and one-folder shortcuts", () => {
    render();
    expect(dialog().querySelector("h2")?.textContent).toBe("Папки проекта");
    expect(dialog().querySelector(".folder-summary span")?.textContent).toBe("Выбрано 1 из 3");
    act(() => buttonNamed("Все папки").click());
    expect(checks()).toEqual([true, true, true]);
    act(() => buttonNamed("Снять выбор").click());
    expect(checks()).toEqual([false, false, false]);
    act(
      () =>
        void dialog()
          .querySelector(".folders-dialog")!
          .dispatchEvent(new KeyboardEvent("keydown", { key: "3", altKey: true, bubbles: true })),
    );
    expect(checks()).toEqual([false, false, true]);
    const only = [...dialog().querySelectorAll("button")].filter((node) => node.textContent === "Только эта");
    expect(only.map((node) => node.getAttribute("title"))).toEqual([
      "Работать только с папкой «api»",
      "Работать только с папкой «web»",
      "Работать только с папкой «docs»",
    ]);
    expect(buttonNamed("Отключить папку «web»")).toBeDefined();
  });

  it("the study task needs a question; the others build with AI", async () => {
    const { onSubmit } = render();
    const send = buttonNamed("Отправить вопрос");
    expect(send.disabled).toBe(true);
    const notes = dialog().querySelector("textarea")!;
    expect(notes.placeholder).toBe("Например, где обрабатывается запрос и что происходит дальше?");
    type(notes, "  Где API?  ");
    expect(buttonNamed("Отправить вопрос").disabled).toBe(false);
    await act(async () => buttonNamed("Отправить вопрос").click());
    expect(onSubmit).toHaveBeenCalledWith("Изучи выбранные папки и ответь по их исходникам.\n\nГде API?", {
      folderIds: ["primary"],
      branchIds: [],
      linksOnly: false,
      allowEdits: false,
    });
    expect(dialog().querySelector("textarea")!.value).toBe("");

    act(() => buttonNamed("Сценарий").click());
    expect(dialog().querySelector("textarea")!.placeholder).toBe("Уточните, чему уделить внимание");
    expect(dialog().querySelector(".field-label + textarea, label .field-label")?.textContent).toBe(
      "Уточнение (необязательно)",
    );
    await act(async () => buttonNamed("Построить с ИИ").click());
    expect(onSubmit).toHaveBeenLastCalledWith(
      "По исходникам каждой выбранной папки добавь отдельное дерево со сценарием. Покажи триггер, последовательность действий и развилки.",
      { folderIds: ["primary"], branchIds: [], linksOnly: false, allowEdits: true },
    );
  });

  it("with branches it links them and shows their titles", async () => {
    const { onSubmit } = render({
      branches: [
        { id: "b1", title: "Фронтенд" },
        { id: "b2", title: "Бэкенд" },
      ],
      initialChecked: ["primary", "folder-1"],
    });
    expect(dialog().querySelector("h2")?.textContent).toBe("Связать ветки с ИИ");
    expect([...dialog().querySelectorAll(".branch-list li")].map((node) => node.textContent)).toEqual([
      "Фронтенд",
      "Бэкенд",
    ]);
    expect(dialog().querySelector('[role="radiogroup"]')).toBeNull();
    expect(dialog().querySelector("textarea")!.placeholder).toBe(
      "Например, найдите, какие вызовы фронтенда обрабатывает бэкенд",
    );
    await act(async () =>
      [...dialog().querySelectorAll(".modal-footer button")]
        .at(-1)!
        .dispatchEvent(new MouseEvent("click", { bubbles: true })),
    );
    expect(onSubmit).toHaveBeenCalledWith(expect.stringMatching(/^Найди реальные точки интеграции/), {
      folderIds: ["primary", "folder-1"],
      branchIds: ["b1", "b2"],
      linksOnly: true,
      allowEdits: true,
    });
  });

  it("without AI the submit button offers the connection", () => {
    const onConnectAi = vi.fn();
    render({ aiConnected: false, onConnectAi });
    const connect = [...dialog().querySelectorAll(".modal-footer button")].at(-1) as HTMLButtonElement;
    expect(connect.textContent).toBe("Подключить AI");
    act(() => connect.click());
    expect(onConnectAi).toHaveBeenCalledTimes(1);
  });

  it("new folders are checked when nothing was checked before", async () => {
    let folders = three.slice(0, 1);
    const onAttach = vi.fn(async () => {
      folders = three;
      return ["folder-1", "folder-2"];
    });
    render({ folders, initialChecked: [], onAttach });
    await act(async () => buttonNamed("Подключить папки").click());
    act(() =>
      root!.render(
        <FoldersDialog
          folders={folders}
          scopeOnly={false}
          branches={[]}
          editable
          canAttach
          aiConnected
          busy={false}
          initialChecked={[]}
          initialDraft={null}
          onAttach={onAttach}
          onDetach={async () => undefined}
          onSubmit={async () => undefined}
          onApplyScope={() => undefined}
          onDraftChange={() => undefined}
          onConnectAi={() => undefined}
          onClose={() => undefined}
        />,
      ),
    );
    expect(checks()).toEqual([false, true, true]);
  });

  it("in scope-only mode it applies the checked folders to the chat", () => {
    const onApplyScope = vi.fn();
    render({ scopeOnly: true, initialChecked: ["folder-1", "folder-2"], onApplyScope });
    expect(dialog().querySelector("h2")?.textContent).toBe("Папки для ИИ");
    expect(dialog().querySelector("textarea")).toBeNull();
    act(() => buttonNamed("Применить для чата").click());
    expect(onApplyScope).toHaveBeenCalledWith(["folder-1", "folder-2"]);
  });

  it("without folders it says so", () => {
    render({ folders: [], initialChecked: [] });
    expect(dialog().querySelector(".muted")?.textContent).toBe("Папки ещё не подключены.");
  });
});
