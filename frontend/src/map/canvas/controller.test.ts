import { describe, expect, it } from "vitest";
import type { Card } from "../../backend/types";
import { buildHierarchy, cardHeights, layoutMap } from "../layout";
import { card, project } from "../layout/layoutFixtures";
import { fitBounds, START_CAMERA, viewMetrics, zoomLimits } from "./camera";
import { CanvasController, firstView } from "./controller";
import { mapGeometry, placeMap } from "./mapGeometry";
import type { Tool } from "./tools";

// A controller on a hand-driven clock: `frames(n)` runs n display frames of 16 ms.
function setUp(reduced = false) {
  let pending: ((now: number) => void) | null = null;
  let now = 0;
  const log = { draws: 0, tools: [] as (Tool | null)[], focus: [] as (string | null)[] };
  const controller = new CanvasController(
    {
      request: (callback) => {
        pending = callback;
        return 1;
      },
      cancel: () => void (pending = null),
    },
    {
      draw: () => void log.draws++,
      toolChanged: (tool) => log.tools.push(tool),
      focusChanged: (id) => log.focus.push(id),
      reducedMotion: () => reduced,
    },
  );
  controller.metrics = viewMetrics(1000, 800, 1000, 700);
  const frames = (n: number) => {
    for (let i = 0; i < n && pending; i++) {
      const run = pending;
      pending = null;
      now += 16;
      run(now);
    }
    return pending === null;
  };
  return { controller, log, frames };
}

describe("canvas controller", () => {
  it("eases the camera to its target and stops asking for frames there", () => {
    const { controller, frames } = setUp();
    controller.move({ x: 300, y: -200, scale: 1.2 });
    expect(controller.camera.x).toBe(0);
    frames(3);
    expect(controller.camera.x).toBeGreaterThan(0);
    expect(controller.camera.x).toBeLessThan(300);
    expect(frames(400)).toBe(true);
    expect(controller.camera).toMatchObject({ x: 300, y: -200, scale: 1.2 });
  });

  it.each([
    { name: "an immediate change", reduced: false, immediate: true },
    { name: "reduced motion", reduced: true, immediate: false },
  ])("jumps at once for $name", ({ reduced, immediate }) => {
    const { controller } = setUp(reduced);
    controller.move({ x: 50, scale: 2 }, immediate);
    expect(controller.camera).toMatchObject({ x: 50, scale: 2 });
  });

  it("opens the focused card and closes the one that loses the focus over 180 ms", () => {
    const { controller, log, frames } = setUp();
    controller.setFocused("a");
    frames(400);
    expect(controller.revealOf("a")).toBe(1);
    controller.setFocused("b");
    expect(controller.revealOf("a")).toBe(1);
    frames(5);
    expect(controller.revealOf("a")).toBeCloseTo((1 - 80 / 180) ** 2, 5);
    expect(controller.revealOf("b")).toBeGreaterThan(0);
    frames(400);
    expect([controller.revealOf("a"), controller.revealOf("b"), controller.closing]).toEqual([0, 1, null]);
    controller.setFocused("b");
    expect(log.focus).toEqual(["a", "b"]);
  });

  // Width 1000, focus band 12 to 688: the rule's three limits.
  it.each([
    { name: "short card: 550 px wide", height: 200, scale: 550 / 480 },
    { name: "tall card: the band's height with 47 spare", height: 700, scale: 676 / 747 },
  ])("focuses a $name", ({ height, scale }) => {
    const { controller } = setUp();
    controller.focusCamera({ x: 0, y: 0 }, height, true);
    expect(controller.camera.scale).toBeCloseTo(scale, 9);
    expect(controller.camera.x + 240 * controller.camera.scale).toBeCloseTo(500, 9);
    expect(controller.camera.y + height * scale).toBeLessThanOrEqual(688 + 1e-9);
  });

  it("a narrow view caps the focus scale at 0.9 of its width", () => {
    const { controller } = setUp();
    controller.metrics = viewMetrics(400, 800, 400, null);
    controller.focusCamera({ x: 0, y: 0 }, 100, true);
    expect(controller.camera.scale).toBeCloseTo(360 / 480, 9);
  });

  it("maps screen points to the plane through the camera", () => {
    const { controller } = setUp();
    controller.move({ x: 100, y: 50, scale: 2 }, true);
    expect(controller.screenToPlane({ x: 300, y: 250 })).toEqual({ x: 100, y: 100 });
  });

  it("holds the map's geometry: the whole map's scale and the zoom limits follow it", () => {
    const { controller } = setUp();
    expect(() => controller.geometry).toThrow();
    // No map yet, or an empty one: the start scale.
    expect(controller.fitScale()).toBe(START_CAMERA.scale);
    const geometryOf = (cards: Card[]) => {
      const map = project(cards);
      const heights = cardHeights(map);
      const placement = placeMap(map, layoutMap(map, buildHierarchy(map, true).edges, heights), heights, null);
      return mapGeometry(map, placement, heights, false);
    };
    const wide = geometryOf(Array.from({ length: 40 }, (_, i) => card(`c${i}`, { position: { x: i * 2000, y: 0 } })));
    controller.setGeometry(wide);
    expect(controller.geometry).toBe(wide);
    expect(controller.fitScale()).toBe(fitBounds(wide.bounds!, controller.metrics).scale);
    expect(controller.fitScale()).toBeLessThan(0.02);
    expect(controller.limits()).toEqual(zoomLimits(controller.metrics, controller.fitScale()));
    // The limits reach down to the whole map, however far that is.
    expect(controller.limits().min).toBe(Math.min(0.008, controller.fitScale()));
    controller.setGeometry(geometryOf([card("one")]));
    expect(controller.limits().min).toBe(0.008);
  });

  it("tells the view about each change of the tool, and only then", () => {
    const { controller, log } = setUp();
    controller.dispatchTool({ type: "connect", sourceId: "a" });
    controller.dispatchTool({ type: "click" });
    controller.dispatchTool({ type: "choose", cardId: "b", at: { x: 1, y: 2 } });
    controller.dispatchTool({ type: "saved" });
    controller.dispatchTool({ type: "close" });
    expect(log.tools).toEqual([
      { type: "pick", sourceId: "a" },
      { type: "link", at: { x: 1, y: 2 }, fromId: "a", toId: "b", defaults: {} },
      null,
    ]);
  });
});

