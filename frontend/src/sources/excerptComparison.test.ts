import { describe, expect, it } from "vitest";
import type { Source, SourceReadView } from "../backend/types";
import { compareExcerpt, differsFromSnapshot } from "./excerptComparison";

const read = (content: string, source: Partial<Source>): SourceReadView => ({
  source: { path: "a.ts", ...source },
  content,
  historical: false,
});

describe("excerpt comparison", () => {
  const snapshot: Source = { path: "a.ts", startLine: 10, endLine: 11, excerpt: "one\r\ntwo" };

  it.each([
    { name: "range lost", current: read("one\ntwo", { excerpt: "one\ntwo" }), kind: "unresolved" },
    { name: "moved", current: read("one\ntwo", { startLine: 14, endLine: 15, excerpt: "one\ntwo" }), kind: "moved" },
    {
      name: "same place",
      current: read("one\ntwo", { startLine: 10, endLine: 11, excerpt: "one\ntwo" }),
      kind: "same",
    },
    // Without an excerpt only part of the fragment was found; a move is not claimed then.
    { name: "partial", current: read("one\ntwo", { startLine: 14, endLine: 15 }), kind: "same" },
    { name: "changed", current: read("one\nTWO", { startLine: 10, endLine: 11, excerpt: "one\nTWO" }), kind: "diff" },
  ])("$name", ({ current, kind }) => {
    expect(compareExcerpt(snapshot, current).kind).toBe(kind);
  });

  it("numbers the diff from both start lines and marks the changes tab", () => {
    const current = read("one\nTWO", { startLine: 20, endLine: 21, excerpt: "one\nTWO" });
    const compared = compareExcerpt(snapshot, current);
    expect(compared.kind === "diff" && compared.diff.rows.map((row) => [row.before, row.after])).toEqual([
      [10, 20],
      [11, null],
      [null, 21],
    ]);
    expect(differsFromSnapshot(snapshot, current)).toBe(true);
    expect(differsFromSnapshot(snapshot, read("one\ntwo", { startLine: 10, endLine: 11 }))).toBe(false);
  });
});
