import { describe, expect, it, vi } from "vitest";
import { createBackendClient, documentFileName, type Invoker } from "./client";
import { LivePreview, type FrameScheduler } from "./livePreview";
import { RunControl } from "./runControl";
import { BackendFailure } from "./transport";
import { createPageShell, createWindowShell, savedNotice, type FileContents } from "./shell";
import { Channel, type CallArgs } from "./transport";

interface Call {
  command: string;
  args: unknown;
}

// Records every call; answers through `answer` (null by default). Channels are shown as
// "<channel>" so the tables can name where one is passed.
function recorder(answer: (command: string, args: CallArgs) => unknown = () => null) {
  const calls: Call[] = [];
  const listened: string[] = [];
  const invoker: Invoker = {
    invoke: async <T>(command: string, args: unknown = {}) => {
      calls.push({
        command,
        args:
          args instanceof Uint8Array
            ? args
            : JSON.parse(
                JSON.stringify(args, (_key, value: unknown) => (value instanceof Channel ? "<channel>" : value)),
              ),
      });
      return (await answer(command, args as CallArgs)) as T;
    },
    listen: (event) => {
      listened.push(event);
      return () => undefined;
    },
  };
  return { calls, listened, invoker };
}

const shell = createPageShell({ desktop: false, prompt: async () => null, download: () => undefined });

