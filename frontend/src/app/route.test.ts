import { describe, expect, it } from "vitest";
import type { Project } from "../backend/types";
import { goBack, goForward, goToCard, goToStep, normaliseRoute, routeOfLoadedProject } from "./route";

const ids = (n: number) => Array.from({ length: n }, (_, i) => `c${i}`);

describe("normaliseRoute", () => {
  it.each([
    { name: "a plain route", route: ["a", "b", "c"], expected: ["a", "b", "c"] },
    { name: "a revisit cuts after the first visit", route: ["a", "b", "c", "b", "d"], expected: ["a", "b"] },
    { name: "the root again", route: ["a", "b", "a"], expected: ["a"] },
    { name: "empty", route: [], expected: [] },
    { name: "80 cards stay", route: ids(80), expected: ids(80) },
    { name: "81 cards keep the first and the last 79", route: ids(81), expected: ["c0", ...ids(81).slice(2)] },
    { name: "200 cards", route: ids(200), expected: ["c0", ...ids(200).slice(121)] },
  ])("$name", ({ route, expected }) => {
    const result = normaliseRoute(route);
    expect(result).toEqual(expected);
    expect(result.length).toBeLessThanOrEqual(80);
  });
});

const project = (cards: string[], root = cards[0]!): Project => ({
  schemaVersion: 1,
  projectId: "p",
  title: "P",
  rootCardId: root,
  cards: cards.map((id) => ({ id, title: id, body: "" })),
});

describe("routeOfLoadedProject", () => {
  it.each([
    { name: "the saved route", saved: ["r", "a", "b"], expected: ["r", "a", "b"] },
    { name: "up to the first card that is gone", saved: ["r", "a", "gone", "b"], expected: ["r", "a"] },
    { name: "the root alone without a route", saved: [], expected: ["r"] },
    { name: "the root alone when the first card is gone", saved: ["gone", "a"], expected: ["r"] },
    { name: "a saved revisit is cut", saved: ["r", "a", "r"], expected: ["r"] },
  ])("$name", ({ saved, expected }) => {
    expect(routeOfLoadedProject(project(["r", "a", "b"]), saved)).toEqual(expected);
  });
});

describe("back, forward and trail steps", () => {
  const all = (id: string) => ["r", "a", "b", "c"].includes(id);

  it("back pushes the last card on the forward list, forward takes it again", () => {
    const back = goBack({ route: ["r", "a", "b"], forward: ["c"] });
    expect(back).toEqual({ route: ["r", "a"], forward: ["b", "c"] });
    expect(goForward(back, all)).toEqual({ route: ["r", "a", "b"], forward: ["c"] });
    expect(goBack({ route: ["r"], forward: [] })).toEqual({ route: ["r"], forward: [] });
  });

  it("forward skips cards that are gone or already on the route", () => {
    const exists = (id: string) => id !== "gone";
    expect(goForward({ route: ["r", "a"], forward: ["gone", "a", "b", "c"] }, exists)).toEqual({
      route: ["r", "a", "b"],
      forward: ["c"],
    });
    expect(goForward({ route: ["r"], forward: ["gone"] }, exists)).toEqual({ route: ["r"], forward: ["gone"] });
  });

  it("a trail step keeps the route up to it and pushes the rest", () => {
    expect(goToStep({ route: ["r", "a", "b", "c"], forward: ["d"] }, 1)).toEqual({
      route: ["r", "a"],
      forward: ["b", "c", "d"],
    });
    expect(goToStep({ route: ["r", "a"], forward: [] }, 1)).toEqual({ route: ["r", "a"], forward: [] });
  });

  it("opening a card drops the forward list", () => {
    expect(goToCard({ route: ["r"], forward: ["x"] }, "a")).toEqual({ route: ["r", "a"], forward: [] });
    expect(goToCard({ route: ["r", "a"], forward: [] }, "r")).toEqual({ route: ["r"], forward: [] });
  });
});
