import { describe, expect, it } from "vitest";
import type { Card, ProjectView } from "../backend/types";
import {
  buildCatalog,
  dependencyPath,
  filterCatalog,
  fragmentLabel,
  fragmentsOf,
  NO_FILTER,
  ReviewChecks,
  reviewItemKey,
  reviewItems,
  reviewVersion,
  shortHash,
  type FileEntry,
} from "./catalog";

function view(cards: Card[], folders = [{ id: "primary", name: "app", path: "/src/app" }]): ProjectView {
  return {
    project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: cards[0]!.id, cards },
    importPath: null,
    repository: null,
    folders,
    route: [],
    stale: [],
    access: "owner",
  };
}

const cards: Card[] = [
  {
    id: "root",
    title: "Обзор",
    body: "См. [https://example.org/a](https://example.org/a) и [документацию](https://docs.example.com/x).",
    sources: [
      { path: "src/file10.ts", startLine: 4, endLine: 9, excerpt: "x" },
      { path: "src/file2.ts", startLine: 1, endLine: 1 },
    ],
  },
  {
    id: "orders",
    title: "Orders",
    layerTitle: "Заказы",
    body: "[example.org](https://example.org/a)",
    sources: [
      { path: "src/file10.ts" },
      { path: "src/file10.ts", startLine: 4 },
      { path: "src/file10.ts", startLine: 4, endLine: 9 },
    ],
    dependsOn: ["root"],
  },
  { id: "billing", title: "Billing", body: "", dependsOn: ["orders"] },
];

describe("sources catalog", () => {
  it("lists files before web pages, numbers compared as numbers, with labels from the best text", () => {
    const entries = buildCatalog(view(cards));
    expect(entries.map((entry) => [entry.key, entry.label, entry.address])).toEqual([
      ["file:src/file2.ts", "file2.ts", "src/file2.ts"],
      ["file:src/file10.ts", "file10.ts", "src/file10.ts"],
      ["web:https://docs.example.com/x", "документацию", "https://docs.example.com/x"],
      // Link texts that are the URL or the host itself keep the host as the label.
      ["web:https://example.org/a", "example.org", "https://example.org/a"],
    ]);
  });

  it("names the folder in keys and addresses when the project has several folders", () => {
    const folders = [
      { id: "primary", name: "app", path: "/src/app" },
      { id: "f2", name: "lib", path: "/src/lib" },
    ];
    const two = [{ id: "a", title: "A", body: "", sources: [{ path: "x.ts" }, { path: "y.ts", folderId: "f2" }] }];
    expect(buildCatalog(view(two, folders)).map((entry) => [entry.key, entry.address])).toEqual([
      ["file:x.ts", "app/x.ts"],
      ["file:f2:y.ts", "lib/y.ts"],
    ]);
  });

  it("filters by words, kind, folder, card and review need", () => {
    const entries = buildCatalog(view(cards));
    const keys = (filter: Partial<typeof NO_FILTER>, stale = new Set<string>()) =>
      filterCatalog(entries, { ...NO_FILTER, ...filter }, stale).map((entry) => entry.key);
    expect(keys({ query: "ЗАКАЗЫ file10" })).toEqual(["file:src/file10.ts"]);
    expect(keys({ query: "src\\file2" })).toEqual(["file:src/file2.ts"]);
    expect(keys({ kind: "web" })).toHaveLength(2);
    expect(keys({ folderId: "primary" })).toEqual(["file:src/file2.ts", "file:src/file10.ts"]);
    expect(keys({ onlyCard: "orders" })).toEqual(["file:src/file10.ts", "web:https://example.org/a"]);
    expect(keys({ reviewOnly: true }, new Set(["orders"]))).toEqual(["file:src/file10.ts"]);
  });

  it("groups citations into fragments sorted by start and end line", () => {
    const entry = buildCatalog(view(cards)).find((e) => e.key === "file:src/file10.ts") as FileEntry;
    const fragments = fragmentsOf(entry);
    expect(fragments.map((f) => [f.startLine, f.endLine, f.citations.length])).toEqual([
      [null, null, 1],
      [4, 9, 2],
      [4, null, 1],
    ]);
    expect(fragments.map((f) => fragmentLabel(f.startLine, f.endLine))).toEqual([
      { key: "sourceWholeFile" },
      { key: "sourceLines", args: [4, 9] },
      { key: "sourceFromLine", args: [4] },
    ]);
    expect(fragmentLabel(7, 7)).toEqual({ key: "sourceOneLine", args: [7] });
  });

  it("hashes UTF-16 code units with FNV-1a and the rolling hash", () => {
    expect(shortHash("")).toBe("0:2166136261:0");
    expect(shortHash("a")).toBe("1:3826002220:97");
    expect(shortHash("ё")).toBe(`1:${(Math.imul(2166136261 ^ 0x451, 16777619) >>> 0).toString()}:1105`);
  });

  it("keeps a review check to the revision it was made for", () => {
    const storage = new Map<string, string>();
    const fake = {
      getItem: (key: string) => storage.get(key) ?? null,
      setItem: (key: string, value: string) => void storage.set(key, value),
    } as unknown as Storage;
    const snapshot = { path: "a.ts", startLine: 1, endLine: 2, excerpt: "one\r\ntwo" };
    const first = reviewVersion("p", "/src", snapshot, {
      text: "one\ntwo!",
      startLine: 1,
      endLine: 2,
      wholeExcerpt: true,
    });
    const next = reviewVersion("p", "/src", snapshot, {
      text: "one\ntwo?",
      startLine: 1,
      endLine: 2,
      wholeExcerpt: true,
    });
    expect(next.scope).toBe(first.scope);
    const key = reviewItemKey({ cardId: "root", via: null, distance: null });
    new ReviewChecks(fake).set(first, key, true);
    const again = new ReviewChecks(fake);
    expect(again.checked(first).has(key)).toBe(true);
    expect(again.checked(next).has(key)).toBe(false);
    again.set(first, key, false);
    expect(JSON.parse(storage.get("slatecue.source-review.p")!)).toEqual([]);
  });

  it("finds anchor cards by the shown snapshot and the cards depending on them", () => {
    const entry = buildCatalog(view(cards)).find((e) => e.key === "file:src/file10.ts") as FileEntry;
    const fragment = fragmentsOf(entry)[1]!;
    const items = reviewItems(view(cards).project, fragment, fragment.citations[0]!.source);
    // "orders" cites the range without the stored text, so it is reached through its dependency.
    expect(items).toEqual([
      { cardId: "root", via: null, distance: null },
      { cardId: "orders", via: "root", distance: 1 },
      { cardId: "billing", via: "orders", distance: 2 },
    ]);
    expect(dependencyPath(items, "billing")).toEqual(["root", "orders", "billing"]);
  });
});
