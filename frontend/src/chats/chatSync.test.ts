import { beforeEach, describe, expect, it } from "vitest";
import { CHAT_CLOSED_KEEP_MS } from "./chatStorage";
import { ChatStore, type ChatMessage } from "./chatStore";
import { cappedMessages, containsRun, projectsToSync, syncProjectChats, type ProjectChatRequest } from "./chatSync";

class MemoryStorage implements Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length"> {
  readonly items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

// The account service's chats as the service keeps them: a version per chat, saves refused
// when the version is not the stored one.
class Service {
  readonly chats = new Map<string, Record<string, unknown>>();
  readonly requests: Array<Record<string, unknown>> = [];
  fail: string | null = null;
  // Runs before a request is answered, as another device or the user would act meanwhile.
  meanwhile: ((request: Record<string, unknown>) => void) | null = null;
  readonly request: ProjectChatRequest = async (request) => {
    this.requests.push(request);
    this.meanwhile?.(request);
    if (this.fail) throw new Error(this.fail);
    const id = request["id"] as string;
    switch (request["action"]) {
      case "list":
        return [...this.chats.values()].map((c) => ({ id: c["id"], version: c["version"] }));
      case "read":
        if (!this.chats.has(id)) throw new Error("CHAT_NOT_FOUND");
        return structuredClone(this.chats.get(id));
      case "save": {
        const stored = (this.chats.get(id)?.["version"] as number | undefined) ?? 0;
        if (request["version"] !== stored) throw new Error("CHAT_VERSION_CONFLICT");
        const { action: _a, accountId: _b, projectId: _c, ...chat } = request;
        this.chats.set(id, { ...structuredClone(chat), version: stored + 1 });
        return { version: stored + 1, icon: chat["icon"], closedAt: chat["closedAt"] };
      }
    }
    return null;
  };
}

const owner = { accountId: "acct-1", projectId: "p1" };
const user = (text: string): ChatMessage => ({ role: "user", text });
const answer = (text: string): ChatMessage => ({ role: "assistant", text });

let service: Service;
let now: number;
let ids: number;
const device = () => new ChatStore({ storage: new MemoryStorage(), now: () => now, uuid: () => `id-${++ids}` });
const sync = (store: ChatStore) =>
  syncProjectChats(store, owner, service.request, { now: () => now, uuid: () => `id-${++ids}` });

beforeEach(() => {
  service = new Service();
  now = 1_800_000_000_000;
  ids = 0;
});

