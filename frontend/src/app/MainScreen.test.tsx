// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createBackendClient, type Invoker } from "../backend/client";
import { createPageShell } from "../backend/shell";
import { BackendFailure, type CallArgs, type Channel } from "../backend/transport";
import type { ImportEvent, ProjectSummary, ProjectView } from "../backend/types";
import { languageState } from "../i18n/language";
import { mainPartsReady } from "./lazyParts";
import { MainScreen } from "./MainScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (args: CallArgs) => unknown;

// A back-end of handlers per command, behind the real client; a command without a handler is
// refused the way the shell refuses one it does not serve.
function backend(handlers: Record<string, Handler>, { desktop = false } = {}) {
  const calls: Array<{ command: string; args: CallArgs }> = [];
  const events = new Map<string, (payload: unknown) => void>();
  const invoker: Invoker = {
    invoke: async <T,>(command: string, args: unknown = {}) => {
      calls.push({ command, args: args as CallArgs });
      const handler = handlers[command];
      if (!handler) throw new BackendFailure(`Command ${command} not found`);
      return (await handler(args as CallArgs)) as T;
    },
    listen: <T,>(event: string, handler: (payload: T) => void) => {
      events.set(event, handler as (payload: unknown) => void);
      return () => events.delete(event);
    },
  };
  const client = createBackendClient(
    invoker,
    createPageShell({ desktop, prompt: async () => null, download: () => undefined }),
  );
  return {
    client,
    calls,
    emit: (event: string, payload: unknown) => events.get(event)?.(payload),
    called: (command: string) => calls.filter((call) => call.command === command),
  };
}

const summary = (id: string, title: string, fields: Partial<ProjectSummary> = {}): ProjectSummary => ({
  id,
  title,
  icon: null,
  cardCount: 2,
  hasRepository: false,
  access: "owner",
  ...fields,
});

function view(id: string, title: string, fields: Partial<ProjectView> = {}): ProjectView {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title,
      rootCardId: "root",
      cards: [
        { id: "root", title: `${title}: обзор`, body: "Смотрите [деталь](card:detail).", children: ["detail"] },
        { id: "detail", title: "Деталь", body: "Текст." },
      ],
    },
    importPath: null,
    repository: null,
    folders: [],
    route: [],
    stale: [],
    access: "owner",
    ...fields,
  };
}

const SETTINGS = {
  preferences: { provider: "chatgpt", model: "m", effort: "medium", syncUrl: "", lastProject: null },
  toolAccess: "ask",
  connectedProviders: [],
  oauthProviders: [],
  googleOAuthReady: false,
  aiConnected: false,
  mobile: false,
};

// The usual answers of a back-end whose library holds `library`.
function standard(library: ProjectSummary[], views: Record<string, ProjectView> = {}): Record<string, Handler> {
  return {
    get_settings: () => SETTINGS,
    list_projects: () => [...library],
    take_startup_import: () => null,
    get_project: ({ id }) => {
      const found = views[id as string];
      if (!found) throw new BackendFailure("Проект не найден");
      return found;
    },
    save_route: () => null,
    changed_source_cards: () => [],
    get_card_prompts: () => [],
    list_conflicts: () => [],
  };
}

let root: Root | undefined;
let container: HTMLElement;
const storage = () => window.localStorage;

async function render(client: ReturnType<typeof backend>["client"]): Promise<void> {
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(<MainScreen backend={client} storage={storage()} />);
  });
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

const settle = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
const text = (selector: string) => container.querySelector(selector)?.textContent ?? null;
const titles = () => [...container.querySelectorAll(".library-title")].map((node) => node.textContent);
const alertText = () => container.querySelector('[role="alert"] .notice-text')?.textContent ?? null;
const button = (name: string) =>
  [...container.querySelectorAll("button")].find(
    (node) => node.textContent === name || node.getAttribute("aria-label") === name,
  ) as HTMLButtonElement | undefined;
