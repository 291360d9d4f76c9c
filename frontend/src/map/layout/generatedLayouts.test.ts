import { describe, expect, it } from "vitest";
import { generatedMap } from "../../testing/generatedMap";
import { placeMap } from "../canvas/mapGeometry";
import { buildHierarchy, cardHeights, layoutMap } from ".";

// A short fingerprint of a text, so that a table can hold whole layouts.
function fingerprint(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16);
}

// Hierarchies, layouts and placements of generated 1,500-card maps under every preset, kept as
// they were first computed: how the work is done may change, what it gives may not.
const kept: Record<number, { hierarchy: string; presets: string[] }> = {
  1: {
    hierarchy: "11b489fa",
    presets: [
      "85f1a84b",
      "e53a3ab7",
      "8d2ebb6e",
      "addf95a2",
      "e5ed89ec",
      "92e375d1",
      "6032884d",
      "b2f4d85c",
      "f923aaa1",
      "4d44b227",
    ],
  },
  2: {
    hierarchy: "9286a630",
    presets: [
      "d31cd43a",
      "7eade535",
      "5eff8416",
      "1b355285",
      "48a1b8de",
      "fb161770",
      "2625fe14",
      "7b899d14",
      "dc8a3866",
      "b066f785",
    ],
  },
  3: {
    hierarchy: "668d3089",
    presets: [
      "da6d8ed0",
      "238ad8b3",
      "f0b5f7a3",
      "98164d5d",
      "19386ddc",
      "b5df71ea",
      "3a06a760",
      "ae481f27",
      "fc124a97",
      "e3513253",
    ],
  },
};

describe("layouts of generated maps", () => {
  for (const [seed, { hierarchy: hierarchyPrint, presets }] of Object.entries(kept)) {
    it(`seed ${seed}: the hierarchy and all ten presets are as they were`, () => {
      const project = generatedMap(1500, Number(seed));
      const heights = cardHeights(project);
      const hierarchy = buildHierarchy(project, true);
      expect(
        fingerprint(
          JSON.stringify([
            [...hierarchy.edges],
            hierarchy.roots,
            [...hierarchy.levels],
            [...hierarchy.parents],
            hierarchy.branch("c0"),
            hierarchy.branch("c3", 2),
          ]),
        ),
      ).toBe(hierarchyPrint);
      presets.forEach((print, i) => {
        const layout = layoutMap(project, hierarchy.edges, heights, i + 1);
        const placement = placeMap(project, layout, heights, null);
        const text = JSON.stringify([
          [...layout.positions],
          layout.connections,
          [...placement.positions],
          placement.connections,
        ]);
        expect(fingerprint(text), `preset ${i + 1}`).toBe(print);
      });
    });
  }
});
