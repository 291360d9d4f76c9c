import { beforeEach, describe, expect, it } from "vitest";
import { CHAT_CLOSED_KEEP_MS, chatBaseKey } from "./chatStorage";
import { ChatStore, keptMessages, type ChatMessage, type Owner } from "./chatStore";

// A storage with a size limit, as a browser's local storage has.
class LimitedStorage implements Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length"> {
  readonly items = new Map<string, string>();
  constructor(public limit = Infinity) {}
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
    const used = [...this.items].reduce((n, [k, v]) => (k === key ? n : n + k.length + v.length), 0);
    if (used + key.length + value.length > this.limit) throw new DOMException("full", "QuotaExceededError");
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const owner: Owner = { accountId: null, projectId: "p1" };
const base = chatBaseKey(null, "p1");
const user = (text: string): ChatMessage => ({ role: "user", text });
const answer = (text: string): ChatMessage => ({ role: "assistant", text });

let storage: LimitedStorage;
let now: number;
let ids: number;
let failures: number;
let store: ChatStore;
beforeEach(() => {
  storage = new LimitedStorage();
  now = 1_800_000_000_000;
  ids = 0;
  failures = 0;
  store = new ChatStore({ storage, now: () => now, uuid: () => `id-${++ids}`, onStorageFailure: () => failures++ });
});

describe("chat index", () => {
  it("starts with one initial chat and keeps an open chat active", () => {
    expect(store.chatIndex(owner)).toEqual({ active: "initial", entries: [{ id: "initial", title: "" }] });
    const second = store.selectChat(owner);
    expect(store.chatIndex(owner).active).toBe(second);
    // A stored index whose active chat is closed makes the first open one active.
    storage.setItem(base, JSON.stringify({ active: "a", entries: [{ id: "a", title: "", closedAt: 1 }, { id: "b" }] }));
    expect(store.chatIndex(owner).active).toBe("b");
    // With none open a new chat is added.
    storage.setItem(base, JSON.stringify({ active: "a", entries: [{ id: "a", title: "", closedAt: 1 }] }));
    expect(store.chatIndex(owner).entries.map((e) => e.id)).toEqual(["a", "id-2"]);
  });

  it("reads only messages with a role and a text", () => {
    storage.setItem(
      `${base}.initial`,
      JSON.stringify([user("a"), { role: "system", text: "x" }, { role: "user" }, 5, null, answer("b")]),
    );
    expect(store.chatMessages(owner, "initial")).toEqual([user("a"), answer("b")]);
  });
});

describe("closing and restoring", () => {
  it("drops a never used chat without asking and without offering it back", () => {
    const fresh = store.selectChat(owner);
    expect(store.closeNeedsConfirmation(owner, fresh)).toBeNull();
    store.closeChat(owner, fresh);
    expect(store.chatIndex(owner).entries.map((e) => e.id)).toEqual(["initial"]);
    expect(store.recentlyClosed(owner)).toEqual([]);
  });

  it("asks for a conversation or a draft, keeps the conversation for three days and restores it", () => {
    store.storeMessages(owner, "initial", [user("How do tides work?\nsecond line"), answer("The moon.")]);
    const other = store.selectChat(owner);
    store.setChatDraft(owner, other, "unsent");
    expect(store.closeNeedsConfirmation(owner, "initial")).toEqual({ conversation: true, draft: false });
    expect(store.closeNeedsConfirmation(owner, other)).toEqual({ conversation: false, draft: true });

    store.selectChat(owner, "initial");
    const index = store.closeChat(owner, "initial");
    // The next open chat to the right becomes active.
    expect(index.active).toBe(other);
    const closed = store.recentlyClosed(owner);
    expect(closed.map((e) => [e.id, e.title, e.closedAt])).toEqual([["initial", "How do tides work?", now]]);
    expect(closed[0]!.statusChanged).toBe(true);

    now += CHAT_CLOSED_KEEP_MS - 1;
    expect(store.recentlyClosed(owner)).toHaveLength(1);
    expect(store.restoreChat(owner, "initial").active).toBe("initial");
    expect(store.chatIndex(owner).entries.find((e) => e.id === "initial")?.closedAt).toBeUndefined();
    expect(store.chatMessages(owner, "initial")).toHaveLength(2);

    store.closeChat(owner, "initial");
    now += CHAT_CLOSED_KEEP_MS + 1;
    expect(store.recentlyClosed(owner)).toEqual([]);
  });

  it("gives two chats closed in the same millisecond different times, newest first", () => {
    const a = store.selectChat(owner);
    store.storeMessages(owner, a, [user("a")]);
    const b = store.selectChat(owner);
    store.storeMessages(owner, b, [user("b")]);
    store.closeChat(owner, a);
    store.closeChat(owner, b);
    const closed = store.recentlyClosed(owner);
    expect(closed.map((e) => e.id)).toEqual([b, a]);
    expect(closed[0]!.closedAt).toBe(now + 1);
    // Closing the last open chat opens a new one.
    expect(store.closeChat(owner, "initial").entries.filter((e) => e.closedAt === undefined)).toHaveLength(1);
  });

  it("removes a closed chat's drafts and queue", () => {
    store.storeMessages(owner, "initial", [user("q")]);
    store.setQueue(owner, "initial", [{ text: "next" }]);
    store.closeChat(owner, "initial");
    expect(storage.getItem(`${base}.input.initial`)).toBeNull();
  });
});