const everywhere = (name: string) =>
  [...document.querySelectorAll("button")].find(
    (node) => node.textContent === name || node.getAttribute("aria-label") === name,
  ) as HTMLButtonElement | undefined;

// The diagram and the renderer are separate modules; the page loads them after its first frame.
beforeAll(() => mainPartsReady());
beforeEach(() => localStorage.clear());
afterEach(() => {
  act(() => root?.unmount());
  container.remove();
  vi.useRealTimers();
});

describe("start-up", () => {
  it("shows the spinner text until the library answers", async () => {
    const b = backend({ ...standard([]), list_projects: () => new Promise(() => undefined) });
    await render(b.client);
    expect(text(".loading")).toBe("Открываем библиотеку…");
  });

  it("opens the first listed project, its saved route and its stored view", async () => {
    const b = backend(
      standard([summary("a", "Движок"), summary("b", "Сервер")], {
        a: view("a", "Движок", { route: ["root", "detail", "gone"] }),
      }),
    );
    await render(b.client);
    expect(titles()).toEqual(["Движок", "Сервер"]);
    expect(container.querySelector('[aria-current="true"] .library-title')?.textContent).toBe("Движок");
    expect(b.called("save_route").map((call) => call.args)).toEqual([{ id: "a", route: ["root", "detail"] }]);
    // The account service is not served: start-up counts that as signed out and says nothing.
    expect(alertText()).toBeNull();
  });

  it("takes the start-up import's project first and shows its error", async () => {
    const b = backend({
      ...standard([summary("a", "A"), summary("b", "B")], { b: view("b", "B") }),
      take_startup_import: () => ({ id: "b", error: null }),
    });
    await render(b.client);
    expect(b.called("get_project").map((call) => call.args)).toEqual([{ id: "b" }]);

    const failing = backend({
      ...standard([]),
      take_startup_import: () => ({ id: null, error: "Файл карты недоступен" }),
    });
    act(() => root?.unmount());
    container.remove();
    languageState.setPreference("en");
    await render(failing.client);
    expect(alertText()).toBe("The map file is unavailable");
  });

  it("hides projects without cards or chats and starts the draft for an empty library", async () => {
    const b = backend(standard([summary("empty", "Пустой", { cardCount: 0 })]));
    await render(b.client);
    expect(titles()).toEqual([]);
    expect(text(".start-heading")).toBe("Что хотите изучить?");
    expect(text(".empty-library h2")).toBe("Библиотека проектов");
    expect(b.called("get_project")).toEqual([]);
  });

  it("a project with 0 cards stays listed while it has a chat with messages", async () => {
    const base = 'mirrowlane.project-chats.["desktop",null,"empty"]';
    localStorage.setItem(base, JSON.stringify({ active: "initial", entries: [{ id: "initial", title: "" }] }));
    localStorage.setItem(`${base}.initial`, JSON.stringify([{ role: "user", text: "Как устроен вход?" }]));
    const b = backend(standard([summary("empty", "Пустой", { cardCount: 0 })], { empty: view("empty", "Пустой") }));
    await render(b.client);
    expect(titles()).toEqual(["Пустой"]);
  });

  it("shows the failures of start-up, the library's last", async () => {
    // get_settings and the account are not served either; their notices come first.
    const b = backend({
      take_startup_import: () => null,
      list_projects: () => Promise.reject(new BackendFailure("База данных недоступна: disk I/O error")),
    });
    await render(b.client);
    expect(alertText()).toBe("База данных недоступна: disk I/O error");
    expect(text(".empty-library h2")).toBe("Библиотека проектов");
  });

  it("ends start-up with a notice when a step past the answers throws", async () => {
    // Settings answered as null: reading their last project throws.
    const b = backend({ ...standard([]), get_settings: () => null });
    await render(b.client);
    expect(text(".loading")).toBeNull();
    expect(alertText()).not.toBeNull();
  });

  it("shows a command that is not served as a notice with the back-end's text, translated", async () => {
    const b = backend({ list_projects: () => [], take_startup_import: () => null });
    await render(b.client);
    expect(alertText()).toBe("Команда get_settings не найдена");
  });
});

