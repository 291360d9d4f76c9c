import { describe, expect, it } from "vitest";
import type { Card, Project } from "../backend/types";
import {
  authorKey,
  cardNames,
  combineChanges,
  fieldChanges,
  filterGroups,
  groupCards,
  groupEntries,
  needsMiddle,
  sourceText,
  type HistoryEntry,
} from "./historyRules";

const entry = (id: string, at: number, patch: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  kind: "manual",
  at,
  author: { id: "u1", name: "Ann" },
  cardIds: [id],
  ...patch,
});

const MIN = 60_000;

describe("history groups", () => {
  it.each([
    { name: "three minutes apart merge", entries: [entry("b", 3 * MIN), entry("a", 0)], groups: [["b", "a"]] },
    {
      name: "one millisecond more does not",
      entries: [entry("b", 3 * MIN + 1), entry("a", 0)],
      groups: [["b"], ["a"]],
    },
    {
      name: "an import between splits them",
      entries: [entry("c", 2 * MIN), entry("b", MIN, { kind: "import" }), entry("a", 0)],
      groups: [["c"], ["b"], ["a"]],
    },
    {
      name: "other authors do not merge",
      entries: [entry("b", MIN), entry("a", 0, { author: { id: "u2", name: "Bo" } })],
      groups: [["b"], ["a"]],
    },
    {
      name: "both without author merge",
      entries: [entry("b", MIN, { author: null }), entry("a", 0, { author: null })],
      groups: [["b", "a"]],
    },
    // Listed out of time order: a negative gap never merges.
    { name: "out of order", entries: [entry("a", 0), entry("b", MIN)], groups: [["a"], ["b"]] },
  ])("$name", ({ entries, groups }) => {
    const grouped = groupEntries(entries);
    expect(grouped.map((group) => group.entries.map((e) => e.id))).toEqual(groups);
    expect(grouped.map((group) => group.id)).toEqual(groups.map((ids) => ids[0]));
  });

  it("unions the cards of merged entries and keys authors", () => {
    const [group] = groupEntries([entry("b", MIN, { cardIds: ["x", "y"] }), entry("a", 0, { cardIds: ["y", "z"] })]);
    expect([...group!.cardIds].sort()).toEqual(["x", "y", "z"]);
    expect(authorKey(entry("a", 0))).toBe("author:u1");
    expect(authorKey(entry("a", 0, { author: null, kind: "sync" }))).toBe("unknown");
    expect(authorKey(entry("a", 0, { author: null, kind: "assistant" }))).toBe("local");
  });

  it("filters by the first entry and by every query word", () => {
    const groups = groupEntries([
      entry("c", 10 * MIN, { kind: "assistant", author: null }),
      entry("b", 5 * MIN, { author: { id: "u2", name: "Bo" } }),
      entry("a", 0),
    ]);
    const describe = (group: { id: string }) =>
      ({ c: "AI edit On this device Orders", b: "Manual edit Bo Billing", a: "Manual edit Ann Orders" })[group.id]!;
    const ids = (filter: Partial<Parameters<typeof filterGroups>[1]>) =>
      filterGroups(groups, { author: null, kind: null, query: "", ...filter }, describe).map((group) => group.id);
    expect(ids({ author: "author:u2" })).toEqual(["b"]);
    expect(ids({ kind: "assistant" })).toEqual(["c"]);
    expect(ids({ query: "orders MANUAL" })).toEqual(["a"]);
  });
});

const card = (id: string, patch: Partial<Card> = {}): Card => ({ id, title: id.toUpperCase(), body: "", ...patch });

describe("card changes", () => {
  it("shows the oldest before and the newest after of three merged entries", () => {
    const v = (n: number) => card("x", { body: `v${n}` });
    const changes = [
      { before: v(2), after: v(3) },
      { before: v(1), after: v(2) },
      { before: v(0), after: v(1) },
    ];
    expect(combineChanges(changes)).toEqual({ before: v(0), after: v(3) });
    // An end that gave nothing: the entries between are needed, and the nearest known are used.
    expect(needsMiddle([null, changes[2]!])).toBe(true);
    expect(needsMiddle([changes[0]!, changes[2]!])).toBe(false);
    expect(combineChanges([null, changes[1]!, changes[2]!])).toEqual({ before: v(0), after: v(2) });
    expect(combineChanges([null])).toBeNull();
  });

  it("names the changed fields with their texts", () => {
    const texts = { name: (id: string) => id.toUpperCase(), relationKind: (kind: string) => kind };
    const before = card("x", {
      children: ["a", "b"],
      sequence: ["a", "b"],
      position: { x: 0, y: 0 },
      relations: [
        { target: "a", kind: "flow", direction: "forward", label: "calls" },
        { target: "b", kind: "dependency", direction: "none" },
      ],
    });
    const after = card("x", {
      title: "New",
      children: ["a", "b"],
      sequence: ["b", "a"],
      position: { x: 10, y: -4, suggested: true },
      relations: [
        { target: "b", kind: "dependency", direction: "none" },
        { target: "a", kind: "flow", direction: "forward", label: "calls" },
      ],
    });
    expect(fieldChanges(before, after, texts)).toEqual([
      { field: "historyFieldTitle", before: "X", after: "New" },
      { field: "historyFieldSequence", before: "A → B", after: "B → A" },
      { field: "historyFieldPosition", before: "0, 0", after: "10, -4" },
      // Reordered relations count as a change.
      {
        field: "historyFieldRelations",
        before: "→ A (flow · calls) · — B (dependency)",
        after: "— B (dependency) · → A (flow · calls)",
      },
    ]);
  });

  it.each([
    { name: "absent children against pinned empty ones", before: {}, after: { children: [] }, fields: [] },
    {
      name: "empty lists of every kind against absent ones",
      before: { sequence: [], dependsOn: [], relations: [] },
      after: {},
      fields: [],
    },
    {
      name: "absent children against pinned ones",
      before: {},
      after: { children: ["a"] },
      fields: ["historyFieldChildren"],
    },
    { name: "a list emptied", before: { children: ["a"] }, after: { children: [] }, fields: ["historyFieldChildren"] },
  ])("list fields: $name", ({ before, after, fields }) => {
    const texts = { name: (id: string) => id, relationKind: (kind: string) => kind };
    expect(fieldChanges(card("x", before), card("x", after), texts).map((change) => change.field)).toEqual(fields);
  });

  it("lists a group's cards in map order, then cards no longer on the map", () => {
    const project: Project = {
      schemaVersion: 1,
      projectId: "p",
      title: "P",
      rootCardId: "r",
      cards: [card("r"), card("b"), card("a")],
    };
    const [group] = groupEntries([entry("e", 0, { cardIds: ["gone", "a", "r"] })]);
    expect(groupCards(group!, { kind: "project" }, project)).toEqual(["r", "a", "gone"]);
    expect(groupCards(group!, { kind: "selection", cardIds: ["b", "a"] }, project)).toEqual(["a"]);
  });

  it("tells cards apart that share a title", () => {
    const project: Project = {
      schemaVersion: 1,
      projectId: "p",
      title: "P",
      rootCardId: "r",
      cards: [card("r", { title: "Same" }), card("s", { title: "Same" }), card("t")],
    };
    expect([...cardNames(project).values()]).toEqual(["Same (r)", "Same (s)", "T"]);
    expect(sourceText({ path: "a.ts", startLine: 3, endLine: 9 })).toBe("a.ts:3–9");
    expect(sourceText({ path: "a.ts" })).toBe("a.ts");
  });
});
