import { describe, expect, it } from "vitest";
import { buildHierarchy, layoutBranch, type Point } from ".";
import { card, project } from "./layoutFixtures";

const at = (x: number, y: number) => ({ x, y });

describe("layoutBranch", () => {
  const map = project([card("r", { children: ["b"] }), card("b", { children: ["c"] }), card("c"), card("o")]);
  const edges = buildHierarchy(map, true).edges;
  const branchOf = (positions: Map<string, Point>, preset = 4) =>
    layoutBranch(map, edges, positions, new Map(), "b", ["b", "c"], preset);

  it("does nothing for a branch of one card", () => {
    expect(layoutBranch(map, edges, new Map([["c", at(0, 0)]]), new Map(), "c", ["c"], 4)).toEqual(new Map());
  });

  it("lays the branch out from where its root stands, in whole units", () => {
    const positions = new Map([
      ["r", at(0, 0)],
      ["b", at(1000.4, 2000.6)],
      ["c", at(0, 500)],
      ["o", at(9000, 0)],
    ]);
    expect(Object.fromEntries(branchOf(positions)!)).toEqual({ b: at(1000, 2001), c: at(1544, 2001) });
    // Another preset, another shape: the chain runs down in preset 1.
    expect(Object.fromEntries(branchOf(positions, 1)!)).toEqual({ b: at(1000, 2001), c: at(1000, 2175) });
  });

  it("moves the whole branch past the cards in its way, the smallest move first", () => {
    // c would land on o. Past o's bottom (1110 + 48 − 1000) and past its top are both 158 away;
    // the bottom comes first.
    const positions = new Map([
      ["r", at(0, 0)],
      ["b", at(1000, 1000)],
      ["c", at(0, 0)],
      ["o", at(1544, 1000)],
    ]);
    expect(Object.fromEntries(branchOf(positions)!)).toEqual({ b: at(1000, 1158), c: at(1544, 1158) });
  });

  it("gives nothing when the branch would leave the plane", () => {
    const positions = new Map([
      ["r", at(0, 0)],
      ["b", at(199_500, 0)],
      ["c", at(0, 0)],
      ["o", at(0, 5000)],
    ]);
    expect(branchOf(positions)).toBeNull();
  });

  it("gives nothing when every way out is taken or off the plane", () => {
    // A field of cards round the branch, and cards at the far corners of the plane.
    const crowd = [...map.cards];
    const positions = new Map([
      ["r", at(0, 0)],
      ["b", at(0, 0)],
      ["c", at(0, 0)],
    ]);
    for (let x = -3000; x <= 3000; x += 500) {
      for (let y = -3000; y <= 3000; y += 150) {
        if (x === 0 && y === 0) continue;
        crowd.push(card(`f${x},${y}`));
        positions.set(`f${x},${y}`, at(x, y));
      }
    }
    positions.set("o", at(-199_900, -199_900));
    crowd.push(card("far"));
    positions.set("far", at(199_900, 199_900));
    const crowded = project(crowd);
    expect(
      layoutBranch(crowded, buildHierarchy(crowded, true).edges, positions, new Map(), "b", ["b", "c"], 4),
    ).toBeNull();
  });
});
