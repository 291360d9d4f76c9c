import { describe, expect, it } from "vitest";
import { listLayout, visibleWindow } from "./listLayout";

const entries = (files: number, web: number) => [
  ...Array.from({ length: files }, () => ({ kind: "file" as const })),
  ...Array.from({ length: web }, () => ({ kind: "web" as const })),
];

describe("sources list layout", () => {
  it("places headings and rows of both groups", () => {
    const layout = listLayout(entries(2, 1));
    expect(layout.headings).toEqual([
      { kind: "file", top: 13 },
      { kind: "web", top: 13 + 24 + 104 + 20 },
    ]);
    expect(layout.rowTops).toEqual([37, 89, 13 + 24 + 104 + 20 + 24]);
  });

  it("draws the rows in view and six on each side", () => {
    const layout = listLayout(entries(5000, 0));
    // 520 pixels show rows 20 to 29 when scrolled to row 20.
    expect(visibleWindow(layout, layout.rowTops[20]!, 520, 6)).toEqual({ first: 14, last: 35 });
    expect(visibleWindow(layout, 0, 520, 6)).toEqual({ first: 0, last: 15 });
    expect(visibleWindow(listLayout([]), 0, 520, 6)).toEqual({ first: 0, last: -1 });
  });
});
