import { describe, expect, it } from "vitest";
import { connectorPoints, type LayoutConnection } from ".";

const source = { position: { x: 100, y: 50 }, height: 100 };
const right = { position: { x: 700, y: 250 }, height: 60 };
const below = { position: { x: 300, y: 400 }, height: 60 };
const base = { source: "s", target: "t", ordered: false };
const flat = (points: { x: number; y: number }[]) => points.map((p) => `${p.x},${p.y}`).join(" ");

describe("connectorPoints", () => {
  it.each([
    // Source centre (340, 100), right side 580, bottom 150; right target's left 700, centre y 280.
    ["x", { axis: "x", lane: 540 }, right, "580,100 640,100 640,280 700,280"],
    ["x reversed", { axis: "x", lane: -50, reverse: true }, below, "100,100 50,100 50,430 780,430"],
    [
      "x turning below the source",
      { axis: "x", lane: 540, branchTurn: 130 },
      right,
      "340,150 340,180 640,180 640,280 700,280",
    ],
    // Below target's top 400, centre x 540.
    ["y", { axis: "y", lane: 200 }, below, "340,150 340,250 540,250 540,400"],
    ["y moved sideways", { axis: "y", lane: 200, exitOffset: 20 }, below, "360,150 360,250 540,250 540,400"],
    ["y reversed", { axis: "y", lane: -30, reverse: true }, below, "340,50 340,20 540,20 540,460"],
    [
      "y turning beside the source",
      { axis: "y", lane: 200, branchTurn: 520 },
      below,
      "580,100 620,100 620,250 540,250 540,400",
    ],
    // Straight down: the repeated corner falls away.
    ["y straight", { axis: "y", lane: 200 }, { position: { x: 100, y: 400 }, height: 60 }, "340,150 340,250 340,400"],
    [
      "path from the left",
      {
        axis: "x",
        lane: -32,
        path: {
          exit: "left",
          bends: [
            { x: -32, y: 50 },
            { x: -32, y: 300 },
          ],
        },
      },
      below,
      "100,100 68,100 68,350 540,350 540,400",
    ],
    [
      "path from the top",
      {
        axis: "y",
        lane: -80,
        path: {
          exit: "top",
          bends: [
            { x: -40, y: -20 },
            { x: -40, y: -80 },
          ],
        },
      },
      below,
      "340,50 340,30 60,30 60,-30 540,-30 540,400",
    ],
    [
      "path from the bottom, moved",
      {
        axis: "y",
        lane: 300,
        exitOffset: 20,
        path: {
          exit: "bottom",
          bends: [
            { x: -32, y: 130 },
            { x: -32, y: 300 },
          ],
        },
      },
      below,
      "360,150 360,180 68,180 68,350 540,350 540,400",
    ],
  ] as [string, Partial<LayoutConnection>, typeof source, string][])("%s", (_, connection, target, expected) => {
    expect(flat(connectorPoints({ ...base, ...connection } as LayoutConnection, source, target))).toBe(expected);
  });

  it("starts and ends at the given ports", () => {
    const points = connectorPoints({ ...base, axis: "x", lane: 540 }, source, right, {
      start: { x: 580, y: 90 },
      end: { x: 700, y: 270 },
    });
    expect(flat(points)).toBe("580,90 640,90 640,270 700,270");
  });
});
