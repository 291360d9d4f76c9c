import { describe, expect, it } from "vitest";
import type { Project } from "../../backend/types";
import { generatedMap } from "../../testing/generatedMap";
import { buildHierarchy, cardHeights, cardWidth, connectorPoints, layoutMap, type MapLayout } from ".";
import { card, describeLayout, project, smallMaps } from "./layoutFixtures";

const layoutOf = (map: Project, preset?: number, heights = new Map<string, number>()) =>
  layoutMap(map, buildHierarchy(map, true).edges, heights, preset);

// Worked through once by hand from the layout rules, then kept. Every card is 110 high.
//
// "branches 1": the root keeps axis x, so its branches form a row below it (lane 110 + 32 = 142,
// cards at 174), centred on the root: a's subtree (a and its column, 1,024 wide), 64, then b
// (480) give 1,568, starting at 240 − 784 = −544 from the root, which then stands at 544 once
// the tree starts at 0. a takes axis y, so its children form a column to its right, the first
// one centred on a (lane 480 + 32 = 512).
//
// "sequence 8": the compact route's first row is the root and its three steps, which also caps
// rows at 4 cards. The next generation is x (the root's other child) and t (s2's child), centred
// under the mean centre of r (240) and s2 (1,328). Both drop into the 64 gap above that row on
// their own tracks, 20 apart around its middle: 142 − 10 and 142 + 10.
const goldens: Record<string, { positions: string; connections: string[] }> = {
  "branches 1": {
    positions: "r 544,0  a 0,174  b 1088,174  a1 544,174  a2 544,348",
    connections: ["r>a y 142", "r>b y 142", "a>a1 x 512", "a>a2 x 512"],
  },
  "branches 2": {
    positions: "r 544,0  a 272,174  b 1088,174  a1 0,348  a2 544,348",
    connections: ["r>a y 142", "r>b y 142", "a>a1 y 142", "a>a2 y 142"],
  },
  "branches 3": {
    positions: "r 32,0  a 64,174  b 32,696  a1 64,348  a2 64,522",
    connections: ["r>a y 142", "r>b y 664 bottom -32,142 -32,664", "a>a1 y 142", "a>a2 y 316 bottom -32,142 -32,316"],
  },
  "branches 4": {
    positions: "r 0,0  a 544,0  b 544,348  a1 1088,0  a2 1088,174",
    connections: ["r>a x 512", "r>b x 512", "a>a1 x 512", "a>a2 x 512"],
  },
  "branches 5": {
    positions: "r 0,0  a 0,158  b 1056,158  a1 528,158  a2 528,316",
    connections: ["r>a y 134", "r>b y 134", "a>a1 x 504", "a>a2 x 504"],
  },
  "branches 6": {
    positions: "r 272,0  a 0,174  b 544,174  a1 0,348  a2 544,348",
    connections: ["r>a y 142", "r>b y 142", "a>a1 y 142", "a>a2 y 142"],
  },
  "branches 7": {
    positions: "r 544,0  a 1632,-87  b 0,0  a1 2176,87  a2 1088,87",
    connections: ["r>a x 512", "r>b x -32 rev", "a>a1 x 512", "a>a2 x -32 rev"],
  },
  "branches 8": {
    positions: "r 544,0  a 272,174  b 816,174  a1 0,348  a2 544,348",
    connections: ["r>a y 142", "r>b y 142", "a>a1 y 142", "a>a2 y 142"],
  },
  "branches 9": {
    positions: "r 544,0  a 1088,-87  b 0,0  a1 1632,-87  a2 1632,87",
    connections: ["r>a x 512", "r>b x -32 rev left -32,55 -32,-32", "a>a1 x 512", "a>a2 x 512"],
  },
  "branches 10": {
    positions: "r 0,0  a 0,174  b 1088,174  a1 0,348  a2 544,348",
    connections: ["r>a y 142", "r>b y 142", "a>a1 y 142", "a>a2 y 142"],
  },
  "sequence 1": {
    positions: "r 0,0  s1 544,0  s2 1088,0  s3 1632,0  x 0,348  t 1088,174",
    connections: ["r>s1 x= 512", "s1>s2 x= 512", "s2>s3 x= 512", "r>x y 316", "s2>t y 142"],
  },
  "sequence 2": {
    positions: "r 0,0  s1 544,0  s2 1088,0  s3 1632,0  x 0,348  t 1088,174",
    connections: ["r>s1 x= 512", "s1>s2 x= 512", "s2>s3 x= 512", "r>x y 316", "s2>t y 142"],
  },
  "sequence 3": {
    positions: "r 0,0  s1 544,0  s2 1088,0  s3 1632,0  x 0,348  t 1088,174",
    connections: ["r>s1 x= 512", "s1>s2 x= 512", "s2>s3 x= 512", "r>x y 316", "s2>t y 142"],
  },
  "sequence 4": {
    positions: "r 0,0  s1 0,174  s2 0,348  s3 0,522  x 544,0  t 544,348",
    connections: ["r>s1 y= 142", "s1>s2 y= 142", "s2>s3 y= 142", "r>x x 512", "s2>t x 512"],
  },
  "sequence 5": {
    positions: "r 0,0  s1 528,0  s2 1056,0  s3 1584,0  x 0,316  t 1056,158",
    connections: ["r>s1 x= 504", "s1>s2 x= 504", "s2>s3 x= 504", "r>x y 292", "s2>t y 134"],
  },
  "sequence 6": {
    positions: "r 816,0  s1 0,174  s2 544,174  s3 1088,174  x 1632,174  t 816,348",
    connections: ["r>s1 y= 142", "r>x y 142", "s2>t y 142", "s1>s2 x= 512", "s2>s3 x= 512"],
  },
  "sequence 7": {
    positions: "r 0,0  s1 0,174  s2 0,348  s3 0,522  x 1088,0  t 544,348",
    connections: ["r>s1 y= 142", "s1>s2 y= 142", "s2>s3 y= 142", "r>x x 1056", "s2>t x 512"],
  },
  "sequence 8": {
    positions: "r 0,0  s1 544,0  s2 1088,0  s3 1632,0  x 272,174  t 816,174",
    connections: ["r>x y 132", "s2>t y 152", "r>s1 x= 512", "s1>s2 x= 512", "s2>s3 x= 512"],
  },
  "sequence 9": {
    positions: "r 544,0  s1 0,174  s2 544,174  s3 1088,174  x 1632,0  t 544,348",
    connections: ["r>s1 y= 142", "s1>s2 x= 512", "s2>s3 x= 512", "r>x x 1056", "s2>t y 142"],
  },
  "sequence 10": {
    positions: "r 0,0  s1 544,0  s2 1088,0  s3 1632,0  x 0,348  t 1088,174",
    connections: ["r>s1 x= 512", "s1>s2 x= 512", "s2>s3 x= 512", "r>x y 316", "s2>t y 142"],
  },
  "question 1": {
    positions: "r 544,0  a 0,174  b 1088,174  q 544,174",
    connections: ["r>a y 142", "r>b y 142", "a>q x 512"],
  },
  "question 2": {
    positions: "r 272,0  a 0,174  b 544,174  q 0,348",
    connections: ["r>a y 142", "r>b y 142", "a>q y 142"],
  },
  "question 3": {
    positions: "r 32,0  a 32,174  b 32,522  q 32,348",
    connections: ["r>a y 142", "r>b y 490 bottom -32,142 -32,490", "a>q y 142"],
  },
  "question 4": {
    positions: "r 0,0  a 544,0  b 544,174  q 1088,0",
    connections: ["r>a x 512", "r>b x 512", "a>q x 512"],
  },
  "question 5": {
    positions: "r 0,0  a 0,158  b 1056,158  q 528,158",
    connections: ["r>a y 134", "r>b y 134", "a>q x 504"],
  },
  "question 6": {
    positions: "r 272,0  a 0,174  b 544,174  q 272,348",
    connections: ["r>a y 142", "r>b y 142", "a>q y 142"],
  },
  "question 7": {
    positions: "r 544,0  a 1088,-87  b 0,0  q 1632,87",
    connections: ["r>a x 512", "r>b x -32 rev", "a>q x 512"],
  },
  "question 8": {
    positions: "r 272,0  a 0,174  b 544,174  q 0,348",
    connections: ["r>a y 142", "r>b y 142", "a>q y 142"],
  },
  "question 9": {
    positions: "r 544,0  a 1088,0  b 0,0  q 1632,0",
    connections: ["r>a x 512", "r>b x -32 rev left -32,55 -32,-32", "a>q x 512"],
  },
  "question 10": {
    positions: "r 0,0  a 0,174  b 544,174  q 0,348",
    connections: ["r>a y 142", "r>b y 142", "a>q y 142"],
  },
  "deep 1": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
  "deep 2": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
  "deep 3": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
  "deep 4": {
    positions: "r 0,0  c1 544,0  c2 1088,0  c3 1632,0",
    connections: ["r>c1 x 512", "c1>c2 x 512", "c2>c3 x 512"],
  },
  "deep 5": {
    positions: "r 0,0  c1 0,158  c2 0,316  c3 0,474",
    connections: ["r>c1 y 134", "c1>c2 y 134", "c2>c3 y 134"],
  },
  "deep 6": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
  "deep 7": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
  "deep 8": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
  "deep 9": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
  "deep 10": {
    positions: "r 0,0  c1 0,174  c2 0,348  c3 0,522",
    connections: ["r>c1 y 142", "c1>c2 y 142", "c2>c3 y 142"],
  },
};

