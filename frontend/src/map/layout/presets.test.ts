import { describe, expect, it } from "vitest";
import { uiTextIn } from "../../i18n/uiText";
import { layoutPresets, normalizePreset } from ".";

describe("layout presets", () => {
  it("number the ten presets in order, each with its name in both languages", () => {
    expect(layoutPresets.map((entry) => entry.preset)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(layoutPresets.map((entry) => uiTextIn("en", entry.key))).toEqual([
      "Alternating directions",
      "Nested branches keep their direction",
      "Branch columns, sequences right",
      "Branches right, sequences down",
      "Compact, aligned to the first branch card",
      "Depth bands",
      "Two-sided tree",
      "Compact route",
      "Sectors",
      "Tiles",
    ]);
    expect(uiTextIn("ru", "layoutTwoSided")).toBe("Двустороннее дерево");
  });

  it.each([
    [1, 1],
    [10, 10],
    [7, 7],
    [0, 4],
    [11, 4],
    [2.5, 4],
    ["3", 4],
    [null, 4],
    [undefined, 4],
    [Number.NaN, 4],
  ])("%o is preset %i", (value, preset) => {
    expect(normalizePreset(value)).toBe(preset);
  });
});