describe("a project's first view", () => {
  const base = {
    remembered: null,
    cardCount: 5,
    hasStoredPositions: true,
    routeLast: "root",
    rootId: "root",
    placed: (id: string) => id !== "gone",
  };
  it.each([
    {
      name: "the remembered camera, the last card opened",
      input: { ...base, remembered: { centre: { x: 1, y: 2 }, scale: 0.5 }, routeLast: "c" },
      view: { kind: "remembered", centre: { x: 1, y: 2 }, scale: 0.5, open: "c" },
    },
    {
      name: "the remembered camera at the root opens nothing",
      input: { ...base, remembered: { centre: { x: 1, y: 2 }, scale: 0.5 } },
      view: { kind: "remembered", centre: { x: 1, y: 2 }, scale: 0.5, open: null },
    },
    { name: "a placed map at its root shows whole", input: base, view: { kind: "whole" } },
    {
      name: "a placed map deeper in the route shows that card, focused",
      input: { ...base, routeLast: "c" },
      view: { kind: "card", id: "c", focus: true },
    },
    {
      name: "a map without stored places shows its root card",
      input: { ...base, hasStoredPositions: false },
      view: { kind: "card", id: "root", focus: false },
    },
    {
      name: "a one-card map shows its card",
      input: { ...base, cardCount: 1 },
      view: { kind: "card", id: "root", focus: false },
    },
    {
      name: "a route card that is not placed falls back to the whole map",
      input: { ...base, routeLast: "gone" },
      view: { kind: "whole" },
    },
  ])("$name", ({ input, view }) => {
    expect(firstView(input)).toEqual(view);
  });
});
