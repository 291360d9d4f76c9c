import { describe, expect, it } from "vitest";
import { displayItems, inlineMarks, lineDiff, pageCount, pageOfRow, rangeText, splitLines } from "./lineDiff";

const lines = (count: number, prefix = "line") => Array.from({ length: count }, (_, i) => `${prefix} ${i}`);
const text = (list: string[]) => list.join("\n");
const shape = (before: string, after: string) =>
  lineDiff(before, after)
    .rows.map((row) => (row.kind === "equal" ? " " : row.kind === "added" ? "+" : "-") + row.text)
    .join("|");

describe("line diff", () => {
  it.each([
    { name: "equal texts", before: "a\nb", after: "a\nb", rows: " a| b" },
    { name: "one changed line", before: "a\nb\nc", after: "a\nB\nc", rows: " a|-b|+B| c" },
    { name: "insertion", before: "a\nc", after: "a\nb\nc", rows: " a|+b| c" },
    { name: "removal at the end", before: "a\nb", after: "a", rows: " a|-b" },
    // Both choices keep one common line: the removal comes first.
    { name: "tie prefers removal", before: "x\ny", after: "y\nx", rows: "-x| y|+x" },
    { name: "windows line breaks", before: "a\r\nb\r\n", after: "a\nb\n", rows: " a| b" },
    { name: "empty before", before: "", after: "a\nb", rows: "+a|+b" },
  ])("$name", ({ before, after, rows }) => {
    expect(shape(before, after)).toBe(rows);
  });

  it("numbers lines from both start lines", () => {
    const diff = lineDiff("a\nb\nc", "a\nc", 10, 20);
    expect(diff.rows.map((row) => [row.before, row.after])).toEqual([
      [10, 20],
      [11, null],
      [12, 21],
    ]);
  });

  it("compares the middle line by line up to the limit and coarsely above it", () => {
    // 866 × 866 = 749,956 cells: still compared line by line.
    const fine = lineDiff(text(["head", ...lines(866, "a"), "tail"]), text(["head", ...lines(866, "b"), "tail"]));
    expect(fine.coarse).toBe(false);
    const coarse = lineDiff(text(["head", ...lines(1000, "a"), "tail"]), text(["head", ...lines(1000, "b"), "tail"]));
    expect(coarse.coarse).toBe(true);
    expect(coarse.rows.slice(1, 1001).every((row) => row.kind === "removed")).toBe(true);
    expect(coarse.rows.slice(1001, 2001).every((row) => row.kind === "added")).toBe(true);
    expect([coarse.rows[0]!.kind, coarse.rows.at(-1)!.kind]).toEqual(["equal", "equal"]);
    // Common ends do not count against the limit.
    const shared = lines(5000, "same");
    expect(lineDiff(text([...shared, "x", ...shared]), text([...shared, "y", ...shared])).coarse).toBe(false);
  });

  it("splits change blocks by the distance between changed lines", () => {
    const withGap = (gap: number) => {
      const middle = lines(gap, "same");
      return lineDiff(text(["a", ...middle, "b"]), text(["A", ...middle, "B"]));
    };
    expect(withGap(2).blocks).toHaveLength(1);
    expect(withGap(9).blocks).toHaveLength(2);
    const [first, second] = withGap(9).blocks;
    expect([first!.before, first!.after]).toEqual([
      { first: 1, last: 1 },
      { first: 1, last: 1 },
    ]);
    expect(second!.before).toEqual({ first: 11, last: 11 });
    const added = lineDiff("a", "a\nb\nc").blocks;
    expect(added.map((block) => [rangeText(block.before), rangeText(block.after)])).toEqual([["—", "2–3"]]);
  });

  it.each([
    {
      removed: "const total = sum(a);",
      added: "const total = sum(b);",
      marks: [
        [18, 19],
        [18, 19],
      ],
    },
    {
      removed: "abcde",
      added: "abXde",
      marks: [
        [2, 3],
        [2, 3],
      ],
    },
    // Three shared characters of four-character lines are not enough.
    { removed: "abcd", added: "abXd", marks: null },
    // What the two lines share is only blank: nothing to point at.
    { removed: "    foo", added: "    bar", marks: null },
    { removed: "alpha", added: "omega", marks: null },
  ])("marks the differing middle of $removed", ({ removed, added, marks }) => {
    const found = inlineMarks(removed, added);
    expect(found && found.map((mark) => [mark.start, mark.end])).toEqual(marks);
  });

  it("pairs lines for inline marks only in runs that remove as many lines as they add", () => {
    const even = lineDiff("x\nvalue = 1\nvalue = 2\ny", "x\nvalue = 10\nvalue = 20\ny");
    expect(even.rows.filter((row) => row.mark).length).toBe(4);
    const uneven = lineDiff("x\nvalue = 1\ny", "x\nvalue = 10\nvalue = 20\ny");
    expect(uneven.rows.some((row) => row.mark)).toBe(false);
  });

  it("folds unchanged runs over 8 lines and pages display rows", () => {
    const diff = lineDiff(text([...lines(8), "x"]), text([...lines(8), "y"]));
    expect(displayItems(diff.rows).filter((item) => item.type === "fold")).toHaveLength(0);
    const long = lineDiff(text([...lines(20), "x"]), text([...lines(20), "y"]));
    const items = displayItems(long.rows);
    expect(items.filter((item) => item.type === "fold")).toEqual([{ type: "fold", id: 3, hidden: 14, open: false }]);
    expect(items).toHaveLength(3 + 1 + 3 + 2);
    expect(displayItems(long.rows, new Set([3]))).toHaveLength(3 + 1 + 14 + 3 + 2);
    // A hidden row belongs to its fold's page.
    expect(pageOfRow(items, 10, 4)).toBe(0);
    expect(pageOfRow(items, 20, 4)).toBe(1);
  });

  it("gives 300 display rows 3 pages", () => {
    const diff = lineDiff("", text(lines(300)));
    expect(pageCount(displayItems(diff.rows))).toBe(3);
    expect(pageCount([])).toBe(1);
  });

  it("splits lines without a line after a final break", () => {
    expect(splitLines("a\nb\n")).toEqual(["a", "b"]);
    expect(splitLines("a\n\n")).toEqual(["a", ""]);
    expect(splitLines("")).toEqual([]);
  });
});