describe("BackendClient operations", () => {
  type Client = ReturnType<typeof createBackendClient>;
  const cases: Array<{ call: (client: Client) => Promise<unknown>; command: string; args: unknown }> = [
    { call: (c) => c.checkNativeUpdate(), command: "check_native_update", args: {} },
    { call: (c) => c.installNativeUpdate(), command: "install_native_update", args: { progress: "<channel>" } },
    { call: (c) => c.list(), command: "list_projects", args: {} },
    { call: (c) => c.project("p1"), command: "get_project", args: { id: "p1" } },
    {
      call: (c) => c.projectLink({ action: "leave", id: "l1" }),
      command: "project_link_request",
      args: { request: { action: "leave", id: "l1" } },
    },
    {
      call: (c) => c.projectChat({ action: "removeProject" }),
      command: "project_chat_request",
      args: { request: { action: "removeProject" } },
    },
    { call: (c) => c.cardPrompts("p1", "c1"), command: "get_card_prompts", args: { id: "p1", cardId: "c1" } },
    { call: (c) => c.readingQuestions("p1", "r"), command: "get_reading_questions", args: { id: "p1", rootId: "r" } },
    { call: (c) => c.history("p1"), command: "project_history", args: { id: "p1" } },
    {
      call: (c) => c.historyOperation("p1", "op", "c1"),
      command: "history_operation",
      args: { id: "p1", operation: "op", cardId: "c1" },
    },
    {
      call: (c) => c.generateSelectionDocument("p1", ["a"], "markdown", "T", "I"),
      command: "generate_selection_document",
      args: { id: "p1", cardIds: ["a"], format: "markdown", title: "T", instruction: "I", language: "en" },
    },
    { call: (c) => c.renameProject("p1", "Новое"), command: "rename_project", args: { id: "p1", title: "Новое" } },
    { call: (c) => c.removeProject("p1"), command: "remove_project", args: { id: "p1" } },
    {
      call: (c) => c.setCardSequence("p1", "c1", ["a", "b"]),
      command: "set_card_sequence",
      args: { id: "p1", cardId: "c1", sequence: ["a", "b"] },
    },
    {
      call: (c) => c.create("/src", "Новый проект"),
      command: "create_project",
      args: { path: "/src", title: "Новый проект", edit: null, language: "en" },
    },
    {
      call: (c) => c.editDiagram("p1", { openCanvas: true }),
      command: "edit_diagram",
      args: { id: "p1", edit: { openCanvas: true } },
    },
    { call: (c) => c.inspectProjectFolder("/src"), command: "inspect_project_folder", args: { path: "/src" } },
    {
      call: (c) => c.bindFolders("p1", ["/a", "/b"]),
      command: "bind_repositories",
      args: { id: "p1", paths: ["/a", "/b"] },
    },
    {
      call: (c) => c.detachFolder("p1", "folder-1"),
      command: "detach_repository",
      args: { id: "p1", folderId: "folder-1" },
    },
    {
      call: (c) => c.research("p1", { depth: 2 }),
      command: "research_project",
      args: { id: "p1", input: { depth: 2, language: "en" }, onProgress: "<channel>", onPreview: "<channel>" },
    },
    {
      call: (c) => c.studyTopic("p1", { question: "q" }),
      command: "study_topic",
      args: { id: "p1", input: { question: "q", language: "en" }, onProgress: "<channel>", onPreview: "<channel>" },
    },
    { call: (c) => c.demo(), command: "open_demo", args: { language: "en" } },
    { call: (c) => c.settings(), command: "get_settings", args: {} },
    { call: (c) => c.setToolAccess("full"), command: "set_tool_access", args: { access: "full" } },
    { call: (c) => c.mcpServers(), command: "mcp_servers", args: {} },
    { call: (c) => c.mcpCatalog(), command: "mcp_catalog", args: {} },
    {
      call: (c) => c.mcpBrowse("registry", "figma", null),
      command: "mcp_browse",
      args: { source: "registry", query: "figma", cursor: null, refresh: false },
    },
    {
      call: (c) => c.mcpConnectListing("l", "e"),
      command: "mcp_connect_listing",
      args: { listingId: "l", endpoint: "e" },
    },
    { call: (c) => c.mcpInstall("figma", "t"), command: "mcp_install", args: { id: "figma", token: "t" } },
    {
      call: (c) => c.mcpAdd("n", { type: "stdio" }),
      command: "mcp_add",
      args: { input: { name: "n", transport: { type: "stdio" } } },
    },
    { call: (c) => c.mcpRemove("m"), command: "mcp_remove", args: { id: "m" } },
    { call: (c) => c.mcpProbe("m"), command: "mcp_probe", args: { id: "m" } },
    {
      call: (c) => c.mcpChat(["m"], []),
      command: "mcp_chat",
      args: { serverIds: ["m"], messages: [], language: "en", onEvent: "<channel>", onPreview: "<channel>" },
    },
    { call: (c) => c.setModel("openai", "gpt"), command: "set_model", args: { provider: "openai", model: "gpt" } },
    { call: (c) => c.aiConnect("claude", "k"), command: "ai_connect", args: { provider: "claude", key: "k" } },
    {
      call: (c) => c.aiConnectOAuth("gemini"),
      command: "ai_connect_oauth",
      args: { provider: "gemini", language: "en" },
    },
    {
      call: (c) => c.aiConnectOAuth("openrouter", { selectGemini: true, googleClientFile: "/c.json" }),
      command: "ai_connect_oauth",
      args: { provider: "openrouter", googleClientFile: "/c.json", selectGemini: true, language: "en" },
    },
    { call: (c) => c.aiCancelOAuth(), command: "ai_cancel_oauth", args: {} },
    { call: (c) => c.aiDisconnect("kimi"), command: "ai_disconnect", args: { provider: "kimi" } },
    { call: (c) => c.aiModels("grok"), command: "ai_models", args: { provider: "grok" } },
    { call: (c) => c.setEffort("high"), command: "set_effort", args: { effort: "high" } },
    { call: (c) => c.chatGptStatus(), command: "chatgpt_status", args: {} },
    { call: (c) => c.chatGptLogout(), command: "chatgpt_logout", args: {} },
    { call: (c) => c.chatGptUsage(), command: "chatgpt_usage", args: {} },
    { call: (c) => c.chatGptLimits(), command: "chatgpt_limits", args: {} },
    { call: (c) => c.chatGptLogin("acc"), command: "chatgpt_login", args: { account: "acc", language: "en" } },
    { call: (c) => c.providerLimits("openai"), command: "provider_limits", args: { provider: "openai" } },
    { call: (c) => c.providerAccountUsage("kimi"), command: "provider_account_usage", args: { provider: "kimi" } },
    { call: (c) => c.accountProfile(), command: "account_profile", args: {} },
    { call: (c) => c.accountLogout(), command: "account_logout", args: {} },
    { call: (c) => c.syncPending(), command: "account_sync_pending", args: {} },
    { call: (c) => c.startupImport(), command: "take_startup_import", args: {} },
    { call: (c) => c.accountStartBrowserLogin(), command: "account_start_browser_login", args: { language: "en" } },
    { call: (c) => c.accountOpenWeb(), command: "account_open_web", args: { language: "en", profile: true } },
    { call: (c) => c.setChatBackground("grid"), command: "set_chat_background", args: { preset: "grid" } },
    { call: (c) => c.loadChatBackground("img"), command: "load_chat_background", args: { imageId: "img" } },
    { call: (c) => c.route("p1", ["r", "a"]), command: "save_route", args: { id: "p1", route: ["r", "a"] } },
    { call: (c) => c.source("p1", "c1", 0), command: "read_source", args: { id: "p1", cardId: "c1", index: 0 } },
    {
      call: (c) => c.prefetchSourceExcerpts("p1", [{ cardId: "c1", index: 2 }]),
      command: "prefetch_source_excerpts",
      args: { id: "p1", excerpts: [{ cardId: "c1", index: 2 }] },
    },
    {
      call: (c) => c.openSource("p1", "c1", 1, 40),
      command: "open_source",
      args: { id: "p1", cardId: "c1", index: 1, line: 40 },
    },
    {
      call: (c) => c.openWebSource("https://example.org/"),
      command: "open_web_source",
      args: { url: "https://example.org/" },
    },
    {
      call: (c) => c.regenerate("p1", "c1", { depth: 3 }, "заметка"),
      command: "regenerate",
      args: {
        id: "p1",
        cardId: "c1",
        depth: 3,
        deepResearch: null,
        note: "заметка",
        language: "en",
        onProgress: "<channel>",
      },
    },
    {
      call: (c) => c.editCard("p1", "c1", { title: "T", body: "B", layerIcon: "api" }),
      command: "edit_card",
      args: { id: "p1", cardId: "c1", title: "T", layerTitle: null, layerIcon: "api", body: "B" },
    },
    {
      call: (c) => c.refresh("p1"),
      command: "refresh_project",
      args: { id: "p1", language: "en", onProgress: "<channel>" },
    },
    {
      call: (c) => c.changedSourceCards("p1", true),
      command: "changed_source_cards",
      args: { id: "p1", recheck: true },
    },
    { call: (c) => c.sync(), command: "sync_now", args: {} },
    { call: (c) => c.conflicts("p1"), command: "list_conflicts", args: { id: "p1" } },
    { call: (c) => c.resolve("p1", true), command: "resolve_conflict", args: { id: "p1", alternative: true } },
    {
      call: (c) => c.exportContents("p1", ["src/a.ts"]),
      command: "export_project",
      args: { id: "p1", includedPaths: ["src/a.ts"] },
    },
    { call: (c) => c.systemLocales(), command: "system_locales", args: {} },
  ];

  it.each(cases)("$command", async ({ call, command, args }) => {
    const { calls, invoker } = recorder();
    await call(createBackendClient(invoker, shell, () => "en"));
    expect(calls).toEqual([{ command, args }]);
  });

  it("sends raw bytes as the whole payload of upload_chat_background", async () => {
    const { calls, invoker } = recorder();
    const bytes = new Uint8Array([1, 2, 255]);
    await createBackendClient(invoker, shell).uploadChatBackground(bytes);
    expect(calls).toEqual([{ command: "upload_chat_background", args: bytes }]);
  });

  it("adds the language of the moment of the call", async () => {
    const { calls, invoker } = recorder();
    let language: "ru" | "en" = "ru";
    const client = createBackendClient(invoker, shell, () => language);
    await client.demo();
    language = "en";
    await client.demo();
    expect(calls.map((call) => call.args)).toEqual([{ language: "ru" }, { language: "en" }]);
  });

  it("rejects with the back-end's text for a command that is not served", async () => {
    const invoker: Invoker = {
      invoke: () => Promise.reject(new Error("Command sync_now not found")),
      listen: () => () => undefined,
    };
    await expect(createBackendClient(invoker, shell).sync()).rejects.toThrow("Command sync_now not found");
  });

  it("listens to the two application events", () => {
    const { listened, invoker } = recorder();
    const client = createBackendClient(invoker, shell);
    client.imports(() => undefined);
    client.accountBrowserLogin(() => undefined);
    expect(listened).toEqual(["mirrowlane-import", "mirrowlane-browser-sign-in"]);
  });
});