describe("layoutMap on small maps", () => {
  for (const [name, map] of Object.entries(smallMaps)) {
    for (let preset = 1; preset <= 10; preset++) {
      it(`${name}, preset ${preset}`, () => {
        expect(describeLayout(layoutOf(map, preset))).toEqual(goldens[`${name} ${preset}`]);
      });
    }
  }

  it("routes a compact route's connections that skip a row round the side of the rows", () => {
    // Rows of at most 3: r | a b c | d | a1 c1. d drops two rows from r, a1 and c1 two from a and
    // c; each goes round on its own side track, left when its target lies to the left.
    const map = project([
      card("r", { children: ["a", "b", "c", "d"] }),
      card("a", { children: ["a1"] }),
      card("b"),
      card("c", { children: ["c1"] }),
      card("d"),
      card("a1"),
      card("c1"),
    ]);
    expect(describeLayout(layoutOf(map, 8))).toEqual({
      positions: "r 564,0  a 20,174  b 564,174  c 1108,174  d 564,364  a1 292,538  c1 836,538",
      connections: [
        "r>a y 142",
        "r>b y 142",
        "r>c y 142",
        "r>d y 304 bottom 1044,142 1044,304",
        "a>a1 y 322 bottom 1608,150 1608,322",
        "c>c1 y 342 bottom -1108,170 -1108,342",
      ],
    });
  });

  it("moves a drop aside where it starts right above somebody else's card", () => {
    // Rows: r | a b c | a1 a2 a3 | b1. a's children are centred under a, so a3 stands right
    // under b, whose own drop to b1 then leaves 20 to the side; drops above their own child
    // stay straight.
    const map = project([
      card("r", { children: ["a", "b", "c"] }),
      card("a", { children: ["a1", "a2", "a3"] }),
      card("b", { children: ["b1"] }),
      card("c"),
      card("a1"),
      card("a2"),
      card("a3"),
      card("b1"),
    ]);
    const layout = layoutOf(map, 8);
    expect(layout.positions.get("a3")!.x).toBe(layout.positions.get("b")!.x);
    const exits = Object.fromEntries(layout.connections.map((c) => [`${c.source}>${c.target}`, c.exitOffset ?? 0]));
    expect(exits).toEqual({ "r>a": 0, "r>b": 0, "r>c": 0, "a>a1": 0, "a>a2": 0, "a>a3": 0, "b>b1": 20 });
  });
});

