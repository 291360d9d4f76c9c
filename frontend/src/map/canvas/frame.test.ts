import { describe, expect, it } from "vitest";
import type { Project } from "../../backend/types";
import { START_CAMERA, viewMetrics, visibleBounds, type Camera } from "./camera";
import { cardsNearView, curvesNearView, MOUNTED_CARDS, nearestMounted, shadeAmount, visibleSet } from "./frame";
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

describe("the cards a crowded view mounts, found by walking the grid outward", () => {
  // A lattice, whose cards stand at equal distances from many centres, and a scatter with
  // heights of their own, some cards spanning cells.
  const lattice = new Map<string, { x: number; y: number }>();
  for (let i = 0; i < 3600; i++) lattice.set(`l${i}`, { x: (i % 60) * 400, y: Math.floor(i / 60) * 250 });
  let seed = 7;
  const next = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  const scatter = new Map<string, { x: number; y: number }>();
  for (let i = 0; i < 3000; i++) scatter.set(`s${i}`, { x: Math.round(next() * 30000), y: Math.round(next() * 20000) });
  const mapOf = (places: Map<string, { x: number; y: number }>, height: (i: number) => number) => {
    const cards = [...places.keys()].map((id) => ({ id, title: id, body: "" }));
    const shown: Project = { schemaVersion: 1, projectId: "m", title: "m", rootCardId: cards[0]!.id, cards };
    const tall = new Map([...places.keys()].map((id, i) => [id, height(i)]));
    return mapGeometry(shown, { positions: places, connections: [] }, tall, false);
  };
  const maps = { lattice: mapOf(lattice, () => 100), scatter: mapOf(scatter, (i) => 60 + (i % 7) * 150) };

  it.each([
    { name: "the lattice seen whole", map: "lattice", at: { scale: 0.04, x: 20, y: 40 } },
    { name: "the lattice about a card's centre", map: "lattice", at: { scale: 0.05, x: -100, y: -200 } },
    { name: "the lattice off to one side", map: "lattice", at: { scale: 0.06, x: -900, y: 100 } },
    { name: "the lattice far out, where every card is scanned", map: "lattice", at: { scale: 0.001, x: 400, y: 300 } },
    { name: "the scatter seen whole", map: "scatter", at: { scale: 0.03, x: 40, y: 10 } },
    { name: "the scatter closer in", map: "scatter", at: { scale: 0.08, x: -700, y: -400 } },
  ] as const)("mounts what measuring every card near the view mounts, in its order: $name", ({ map, at }) => {
    const shown = maps[map];
    const view = camera(at);
    const measured = cardsNearView(view, metrics, shown, []).mounted;
    expect(measured.length).toBe(MOUNTED_CARDS);
    expect(nearestMounted(view, metrics, shown)).toEqual(measured);
  });
});