describe("shell facilities", () => {
  it("asks for folders and answers an empty list when cancelled", async () => {
    const asked: unknown[] = [];
    let answer: string[] | null = ["/a", "/b"];
    const pageShell = createPageShell({
      desktop: false,
      prompt: async (options) => (asked.push(options), answer),
      download: () => undefined,
    });
    const client = createBackendClient(recorder().invoker, pageShell);
    expect(await client.pickFolders()).toEqual(["/a", "/b"]);
    answer = null;
    expect(await client.pickFolders()).toEqual([]);
    expect(asked[0]).toEqual({ title: "Папки проекта", directory: true, multiple: true });
    answer = ["/c.json", "/d.json"];
    expect(await client.pickGoogleOAuthClient()).toBe("/c.json");
    expect(asked[2]).toEqual({
      title: "Выбрать JSON OAuth-клиента",
      directory: false,
      multiple: false,
      filters: [{ name: "JSON", extensions: ["json"] }],
    });
  });

  it("exports the map and saves it under the project id", async () => {
    const saved: Array<[string, FileContents]> = [];
    const pageShell = createPageShell({
      desktop: false,
      prompt: async () => null,
      download: (name, contents) => void saved.push([name, contents]),
    });
    const { calls, invoker } = recorder(() => '{"schemaVersion":1}');
    const outcome = await createBackendClient(invoker, pageShell).exportMap("orders-reference", ["src/a.ts"]);
    // A browser download: the notice names the file and never claims a place on disk.
    expect(outcome).toEqual({ downloaded: "orders-reference.json" });
    expect(savedNotice(outcome!, "Карта сохранена")).toBe("Скачано как orders-reference.json");
    expect(calls).toEqual([
      { command: "export_project", args: { id: "orders-reference", includedPaths: ["src/a.ts"] } },
    ]);
    expect(saved).toEqual([["orders-reference.json", '{"schemaVersion":1}']]);
  });

  it("a cancelled save writes nothing and does not produce the file", async () => {
    const produce = vi.fn(async () => "text");
    const cancelling = { ...shell, saveFile: async () => null };
    const result = await createBackendClient(recorder().invoker, cancelling).saveSelectionDocument(
      "Отчёт",
      "md",
      "Markdown",
      produce,
    );
    expect(result).toBeNull();
    expect(produce).not.toHaveBeenCalled();
  });

  it("names a selection document after its title", async () => {
    const saved: string[] = [];
    const pageShell = createPageShell({
      desktop: false,
      prompt: async () => null,
      download: (name) => void saved.push(name),
    });
    await createBackendClient(recorder().invoker, pageShell).saveSelectionDocument(
      'Итоги: "A/B" тест?',
      "pdf",
      "PDF",
      async () => new Uint8Array([37]),
    );
    expect(saved).toEqual(["Итоги- -A-B- тест-.pdf"]);
  });

  it.each([
    { title: 'a<b>c:d"e/f\\g|h?i*j', name: "a-b-c-d-e-f-g-h-i-j" },
    { title: "tab\there\u0001x\u007f", name: "tab-here-x-" },
    { title: "Отчёт. . .", name: "Отчёт" },
    { title: "***...", name: "---" },
    { title: "...  ", name: "Создать документ" },
    { title: "", name: "Создать документ" },
    { title: "я".repeat(130), name: "я".repeat(120) },
    { title: "😀".repeat(121), name: "😀".repeat(120) },
    // A cut that lands on dots and spaces leaves none at the end.
    { title: `${"я".repeat(117)} . 1234`, name: "я".repeat(117) },
    { title: `${"a".repeat(119)}.b`, name: "a".repeat(119) },
  ])("documentFileName($title)", ({ title, name }) => {
    expect(documentFileName(title)).toBe(name);
  });
});

