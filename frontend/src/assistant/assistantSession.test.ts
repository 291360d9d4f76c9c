// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BusyGuard } from "../app/busy";
import type { BackendClient, MapAssistOptions, MapAssistResult } from "../backend/client";
import type { ProjectView } from "../backend/types";
import { ChatStore } from "../chats/chatStore";
import { AssistantSession, type AssistantHost, type ChatKey } from "./assistantSession";
import { MessageFiles } from "./messageFiles";

// One call of the stubbed `mapAssist`, held until the test answers it.
interface Call {
  messages: Array<{ role: string; text: string }>;
  scope: Record<string, unknown>;
  options: MapAssistOptions;
  preview: ((p: { body: string }) => void) | undefined;
  resolve: (reply: MapAssistResult) => void;
  reject: (error: unknown) => void;
}

const view = {
  project: {
    schemaVersion: 1,
    projectId: "p",
    title: "P",
    rootCardId: "a",
    cards: [{ id: "a", title: "A", body: "" }],
  },
  importPath: null,
  repository: null,
  folders: [],
  route: ["a"],
  stale: [],
  access: "owner",
} as ProjectView;

const reply = (fields: Record<string, unknown>): MapAssistResult => ({
  changeId: null,
  titleChange: null,
  chatIcon: null,
  ...fields,
});

// Frames run at once, so the live preview publishes every push.
beforeEach(() => vi.stubGlobal("requestAnimationFrame", (callback: () => void) => (callback(), 1)));
afterEach(() => vi.unstubAllGlobals());

function setup() {
  const calls: Call[] = [];
  const backend = {
    mapAssist: (
      _id: string,
      _card: string | null,
      messages: Call["messages"],
      preview: Call["preview"],
      scope: Call["scope"],
      _activity: unknown,
      options: MapAssistOptions,
    ) =>
      new Promise<MapAssistResult>((resolve, reject) =>
        calls.push({ messages, scope, options, preview, resolve, reject }),
      ),
  } as unknown as BackendClient;
  const store = new ChatStore({ storage: null });
  const notices: string[] = [];
  const host: AssistantHost = {
    backend,
    store,
    guard: new BusyGuard(),
    files: new MessageFiles(null),
    accountId: () => null,
    openView: () => view,
    activeChat: (owner) => store.chatIndex(owner).active,
    showProject: () => {},
    reloadLibrary: async () => {},
    openConversation: () => {},
    showWholeMap: () => {},
    requestSync: () => {},
    notice: (text) => notices.push(text),
    clarify: () => {},
  };
  const session = new AssistantSession(host);
  const key: ChatKey = { accountId: null, projectId: "p", chatId: "initial" };
  const gate = { dialogOpen: false, editingCard: false, aiConnected: true };
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { session, store, calls, key, gate, notices, flush, owner: { accountId: null, projectId: "p" } };
}

