import { describe, expect, it } from "vitest";
import type { Card } from "../../backend/types";
import { cardHeights, estimateCardHeight } from ".";
import { card, project } from "./layoutFixtures";

describe("estimateCardHeight", () => {
  it.each([
    // 34 + 27 for one title line; no body, no body part.
    ["title only", card("a"), 61],
    ["body of blanks counts as none", card("a", { body: " \n \t" }), 61],
    // 33 characters need two title lines.
    ["long title", card("a", { title: "x".repeat(33) }), 88],
    // The layer title is what is shown, so it is what is measured.
    ["layer title", card("a", { title: "x".repeat(100), layerTitle: "Store" }), 61],
    // 14 + 23 (one line) + 8 (empty) + 46 (59 characters after trimming: two lines).
    ["body lines", card("a", { body: "first\n\n   " + "y".repeat(59) + "   " }), 61 + 14 + 23 + 8 + 46],
    // Cyrillic and other letters count as one character each, as seen.
    ["letters, not bytes", card("a", { title: "я".repeat(32), body: "ё".repeat(58) }), 61 + 14 + 23],
  ] as [string, Card, number][])("%s", (_, subject, height) => {
    expect(estimateCardHeight(subject)).toBe(height);
  });
});

describe("cardHeights", () => {
  it("prefers measured heights", () => {
    const map = project([card("a"), card("b", { body: "text" })]);
    expect(Object.fromEntries(cardHeights(map, new Map([["a", 300]])))).toEqual({ a: 300, b: 98 });
  });
});
