import { describe, expect, it } from "vitest";
import type { Card } from "../../backend/types";
import { relatedPairs, routeRelated } from "./related";
import { layoutRelations, spreadOffsets, type PlacedCard } from "./relations";

const placedCards = (entries: [string, number, number, number][]) =>
  new Map<string, PlacedCard>(entries.map(([id, x, y, height]) => [id, { position: { x, y }, height }]));
const card = (id: string, fields: Partial<Card> = {}): Card => ({ id, title: id, body: "", ...fields });

describe("relation ports", () => {
  it.each([
    { length: 200, count: 1, offsets: [100] },
    // 20 of margin, at most 32 apart, centred.
    { length: 200, count: 3, offsets: [68, 100, 132] },
    // A short side squeezes the step: margin 20 % of 60 = 12, step (60 − 24) / 3 = 12.
    { length: 60, count: 4, offsets: [12, 24, 36, 48] },
  ])("$count ends on a side of $length", ({ length, count, offsets }) => {
    expect(spreadOffsets(length, count).map((v) => Math.round(v * 1000) / 1000)).toEqual(offsets);
  });

  it("spreads several relations on one side in the order of the other cards", () => {
    const cards = [
      card("a", {
        relations: [
          { target: "low", kind: "flow", direction: "forward" },
          { target: "high", kind: "flow", direction: "forward" },
          { target: "mid", kind: "flow", direction: "forward" },
        ],
      }),
      card("high"),
      card("mid"),
      card("low"),
    ];
    const placed = placedCards([
      ["a", 0, 0, 200],
      ["high", 1000, -400, 100],
      ["mid", 1000, 50, 100],
      ["low", 1000, 600, 100],
    ]);
    const { curves } = layoutRelations(cards, placed, []);
    const startY = Object.fromEntries(curves.map((curve) => [curve.toId, curve.start.y]));
    expect(startY).toEqual({ high: 68, mid: 100, low: 132 });
    for (const curve of curves) expect(curve.start.x).toBe(480);
    // Both control points sit halfway along the axis.
    const mid = curves.find((curve) => curve.toId === "mid")!;
    expect(mid.c1).toEqual({ x: 740, y: mid.start.y });
    expect(mid.c2).toEqual({ x: 740, y: mid.end.y });
  });

  it.each([
    // Ends 30 apart line up halfway; 60 apart they stay at their sides' centres.
    { y: 30, start: 65, end: 65 },
    { y: 60, start: 50, end: 110 },
  ])("two ends $y apart", ({ y, start, end }) => {
    const cards = [card("a", { relations: [{ target: "b", kind: "dependency", direction: "both" }] }), card("b")];
    const { curves } = layoutRelations(
      cards,
      placedCards([
        ["a", 0, 0, 100],
        ["b", 1000, y, 100],
      ]),
      [],
    );
    expect([curves[0]!.start.y, curves[0]!.end.y]).toEqual([start, end]);
  });

  it("leaves and enters vertically when the cards are close across and far apart down", () => {
    const cards = [card("a", { relations: [{ target: "b", kind: "flow", direction: "forward" }] }), card("b")];
    const { curves } = layoutRelations(
      cards,
      placedCards([
        ["a", 0, 0, 100],
        ["b", 100, 400, 100],
      ]),
      [],
    );
    expect(curves[0]).toMatchObject({ axis: "y", start: { x: 240, y: 100 }, end: { x: 340, y: 400 } });
  });

  it("moves a hierarchy connector that shares a side with a relation", () => {
    const cards = [
      card("a", { relations: [{ target: "c", kind: "flow", direction: "forward" }] }),
      card("b"),
      card("c"),
    ];
    const placed = placedCards([
      ["a", 0, 0, 200],
      ["b", 600, -300, 100],
      ["c", 600, 300, 100],
    ]);
    const { curves, ports } = layoutRelations(cards, placed, [
      { source: "a", target: "b", axis: "x", ordered: false, lane: 540 },
    ]);
    expect(ports.get(0)?.start).toEqual({ x: 480, y: 84 });
    expect(curves[0]!.start).toEqual({ x: 480, y: 116 });
  });
});

describe("related cards", () => {
  it("pairs a card's body links outside its children once, from cards with explicit children", () => {
    const cards = [
      card("a", { children: ["b"], body: "[b](card:b) [c](card:c) [self](card:a) [d](card:d)" }),
      card("b"),
      card("c", { children: [], body: "[a](card:a)" }),
      card("d", { children: ["a"] }),
      // Without an explicit child list the links are its children, not relatives.
      card("e", { body: "[a](card:a)" }),
    ];
    expect(relatedPairs(cards)).toEqual([["a", "c"]]);
  });

  it("detours over a card that stands between, via the shortest free level", () => {
    const a = { position: { x: 0, y: 0 }, height: 100 };
    const b = { position: { x: 1200, y: 0 }, height: 100 };
    const between = { left: 600, top: -100, right: 1080, bottom: 200 };
    const obstacles = [
      { left: 0, top: 0, right: 480, bottom: 100 },
      { left: 1200, top: 0, right: 1680, bottom: 100 },
      between,
    ];
    expect(routeRelated(a, b, obstacles)).toEqual([
      { x: 240, y: 0 },
      { x: 240, y: -12 },
      { x: 240, y: -112 },
      { x: 1440, y: -112 },
      { x: 1440, y: -12 },
      { x: 1440, y: 0 },
    ]);
    // With nothing between, the raised straight line is the shortest.
    expect(routeRelated(a, b, obstacles.slice(0, 2))).toEqual([
      { x: 240, y: 0 },
      { x: 240, y: -12 },
      { x: 1440, y: -12 },
      { x: 1440, y: 0 },
    ]);
  });
});
