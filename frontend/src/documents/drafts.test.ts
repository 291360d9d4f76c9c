import { describe, expect, it } from "vitest";
import type { Card } from "../backend/types";
import {
  buildFromCards,
  canRestore,
  documentCardOrder,
  DRAFTS_KEY,
  DraftStore,
  draftKey,
  DRAFTS_SIZE_LIMIT,
  newDraft,
  parseDraftKey,
  readDraft,
  replaceBody,
  restoreCheckpoint,
  type DocumentDraft,
} from "./drafts";

// A local storage whose writes can be refused, or limited to a number of characters.
class PageStorage implements Storage {
  items = new Map<string, string>();
  refuse = false;
  quota = Infinity;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.refuse || value.length > this.quota) throw new DOMException("full", "QuotaExceededError");
    this.items.set(key, value);
  }
}

const cards: Card[] = [
  { id: "b", title: "Второй", body: "См. [первый](card:a)." },
  { id: "a", title: "Первый", body: "Текст." },
];

function draftOf(projectId: string, ids: string[], updatedAt: number, body = "text"): DocumentDraft {
  const built = buildFromCards(cards, "Проект");
  return newDraft(draftKey(projectId, ids), ids, { ...built, bodies: { ...built.bodies, markdown: body } }, updatedAt);
}

describe("draft keys", () => {
  it("are the project and the sorted card ids, and only those read back", () => {
    expect(draftKey("p1", ["b", "a", "b"])).toBe('["p1","a","b"]');
    expect(parseDraftKey('["p1","a","b"]')).toEqual({ projectId: "p1", cardIds: ["a", "b"] });
    for (const bad of ['["p1","b","a"]', '["p1"]', '["",  "a"]', '["p1",1]', "{}", "not json", '["p1","a","a"]']) {
      expect(parseDraftKey(bad), bad).toBeNull();
    }
  });
});

describe("card order", () => {
  it.each([
    { stored: [], selected: ["c", "a", "b"], order: ["c", "a", "b"] },
    { stored: ["b", "x", "a"], selected: ["a", "b", "c"], order: ["b", "a", "c"] },
    { stored: ["a", "a"], selected: ["b", "a"], order: ["a", "b"] },
  ])("stored $stored, selected $selected", ({ stored, selected, order }) =>
    expect(documentCardOrder(stored, selected)).toEqual(order),
  );

  it("titles a one-card document by its card, others by the project", () => {
    expect(buildFromCards([cards[0]!], "Проект").title).toBe("Второй");
    expect(buildFromCards(cards, "Проект").title).toBe("Проект");
  });
});

describe("checkpoints", () => {
  it("keep the previous body on a replace, and restoring swaps them", () => {
    let draft = draftOf("p1", ["a", "b"], 1, "first");
    expect(canRestore(draft, "markdown")).toBe(false);
    const edited = { ...draft, draft: { ...draft.draft, bodies: { ...draft.draft.bodies, markdown: "edited" } } };
    expect(canRestore(edited, "markdown")).toBe(true);
    draft = replaceBody(draft, "markdown", "generated");
    expect(draft.draft.bodies.markdown).toBe("generated");
    expect(draft.draft.checkpoints.markdown).toBe("first");
    draft = restoreCheckpoint(draft, "markdown");
    expect([draft.draft.bodies.markdown, draft.draft.checkpoints.markdown]).toEqual(["first", "generated"]);
    expect(restoreCheckpoint(draft, "mermaid").draft.bodies.mermaid).toBe(draft.draft.checkpoints.mermaid);
  });
});

describe("stored records", () => {
  const good = draftOf("p1", ["a", "b"], 5);
  it.each([
    ["no key", { ...good, key: undefined }],
    ["a key that is not a draft key", { ...good, key: '["p1","b","a"]' }],
    ["an unknown format", { ...good, format: "docx" }],
    ["no title", { ...good, draft: { ...good.draft, title: 3 } }],
    ["a missing body", { ...good, draft: { ...good.draft, bodies: { markdown: "", mermaid: "" } } }],
  ])("are ignored with %s", (_, record) => expect(readDraft(record)).toBeNull());

  it("keep what is well formed and drop malformed extras", () => {
    const read = readDraft({
      ...good,
      cardOrder: ["a", 7, "b"],
      positions: { markdown: { start: 2, end: 4, top: 10 }, text: { start: -1, end: 0, top: 0 } },
      instructions: { markdown: "x".repeat(2500), mermaid: 5 },
      updatedAt: "yesterday",
      draft: { ...good.draft, checkpoints: { markdown: "old", text: null } },
    });
    expect(read).toMatchObject({
      cardOrder: ["a", "b"],
      positions: { markdown: { start: 2, end: 4, top: 10 } },
      updatedAt: 0,
      draft: { checkpoints: { markdown: "old" } },
    });
    expect(read!.instructions.markdown).toHaveLength(2000);
    expect(read!.positions.text).toBeUndefined();
    expect(read!.instructions.mermaid).toBeUndefined();
  });
});

