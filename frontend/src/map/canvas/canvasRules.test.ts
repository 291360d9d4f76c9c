import { describe, expect, it } from "vitest";
import type { Card } from "../../backend/types";
import {
  addCardPoint,
  CardIndex,
  dragPosition,
  movedEnough,
  showsBody,
  stepTarget,
  takeRememberedCamera,
  rememberCamera,
} from "./canvasRules";

describe("which cards open their bodies", () => {
  it.each([
    { name: "always expanded, few cards", alwaysExpand: true, cardCount: 179, scale: 0.3, revealed: false, body: true },
    {
      name: "180 cards at scale 0.3 show no body",
      alwaysExpand: true,
      cardCount: 180,
      scale: 0.3,
      revealed: false,
      body: false,
    },
    {
      name: "180 cards at 0.4 are no overview",
      alwaysExpand: true,
      cardCount: 180,
      scale: 0.4,
      revealed: false,
      body: true,
    },
    { name: "collapsed cards stay closed", alwaysExpand: false, cardCount: 5, scale: 1, revealed: false, body: false },
    {
      name: "the focused card opens in the overview too",
      alwaysExpand: true,
      cardCount: 2000,
      scale: 0.1,
      revealed: true,
      body: true,
    },
  ])("$name", ({ body, ...options }) => {
    expect(showsBody(options)).toBe(body);
  });

  it("finds the cards near the view without missing any, however far it is zoomed out", () => {
    const positions = new Map<string, { x: number; y: number }>();
    for (let i = 0; i < 400; i++)
      positions.set(`c${i}`, { x: (i % 20) * 600 - 5000, y: Math.floor(i / 20) * 300 - 3000 });
    const heights = new Map([...positions.keys()].map((id) => [id, 120]));
    const index = new CardIndex(positions, heights);
    for (const bounds of [
      { left: 0, top: 0, right: 1200, bottom: 700 },
      { left: -10_000, top: -10_000, right: 10_000, bottom: 10_000 },
      { left: -4600, top: -2900, right: -4590, bottom: -2890 },
    ]) {
      const brute = [...positions]
        .filter(
          ([id, p]) =>
            p.x <= bounds.right &&
            p.x + 480 >= bounds.left &&
            p.y <= bounds.bottom &&
            p.y + heights.get(id)! >= bounds.top,
        )
        .map(([id]) => id);
      expect(index.within(bounds).sort()).toEqual(brute.sort());
    }
  });
});

describe("dragging a card", () => {
  it.each([
    { dx: 3, dy: 2, moved: false },
    { dx: 0, dy: 3.99, moved: false },
    { dx: 4, dy: 0, moved: true },
    { dx: -3, dy: 3, moved: true },
  ])("a movement of ($dx, $dy) counts: $moved", ({ dx, dy, moved }) => {
    expect(movedEnough(dx, dy)).toBe(moved);
  });

  it("divides by the scale, rounds and stays within ±200,000", () => {
    expect(dragPosition({ x: 10, y: 20 }, 15, -7, 0.5)).toEqual({ x: 40, y: 6 });
    expect(dragPosition({ x: 199_990, y: -199_990 }, 5_000, -5_000, 0.01)).toEqual({ x: 200_000, y: -200_000 });
  });
});

describe("steps along the map", () => {
  const cards = new Map<string, Card>([
    ["root", { id: "root", title: "", body: "" }],
    ["q", { id: "q", title: "", body: "", origin: { parentId: "root", selection: "passage", question: "?" } }],
  ]);
  const connections = [
    { source: "root", target: "a", axis: "x" as const, ordered: false, lane: 1 },
    { source: "root", target: "b", axis: "x" as const, ordered: true, lane: 1 },
    { source: "a", target: "q", axis: "x" as const, ordered: false, lane: 1 },
    { source: "b", target: "c", axis: "x" as const, ordered: false, lane: 1 },
  ];
  it.each([
    { from: "b", direction: "back" as const, to: "root" },
    { from: "root", direction: "back" as const, to: null },
    // The ordered connection wins over the others.
    { from: "root", direction: "forward" as const, to: "b" },
    { from: "b", direction: "forward" as const, to: "c" },
    // A question card made from a selection is no next step.
    { from: "a", direction: "forward" as const, to: null },
  ])("$direction from $from", ({ from, direction, to }) => {
    expect(stepTarget(from, direction, connections, cards)).toBe(to);
  });
});

describe("placement helpers", () => {
  it("opens the create form right of the cards in the band at 44 % of the height, or low on the left", () => {
    const camera = { x: 0, y: 0, scale: 1 };
    const view = { width: 1200, height: 800 };
    expect(addCardPoint(camera, view, [{ position: { x: 0, y: 300 }, height: 100 }])).toEqual({ x: 520, y: 352 });
    expect(addCardPoint(camera, view, [{ position: { x: 700, y: 300 }, height: 100 }])).toEqual({ x: 192, y: 576 });
  });

  it("gives the remembered camera once, and only for the same preset", () => {
    rememberCamera("p", { centre: { x: 1, y: 2 }, scale: 0.5, preset: 4 });
    expect(takeRememberedCamera("p", 4)).toEqual({ centre: { x: 1, y: 2 }, scale: 0.5, preset: 4 });
    expect(takeRememberedCamera("p", 4)).toBeNull();
    rememberCamera("p", { centre: { x: 1, y: 2 }, scale: 0.5, preset: 4 });
    expect(takeRememberedCamera("p", 6)).toBeNull();
  });
});
