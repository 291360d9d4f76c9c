import { describe, expect, it } from "vitest";
import { placeCards, placeConnections, type LayoutConnection, type Point } from ".";

const at = (x: number, y: number): Point => ({ x, y });
const points = (entries: [string, Point][]) => new Map(entries);
const none = new Map<string, never>();

describe("placeCards", () => {
  it("keeps stored places exactly, even overlapping, and fits computed cards 48 clear of them", () => {
    const layout = points([
      ["a", at(0, 0)],
      ["b", at(0, 0)],
      ["c", at(0, 0)],
    ]);
    const stored = points([
      ["a", at(0, 0)],
      ["b", at(100, 20)],
    ]);
    const placed = placeCards(layout, new Map(), stored, none, none);
    // c meets a and b: right past b (100 + 480 + 48) is 628 away, down past both (20 + 110 +
    // 48) only 178, so it goes down.
    expect(Object.fromEntries(placed)).toEqual({ a: at(0, 0), b: at(100, 20), c: at(0, 178) });
  });

  it("steps right on a tie and keeps stepping until the spot is free", () => {
    // A 110-high card wanted at (0, 0) next to a tall card at (0, 0): right is 528 away, down
    // 658; at (528, 0) the next card is in the way, so it goes on past that one.
    const layout = points([
      ["tall", at(0, 0)],
      ["next", at(1000, 0)],
      ["x", at(0, 0)],
    ]);
    const heights = new Map([
      ["tall", 610],
      ["next", 2000],
    ]);
    const placed = placeCards(
      layout,
      heights,
      points([
        ["tall", at(0, 0)],
        ["next", at(600, 0)],
      ]),
      none,
      none,
    );
    expect(placed.get("x")).toEqual(at(1128, 0));
    // Equal moves both ways: right wins.
    const square = placeCards(
      points([
        ["s", at(0, 0)],
        ["y", at(0, 0)],
      ]),
      new Map([["s", 480]]),
      points([["s", at(0, 0)]]),
      none,
      none,
    );
    expect(square.get("y")).toEqual(at(528, 0));
  });

  it("places suggested cards after the computed ones, near their suggestion", () => {
    const layout = points([
      ["s", at(0, 0)],
      ["c", at(2000, 0)],
    ]);
    const placed = placeCards(layout, new Map(), none, none, points([["s", at(2000, 0)]]));
    expect(Object.fromEntries(placed)).toEqual({ s: at(2000, 158), c: at(2000, 0) });
  });

  it("puts question cards 536 right of their parents, breadth-first, in free spots", () => {
    const layout = points([
      ["p", at(0, 0)],
      ["q1", at(0, 500)],
      ["q2", at(0, 900)],
      ["qq", at(0, 1300)],
      ["orphan", at(5000, 0)],
    ]);
    const parents = new Map([
      ["q1", "p"],
      ["q2", "p"],
      ["qq", "q1"],
      ["orphan", "not-on-map"],
    ]);
    const placed = placeCards(layout, new Map(), points([["p", at(10, 20)]]), parents, none);
    expect(Object.fromEntries(placed)).toEqual({
      p: at(10, 20),
      q1: at(546, 20),
      // q2 wants q1's spot and steps down past it.
      q2: at(546, 178),
      qq: at(1082, 20),
      orphan: at(5000, 0),
    });
  });

  it("places question cards asking about each other near their layout places", () => {
    const layout = points([
      ["q1", at(0, 0)],
      ["q2", at(0, 0)],
    ]);
    const placed = placeCards(
      layout,
      new Map(),
      none,
      new Map([
        ["q1", "q2"],
        ["q2", "q1"],
      ]),
      none,
    );
    expect(Object.fromEntries(placed)).toEqual({ q1: at(0, 0), q2: at(536, 0) });
  });

  it("stays overlap-free with many cards wanting the same spot", () => {
    const layout = new Map(Array.from({ length: 400 }, (_, i) => [`c${i}`, at(0, 0)] as [string, Point]));
    const placed = [...placeCards(layout, new Map(), none, none, none).values()];
    // Every pair is compared, and the whole map is checked by one assertion.
    const overlapping: string[] = [];
    for (let i = 0; i < placed.length; i++) {
      for (let j = i + 1; j < placed.length; j++) {
        const [a, b] = [placed[i]!, placed[j]!];
        if (Math.abs(a.x - b.x) < 528 && Math.abs(a.y - b.y) < 158) overlapping.push(`${i} ${j}`);
      }
    }
    expect(placed).toHaveLength(400);
    expect(overlapping).toEqual([]);
  });
});

describe("placeConnections", () => {
  const layout = points([
    ["a", at(0, 0)],
    ["b", at(544, 0)],
    ["c", at(0, 200)],
  ]);
  const connections: LayoutConnection[] = [
    { source: "a", target: "b", axis: "x", ordered: true, lane: 512 },
    { source: "a", target: "c", axis: "y", ordered: false, lane: 155, branchTurn: 10, exitOffset: 20 },
  ];

  it("keeps connections whose ends did not move", () => {
    expect(placeConnections(connections, layout, layout, new Map())).toEqual(connections);
  });

  it.each([
    {
      name: "far to the right",
      b: at(1500, 300),
      expected: { source: "a", target: "b", axis: "x", ordered: true, lane: 990 },
    },
    {
      name: "far to the left",
      b: at(-1000, 0),
      expected: { source: "a", target: "b", axis: "x", ordered: true, lane: -260, reverse: true },
    },
    {
      name: "below, less than a card's width aside",
      b: at(479, 400),
      expected: { source: "a", target: "b", axis: "y", ordered: true, lane: 255 },
    },
    {
      name: "above",
      b: at(0, -500),
      expected: { source: "a", target: "b", axis: "y", ordered: true, lane: -170, reverse: true },
    },
  ])("redraws a moved connection simply when the target lies $name", ({ b, expected }) => {
    const placed = points([
      ["a", at(0, 0)],
      ["b", b],
      ["c", at(0, 200)],
    ]);
    const heights = new Map([
      ["a", 110],
      ["b", 160],
    ]);
    expect(placeConnections(connections, layout, placed, heights)[0]).toEqual(expected);
  });
});
