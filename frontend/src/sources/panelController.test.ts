import { beforeEach, describe, expect, it } from "vitest";
import { createBackendClient, type Invoker } from "../backend/client";
import { createPageShell } from "../backend/shell";
import type { Card, ProjectView } from "../backend/types";
import { languageState } from "../i18n/language";
import { buildCatalog, fragmentsOf, NO_FILTER, type FileEntry } from "./catalog";
import { neighbourCitations, SourcesPanelController, type ReadState, type Timers } from "./panelController";
import { loadPanelState, WRITE_DELAY_MS } from "./panelState";
import { ReadCache } from "./sourceReads";

// Session storage in memory, counting its writes.
function memoryStorage(): Storage & { writes: number } {
  const items = new Map<string, string>();
  const storage = {
    writes: 0,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => {
      storage.writes++;
      items.set(key, value);
    },
    removeItem: (key: string) => void items.delete(key),
  };
  return storage as unknown as Storage & { writes: number };
}

// Timers run by hand: `advance(ms)` fires what is due by then.
function manualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map<number, { at: number; run: () => void }>();
  const timers: Timers = {
    set: (run, ms) => {
      pending.set(next, { at: now + ms, run });
      return next++;
    },
    clear: (handle) => void pending.delete(handle as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [handle, timer] of [...pending].sort((a, b) => a[1].at - b[1].at))
      if (timer.at <= now) {
        pending.delete(handle);
        timer.run();
      }
  };
  return { timers, advance };
}