describe("layoutMap edge cases", () => {
  it("puts a lone card at the origin without connections", () => {
    for (let preset = 1; preset <= 10; preset++) {
      expect(layoutOf(project([card("only")]), preset)).toEqual({
        positions: new Map([["only", { x: 0, y: 0 }]]),
        connections: [],
      });
    }
  });

  it("places a card with two parents under the first one reached only", () => {
    const map = project([
      card("r", { children: ["a", "b"] }),
      card("a", { children: ["shared"] }),
      card("b", { children: ["shared"] }),
      card("shared"),
    ]);
    for (let preset = 1; preset <= 10; preset++) {
      const into = layoutOf(map, preset).connections.filter((c) => c.target === "shared");
      expect(into.map((c) => c.source)).toEqual(["a"]);
    }
  });

  it("lays out cards outside the hierarchy as further trees right of the main one", () => {
    const map = project([
      card("r", { children: ["a"] }),
      card("a"),
      card("loose"),
      card("other", { children: ["leaf"] }),
      card("leaf"),
    ]);
    for (let preset = 1; preset <= 10; preset++) {
      const { positions } = layoutOf(map, preset);
      const mainRight = Math.max(positions.get("r")!.x, positions.get("a")!.x) + cardWidth;
      expect(positions.get("loose")!.y, `preset ${preset}`).toBe(0);
      expect(positions.get("loose")!.x, `preset ${preset}`).toBeGreaterThanOrEqual(mainRight + 48);
      expect(positions.get("other")!.x, `preset ${preset}`).toBeGreaterThan(positions.get("loose")!.x);
    }
  });

  it("takes measured heights and uses 110 for a card without one", () => {
    const map = smallMaps["deep"]!;
    const { positions } = layoutOf(
      map,
      1,
      new Map([
        ["r", 300],
        ["c1", 40],
      ]),
    );
    expect([...positions.values()].map((at) => at.y)).toEqual([0, 364, 468, 642]);
  });

  it("ignores children that are not on the map and ids listed twice", () => {
    const map = project([card("r", { children: ["a", "ghost", "a"] }), card("a")]);
    expect(describeLayout(layoutOf(map, 4))).toEqual({ positions: "r 0,0  a 544,0", connections: ["r>a x 512"] });
  });
});

