import { describe, expect, it } from "vitest";
import type { Project } from "../../backend/types";
import { START_CAMERA, viewMetrics, visibleBounds, type Camera } from "./camera";
import { cardsNearView, curvesNearView, MOUNTED_CARDS, shadeAmount, visibleSet } from "./frame";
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

  // A map seen whole with more cards in view than are mounted: 40 by 40 cards, 500 by 200 apart,
  // with relations between two corner cards and from the centre to a corner.
  it("mounts the cards nearest the view's centre and boxes the rest, the focused one mounted", () => {
    const grid = new Map<string, { x: number; y: number }>();
    for (let i = 0; i < 1600; i++) grid.set(`g${i}`, { x: (i % 40) * 500, y: Math.floor(i / 40) * 200 });
    const gridProject: Project = {
      ...project,
      rootCardId: "g0",
      cards: [...grid.keys()].map((id) => ({ id, title: id, body: "" })),
    };
    gridProject.cards[1]!.relations = [{ target: "g2", kind: "flow", direction: "forward" }];
    gridProject.cards[820]!.relations = [{ target: "g3", kind: "flow", direction: "forward" }];
    const gridHeights = new Map([...grid.keys()].map((id) => [id, 100]));
    const whole = mapGeometry(gridProject, { positions: grid, connections: [] }, gridHeights, false);
    // 20,000 by 8,000 in a view of 1,000 by 600 at 0.04, centred on (10,000, 4,000).
    const seen = camera({ scale: 0.04, x: 500 - 10_000 * 0.04, y: 300 - 4_000 * 0.04 });
    const near = cardsNearView(seen, metrics, whole, ["g0"]);
    expect(near.mounted).toHaveLength(MOUNTED_CARDS + 1);
    expect(near.boxed).toHaveLength(1600 - MOUNTED_CARDS - 1);
    expect(near.mounted).toContain("g0");
    expect(near.boxed).not.toContain("g0");
    const distance = (id: string) => {
      const at = grid.get(id)!;
      return Math.hypot(at.x + 240 - 10_000, at.y + 50 - 4_000);
    };
    const farthestMounted = Math.max(...near.mounted.filter((id) => id !== "g0").map(distance));
    expect(Math.min(...near.boxed.map(distance))).toBeGreaterThanOrEqual(farthestMounted);
    // The relation between boxed cards is drawn on the bitmap; the one from a mounted card is an
    // element.
    const curves = curvesNearView(seen, metrics, whole, near);
    const ends = (list: number[]) => list.map((i) => `${whole.curves[i]!.fromId}-${whole.curves[i]!.toId}`);
    expect([ends(curves.mounted), ends(curves.drawn)]).toEqual([["g820-g3"], ["g1-g2"]]);
    expect(visibleSet(seen, metrics, whole, ["g0"], 1600).curves).toEqual(curves.mounted);
    // Closer in, every card near the view is mounted.
    const closer = cardsNearView(
      camera({ scale: 0.5, x: 500 - 10_000 * 0.5, y: 300 - 4_000 * 0.5 }),
      metrics,
      whole,
      [],
    );
    expect(closer.boxed).toEqual([]);
    expect(closer.mounted.length).toBeGreaterThan(0);
    expect(closer.mounted.length).toBeLessThan(MOUNTED_CARDS);
  });
});
