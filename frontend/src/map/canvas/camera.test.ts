import { describe, expect, it } from "vitest";
import {
  cameraCentre,
  fitBounds,
  focusOn,
  routeCardView,
  START_CAMERA,
  stepCamera,
  viewMetrics,
  visibleBounds,
  wheelAction,
  zoomAround,
  zoomLimits,
  type Camera,
} from "./camera";

const metrics = viewMetrics(1200, 800, 1400, 740);

describe("fitting the whole map", () => {
  it.each([
    // A small map is not blown up past 0.8.
    { bounds: { left: 0, top: 0, right: 480, bottom: 110 }, scale: 0.8 },
    // A wide map is limited by 90 % of the view width.
    { bounds: { left: 0, top: 0, right: 12_000, bottom: 400 }, scale: (0.9 * 1200) / 12_000 },
    // A tall map by the focus band (716) or 78 % of the height (624), whichever is less.
    { bounds: { left: 0, top: 0, right: 480, bottom: 6_240 }, scale: 624 / 6_240 },
  ])("scale $scale", ({ bounds, scale }) => {
    const camera = fitBounds(bounds, metrics);
    expect(camera.scale).toBeCloseTo(scale, 9);
    // Centred across the view and inside the focus band, never above its top.
    const left = bounds.left * camera.scale + camera.x;
    const right = bounds.right * camera.scale + camera.x;
    expect(left).toBeCloseTo(1200 - right, 6);
    const top = bounds.top * camera.scale + camera.y;
    const bottom = bounds.bottom * camera.scale + camera.y;
    expect(top).toBeGreaterThanOrEqual(12 - 1e-9);
    expect(top - 12).toBeCloseTo(728 - bottom, 6);
  });
});

describe("focusing a card", () => {
  it("reads a short card at reading size with its top centred in the view", () => {
    const camera = focusOn({ x: 1000, y: 500 }, 200, metrics);
    expect(camera.scale).toBeCloseTo(550 / 480, 9);
    expect((1000 + 240) * camera.scale + camera.x).toBeCloseTo(600, 6);
    expect(500 * camera.scale + camera.y).toBeCloseTo((800 - 200 * camera.scale) / 2, 6);
  });

  it("shrinks a tall card into the focus band and keeps its top at the focus top", () => {
    const camera = focusOn({ x: 0, y: 0 }, 2000, metrics);
    expect(camera.scale).toBeCloseTo(716 / 2047, 9);
    expect(camera.y).toBeCloseTo(
      Math.max(12, Math.min((800 - 2000 * camera.scale) / 2, 740 - 12 - 2000 * camera.scale)),
      6,
    );
  });

  it("opens a project's last route card at 23 % of the height", () => {
    const camera = routeCardView({ x: 100, y: 50 }, metrics);
    expect(camera.scale).toBe(0.7);
    expect(50 * camera.scale + camera.y).toBeCloseTo(0.23 * 800, 6);
  });
});

describe("zoom", () => {
  it("keeps the point under the pointer in place and stops at the limits", () => {
    const limits = zoomLimits(metrics, 0.5);
    expect(limits).toEqual({ min: 0.008, max: 5 });
    const at = { x: 300, y: 200 };
    const before = { ...START_CAMERA, x: 40, y: -30, scale: 1 };
    const plane = { x: (at.x - before.x) / before.scale, y: (at.y - before.y) / before.scale };
    const zoomed = zoomAround(before, 1.22, at, limits);
    expect(plane.x * zoomed.scale + zoomed.x).toBeCloseTo(at.x, 9);
    expect(plane.y * zoomed.scale + zoomed.y).toBeCloseTo(at.y, 9);
    expect(zoomAround(before, 100, at, limits).scale).toBe(5);
    expect(zoomAround(before, 1e-6, at, limits).scale).toBe(0.008);
    // A map that fits only below 0.008 may be zoomed out that far.
    expect(zoomLimits(metrics, 0.002).min).toBe(0.002);
  });

  it.each([
    {
      name: "Ctrl zooms, capped at e^0.25",
      input: { deltaX: 0, deltaY: -400, deltaMode: 0, ctrlKey: true },
      windows: false,
      result: { zoom: Math.exp(0.25) },
    },
    {
      name: "Ctrl with lines counts 16 pixels a line",
      input: { deltaX: 0, deltaY: 1, deltaMode: 1, ctrlKey: true },
      windows: false,
      result: { zoom: Math.exp(-0.16) },
    },
    {
      name: "a plain wheel pans",
      input: { deltaX: 5, deltaY: 30, deltaMode: 0, ctrlKey: false },
      windows: false,
      result: { panX: -5, panY: -30 },
    },
    {
      name: "a page counts a view height",
      input: { deltaX: 0, deltaY: 1, deltaMode: 2, ctrlKey: false },
      windows: false,
      result: { panX: -0, panY: -800 },
    },
    {
      name: "on Windows a vertical wheel zooms",
      input: { deltaX: 0, deltaY: 500, deltaMode: 0, ctrlKey: false },
      windows: true,
      result: { zoom: Math.exp(-240 * 0.0021) },
    },
  ])("$name", ({ input, windows, result }) => {
    expect(wheelAction({ metaKey: false, shiftKey: false, ...input }, windows, metrics)).toEqual(result);
  });
});

describe("camera motion", () => {
  const target: Camera = { x: 100, y: -50, scale: 1.2, gridX: 4, gridY: 2, revealedCard: "a", reveal: 1 };

  it("moves by 1 − exp(−dt/86) of the way, with frames counted at most 60 ms", () => {
    const from = { ...START_CAMERA, revealedCard: "a" };
    const { camera, done } = stepCamera(from, target, 16);
    expect(done).toBe(false);
    expect(camera.x).toBeCloseTo(100 * (1 - Math.exp(-16 / 86)), 9);
    expect(camera.reveal).toBeCloseTo(1 - Math.exp(-16 / 70), 9);
    expect(stepCamera(from, target, 5000).camera.x).toBeCloseTo(100 * (1 - Math.exp(-60 / 86)), 9);
  });

  it("arrives exactly once every value is within its tolerance", () => {
    let camera: Camera = { ...START_CAMERA, revealedCard: "a" };
    let frames = 0;
    for (let done = false; !done; frames++) ({ camera, done } = stepCamera(camera, target, 16));
    expect(camera).toEqual(target);
    expect(frames).toBeGreaterThan(10);
    expect(frames).toBeLessThan(200);
  });

  it("answers the centre in plane units", () => {
    const camera = { x: 600 - 300 * 0.5, y: 400 - 100 * 0.5, scale: 0.5 };
    expect(cameraCentre(camera, metrics)).toEqual({ x: 300, y: 100 });
    expect(visibleBounds(camera, metrics, 0)).toEqual({ left: -900, top: -700, right: 1500, bottom: 900 });
  });
});
