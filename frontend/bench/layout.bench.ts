// The layout of a large map: the canvas lays out before its first draw, which must come within
// 500 ms for 2,000 cards, so the layout itself has to stay well under 100 ms.
import { bench, describe } from "vitest";
import { buildHierarchy, cardHeights, layoutMap, placeCards, placeConnections } from "../src/map/layout";
import { generatedMap } from "../src/testing/generatedMap";

const project = generatedMap(2000, 7);
const heights = cardHeights(project);
const edges = buildHierarchy(project, true).edges;
const questionParents = new Map(
  project.cards.filter((card) => card.origin).map((card) => [card.id, card.origin!.parentId]),
);

describe("layout of 2,000 cards", () => {
  for (let preset = 1; preset <= 10; preset++)
    bench(`preset ${preset}`, () => void layoutMap(project, edges, heights, preset));
});

describe("first draw of 2,000 cards: hierarchy, layout, placement and connections", () => {
  bench("default preset", () => {
    const hierarchy = buildHierarchy(project, true);
    const layout = layoutMap(project, hierarchy.edges, heights);
    const placed = placeCards(layout.positions, heights, new Map(), questionParents, new Map());
    placeConnections(layout.connections, layout.positions, placed, heights);
  });
});
