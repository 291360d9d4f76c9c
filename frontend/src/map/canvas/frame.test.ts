import { describe, expect, it } from "vitest";
import type { Project } from "../../backend/types";
import { START_CAMERA, viewMetrics, visibleBounds, type Camera } from "./camera";
import { shadeAmount, visibleSet } from "./frame";
import { mapGeometry } from "./mapGeometry";

// Three cards in a row, 600 apart, with a relation from the first to the last.
const project: Project = {
  schemaVersion: 1,
  projectId: "p",
  title: "p",
  rootCardId: "a",
  cards: [
    {
      id: "a",
      title: "a",
      body: "",
      position: { x: 0, y: 0 },
      relations: [{ target: "c", kind: "flow", direction: "forward" }],
    },
    { id: "b", title: "b", body: "", position: { x: 600, y: 0 } },
    { id: "c", title: "c", body: "", position: { x: 1200, y: 0 } },
  ],
};
const positions = new Map(project.cards.map((card) => [card.id, { x: card.position!.x, y: card.position!.y }]));
const heights = new Map(project.cards.map((card) => [card.id, 100]));
const geometry = mapGeometry(project, { positions, connections: [] }, heights, false);
const metrics = viewMetrics(1000, 600, 1000, null);
const camera = (fields: Partial<Camera>): Camera => ({ ...START_CAMERA, x: 0, y: 0, scale: 1, ...fields });

describe("a frame of the canvas", () => {
  it.each([
    { name: "closed", reveal: 0.5, x: 0, amount: 0 },
    { name: "half way", reveal: 0.775, x: 0, amount: 0.5 },
    { name: "open", reveal: 1, x: 0, amount: 1 },
    { name: "open but out of view", reveal: 1, x: -5000, amount: 0 },
  ])("the shade under a card $name", ({ reveal, x, amount }) => {
    const at = camera({ x, revealedCard: "a", reveal });
    expect(shadeAmount(at, geometry, visibleBounds(at, metrics, 0))).toBeCloseTo(amount, 9);
  });

  it("draws the cards within 120 px of the view and the focused one, and curves near it", () => {
    const near = visibleSet(camera({}), metrics, geometry, [], 3);
    expect(near.ids.sort()).toEqual(["a", "b"]);
    expect(near.curves).toEqual([0]);
    const withFocus = visibleSet(camera({}), metrics, geometry, ["c", null], 3);
    expect(withFocus.ids.sort()).toEqual(["a", "b", "c"]);
    const far = visibleSet(camera({ x: -10_000 }), metrics, geometry, [], 3);
    expect([far.ids, far.curves]).toEqual([[], []]);
  });

  it.each([
    { scale: 0.19, cards: 3, labels: true, compact: false },
    { scale: 0.18, cards: 3, labels: false, compact: false },
    { scale: 0.39, cards: 180, labels: true, compact: true },
  ])("at scale $scale with $cards cards: labels $labels, overview $compact", ({ scale, cards, labels, compact }) => {
    expect(visibleSet(camera({ scale }), metrics, geometry, [], cards)).toMatchObject({ labels, compact });
  });
});