describe("window shell", () => {
  // The window's shell commands, answered as the window answers them: `dialogs` in order.
  function windowShell(dialogs: unknown[], writeFails = "") {
    const { calls, invoker } = recorder((command) => {
      if (command.startsWith("plugin:dialog|")) return dialogs.shift() ?? null;
      if (command.startsWith("plugin:fs|") && writeFails) throw new BackendFailure(writeFails);
      return command === "export_project" ? '{"schemaVersion":1}\n' : null;
    });
    const shell = createWindowShell((command, args) => invoker.invoke(command, args));
    return { calls, client: createBackendClient(invoker, shell) };
  }

  it("exports through the save dialog and writes the text to the chosen path", async () => {
    const { calls, client } = windowShell(["/home/u/карты/orders.json"]);
    const saved = await client.exportMap("orders", []);
    expect(saved).toEqual({ written: "/home/u/карты/orders.json" });
    expect(savedNotice(saved!, "Карта сохранена")).toBe("Карта сохранена");
    expect(calls).toEqual([
      { command: "export_project", args: { id: "orders", includedPaths: [] } },
      {
        command: "plugin:dialog|save",
        args: {
          options: { defaultPath: "orders.json", filters: [{ name: "Карта Mirrowlane", extensions: ["json"] }] },
        },
      },
      {
        command: "plugin:fs|write_text_file",
        args: { path: "/home/u/карты/orders.json", contents: '{"schemaVersion":1}\n' },
      },
    ]);
  });

  it("writes nothing when the save dialog is cancelled, and fails with the write's error", async () => {
    const cancelled = windowShell([null]);
    const produce = vi.fn(async () => "text");
    expect(await cancelled.client.saveSelectionDocument("Отчёт", "md", "Markdown", produce)).toBeNull();
    expect(produce).not.toHaveBeenCalled();
    expect(cancelled.calls.map((call) => call.command)).toEqual(["plugin:dialog|save"]);

    const failing = windowShell(["/ro/orders.json"], "Permission denied");
    await expect(failing.client.exportMap("orders", [])).rejects.toThrow("Permission denied");
  });

  it("writes a binary document as its bytes", async () => {
    const { calls, client } = windowShell(["/d/Итоги.pdf"]);
    await client.saveSelectionDocument("Итоги", "pdf", "PDF", async () => new Uint8Array([37, 80, 0, 255]));
    expect(calls[1]).toEqual({
      command: "plugin:fs|write_file",
      args: { path: "/d/Итоги.pdf", contents: [37, 80, 0, 255] },
    });
  });

  it("chooses folders and the OAuth client file in the window's open dialog", async () => {
    const { calls, client } = windowShell([["/src/a", "/src/b"], null, "/k/client.json", null]);
    expect(await client.pickFolders()).toEqual(["/src/a", "/src/b"]);
    expect(await client.pickFolders()).toEqual([]);
    expect(await client.pickGoogleOAuthClient()).toBe("/k/client.json");
    expect(await client.pickGoogleOAuthClient()).toBeNull();
    expect(calls.slice(0, 1)).toEqual([
      {
        command: "plugin:dialog|open",
        args: { options: { title: "Папки проекта", directory: true, multiple: true, filters: [] } },
      },
    ]);
    expect(calls[2]).toEqual({
      command: "plugin:dialog|open",
      args: {
        options: {
          title: "Выбрать JSON OAuth-клиента",
          directory: false,
          multiple: false,
          filters: [{ name: "JSON", extensions: ["json"] }],
        },
      },
    });
  });
});

