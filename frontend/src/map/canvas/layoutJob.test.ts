import { describe, expect, it, vi } from "vitest";
import type { Project } from "../../backend/types";
import { generatedMap } from "../../testing/generatedMap";
import { buildHierarchy, layoutMap } from "../layout";
import { card, project as makeProject } from "../layout/layoutFixtures";
import {
  layoutJob,
  neighbourhood,
  packResult,
  runLayoutJob,
  unpackResult,
  viewHeights,
  type LayoutResult,
} from "./layoutJob";
import { LayoutRunner } from "./layoutRunner";
import { mapGeometry, placeMap, type MapGeometry } from "./mapGeometry";
import type { Measured } from "./useCardElements";

// A generated map with what the generator leaves out: stored and suggested places, layer
// titles, relations, and a card listed twice.
function variedMap(seed: number): Project {
  const project = generatedMap(1500, seed);
  project.cards.forEach((card, i) => {
    if (i % 97 === 5) card.position = { x: i * 13, y: -i * 7 };
    if (i % 89 === 3) card.position = { x: i * 5, y: i * 11, suggested: true };
    if (i % 31 === 7) card.layerTitle = `Слой ${i}`;
    if (i % 23 === 4) {
      const target = project.cards[(i * 7 + 11) % project.cards.length]!.id;
      card.relations = [{ target, kind: "flow", direction: "forward", label: i % 2 === 0 ? `связь ${i}` : null }];
    }
  });
  project.cards.push({ ...project.cards[10]!, body: "другое тело" });
  return project;
}

function measuredOf(project: Project): Map<string, Measured> {
  const measured = new Map<string, Measured>();
  project.cards.forEach((card, i) => {
    if (i % 7 === 0) measured.set(card.id, { heading: 60 + (i % 50), full: i % 3 === 0 ? null : 200 + i });
  });
  return measured;
}

// The page's own computation, as the view makes it for a small map.
function direct(project: Project, measured: Map<string, Measured>, expanded: boolean, preset: number): string {
  const hierarchy = buildHierarchy(project, true);
  const heights = viewHeights(project.cards, measured, expanded);
  const layout = layoutMap(project, hierarchy.edges, heights, preset);
  const placement = placeMap(project, layout, heights, null);
  return JSON.stringify([
    drawn(mapGeometry(project, placement, heights, expanded)),
    [...heights],
    [...layout.positions],
    layout.connections,
    [...placement.positions],
    placement.connections,
  ]);
}

// What a frame reads of the geometry: the curves, their boxes, the map's bounds, every
// connector's polyline and the cards near a view over the whole map and over its top left corner.
function drawn(geometry: MapGeometry): unknown {
  const { curves, curveBounds, bounds } = geometry;
  if (!bounds) return [curves, [...curveBounds], bounds, []];
  // Small enough to go through the grid's cells, not a walk over every card.
  const corner = { ...bounds, right: bounds.left + 4000, bottom: bounds.top + 3000 };
  return [
    curves,
    [...curveBounds],
    bounds,
    geometry.connectorsIn(bounds),
    geometry.index.within(bounds),
    geometry.index.within(corner),
  ];
}

function printed(project: Project, expanded: boolean, result: LayoutResult): string {
  const { heights, layout, placement } = result;
  return JSON.stringify([
    drawn(mapGeometry(project, placement, heights, expanded, result.basis, result.cells)),
    [...heights],
    [...layout.positions],
    layout.connections,
    [...placement.positions],
    placement.connections,
  ]);
}

describe.each([1, 2, 3])("the layout job on generated map %i", (seed) => {
  const project = variedMap(seed);
  const measured = measuredOf(project);
  it.each([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])(
    "preset %i: gives the page's own layout and geometry, packed and copied as by a worker",
    (preset) => {
      for (const expanded of [false, true]) {
        const job = layoutJob(project, measured, expanded, preset);
        const result = unpackResult(job, structuredClone(packResult(job, runLayoutJob(structuredClone(job)))));
        expect(result.projectId).toBe(project.projectId);
        const expected = direct(project, measured, expanded, preset);
        expect(printed(project, expanded, result) === expected, `bodies open: ${expanded}`).toBe(true);
        expect(printed(project, expanded, runLayoutJob(job)) === expected, `bodies open: ${expanded}, unpacked`).toBe(
          true,
        );
      }
    },
  );
});

describe("the neighbourhood of the root", () => {
  const map = makeProject([
    card("r", { children: ["a", "b", "gone"] }),
    card("a", { children: ["a1", "a2"] }),
    card("b", { body: "[x](card:b1)" }),
    card("b1"),
    card("a1"),
    card("a2"),
    card("loose"),
  ]);

  it.each([
    [1, ["r"]],
    [3, ["r", "a", "b"]],
    [5, ["r", "a", "b", "a1", "a2"]],
    [6, ["r", "a", "b", "a1", "a2", "b1"]],
    [50, ["r", "a", "b", "a1", "a2", "b1"]],
  ])("at most %i cards, breadth-first from the root along lists and links", (limit, ids) => {
    expect(neighbourhood(map, limit).cards.map((c) => c.id)).toEqual(ids);
  });
});

describe("the layout runner without a worker", () => {
  it("runs the first job and then only the newest of those asked for meanwhile", async () => {
    const jobs = [1, 2, 3, 4].map((preset) => layoutJob(generatedMap(200, 1), new Map(), false, preset));
    const finished: { serial: number; print: string }[] = [];
    const runner = new LayoutRunner(
      (serial, result) => finished.push({ serial, print: JSON.stringify([...result.layout.positions]) }),
      () => null,
    );
    const serials = jobs.map((job) => runner.run(job));
    expect(finished).toEqual([]);
    await vi.waitFor(() => expect(finished).toHaveLength(2));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(finished.map((f) => f.serial)).toEqual([serials[0], serials[3]]);
    expect(finished[1]!.print).toBe(JSON.stringify([...runLayoutJob(jobs[3]!).layout.positions]));
    runner.run(jobs[1]!);
    runner.dispose();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(finished).toHaveLength(2);
  });
});