describe("notices", () => {
  it("an error notice hides after 9.5 s and can be dismissed", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const b = backend({ list_projects: () => [], take_startup_import: () => null });
    await render(b.client);
    expect(alertText()).toBe("Команда get_settings не найдена");
    act(() => void vi.advanceTimersByTime(9_000));
    expect(alertText()).not.toBeNull();
    act(() => void vi.advanceTimersByTime(500));
    expect(alertText()).toBeNull();
  });
});

describe("import events", () => {
  it("an import of a project that is not open only refreshes the library", async () => {
    const library = [summary("a", "A")];
    const b = backend(standard(library, { a: view("a", "A") }));
    await render(b.client);
    const before = b.called("get_project").length;
    library.push(summary("new", "Новый импорт"));
    await act(async () => b.emit("mirrowlane-import", { id: "new", error: null } satisfies ImportEvent));
    await settle();
    expect(titles()).toEqual(["A", "Новый импорт"]);
    expect(b.called("get_project").length).toBe(before);
  });

  it("an import of the open project reopens it with the new content, keeping the route", async () => {
    const views = { a: view("a", "A", { route: ["root", "detail"] }) };
    const b = backend(standard([summary("a", "A")], views));
    await render(b.client);
    views.a = view("a", "A, новая версия");
    await act(async () => b.emit("mirrowlane-import", { id: "a", error: null }));
    await settle();
    expect(b.called("get_project").length).toBe(2);
    act(() => button("Схема")!.click());
    expect(text(".map-card[aria-current='true'] .map-card-title")).toBe("Деталь");
    expect(text(".map-status")).toBe("2 карточки · слой 2");
  });

  it("an import error shows translated", async () => {
    const b = backend(standard([]));
    await render(b.client);
    await act(async () =>
      b.emit("mirrowlane-import", {
        id: null,
        error: "Некорректная карта (/cards/0): missing field `id`: Карта превышает 12 МиБ",
      }),
    );
    expect(alertText()).toBe("Некорректная карта (/cards/0): missing field `id`: Карта превышает 12 МиБ");
    languageState.setPreference("en");
    await act(async () =>
      b.emit("mirrowlane-import", {
        id: null,
        error: "Некорректная карта (/cards/0): missing field `id`: Карта превышает 12 МиБ",
      }),
    );
    expect(alertText()).toBe("Invalid map (/cards/0): missing field `id`: The map exceeds 12 MiB");
  });
});