describe("mapAssist", () => {
  // A map_assist call that stays open until the test answers it, with its channels at hand.
  function assistant() {
    const calls: Call[] = [];
    let channels: Record<string, Channel<unknown>> = {};
    let finish!: (answer: unknown) => void;
    let fail!: (error: unknown) => void;
    const invoker: Invoker = {
      invoke: async <T>(command: string, args: unknown = {}) => {
        const record = args as CallArgs;
        calls.push({
          command,
          args: Object.fromEntries(Object.entries(record).filter(([, value]) => !(value instanceof Channel))),
        });
        if (command !== "map_assist") return null as T;
        channels = Object.fromEntries(
          Object.entries(record).filter((entry): entry is [string, Channel<unknown>] => entry[1] instanceof Channel),
        );
        return new Promise<T>((resolve, reject) => {
          finish = resolve as (answer: unknown) => void;
          fail = reject;
        });
      },
      listen: () => () => undefined,
    };
    const client = createBackendClient(invoker, shell, () => "ru");
    return {
      calls,
      client,
      channels: () => channels,
      finish: (answer: unknown) => finish(answer),
      fail: (error: unknown) => fail(error),
    };
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("sends the scope at the top level with six channels, and holds phase changes until ready", async () => {
    const a = assistant();
    const run = new RunControl("run-1");
    const done = a.client.mapAssist(
      "p1",
      "c1",
      [{ role: "user", text: "Построй схему" }],
      undefined,
      { folderIds: ["primary"], allowEdits: true },
      undefined,
      { run, chooseChatIcon: true },
    );
    await settle();
    expect(a.calls[0]).toEqual({
      command: "map_assist",
      args: {
        id: "p1",
        focusedCard: "c1",
        messages: [{ role: "user", text: "Построй схему" }],
        chooseChatIcon: true,
        language: "ru",
        requestId: "run-1",
        folderIds: ["primary"],
        allowEdits: true,
      },
    });
    expect(Object.keys(a.channels()).sort()).toEqual([
      "onActivity",
      "onApproval",
      "onPreview",
      "onProgress",
      "onReady",
      "onTool",
    ]);

    run.setPhase("paused");
    await settle();
    expect(a.calls).toHaveLength(1);
    a.channels()["onReady"]!.onmessage?.(null);
    await settle();
    run.setPhase("running");
    run.setPhase("cancelled");
    run.setPhase("running");
    await settle();
    expect(a.calls.slice(1)).toEqual([
      { command: "control_map_assist", args: { requestId: "run-1", phase: "paused" } },
      { command: "control_map_assist", args: { requestId: "run-1", phase: "running" } },
      { command: "control_map_assist", args: { requestId: "run-1", phase: "cancelled" } },
    ]);

    a.finish({
      reply: { type: "answer", text: "Готово" },
      changeId: "ch1",
      titleChange: null,
      chatIcon: "api",
      files: [],
    });
    expect(await done).toEqual({ type: "answer", text: "Готово", changeId: "ch1", titleChange: null, chatIcon: "api" });
    // The subscription ended with the call.
    const count = a.calls.length;
    run.setPhase("paused");
    await settle();
    expect(a.calls).toHaveLength(count);
  });

  it("a ready run that is still running sends nothing at once", async () => {
    const a = assistant();
    const run = new RunControl("run-2");
    void a.client.mapAssist("p1", null, [], undefined, {}, undefined, { run });
    await settle();
    a.channels()["onReady"]!.onmessage?.(null);
    await settle();
    expect(a.calls.map((call) => call.command)).toEqual(["map_assist"]);
    a.finish({ reply: { text: "x" } });
  });

  it("hands approvals over with a decision, and an empty message closes the prompt", async () => {
    const a = assistant();
    const run = new RunControl("run-3");
    const seen: unknown[] = [];
    let decide: ((allowed: boolean) => Promise<void>) | null = null;
    void a.client.mapAssist("p1", null, [], undefined, {}, undefined, {
      run,
      onApproval: (request, decision) => {
        seen.push(request);
        if (decision) decide = decision;
      },
    });
    await settle();
    a.channels()["onApproval"]!.onmessage?.({ id: "ap-1", tool: "write_file" });
    await decide!(true);
    a.channels()["onApproval"]!.onmessage?.(null);
    expect(seen).toEqual([{ id: "ap-1", tool: "write_file" }, null]);
    expect(a.calls.at(-1)).toEqual({
      command: "respond_tool_approval",
      args: { requestId: "run-3", approvalId: "ap-1", allowed: true },
    });
    a.finish({ reply: { text: "x" } });
  });

  it.each([
    { answer: { reply: null, error: "Подключите AI в настройках" }, message: "Подключите AI в настройках" },
    { answer: { reply: null, error: null }, message: "Missing assistant reply" },
    { answer: {}, message: "Missing assistant reply" },
  ])("fails without a reply: $message", async ({ answer, message }) => {
    const a = assistant();
    const done = a.client.mapAssist("p1", null, [], undefined, {}, undefined);
    await settle();
    a.finish(answer);
    await expect(done).rejects.toThrow(message);
  });

  it("reports changed files before it resolves", async () => {
    const a = assistant();
    const order: string[] = [];
    const done = a.client
      .mapAssist("p1", null, [], undefined, {}, undefined, { onFiles: (files) => order.push(`files:${files.length}`) })
      .then(() => order.push("done"));
    await settle();
    a.finish({ reply: { text: "x" }, files: [{ path: "a" }, { path: "b" }] });
    await done;
    expect(order).toEqual(["files:2", "done"]);
  });

  it("a failed control call is logged and the next one still goes", async () => {
    const calls: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let channels: Record<string, Channel<unknown>> = {};
    const invoker: Invoker = {
      invoke: async <T>(command: string, args: unknown = {}) => {
        if (command === "map_assist") {
          channels = args as Record<string, Channel<unknown>>;
          return new Promise<T>(() => undefined);
        }
        calls.push(`${command}:${(args as CallArgs)["phase"]}`);
        if (calls.length === 1) throw new Error("Command control_map_assist not found");
        return null as T;
      },
      listen: () => () => undefined,
    };
    const run = new RunControl();
    void createBackendClient(invoker, shell).mapAssist("p1", null, [], undefined, {}, undefined, { run });
    await settle();
    channels["onReady"]!.onmessage?.(null);
    run.setPhase("paused");
    run.setPhase("running");
    await settle();
    expect(calls).toEqual(["control_map_assist:paused", "control_map_assist:running"]);
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });
});

describe("RunControl", () => {
  it("ignores unchanged phases and never leaves cancelled", () => {
    const run = new RunControl();
    const seen: string[] = [];
    run.subscribe((phase) => seen.push(phase));
    run.setPhase("running");
    run.setPhase("paused");
    run.setPhase("paused");
    run.setPhase("cancelled");
    run.setPhase("running");
    expect(seen).toEqual(["paused", "cancelled"]);
    expect(run.phase).toBe("cancelled");
    expect(run.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe("LivePreview", () => {
  function frames() {
    const queue = new Map<number, () => void>();
    let next = 1;
    const scheduler: FrameScheduler = {
      request: (callback) => (queue.set(next, callback), next++),
      cancel: (handle) => void queue.delete(handle),
    };
    const draw = () => {
      const callbacks = [...queue.values()];
      queue.clear();
      callbacks.forEach((callback) => callback());
    };
    return { scheduler, draw, pending: () => queue.size };
  }

  it("publishes the latest text at most once a frame", () => {
    const f = frames();
    const preview = new LivePreview(f.scheduler);
    const published: string[] = [];
    preview.subscribe((text) => published.push(text));
    preview.push("Се");
    preview.push("Серв");
    preview.push("Сервис");
    expect(f.pending()).toBe(1);
    expect(preview.snapshot()).toBe("");
    f.draw();
    expect(published).toEqual(["Сервис"]);
    expect(preview.snapshot()).toBe("Сервис");
    preview.push("Сервис");
    f.draw();
    expect(published).toEqual(["Сервис"]);
  });

  it("stop cancels the pending frame and ignores later pushes", () => {
    const f = frames();
    const preview = new LivePreview(f.scheduler);
    const published: string[] = [];
    preview.subscribe((text) => published.push(text));
    preview.push("a");
    preview.stop();
    expect(f.pending()).toBe(0);
    preview.push("b");
    f.draw();
    expect(published).toEqual([]);
    expect(preview.snapshot()).toBe("");
  });
});
