import { describe, expect, it } from "vitest";
import type { Card, Project } from "../../backend/types";
import { buildHierarchy } from "../layout";
import { addBranch, cardsInRectangle, selectBranch, toggleCard } from "./selection";

// root → a → (a1, a2); root → b → b1
const card = (id: string, children?: string[]): Card => ({ id, title: id, body: "", children: children ?? null });
const project: Project = {
  schemaVersion: 1,
  projectId: "p",
  title: "p",
  rootCardId: "root",
  cards: [card("root", ["a", "b"]), card("a", ["a1", "a2"]), card("a1"), card("a2"), card("b", ["b1"]), card("b1")],
};
const hierarchy = buildHierarchy(project, true);

describe("branch selection", () => {
  it("B makes the card's branch the whole selection and its only root", () => {
    expect(selectBranch(hierarchy, "a")).toEqual({ ids: ["a", "a1", "a2"], roots: ["a"] });
  });

  it("Shift+B inside an already selected branch changes nothing", () => {
    const selected = selectBranch(hierarchy, "root");
    expect(addBranch(selected, hierarchy, "a")).toBe(selected);
  });

  it("Shift+B adds a branch and drops the roots it contains", () => {
    const two = addBranch(selectBranch(hierarchy, "a"), hierarchy, "b");
    expect(two).toEqual({ ids: ["a", "a1", "a2", "b", "b1"], roots: ["a", "b"] });
    expect(addBranch(two, hierarchy, "root")).toEqual({ ids: ["a", "a1", "a2", "b", "b1", "root"], roots: ["root"] });
  });

  it("deselecting one card of a branch drops that branch's root and keeps the others", () => {
    const two = addBranch(selectBranch(hierarchy, "a"), hierarchy, "b");
    expect(toggleCard(two, "a2", hierarchy)).toEqual({ ids: ["a", "a1", "b", "b1"], roots: ["b"] });
    expect(toggleCard(toggleCard(two, "a2", hierarchy), "a2", hierarchy).roots).toEqual(["b"]);
  });
});

describe("selection rectangle", () => {
  it("takes the cards it meets, by rows of 70 and then left to right", () => {
    const positions = new Map([
      ["far", { x: 5000, y: 0 }],
      ["right", { x: 600, y: 10 }],
      ["left", { x: 0, y: 60 }],
      ["lower", { x: 0, y: 200 }],
    ]);
    const heights = new Map([...positions.keys()].map((id) => [id, 100]));
    // "right" and "left" share the first row of 70 (y 10 and 60); touching counts.
    expect(cardsInRectangle({ left: 100, top: 0, right: 600, bottom: 200 }, positions, heights)).toEqual([
      "left",
      "right",
      "lower",
    ]);
  });
});