describe("the assistant session", () => {
  it("sends the first message without a project from the new project's chat queue", async () => {
    const { session, store, calls, flush, owner } = setup();
    const draft = { accountId: null, projectId: null };
    const chat = store.selectChat(draft);
    store.setChatDraft(draft, chat, "kept", "reading:a");
    const message = { id: "m1", view: "reading" as const, text: "Построй схему", scope: {}, card: "a", next: true };
    const sent = session.sendFirstMessage("p", message);
    expect(calls).toHaveLength(1);
    expect(calls[0]!.messages).toEqual([{ role: "user", text: "Построй схему" }]);
    // Sent from the queue it was put in: the queue is empty again and the other draft stays.
    expect(store.chatIndex(owner).active).toBe(chat);
    expect(store.queuedMessages(owner, chat)).toEqual([]);
    expect(store.chatDraft(owner, chat, "reading:a")).toBe("kept");
    expect(store.chatMessages(owner, chat).map((m) => m.id)).toEqual(["m1"]);
    expect(store.chatIndex(draft).entries.map((e) => e.id)).toEqual(["initial"]);
    calls[0]!.resolve(reply({ type: "answer", text: "Готово" }));
    await sent;
    await flush();
    expect(store.chatMessages(owner, chat).map((m) => m.text)).toEqual(["Построй схему", "Готово"]);
  });

  it("queues a message while a request runs and sends it once the answer is in", async () => {
    const { session, store, calls, key, gate, flush, owner } = setup();
    session.submit(key, "first", "scheme", "a", { aiConnected: true, editingCard: false });
    session.pump("scheme", gate);
    expect(calls).toHaveLength(1);
    session.submit(key, "second", "scheme", "a", { aiConnected: true, editingCard: false });
    session.pump("scheme", gate);
    expect(calls).toHaveLength(1);
    expect(session.queue(key).map((m) => m.text)).toEqual(["second"]);
    calls[0]!.resolve(reply({ type: "answer", text: "one" }));
    await flush();
    session.pump("scheme", gate);
    expect(calls).toHaveLength(2);
    expect(calls[1]!.messages.map((m) => m.text)).toEqual(["first", "one", "second"]);
    expect(session.queue(key)).toEqual([]);
    calls[1]!.resolve(reply({ type: "answer", text: "two" }));
    await flush();
    expect(store.chatMessages(owner, "initial").map((m) => [m.role, m.text])).toEqual([
      ["user", "first"],
      ["assistant", "one"],
      ["user", "second"],
      ["assistant", "two"],
    ]);
  });

  it("steering a paused request cancels it, keeps its partial answer as interrupted and inherits its edits", async () => {
    const { session, store, calls, key, gate, flush, owner } = setup();
    session.submit(key, "Построй новую схему сервиса", "scheme", "a", { aiConnected: true, editingCard: false });
    session.pump("scheme", gate);
    expect(calls[0]!.scope["allowEdits"]).toBe(true);
    calls[0]!.preview?.({ body: "Начинаю" });
    calls[0]!.options.onProgress?.("Смотрю карточки");
    session.pause();
    expect(calls[0]!.options.run!.phase).toBe("paused");
    session.submit(key, "а лучше так", "scheme", "a", { aiConnected: true, editingCard: false });
    expect(calls[0]!.options.run!.phase).toBe("cancelled");
    calls[0]!.reject(new Error("Запрос отменён"));
    await flush();
    session.pump("scheme", gate);
    expect(calls).toHaveLength(2);
    // The interrupted answer is kept but never sent again; the steer may edit as the old one could.
    expect(calls[1]!.messages.map((m) => m.text)).toEqual(["Построй новую схему сервиса", "а лучше так"]);
    expect(calls[1]!.scope["allowEdits"]).toBe(true);
    const stored = store.chatMessages(owner, "initial");
    expect(stored[1]).toMatchObject({
      role: "assistant",
      text: "Начинаю",
      interrupted: true,
      progress: "Смотрю карточки",
    });
  });

  it("a cancelled run with nothing to show stores nothing; a failure keeps its tools and holds the queue", async () => {
    const { session, store, calls, key, gate, flush, owner, notices } = setup();
    session.submit(key, "hello", "scheme", null, { aiConnected: true, editingCard: false });
    session.pump("scheme", gate);
    session.cancelChat(key);
    calls[0]!.reject(new Error("cancelled"));
    await flush();
    expect(store.chatMessages(owner, "initial").map((m) => m.role)).toEqual(["user"]);

    // The unanswered question is retried, and fails with a tool event on record.
    expect(session.canRetry(key)).toBe(true);
    void session.retry(key, "scheme").catch(() => {});
    await flush();
    calls[1]!.options.onTool?.({ id: "t1", name: "read_cards", arguments: "{}" });
    session.submit(key, "later", "scheme", null, { aiConnected: true, editingCard: false });
    calls[1]!.reject(new Error("AI недоступен"));
    await flush();
    expect(session.failure(key, "scheme")).toEqual({
      error: "AI недоступен",
      tools: [{ id: "t1", name: "read_cards", arguments: "{}" }],
    });
    expect(notices).toContain("AI недоступен");
    session.pump("scheme", gate);
    expect(calls).toHaveLength(2);
    expect(session.queue(key).map((m) => m.text)).toEqual(["later"]);
    // "Send now" marks it to go next, past the failure.
    session.sendNow(key, session.queue(key)[0]!.id);
    session.pump("scheme", gate);
    expect(calls).toHaveLength(3);
  });

  it("refuses what cannot be taken, and too long a message with its own text", () => {
    const { session, key } = setup();
    expect(() => session.submit(key, "x", "scheme", null, { aiConnected: false, editingCard: false })).toThrow(
      "Подождите завершения текущей операции",
    );
    expect(() => session.submit(key, "x", "scheme", null, { aiConnected: true, editingCard: true })).toThrow();
    expect(() =>
      session.submit(key, "ы".repeat(131_073), "scheme", null, { aiConnected: true, editingCard: false }),
    ).toThrow("Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.");
    expect(session.queue(key)).toEqual([]);
  });

  it("stores a clarification as its numbered options and a change with its ids", async () => {
    const { session, store, calls, key, gate, flush, owner } = setup();
    session.submit(key, "Что делать?", "reading", null, { aiConnected: true, editingCard: false });
    session.pump("reading", gate);
    calls[0]!.resolve(reply({ type: "clarify", question: "Какую?", options: ["A", "B"] }));
    await flush();
    session.submit(key, "A", "reading", null, { aiConnected: true, editingCard: false });
    session.pump("reading", gate);
    calls[1]!.options.onFiles?.([{ folderId: "f", folderName: "F", path: "x", before: "1", after: "2" }]);
    calls[1]!.resolve(reply({ type: "changed", text: "Готово.", changeId: "op-1", project: view }));
    await flush();
    const stored = store.chatMessages(owner, "initial");
    expect(stored[1]!.text).toBe("Какую?\n1. A\n2. B");
    expect(stored[3]).toMatchObject({ text: "Готово.", changeId: "op-1", fileChangesId: calls[1]!.options.run!.id });
  });
});
