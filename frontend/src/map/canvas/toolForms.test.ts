import { describe, expect, it } from "vitest";
import type { Card } from "../../backend/types";
import { branchLayoutEdit } from "./MapSelectionBar";
import { relationStart } from "./ToolForms";

const card = (id: string, extra: Partial<Card> = {}): Card => ({ id, title: id, body: "", ...extra });

describe("the relation form's starting values", () => {
  const cards = new Map([
    ["a", card("a", { relations: [{ target: "b", kind: "dependency", direction: "both", label: "uses" }] })],
    ["b", card("b")],
    ["c", card("c", { relations: [{ target: "b", kind: "association", direction: "forward" }] })],
  ]);
  it.each([
    {
      name: "the relation the source card holds",
      from: "a",
      to: "b",
      draft: undefined,
      defaults: undefined,
      start: { kind: "dependency", direction: "both", label: "uses" },
      exists: true,
    },
    {
      name: "the other card's relation, its direction mirrored",
      from: "b",
      to: "c",
      draft: undefined,
      defaults: undefined,
      start: { kind: "association", direction: "reverse", label: "" },
      exists: true,
    },
    {
      name: "a draft wins over the stored relation",
      from: "a",
      to: "b",
      draft: { kind: "flow", direction: "none", label: "x" },
      defaults: undefined,
      start: { kind: "flow", direction: "none", label: "x" },
      exists: true,
    },
    {
      name: "no relation: the carried-over defaults",
      from: "a",
      to: "c",
      draft: undefined,
      defaults: { kind: "dependency" },
      start: { kind: "dependency", direction: "forward", label: "" },
      exists: false,
    },
    {
      name: "a relation both ways reads the same from the other card",
      from: "b",
      to: "a",
      draft: undefined,
      defaults: undefined,
      start: { kind: "dependency", direction: "both", label: "uses" },
      exists: true,
    },
    {
      name: "no relation, no defaults (cards gone from the map): a forward flow",
      from: "x",
      to: "y",
      draft: undefined,
      defaults: undefined,
      start: { kind: "flow", direction: "forward", label: "" },
      exists: false,
    },
  ] as const)("$name", ({ from, to, draft, defaults, start, exists }) => {
    expect(relationStart(cards, from, to, draft, defaults)).toEqual({ draft: start, exists });
  });
});

describe("the edit that stores a branch's new layout", () => {
  const cards = new Map([
    ["r", card("r", { position: { x: 0, y: 0 } })],
    ["s", card("s", { position: { x: 10, y: 10, suggested: true } })],
    ["m", card("m", { position: { x: 20, y: 20 } })],
    ["n", card("n")],
  ]);
  const positions = new Map([
    ["r", { x: 0, y: 0 }],
    ["s", { x: 10, y: 10 }],
    ["m", { x: 20, y: 20 }],
    ["n", { x: 30, y: 30 }],
  ]);

  it("sends the moved cards and the suggested ones, each with the position it is expected to have", () => {
    const next = new Map([
      ["r", { x: 0, y: 0 }],
      ["s", { x: 10, y: 10 }],
      ["m", { x: 25, y: 20 }],
      ["n", { x: 30, y: 40 }],
    ]);
    expect(branchLayoutEdit(next, positions, cards)).toEqual({
      positions: { s: { x: 10, y: 10 }, m: { x: 25, y: 20 }, n: { x: 30, y: 40 } },
      expectedPositions: { s: { x: 10, y: 10, suggested: true }, m: { x: 20, y: 20 }, n: null },
    });
  });

  it("sends nothing when every card already stands where the layout puts it", () => {
    expect(
      branchLayoutEdit(
        new Map([
          ["r", { x: 0, y: 0 }],
          ["m", { x: 20, y: 20 }],
        ]),
        positions,
        cards,
      ),
    ).toBeNull();
  });
});