// The back-end client over an invoker whose answers the test hands out one by one.
function scriptedBackend() {
  const calls: {
    command: string;
    args: Record<string, unknown>;
    answer: (value: unknown) => void;
    fail: (error: unknown) => void;
  }[] = [];
  const invoker: Invoker = {
    invoke: <T>(command: string, args: unknown = {}) =>
      new Promise<T>((resolve, reject) =>
        calls.push({ command, args: args as Record<string, unknown>, answer: (v) => resolve(v as T), fail: reject }),
      ),
    listen: () => () => undefined,
  };
  const shell = createPageShell({ desktop: false, prompt: async () => null, download: () => undefined });
  return { backend: createBackendClient(invoker, shell), calls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const cards: Card[] = [
  {
    id: "root",
    title: "Root",
    body: "[site](https://example.org/a)",
    sources: [
      { path: "src/a.ts", startLine: 1, endLine: 4, excerpt: "a" },
      { path: "src/a.ts", startLine: 10, endLine: 12 },
    ],
  },
  { id: "b", title: "B", body: "", sources: [{ path: "src/b.ts", startLine: 2, endLine: 3 }] },
  { id: "c", title: "C", body: "", sources: [{ path: "src/c.ts" }, { path: "other/d.ts", folderId: "gone" }] },
];

const projectView: ProjectView = {
  project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: "root", cards },
  importPath: null,
  repository: null,
  folders: [{ id: "primary", name: "app", path: "/src/app" }],
  route: [],
  stale: [],
  access: "owner",
};

function setUp(options: { storage?: Storage; opensTarget?: boolean; cardIds?: string[] | null } = {}) {
  const storage = options.storage ?? memoryStorage();
  const { timers, advance } = manualTimers();
  const { backend, calls } = scriptedBackend();
  const place = { storage, projectId: "p", cardIds: options.cardIds ?? null };
  const controller = new SourcesPanelController({
    place,
    opensTarget: options.opensTarget ?? false,
    focusedId: "root",
    backend,
    reviewStorage: null,
    timers,
    cache: new ReadCache(),
  });
  return { controller, storage, advance, calls, place };
}

beforeEach(() => languageState.setPreference("en"));

describe("sources panel persistence", () => {
  it("writes a run of changes once, a moment after the last, and at once when flushed", () => {
    const { controller, storage, advance } = setUp();
    advance(WRITE_DELAY_MS);
    const opened = storage.writes;
    controller.openEntry("file:src/a.ts");
    advance(WRITE_DELAY_MS - 1);
    controller.setWrap(false);
    advance(WRITE_DELAY_MS - 1);
    expect(storage.writes).toBe(opened);
    advance(1);
    expect(storage.writes).toBe(opened + 1);
    expect(loadPanelState(storage, "p", null)).toMatchObject({ detail: true, wrap: false });

    controller.setTab("snapshot");
    controller.flush();
    expect(loadPanelState(storage, "p", null).tab).toBe("snapshot");
    advance(WRITE_DELAY_MS);
    expect(storage.writes).toBe(opened + 2);
  });

  it("comes back as it was left, unless it opens at a target", () => {
    const storage = memoryStorage();
    const first = setUp({ storage }).controller;
    first.setFilter({ ...NO_FILTER, query: "a.ts", onlyCard: "root" });
    first.openEntry("file:src/a.ts");
    first.chooseFragment("10:12");
    first.flush();

    const again = setUp({ storage }).controller.snapshot();
    expect(again).toMatchObject({ entryKey: "file:src/a.ts", fragmentKey: "10:12" });
    // The "only this card" filter follows the card focused now.
    expect(again.filter).toEqual({ ...NO_FILTER, query: "a.ts", onlyCard: "root" });
    expect(setUp({ storage, opensTarget: true }).controller.snapshot().entryKey).toBeNull();
  });

  it("keeps a selection's state apart from the whole map's and moves with the panel", () => {
    const storage = memoryStorage();
    const { controller, advance, place } = setUp({ storage, cardIds: ["b"] });
    controller.openEntry("file:src/b.ts");
    controller.moveTo({ ...place, cardIds: ["b"] });
    controller.moveTo({ ...place, cardIds: null });
    expect(loadPanelState(storage, "p", ["b"]).entryKey).toBe("file:src/b.ts");
    expect(loadPanelState(storage, "p", null).entryKey).toBeNull();
    advance(WRITE_DELAY_MS);
    expect(loadPanelState(storage, "p", null).entryKey).toBe("file:src/b.ts");
  });
});

describe("sources panel navigation", () => {
  const catalog = buildCatalog(projectView, null);
  const keys = catalog.map((entry) => entry.key);

  it("opens a target's entry with that card's fragment and clears the filters", () => {
    const cases = [
      {
        target: { cardId: "root", index: 1 },
        want: { entryKey: "file:src/a.ts", fragmentKey: "10:12", citationCard: "root" },
      },
      { target: { url: "https://example.org/a" }, want: { entryKey: "web:https://example.org/a", fragmentKey: null } },
      // A citation no longer on the map only clears the filters.
      { target: { cardId: "root", index: 7 }, want: { entryKey: "file:src/b.ts", fragmentKey: null } },
    ];
    for (const { target, want } of cases) {
      const { controller } = setUp();
      controller.setFilter({ ...NO_FILTER, query: "zzz", reviewOnly: true });
      controller.openEntry("file:src/b.ts");
      controller.openTarget(target, catalog);
      expect(controller.snapshot(), JSON.stringify(target)).toMatchObject(want);
      expect(controller.snapshot().filter).toEqual(NO_FILTER);
    }
  });

  it("steps through the shown entries and tells its listeners", () => {
    const { controller } = setUp();
    let told = 0;
    const stop = controller.subscribe(() => told++);
    controller.openEntry(keys[1]!);
    controller.chooseFragment("x");
    controller.step(catalog, 1);
    expect(controller.snapshot()).toMatchObject({ entryKey: keys[2], fragmentKey: null, citationCard: null });
    controller.step(catalog, -2);
    expect(controller.snapshot().entryKey).toBe(keys[0]);
    controller.step(catalog, -1);
    expect(controller.snapshot().entryKey).toBe(keys[0]);
    // From an entry the filters hide, forward is the first shown row.
    controller.openEntry(keys[3]!);
    controller.step(catalog.slice(0, 2), 1);
    expect(controller.snapshot().entryKey).toBe(keys[0]);
    stop();
    controller.backToList();
    expect(told).toBe(6);
  });

  it("reads ahead the fragments and the linked files on either side", () => {
    const at = (key: string) => catalog.find((entry) => entry.key === key)!;
    const b = at("file:src/b.ts");
    expect(keys).toEqual([
      "file:gone:other/d.ts",
      "file:src/a.ts",
      "file:src/b.ts",
      "file:src/c.ts",
      "web:https://example.org/a",
    ]);
    expect(neighbourCitations(catalog, projectView.folders, b, [], 0, null)).toEqual([
      { cardId: "c", index: 0 },
      { cardId: "root", index: 0 },
    ]);
    // The first file's only neighbour on the left is in a folder no longer linked.
    const a = at("file:src/a.ts");
    const fragments = fragmentsOf(a as FileEntry);
    expect(neighbourCitations(catalog, projectView.folders, a, fragments, 0, "root")).toEqual([
      { cardId: "root", index: 1 },
      { cardId: "b", index: 0 },
    ]);
  });
});

describe("sources panel reads", () => {
  const excerpt = (content: string) => ({ source: { path: "src/a.ts" }, content, historical: false });
  const ref = { cardId: "root", index: 0 };

  it("answers from a recent read, reads again when asked, and keeps no failure", async () => {
    const { controller, calls } = setUp();
    const seen: ReadState[] = [];
    controller.read(ref, false, (state) => seen.push(state));
    expect(calls.map((call) => [call.command, call.args])).toEqual([
      ["read_source", { id: "p", cardId: "root", index: 0 }],
    ]);
    calls[0]!.answer(excerpt("one"));
    await settle();
    controller.read(ref, false, (state) => seen.push(state));
    expect(calls).toHaveLength(1);
    controller.read(ref, true, (state) => seen.push(state));
    calls[1]!.fail(new Error("Файл не найден"));
    await settle();
    controller.read(ref, false, (state) => seen.push(state));
    expect(calls).toHaveLength(3);
    expect(seen.map((state) => (state.status === "read" ? state.view.content : state.status))).toEqual([
      "loading",
      "one",
      "one",
      "loading",
      "failed",
      "loading",
    ]);
  });

  it("tells nothing of a read cancelled before its answer, yet keeps the answer", async () => {
    const { controller, calls } = setUp();
    const seen: string[] = [];
    const cancel = controller.read(ref, false, (state) => seen.push(state.status));
    cancel();
    calls[0]!.answer(excerpt("late"));
    await settle();
    expect(seen).toEqual(["loading"]);
    controller.read(ref, false, (state) => seen.push(state.status === "read" ? state.view.content : state.status));
    expect(seen).toEqual(["loading", "late"]);
  });

  it("reads ahead in one call only what is neither recent nor under way", async () => {
    const cache = new ReadCache();
    const { backend, calls } = scriptedBackend();
    const controller = new SourcesPanelController({
      place: { storage: null, projectId: "p", cardIds: null },
      opensTarget: false,
      focusedId: null,
      backend,
      reviewStorage: null,
      cache,
    });
    cache.put({ cardId: "b", index: 0 }, excerpt("b"));
    controller.read(ref, false, () => undefined);
    const ahead = controller.readAhead([ref, { cardId: "b", index: 0 }, { cardId: "c", index: 0 }]);
    expect(calls.map((call) => [call.command, call.args])).toEqual([
      ["read_source", { id: "p", cardId: "root", index: 0 }],
      ["prefetch_source_excerpts", { id: "p", excerpts: [{ cardId: "c", index: 0 }] }],
    ]);
    calls[1]!.answer([excerpt("c")]);
    await ahead;
    expect(cache.fresh({ cardId: "c", index: 0 })?.content).toBe("c");
    expect(cache.busy({ cardId: "c", index: 0 })).toBe(false);
  });

  it("says where to go when the editor opened the file but not at the line", async () => {
    const { controller, calls } = setUp();
    const notices: [string, boolean | undefined][] = [];
    const citation = { cardId: "root", index: 1, source: cards[0]!.sources![1]! };
    controller.openInEditor(citation, 10, (text, error) => notices.push([text, error]));
    expect(calls[0]!.args).toEqual({ id: "p", cardId: "root", index: 1, line: 10 });
    calls[0]!.answer({ line: 11, atLine: false });
    controller.openInEditor(citation, 10, (text, error) => notices.push([text, error]));
    calls[1]!.answer({ line: 10, atLine: true });
    await settle();
    expect(notices).toEqual([["File opened. Go to line 11.", undefined]]);
  });
});