describe("library actions", () => {
  const openMenu = (title: string) => act(() => button(`Действия проекта «${title}»`)!.click());
  const menuItems = () => [...document.querySelectorAll('[role="menuitem"]')] as HTMLButtonElement[];

  it("renames the open project, reloads it and the library", async () => {
    const library = [summary("a", "Движок")];
    const b = backend({
      ...standard(library, { a: view("a", "Движок") }),
      rename_project: ({ id, title }) => {
        library[0] = summary(id as string, title as string);
        return view(id as string, title as string);
      },
    });
    await render(b.client);
    openMenu("Движок");
    expect(menuItems().map((item) => [item.textContent, item.disabled])).toEqual([
      ["Переименовать", false],
      ["Поделиться", true],
      ["Черновики документов", false],
      ["Экспорт", false],
      ["Удалить", false],
    ]);
    act(() => menuItems()[0]!.click());
    const input = document.querySelector<HTMLInputElement>('[role="dialog"] input')!;
    expect(input.value).toBe("Движок");
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setValue.call(input, "  Ядро ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => everywhere("Сохранить")!.click());
    await settle();
    expect(b.called("rename_project").map((call) => call.args)).toEqual([{ id: "a", title: "Ядро" }]);
    expect(titles()).toEqual(["Ядро"]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("a failed rename stays in the dialog with its text translated", async () => {
    languageState.setPreference("en");
    const b = backend({
      ...standard([summary("a", "Engine")], { a: view("a", "Engine") }),
      rename_project: () => Promise.reject(new BackendFailure("Название проекта должно быть до 160 символов")),
    });
    await render(b.client);
    act(() => button("Actions for “Engine”")!.click());
    act(() => menuItems()[0]!.click());
    await act(async () => everywhere("Save")!.click());
    expect(document.querySelector('[role="dialog"] .dialog-error')?.textContent).toBe(
      "The project name must be at most 160 characters",
    );
    expect(alertText()).toBeNull();
  });

  it("the rename of a view-only project is disabled", async () => {
    const b = backend(
      standard([summary("a", "Общий", { access: "view" })], { a: view("a", "Общий", { access: "view" }) }),
    );
    await render(b.client);
    openMenu("Общий");
    expect(menuItems()[0]!.disabled).toBe(true);
  });

  it.each([
    { name: "opens the first remaining project", rest: [summary("b", "Второй")], opened: "b" },
    { name: "opens the draft when the library is empty", rest: [], opened: null },
  ])("removing the open project $name", async ({ rest, opened }) => {
    let library = [summary("a", "Первый"), ...rest];
    localStorage.setItem("slatecue.project-view.a", JSON.stringify({ mode: "scheme", version: 2 }));
    const b = backend({
      ...standard([], { a: view("a", "Первый"), b: view("b", "Второй") }),
      list_projects: () => [...library],
      remove_project: ({ id }) => {
        library = library.filter((project) => project.id !== id);
        return null;
      },
    });
    await render(b.client);
    openMenu("Первый");
    act(() => menuItems()[4]!.click());
    expect(document.querySelector('[role="dialog"] .dialog-text')?.textContent).toBe(
      "Удалить «Первый» из библиотеки на этом устройстве?",
    );
    await act(async () =>
      [...document.querySelectorAll('[role="dialog"] button')]
        .find((node) => node.textContent === "Удалить")!
        .dispatchEvent(new MouseEvent("click", { bubbles: true })),
    );
    await settle();
    expect(b.called("remove_project").map((call) => call.args)).toEqual([{ id: "a" }]);
    expect(text('[role="status"] .notice-text')).toBe("Проект удалён из библиотеки");
    expect(localStorage.getItem("slatecue.project-view.a")).toBeNull();
    expect(container.querySelector('[aria-current="true"] .library-title')?.textContent ?? null).toBe(
      opened === null ? null : "Второй",
    );
    if (opened === null) expect(text(".start-heading")).toBe("Что хотите изучить?");
  });

  it("exports without sources straight to the map file", async () => {
    const b = backend({
      ...standard([summary("a", "Движок")], { a: view("a", "Движок") }),
      export_project: () => '{"schemaVersion":1}',
    });
    await render(b.client);
    openMenu("Движок");
    await act(async () => menuItems()[3]!.click());
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.querySelectorAll('input[type="checkbox"]').length).toBe(0);
    await act(async () => everywhere("Сохранить JSON")!.click());
    await settle();
    expect(b.called("export_project").map((call) => call.args)).toEqual([{ id: "a", includedPaths: [] }]);
    // The page's own shell hands the file to the browser, so the notice names the download.
    expect(text('[role="status"] .notice-text')).toBe("Скачано как a.json");
  });
});

describe("one operation at a time", () => {
  it("while the example opens, the library and the buttons that start work are disabled", async () => {
    let finish!: (value: ProjectView) => void;
    const b = backend({ ...standard([]), open_demo: () => new Promise((resolve) => (finish = resolve)) });
    await render(b.client);
    await act(async () => button("Открыть пример")!.click());
    expect(text(".topbar-status")).toBe("Открытие примера");
    expect(button("Открыть пример")!.disabled).toBe(true);
    expect(button("Новый проект")!.disabled).toBe(true);
    await act(async () => finish(view("orders-reference", "Сервис заказов")));
    await settle();
    expect(text(".topbar-status")).toBeNull();
    expect(b.called("open_demo").map((call) => call.args)).toEqual([{ language: "ru" }]);
  });
});

describe("update", () => {
  it("offers a found version, shows the download, and keeps the button when the install fails", async () => {
    let attempt = 0;
    let release!: () => void;
    const b = backend(
      {
        ...standard([]),
        check_native_update: () => "1.4.0",
        install_native_update: async ({ progress }) => {
          attempt++;
          const channel = progress as Channel<number>;
          channel.onmessage?.(0);
          channel.onmessage?.(40);
          await new Promise<void>((resolve) => (release = resolve));
          if (attempt === 1) throw new BackendFailure("signature mismatch");
          channel.onmessage?.(100);
          return null;
        },
      },
      { desktop: true },
    );
    await render(b.client);
    await settle();
    const update = () => button("Обновить приложение");
    expect(update()?.title).toBe("Доступна версия 1.4.0");

    await act(async () => update()!.click());
    expect(text(".topbar-status")).toBe("Скачивание 40%");
    await act(async () => release());
    await settle();
    expect(alertText()).toBe("Не удалось установить обновление. Попробуйте ещё раз.");
    expect(update()).toBeDefined();

    await act(async () => update()!.click());
    await act(async () => release());
    await settle();
    expect(update()).toBeUndefined();
  });

  it("is not looked for outside the desktop shell", async () => {
    const b = backend({ ...standard([]), check_native_update: () => "1.4.0" });
    await render(b.client);
    expect(b.called("check_native_update")).toEqual([]);
  });
});

describe("views", () => {
  it("switching an unresearched map to the diagram opens its canvas first", async () => {
    const placeholder = view("n", "Новый проект", {});
    placeholder.project.cards = [
      { id: "root", title: "Новый проект", body: "Начните исследование, чтобы построить карту проекта." },
    ];
    const opened = view("n", "Новый проект");
    opened.project.cards = [{ id: "root", title: "Новый проект", body: "", position: { x: 0, y: 0 } }];
    const b = backend({ ...standard([summary("n", "Новый проект")], { n: placeholder }), edit_diagram: () => opened });
    languageState.setPreference("en");
    await render(b.client);
    // A default title reads in the interface language.
    expect(titles()).toEqual(["New project"]);
    await act(async () => button("Diagram")!.click());
    await settle();
    expect(b.called("edit_diagram").map((call) => call.args)).toEqual([{ id: "n", edit: { openCanvas: true } }]);
    expect(JSON.parse(localStorage.getItem("slatecue.project-view.n")!)).toMatchObject({ mode: "scheme", version: 2 });
  });

  it("clicking a card extends the route and the trail walks back", async () => {
    const b = backend(standard([summary("a", "A")], { a: view("a", "A") }));
    await render(b.client);
    act(() => button("Схема")!.click());
    act(() => document.querySelector<HTMLElement>(".map-card[aria-label='Деталь']")!.click());
    expect(text(".map-card[aria-current='true'] .map-card-title")).toBe("Деталь");
    act(() => button("A: обзор")!.click());
    expect(text(".map-card[aria-current='true'] .map-card-title")).toBe("A: обзор");
    act(() => button("Вперёд")!.click());
    expect(text(".map-card[aria-current='true'] .map-card-title")).toBe("Деталь");
    expect(b.called("save_route").map((call) => call.args.route)).toEqual([
      ["root"],
      ["root", "detail"],
      ["root"],
      ["root", "detail"],
    ]);
  });
});

describe("language", () => {
  it("re-renders every text when the language changes", async () => {
    const b = backend(standard([summary("a", "Движок", { cardCount: 21 })], { a: view("a", "Движок") }));
    await render(b.client);
    // A map with content reads as a conversation in the chat view, a module of its own.
    await vi.waitFor(() => expect(text(".reading-pane-header h2")).toBe("Основной текст"));
    expect(text(".library-meta")).toBe("21 карточка");
    act(() => languageState.setPreference("en"));
    expect(text(".library-meta")).toBe("21 cards");
    expect(text(".reading-pane-header h2")).toBe("Main text");
    expect(text("#library-heading")).toBe("Projects 1");
  });
});

describe("account, map sync and card conflicts", () => {
  const PROFILE = { id: "acc-1", name: "ольга", email: "olga@example.com", chatBackground: null };

  it("signs in from the event, syncs, and signs out from the account dialog", async () => {
    let changes = 0;
    const b = backend({
      ...standard([summary("a", "Движок")], { a: view("a", "Движок") }),
      account_profile: () => null,
      account_start_browser_login: () => null,
      sync_now: () => changes,
      account_sync_pending: () => false,
      account_logout: () => null,
    });
    await render(b.client);
    const badge = container.querySelector(".account-badge")!;
    expect(badge.getAttribute("aria-label")).toBe("Войти в Mirrowlane");
    expect(container.querySelector(".sync-state")).toBeNull();
    await act(async () => button("Войти в Mirrowlane")!.click());
    await settle();
    expect(b.called("account_start_browser_login")).toHaveLength(1);
    expect(text(".notice-text")).toBe("Войдите или зарегистрируйтесь в браузере.");

    await act(async () => b.emit("mirrowlane-browser-sign-in", { profile: PROFILE, failed: false }));
    await settle();
    expect(text(".account-badge .account-name")).toBe("ольга");
    expect(text(".account-badge .account-avatar")).toBe("О");
    expect(b.called("sync_now")).toHaveLength(1);
    expect(text(".sync-state")).toBe("Синхронизировано");

    changes = 0;
    await act(async () => (container.querySelector(".sync-state") as HTMLButtonElement).click());
    await settle();
    expect(b.called("sync_now")).toHaveLength(2);
    expect(text(".notice-text")).toBe("Карты синхронизированы");

    await act(async () => (container.querySelector(".account-badge") as HTMLButtonElement).click());
    expect(document.querySelector(".account-dialog strong")?.textContent).toBe("ольга");
    await act(async () => everywhere("Выйти из Mirrowlane")!.click());
    await settle();
    expect(b.called("account_logout")).toHaveLength(1);
    expect(document.querySelector(".account-dialog")).toBeNull();
    expect(container.querySelector(".account-badge")?.getAttribute("aria-label")).toBe("Войти в Mirrowlane");
    expect(container.querySelector(".sync-state")).toBeNull();
  });

  it("a failed sign-in and a failed manual sync show their errors", async () => {
    const b = backend({
      ...standard([]),
      account_profile: () => PROFILE,
      sync_now: () => {
        throw new BackendFailure("Command sync_now not found");
      },
      account_sync_pending: () => false,
    });
    await render(b.client);
    await settle();
    expect(text(".sync-state")).toBe("Синхронизация недоступна");
    await act(async () => (container.querySelector(".sync-state") as HTMLButtonElement).click());
    await settle();
    expect(alertText()).toBe("Команда sync_now не найдена");
    await act(async () => b.emit("mirrowlane-browser-sign-in", { profile: null, failed: true }));
    expect(alertText()).toBe("Не удалось завершить вход. Откройте вход из приложения ещё раз.");
  });

  it("a sync that removes the open project opens the first remaining one", async () => {
    let list = [summary("a", "Движок"), summary("b", "Сервер")];
    const b = backend({
      ...standard([], { a: view("a", "Движок"), b: view("b", "Сервер") }),
      list_projects: () => [...list],
      account_profile: () => PROFILE,
      sync_now: () => 0,
      account_sync_pending: () => false,
    });
    await render(b.client);
    await settle();
    expect(container.querySelector('[aria-current="true"] .library-title')?.textContent).toBe("Движок");
    list = [summary("b", "Сервер")];
    b.client.sync = async () => 2;
    await act(async () => (container.querySelector(".sync-state") as HTMLButtonElement).click());
    await settle();
    expect(titles()).toEqual(["Сервер"]);
    expect(container.querySelector('[aria-current="true"] .library-title')?.textContent).toBe("Сервер");
  });

  it("shows card conflicts side by side and keeps the dialog open after a choice", async () => {
    const conflict = (id: string, cardId: string, other: unknown) => ({
      id,
      projectId: "a",
      label: `Карточка "${cardId}"`,
      alternative: { cards: { [cardId]: other }, header: { title: "Другое имя" } },
    });
    let open = [
      conflict("c1", "root", { id: "root", title: "Обзор", body: "Версия с **сервера**" }),
      conflict("c2", "gone", null),
    ];
    const b = backend({
      ...standard([summary("a", "Движок")], { a: view("a", "Движок") }),
      account_profile: () => PROFILE,
      sync_now: () => 0,
      account_sync_pending: () => false,
      list_conflicts: () => open,
      resolve_conflict: ({ id }) => {
        open = open.filter((entry) => entry.id !== id);
        return view("a", "Движок");
      },
    });
    await render(b.client);
    await settle();
    const conflictButton = container.querySelector(".conflict-button") as HTMLButtonElement;
    expect(conflictButton.textContent).toBe("2");
    await act(async () => conflictButton.click());
    const blocks = () => [...document.querySelectorAll(".conflict-block")];
    expect(blocks()).toHaveLength(2);
    const first = blocks()[0]!;
    expect(first.querySelector(".conflict-label")?.textContent).toBe('Карточка "root"');
    expect([...first.querySelectorAll(".conflict-version h3")].map((node) => node.textContent)).toEqual([
      "Текущая версия",
      "Другой вариант",
    ]);
    expect(first.querySelectorAll(".conflict-version")[1]?.querySelector("strong")?.textContent).toBe("сервера");
    expect(first.textContent).toContain("Название в другой версии — Другое имя");
    expect(blocks()[1]!.textContent).toContain("Карточка отсутствует.");
    expect(blocks()[1]!.textContent).toContain("Карточка удалена.");

    await act(async () => (first.querySelector(".button-accent") as HTMLButtonElement).click());
    await settle();
    expect(b.called("resolve_conflict").map((call) => call.args)).toEqual([{ id: "c1", alternative: true }]);
    expect(blocks()).toHaveLength(1);
    expect(document.querySelector(".conflicts-dialog")).not.toBeNull();
    expect((container.querySelector(".conflict-button") as HTMLElement).textContent).toBe("1");
  });
});

describe("sharing", () => {
  it("opens the share dialog from the project actions and creates a link", async () => {
    const b = backend({
      ...standard([summary("a", "Движок")], { a: view("a", "Движок") }),
      account_profile: () => ({ id: "acc-1", name: "Оля" }),
      sync_now: () => 0,
      account_sync_pending: () => false,
      project_link_request: ({ request }) => {
        const r = request as Record<string, unknown>;
        if (r["action"] === "list") return [];
        return {
          url: "http://127.0.0.1:1/p/CODE",
          document: { id: "L", projectId: "a", version: 1, access: "owner", scheme: r["scheme"] },
        };
      },
    });
    await render(b.client);
    await settle();
    await act(async () => button("Действия проекта «Движок»")!.click());
    await act(async () => everywhere("Поделиться")!.click());
    await settle();
    expect(document.querySelector(".share-dialog h2")?.textContent).toBe("Поделиться картой");
    await act(async () => everywhere("Создать ссылку")!.click());
    // The link comes after the project, the scheme's digests and the service's answer.
    for (let i = 0; i < 50 && !document.querySelector(".share-dialog input[type=text]"); i++) await settle();
    expect((document.querySelector(".share-dialog input[type=text]") as HTMLInputElement).value).toBe(
      "http://127.0.0.1:1/p/CODE",
    );
    const create = b
      .called("project_link_request")
      .find((call) => (call.args["request"] as Record<string, unknown>)["action"] === "create");
    expect((create!.args["request"] as Record<string, unknown>)["canEdit"]).toBe(false);
    expect(JSON.parse(localStorage.getItem("mirrowlane.link-baseline.acc-1.L")!).version).toBe(1);
  });
});