// Whatever the map, laid-out cards never come within 48 of each other (so placement leaves
// them where they are) and no connector runs through a card other than its own two.
function faults(map: Project, layout: MapLayout, heights: Map<string, number>): string[] {
  const found: string[] = [];
  const rects = [...layout.positions].map(([id, at]) => ({ id, x: at.x, y: at.y, w: cardWidth, h: heights.get(id)! }));
  for (let i = 0; i < rects.length; i++) {
    for (let j = i + 1; j < rects.length; j++) {
      const a = rects[i]!;
      const b = rects[j]!;
      if (a.x - 48 < b.x + b.w && b.x < a.x + a.w + 48 && a.y - 48 < b.y + b.h && b.y < a.y + a.h + 48)
        found.push(`${a.id} near ${b.id}`);
    }
  }
  for (const c of layout.connections) {
    const end = (id: string) => ({ position: layout.positions.get(id)!, height: heights.get(id)! });
    const points = connectorPoints(c, end(c.source), end(c.target));
    for (let i = 1; i < points.length; i++) {
      const [p, q] = [points[i - 1]!, points[i]!];
      const [x1, x2, y1, y2] = [Math.min(p.x, q.x), Math.max(p.x, q.x), Math.min(p.y, q.y), Math.max(p.y, q.y)];
      for (const r of rects) {
        if (r.id === c.source || r.id === c.target) continue;
        if (x1 <= r.x + r.w && r.x <= x2 && y1 <= r.y + r.h && r.y <= y2)
          found.push(`${c.source}>${c.target} through ${r.id}`);
      }
    }
  }
  expect(layout.positions.size).toBe(map.cards.length);
  return found;
}

describe("layoutMap on generated maps", () => {
  it("keeps cards apart and connectors clear of other cards in every preset", () => {
    for (let seed = 1; seed <= 40; seed++) {
      const map = generatedMap(5 + ((seed * 7) % 60), seed);
      const heights = cardHeights(map);
      for (let preset = 1; preset <= 10; preset++) {
        expect(faults(map, layoutOf(map, preset, heights), heights), `seed ${seed}, preset ${preset}`).toEqual([]);
      }
    }
  });

  it("gives the same layout for the same map", () => {
    const heights = cardHeights(generatedMap(300, 3));
    for (let preset = 1; preset <= 10; preset++) {
      expect(layoutOf(generatedMap(300, 3), preset, heights)).toEqual(layoutOf(generatedMap(300, 3), preset, heights));
    }
  });
});
