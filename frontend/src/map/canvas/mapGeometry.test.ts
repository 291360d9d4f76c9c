import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../../backend/types";
import { generatedMap } from "../../testing/generatedMap";
import { buildHierarchy, cardHeights, cardWidth, connectorPoints, estimateCardHeight, layoutMap } from "../layout";
import type { Bounds } from "./camera";
import { drawConnectors, DEFAULT_COLOURS, polylineBounds } from "./draw";
import { mapGeometry, placeMap } from "./mapGeometry";
import { relatedPairs, routeRelated } from "./related";
import { layoutRelations } from "./relations";

const meets = (a: Bounds, b: Bounds) =>
  a.right >= b.left && a.left <= b.right && a.bottom >= b.top && a.top <= b.bottom;

// A generated map with relations and with bodies that mention cards outside the hierarchy.
function mapWithLinks(seed: number): Project {
  const project = generatedMap(800, seed);
  project.cards.forEach((card, i) => {
    if (i % 9 === 4)
      card.relations = [{ target: `c${(i * 7 + 3) % 800}`, kind: "flow", direction: "forward", label: "x" }];
    if (card.children && i % 23 === 5) card.body += `\n[see](card:c${(i * 13 + 7) % 800})`;
  });
  return project;
}

// Everything worked out for every card at once, as the view's geometry must give it.
function wholeGeometry(project: Project, preset: number) {
  const heights = cardHeights(project);
  const layout = layoutMap(project, buildHierarchy(project, true).edges, heights, preset);
  const placement = placeMap(project, layout, heights, null);
  const placed = new Map<string, { position: { x: number; y: number }; height: number }>();
  for (const [id, position] of placement.positions) placed.set(id, { position, height: heights.get(id) ?? 110 });
  const relations = layoutRelations(project.cards, placed, placement.connections);
  const connectors = placement.connections.flatMap((connection, i) => {
    const source = placed.get(connection.source);
    const target = placed.get(connection.target);
    if (!source || !target) return [];
    const points = connectorPoints(connection, source, target, relations.ports.get(i));
    return [{ points, ordered: connection.ordered, bounds: polylineBounds(points) }];
  });
  const obstacles = [...placed.values()].map(({ position, height }) => ({
    left: position.x,
    top: position.y,
    right: position.x + cardWidth,
    bottom: position.y + height,
  }));
  const related = relatedPairs(project.cards).map(([a, b]) => {
    const points = routeRelated(placed.get(a)!, placed.get(b)!, obstacles);
    return { points, bounds: polylineBounds(points) };
  });
  return { heights, placement, placed, relations, connectors, related };
}

describe("the view's geometry", () => {
  for (const seed of [1, 2]) {
    for (const preset of [4, 7, 8, 9]) {
      it(`seed ${seed}, preset ${preset}: what meets a view is what the whole map's geometry has there`, () => {
        const project = mapWithLinks(seed);
        const whole = wholeGeometry(project, preset);
        const geometry = mapGeometry(project, whole.placement, whole.heights, false);
        expect(whole.related.length).toBeGreaterThan(0);
        expect(geometry.curves).toEqual(whole.relations.curves);
        expect([...geometry.placed]).toEqual([...whole.placed]);
        const all = geometry.bounds!;
        const width = all.right - all.left;
        const height = all.bottom - all.top;
        // Views of several sizes over the map, some reaching past its edges.
        const views: Bounds[] = [{ left: -1e9, top: -1e9, right: 1e9, bottom: 1e9 }];
        for (const size of [0.05, 0.2, 0.5])
          for (let i = 0; i <= 4; i++)
            for (let j = 0; j <= 4; j++) {
              const left = all.left + (i / 4) * width - (size * width) / 2;
              const top = all.top + (j / 4) * height - (size * height) / 2;
              views.push({ left, top, right: left + size * width, bottom: top + size * height });
            }
        // Twice each, the second from the kept polylines.
        for (const view of [...views, ...views]) {
          expect(geometry.connectorsIn(view)).toEqual(
            whole.connectors.filter((c) => meets(c.bounds, view)).map(({ points, ordered }) => ({ points, ordered })),
          );
          expect(geometry.relatedIn(view)).toEqual(
            whole.related.filter((r) => meets(r.bounds, view)).map((r) => r.points),
          );
        }
      });
    }
  }

  // Path commands as drawn, numbers rounded past float noise.
  class RecordedPath {
    commands: string[] = [];
    private record(name: string, ...args: number[]) {
      this.commands.push(`${name} ${args.map((n) => n.toFixed(6)).join(" ")}`);
    }
    moveTo(x: number, y: number) {
      this.record("moveTo", x, y);
    }
    lineTo(x: number, y: number) {
      this.record("lineTo", x, y);
    }
    arcTo(x1: number, y1: number, x2: number, y2: number, r: number) {
      this.record("arcTo", x1, y1, x2, y2, r);
    }
    closePath() {}
  }
  afterEach(() => vi.unstubAllGlobals());

  it("the whole map's connector paths are the connectors each view draws one by one", () => {
    vi.stubGlobal("Path2D", RecordedPath);
    const project = mapWithLinks(4);
    const whole = wholeGeometry(project, 7);
    const geometry = mapGeometry(project, whole.placement, whole.heights, false);
    // At scale 1 and no offset the screen is the plane, so the one-by-one drawing's commands
    // for each colour must be the whole paths' commands, in the same order.
    const strokes: string[][] = [];
    const recorder = new RecordedPath();
    const ctx = Object.assign(recorder, {
      beginPath: () => {
        recorder.commands = [];
      },
      stroke: () => strokes.push([...recorder.commands]),
      fill: () => {},
    });
    const everywhere = { left: -1e9, top: -1e9, right: 1e9, bottom: 1e9 };
    drawConnectors(
      ctx as unknown as CanvasRenderingContext2D,
      geometry.connectorsIn(everywhere),
      { x: 0, y: 0, scale: 1 } as Parameters<typeof drawConnectors>[2],
      DEFAULT_COLOURS,
    );
    const paths = geometry.wholeConnectors();
    expect(geometry.connectorCountIn(everywhere)).toBe(whole.connectors.length);
    expect(strokes).toEqual([
      (paths.plain as unknown as RecordedPath).commands,
      (paths.ordered as unknown as RecordedPath).commands,
    ]);
    expect(strokes.map((commands) => commands.length > 0)).toEqual([true, true]);
    const ordered = whole.connectors.filter((c) => c.ordered).map((c) => c.points);
    expect([...paths.lastSegments]).toEqual(
      ordered.flatMap((p) => [p.at(-2)!.x, p.at(-2)!.y, p.at(-1)!.x, p.at(-1)!.y]),
    );
  });

  it("the map's bounds hold every card at its estimated height, or at its height in use when expanded", () => {
    const project = mapWithLinks(3);
    const whole = wholeGeometry(project, 4);
    for (const expanded of [false, true]) {
      const bounds = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
      for (const card of project.cards) {
        const at = whole.placement.positions.get(card.id)!;
        const h = expanded ? whole.heights.get(card.id)! : estimateCardHeight(card);
        bounds.left = Math.min(bounds.left, at.x);
        bounds.top = Math.min(bounds.top, at.y);
        bounds.right = Math.max(bounds.right, at.x + cardWidth);
        bounds.bottom = Math.max(bounds.bottom, at.y + h);
      }
      expect(mapGeometry(project, whole.placement, whole.heights, expanded).bounds).toEqual(bounds);
    }
  });
});