describe("the draft store", () => {
  it("keeps the newest twelve, newest first, and reads a draft back after a new page", () => {
    const storage = new PageStorage();
    const store = new DraftStore(storage);
    for (let n = 0; n < 14; n++) expect(store.save(draftOf("p1", [`c${n}`], 100 + n))).toBe(true);
    const stored = JSON.parse(storage.getItem(DRAFTS_KEY)!) as DocumentDraft[];
    expect(stored.map((draft) => draft.updatedAt)).toEqual([
      113, 112, 111, 110, 109, 108, 107, 106, 105, 104, 103, 102,
    ]);
    const later = new DraftStore(storage);
    expect(later.load(draftKey("p1", ["c5"]))?.updatedAt).toBe(105);
    expect(later.load(draftKey("p1", ["c0"]))).toBeNull();
  });

  it("drops the oldest until the list fits its size, keeping at least one", () => {
    const storage = new PageStorage();
    const store = new DraftStore(storage);
    // The body and its checkpoint: a third of the limit per draft.
    const big = "я".repeat(DRAFTS_SIZE_LIMIT / 6);
    for (let n = 0; n < 4; n++) store.save(draftOf("p1", [`c${n}`], n, big));
    const stored = JSON.parse(storage.getItem(DRAFTS_KEY)!) as DocumentDraft[];
    expect(stored.map((draft) => draft.updatedAt)).toEqual([3, 2]);
    expect(storage.getItem(DRAFTS_KEY)!.length).toBeLessThanOrEqual(DRAFTS_SIZE_LIMIT);

    const huge = draftOf("p1", ["z"], 9, "x".repeat(DRAFTS_SIZE_LIMIT + 10));
    expect(store.save(huge)).toBe(true);
    expect((JSON.parse(storage.getItem(DRAFTS_KEY)!) as DocumentDraft[]).map((draft) => draft.updatedAt)).toEqual([9]);
  });

  it("ignores broken records and a broken list in the storage", () => {
    const storage = new PageStorage();
    storage.setItem(DRAFTS_KEY, JSON.stringify([{ key: "x" }, draftOf("p1", ["a"], 1), "text"]));
    expect(new DraftStore(storage).stored()).toHaveLength(1);
    storage.setItem(DRAFTS_KEY, "{not json");
    const store = new DraftStore(storage);
    expect(store.stored()).toEqual([]);
    expect(store.save(draftOf("p1", ["a"], 2))).toBe(true);
  });

  it("keeps a draft the storage refuses in memory for the page's life, at most twelve", () => {
    const storage = new PageStorage();
    const store = new DraftStore(storage);
    store.save(draftOf("p1", ["kept"], 1));
    storage.refuse = true;
    const refused = draftOf("p1", ["a", "b"], 2, "only here");
    expect(store.save(refused)).toBe(false);
    expect(store.sessionOnly).toBe(true);
    expect(store.load(refused.key)?.draft.bodies.markdown).toBe("only here");
    expect(new DraftStore(storage).load(refused.key)).toBeNull();
    for (let n = 0; n < 12; n++) store.save(draftOf("p1", [`m${n}`], 10 + n));
    expect(store.load(refused.key)).toBeNull();
    expect(store.load(draftKey("p1", ["m0"]))).not.toBeNull();

    const none = new DraftStore(null);
    expect(none.save(refused)).toBe(false);
    expect(none.load(refused.key)?.updatedAt).toBe(2);
  });

  it("lists a project's drafts from memory and storage, newest first, the memory's copy winning", () => {
    const storage = new PageStorage();
    const store = new DraftStore(storage);
    store.save(draftOf("p1", ["a"], 1));
    store.save(draftOf("p2", ["a"], 2));
    store.save(draftOf("p1", ["b"], 3));
    storage.refuse = true;
    store.save(draftOf("p1", ["a"], 4, "newer"));
    const listed = store.forProject("p1");
    expect(listed.map((draft) => [draft.key, draft.updatedAt])).toEqual([
      [draftKey("p1", ["a"]), 4],
      [draftKey("p1", ["b"]), 3],
    ]);
    expect(new DraftStore(storage).forProject("p3")).toEqual([]);
  });
});