describe("chat sync between two devices", () => {
  it("saves a changed chat once and brings it to the other device in place of its untouched first chat", async () => {
    const a = device();
    a.storeMessages(owner, "initial", [user("Как устроен модуль?"), answer("Так.")], "map");
    expect(await sync(a)).toBe(true);
    const saved = a.chatIndex(owner).entries[0]!;
    expect(saved).toMatchObject({ id: "initial", version: 1, title: "Как устроен модуль?", icon: "map" });
    expect(saved.pending).toBeUndefined();
    // Nothing changed: nothing is saved again.
    service.requests.length = 0;
    expect(await sync(a)).toBe(false);
    expect(service.requests.map((r) => r["action"])).toEqual(["list"]);

    const fresh = device();
    expect(await sync(fresh)).toBe(true);
    const index = fresh.chatIndex(owner);
    expect(index.active).toBe("initial");
    expect(index.entries).toEqual([{ id: "initial", title: "Как устроен модуль?", icon: "map", version: 1 }]);
    expect(fresh.chatMessages(owner, "initial").map((m) => m.text)).toEqual(["Как устроен модуль?", "Так."]);
  });

  it("keeps both conversations of a chat edited on two devices", async () => {
    const a = device();
    const b = device();
    a.storeMessages(owner, "chat", [user("Первый вопрос"), answer("Ответ")]);
    await sync(a);
    await sync(b);
    a.storeMessages(owner, "chat", [...a.chatMessages(owner, "chat"), user("С устройства A")]);
    b.storeMessages(owner, "chat", [...b.chatMessages(owner, "chat"), user("С устройства B")]);
    await sync(a);
    await sync(b);

    const entries = b.chatIndex(owner).entries.filter((e) => e.id !== "initial");
    expect(entries).toHaveLength(2);
    const copy = entries[1]!;
    expect(entries[0]!.id).toBe("chat");
    expect(copy.pending).toBeDefined();
    expect(b.chatMessages(owner, "chat").at(-1)!.text).toBe("С устройства A");
    expect(b.chatMessages(owner, copy.id).at(-1)!.text).toBe("С устройства B");
    // The copy goes out with the next run, and the first device gets it too.
    await sync(b);
    await sync(a);
    expect(a.chatMessages(owner, copy.id).at(-1)!.text).toBe("С устройства B");
  });

  it("a remote chat that only extends the local one replaces it without a copy", async () => {
    const a = device();
    const b = device();
    a.storeMessages(owner, "chat", [user("Вопрос")]);
    await sync(a);
    await sync(b);
    a.storeMessages(owner, "chat", [user("Вопрос"), answer("Ответ")]);
    await sync(a);
    // B changed its title locally only through the same messages: no conflict.
    b.storeMessages(owner, "chat", [user("Вопрос")]);
    await sync(b);
    expect(b.chatIndex(owner).entries.map((e) => e.id)).toEqual(["chat"]);
    expect(b.chatMessages(owner, "chat")).toHaveLength(2);
  });

  it("drops chats closed past three days and never synced; keeps unsynced work of a chat gone remotely", async () => {
    const a = device();
    a.storeMessages(owner, "old", [user("Давно")]);
    a.storeMessages(owner, "kept", [user("Нужное")]);
    a.storeMessages(owner, "gone", [user("Удалено на сервере")]);
    a.closeChat(owner, "old");
    service.fail = "ACCOUNT_UNAVAILABLE";
    await sync(a);
    service.fail = null;
    now += CHAT_CLOSED_KEEP_MS + 1;
    await sync(a);
    expect(a.chatIndex(owner).entries.map((e) => e.id)).not.toContain("old");
    expect(a.chatMessages(owner, "old")).toEqual([]);
    expect(service.chats.has("old")).toBe(false);

    // Removed on the service: unsynced changes move to a new chat, a clean copy just goes.
    a.storeMessages(owner, "kept", [user("Нужное"), answer("Правка")]);
    service.chats.delete("kept");
    service.chats.delete("gone");
    await sync(a);
    const ids = a.chatIndex(owner).entries.map((e) => e.id);
    expect(ids).not.toContain("gone");
    expect(ids).not.toContain("kept");
    const moved = a.chatIndex(owner).entries.find((e) => e.title === "Нужное")!;
    expect(a.chatMessages(owner, moved.id).map((m) => m.text)).toEqual(["Нужное", "Правка"]);
  });

  it("a change made while a save is under way keeps its pending mark and goes out next time", async () => {
    const a = device();
    a.storeMessages(owner, "chat", [user("Один")]);
    service.meanwhile = (request) => {
      if (request["action"] !== "save") return;
      service.meanwhile = null;
      a.storeMessages(owner, "chat", [user("Один"), answer("Два")]);
    };
    await sync(a);
    const entry = a.chatIndex(owner).entries.find((e) => e.id === "chat")!;
    expect(entry.version).toBe(1);
    expect(entry.pending).toBeDefined();
    await sync(a);
    expect((service.chats.get("chat")!["messages"] as unknown[]).length).toBe(2);
    expect(a.chatIndex(owner).entries.find((e) => e.id === "chat")!.pending).toBeUndefined();
  });

  it("a version conflict waits for the next run; other errors end the run without changes", async () => {
    const a = device();
    a.storeMessages(owner, "chat", [user("Один")]);
    service.chats.set("chat", { id: "chat", title: "", version: 3, messages: [user("Другое")] });
    const listed = service.request;
    // The list hides the remote version, so the save meets a conflict.
    const request: ProjectChatRequest = async (r) => (r["action"] === "list" ? [] : listed(r));
    await syncProjectChats(a, owner, request, { now: () => now });
    expect(a.chatIndex(owner).entries.find((e) => e.id === "chat")!.version).toBeUndefined();

    service.fail = "UNAUTHENTICATED";
    const before = a.chatIndex(owner);
    expect(await sync(a)).toBe(false);
    expect(a.chatIndex(owner)).toEqual(before);
  });
});

describe("save limits and runs", () => {
  it("cuts the oldest messages to fit one save", () => {
    const messages = [user("a".repeat(10)), answer("б".repeat(10)), user("c")];
    const size = (m: ChatMessage) => new TextEncoder().encode(JSON.stringify(m)).length + 1;
    expect(cappedMessages(messages, size(messages[2]!) + size(messages[1]!))).toEqual(messages.slice(1));
    expect(cappedMessages(messages, size(messages[2]!) + size(messages[1]!) - 1)).toEqual(messages.slice(2));
    expect(cappedMessages(messages)).toEqual(messages);
  });

  it.each([
    { part: [], whole: [user("x")], found: true },
    { part: [user("b"), answer("c")], whole: [user("a"), user("b"), answer("c")], found: true },
    { part: [user("a"), answer("c")], whole: [user("a"), user("b"), answer("c")], found: false },
    { part: [answer("b")], whole: [user("b")], found: false },
    { part: [{ ...user("b"), id: "1" }], whole: [{ ...user("b"), id: "2" }], found: false },
    { part: [{ ...user("b"), id: "1" }], whole: [user("b")], found: true },
  ])("finds $part.length messages as one run: $found", ({ part, whole, found }) => {
    expect(containsRun(whole, part)).toBe(found);
  });

  it("covers the open project, projects with unsynced chats and empty projects without titled chats", () => {
    const a = device();
    const mine = { accountId: "acct-1", projectId: "pending" };
    a.storeMessages(mine, "initial", [user("Вопрос")]);
    a.storeMessages({ accountId: "acct-1", projectId: "titled" }, "initial", [user("Вопрос")]);
    const titled = { accountId: "acct-1", projectId: "titled" };
    a.writeSyncedIndex(titled, {
      active: "initial",
      entries: [{ id: "initial", title: "Вопрос", version: 1 }],
    });
    const library = [
      { id: "pending", cardCount: 4 },
      { id: "titled", cardCount: 0 },
      { id: "empty", cardCount: 0 },
      { id: "quiet", cardCount: 3 },
    ];
    expect(projectsToSync(a, "acct-1", "open", library)).toEqual(["open", "pending", "empty"]);
  });
});