describe("stored messages", () => {
  it("keeps the last 100, and the last question when it would fall out", () => {
    const many = Array.from({ length: 101 }, (_, i) => answer(`a${i}`));
    expect(keptMessages(many).map((m) => m.text)).toEqual(many.slice(1).map((m) => m.text));
    const asked = [user("question"), ...Array.from({ length: 100 }, (_, i) => answer(`a${i}`))];
    const kept = keptMessages(asked);
    expect(kept).toHaveLength(100);
    expect(kept[0]!.text).toBe("question");
    expect(kept[1]!.text).toBe("a1");
  });

  it("keeps tool events from the newest back within the budget", () => {
    const tools = [{ name: "x", output: "y".repeat(60_000) }];
    const kept = keptMessages([answer("old"), { ...answer("older"), tools }, { ...answer("newest"), tools }]);
    expect(kept.map((m) => m.tools !== undefined)).toEqual([false, false, true]);
  });

  it("titles the chat by its first question, trimmed to 100 characters, and keeps a chosen icon", () => {
    store.storeMessages(owner, "initial", [answer("hello"), user(`  ${"é".repeat(120)}\nmore`)], "layers");
    const entry = store.chatIndex(owner).entries[0]!;
    expect(entry.title).toBe("é".repeat(100));
    expect(entry.icon).toBe("layers");
    expect(entry.pending).toBeDefined();
    store.storeMessages(owner, "initial", [user("other")], "book");
    expect(store.chatIndex(owner).entries[0]).toMatchObject({ title: "é".repeat(100), icon: "layers" });
  });
});

describe("drafts and queue", () => {
  it("removes the input key when both are empty, and a sent draft only when unchanged", () => {
    store.setChatDraft(owner, "initial", "hello");
    store.setChatDraft(owner, "initial", "follow", "reading:c1");
    store.setQueue(owner, "initial", [{ text: "hello" }], { field: "composer", text: "hello" });
    expect(store.chatDraft(owner, "initial")).toBe("");
    expect(store.chatDraft(owner, "initial", "reading:c1")).toBe("follow");
    store.setQueue(owner, "initial", [], { field: "reading:c1", text: "changed meanwhile" });
    expect(store.chatDraft(owner, "initial", "reading:c1")).toBe("follow");
    store.setChatDraft(owner, "initial", "", "reading:c1");
    expect(storage.getItem(`${base}.input.initial`)).toBeNull();
    expect(store.hasDraftOrQueue(owner, "initial")).toBe(false);
  });
});

describe("the first message without a project", () => {
  it("moves the no-project chats' input to the new project and starts the no-project chats over", () => {
    const draft: Owner = { accountId: null, projectId: null };
    const other = store.selectChat(draft);
    store.setChatDraft(draft, other, "later");
    const used = store.selectChat(draft);
    store.setChatDraft(draft, used, "half a thought", "reading:c1");
    // A no-project chat with nothing typed leaves nothing behind in the project.
    const idle = store.selectChat(draft);
    store.selectChat(draft, used);
    store.moveDraftChat(null, "p1", { id: "q1", text: "Построй схему" });

    const index = store.chatIndex(owner);
    expect(index.active).toBe(used);
    expect(index.entries.map((e) => e.id)).toEqual(["initial", other, used]);
    expect(index.entries.map((e) => e.id)).not.toContain(idle);
    expect(store.queuedMessages(owner, used)).toEqual([{ id: "q1", text: "Построй схему" }]);
    expect(store.chatDraft(owner, used, "reading:c1")).toBe("half a thought");
    expect(store.chatDraft(owner, other)).toBe("later");
    expect(store.queuedMessages(owner, other)).toEqual([]);

    expect(store.chatIndex(draft)).toEqual({ active: "initial", entries: [{ id: "initial", title: "" }] });
    for (const id of [other, used]) expect(store.hasDraftOrQueue(draft, id)).toBe(false);
    expect(JSON.parse(storage.getItem(`${chatBaseKey(null, null)}.workspace`)!)).toEqual({ projectId: "p1" });
  });
});

describe("full storage", () => {
  it("makes room from expired closed chats only, and never blocks the chat", () => {
    // An expired closed chat in another project, and an open chat of a third.
    const oldOwner: Owner = { accountId: null, projectId: "old" };
    const liveOwner: Owner = { accountId: null, projectId: "live" };
    store.storeMessages(oldOwner, "initial", [user("x".repeat(4000))]);
    store.closeChat(oldOwner, "initial");
    store.storeMessages(liveOwner, "initial", [user("y".repeat(4000))]);
    now += CHAT_CLOSED_KEEP_MS + 1;
    storage.limit = [...storage.items].reduce((n, [k, v]) => n + k.length + v.length, 0) + 1000;

    // Room comes from the expired chat.
    store.storeMessages(owner, "initial", [user("z".repeat(3000))]);
    expect(failures).toBe(0);
    expect(storage.getItem(`${chatBaseKey(null, "old")}.initial`)).toBeNull();
    expect(store.chatMessages(liveOwner, "initial")[0]!.text).toBe("y".repeat(4000));

    // With nothing left to remove, the write lives in memory and is reported; reads find it.
    store.storeMessages(owner, "initial", [user("z".repeat(3000)), answer("w".repeat(6000))]);
    expect(failures).toBe(1);
    expect(store.chatMessages(owner, "initial")).toHaveLength(2);
    expect(store.chatMessages(liveOwner, "initial")).toHaveLength(1);
  });
});
