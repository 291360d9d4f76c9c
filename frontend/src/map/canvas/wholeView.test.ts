// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../../backend/types";
import { START_CAMERA, viewMetrics, type Camera } from "./camera";
import { CanvasController } from "./controller";
import { drawFrame } from "./frame";
import { mapGeometry, type MapGeometry } from "./mapGeometry";
import { SETTLE_MS, WholeView } from "./wholeView";

// A 2D context that keeps what is filled and stroked, as shapes in its canvas's pixels; a canvas
// drawn into another one hands its shapes on, moved and scaled as drawn. The transforms the
// canvas uses only scale and move, so a rectangle stays one.
type Shape =
  { kind: "rect"; x: number; y: number; width: number; height: number } | { kind: "curve"; points: number[] };
interface Painted {
  op: "fill" | "stroke";
  style: string;
  width: number;
  shapes: Shape[];
}

class Recorder {
  painted: Painted[] = [];
  fillStyle = "";
  strokeStyle = "";
  lineWidth = 1;
  globalAlpha = 1;
  lineJoin = "";
  lineCap = "";
  private matrix = [1, 0, 0, 1, 0, 0];
  private saved: number[][] = [];
  private path: Shape[] = [];
  private at: [number, number] = [0, 0];

  constructor(readonly canvas: HTMLCanvasElement) {}

  private map(x: number, y: number): [number, number] {
    const [a, , , d, e, f] = this.matrix as [number, number, number, number, number, number];
    return [a * x + e, d * y + f];
  }
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number) {
    this.matrix = [a, b, c, d, e, f];
  }
  transform(a: number, _b: number, _c: number, d: number, e: number, f: number) {
    const [ma, , , md, me, mf] = this.matrix as [number, number, number, number, number, number];
    this.matrix = [ma * a, 0, 0, md * d, ma * e + me, md * f + mf];
  }
  save() {
    this.saved.push([...this.matrix]);
  }
  restore() {
    this.matrix = this.saved.pop() ?? [1, 0, 0, 1, 0, 0];
  }
  setLineDash() {}
  clearRect() {
    this.painted = [];
  }
  getImageData() {
    return null;
  }
  beginPath() {
    this.path = [];
  }
  rect(x: number, y: number, width: number, height: number) {
    const [left, top] = this.map(x, y);
    const [right, bottom] = this.map(x + width, y + height);
    this.path.push({ kind: "rect", x: left, y: top, width: right - left, height: bottom - top });
  }
  roundRect(x: number, y: number, width: number, height: number) {
    this.rect(x, y, width, height);
  }
  moveTo(x: number, y: number) {
    this.at = this.map(x, y);
  }
  bezierCurveTo(...points: number[]) {
    const mapped: number[] = [...this.at];
    for (let i = 0; i < points.length; i += 2) mapped.push(...this.map(points[i]!, points[i + 1]!));
    this.path.push({ kind: "curve", points: mapped });
    this.at = [mapped.at(-2)!, mapped.at(-1)!];
  }
  fill() {
    this.painted.push({ op: "fill", style: this.fillStyle, width: 0, shapes: this.path });
  }
  stroke() {
    this.painted.push({
      op: "stroke",
      style: this.strokeStyle,
      width: this.lineWidth * this.matrix[0]!,
      shapes: this.path,
    });
  }
  drawImage(source: HTMLCanvasElement, x: number, y: number, width: number, height: number) {
    const from = recorders.get(source)!;
    const sx = width / source.width;
    const sy = height / source.height;
    const move = ([px, py]: [number, number]) => this.map(x + px * sx, y + py * sy);
    for (const { op, style, width: lineWidth, shapes } of from.painted) {
      this.painted.push({
        op,
        style,
        width: lineWidth * sx * this.matrix[0]!,
        shapes: shapes.map((shape) => {
          if (shape.kind === "curve") {
            const points: number[] = [];
            for (let i = 0; i < shape.points.length; i += 2)
              points.push(...move([shape.points[i]!, shape.points[i + 1]!]));
            return { kind: "curve", points };
          }
          const [left, top] = move([shape.x, shape.y]);
          const [right, bottom] = move([shape.x + shape.width, shape.y + shape.height]);
          return { kind: "rect", x: left, y: top, width: right - left, height: bottom - top };
        }),
      });
    }
  }
}

const recorders = new Map<HTMLCanvasElement, Recorder>();
beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    let recorder = recorders.get(this);
    if (!recorder) recorders.set(this, (recorder = new Recorder(this)));
    return recorder as unknown as CanvasRenderingContext2D;
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  recorders.clear();
});

// What a frame painted in the view's canvas: each style's shapes, rounded to a thousandth of a
// pixel and sorted, the grid's dots left out; with `widths`, strokes by their widths too.
function screen(canvas: HTMLCanvasElement, leaveOut: (shape: Shape) => boolean = () => false, widths = true) {
  const round = (n: number) => Math.round(n * 1000) / 1000;
  const found = new Map<string, string[]>();
  for (const { op, style, width, shapes } of recorders.get(canvas)!.painted) {
    if (style === "#746189") continue;
    const key = `${op} ${style}${widths && op === "stroke" ? ` ${round(width)}` : ""}`;
    const list = found.get(key) ?? [];
    for (const shape of shapes) {
      if (leaveOut(shape)) continue;
      list.push(
        shape.kind === "rect"
          ? `rect ${[shape.x, shape.y, shape.width, shape.height].map(round).join(" ")}`
          : `curve ${shape.points.map(round).join(" ")}`,
      );
    }
    found.set(key, list);
  }
  return Object.fromEntries([...found].filter(([, list]) => list.length > 0).map(([key, list]) => [key, list.sort()]));
}

// 40 by 40 cards, 500 by 200 apart, with relations between corner cards, from the centre to a
// corner and between two boxed cards in the middle.
const grid = new Map<string, { x: number; y: number }>();
for (let i = 0; i < 1600; i++) grid.set(`g${i}`, { x: (i % 40) * 500, y: Math.floor(i / 40) * 200 });
const project: Project = {
  schemaVersion: 1,
  projectId: "p",
  title: "p",
  rootCardId: "g0",
  cards: [...grid.keys()].map((id) => ({ id, title: id, body: "" })),
};
project.cards[1]!.relations = [{ target: "g2", kind: "flow", direction: "forward" }];
project.cards[820]!.relations = [{ target: "g3", kind: "flow", direction: "forward" }];
project.cards[300]!.relations = [{ target: "g1300", kind: "flow", direction: "forward" }];
const heights = new Map([...grid.keys()].map((id) => [id, 100]));
const geometry = mapGeometry(project, { positions: grid, connections: [] }, heights, false);
const metrics = viewMetrics(1000, 600, 1000, null);
// The map seen whole at 0.04 about (10,000, 4,000): offsets on whole pixels, as the pictures'.
const seen: Camera = { ...START_CAMERA, scale: 0.04, x: 100, y: 140 };

const colours = {
  dot: "#746189",
  link: "#8b68bd78",
  sequence: "#bc93eee0",
  card: "#1c1f24",
  cardLine: "#3b414a",
  relation: "#8b68bd",
};

function drawn(
  camera: Camera,
  whole: WholeView | undefined,
  now: number,
  focused: string | null = null,
  shown: MapGeometry = geometry,
) {
  const controller = new CanvasController(
    { request: () => 0, cancel: () => undefined },
    { draw: () => undefined, toolChanged: () => undefined, focusChanged: () => undefined, reducedMotion: () => true },
  );
  controller.metrics = metrics;
  controller.setGeometry(shown);
  controller.camera = camera;
  controller.focused = focused;
  const canvas = document.createElement("canvas");
  const elements = { plane: null, canvas, shade: null, card: () => undefined };
  const visible = drawFrame(elements, controller, shown, colours, 1600, whole, now);
  return { canvas, visible };
}

// The screen rectangle of a mounted card, which its element covers.
const covers = (ids: readonly string[], camera: Camera) => {
  const keys = new Set(
    ids.map((id) => {
      const at = grid.get(id)!;
      return [at.x * camera.scale + camera.x, at.y * camera.scale + camera.y]
        .map((n) => Math.round(n * 1000) / 1000)
        .join(" ");
    }),
  );
  return (shape: Shape) =>
    shape.kind === "rect" && keys.has([shape.x, shape.y].map((n) => Math.round(n * 1000) / 1000).join(" "));
};

// The boxes of the mounted cards, which their elements cover, left out.
const covered = (...lists: (readonly string[])[]) => {
  const ids = new Set(lists.flat());
  return (camera: Camera) => {
    const round = (n: number) => Math.round(n * 1000) / 1000;
    const at = (x: number, y: number) => `${round(x)} ${round(y)}`;
    const keys = new Set(
      [...ids].map((id) => at(grid.get(id)!.x * camera.scale + camera.x, grid.get(id)!.y * camera.scale + camera.y)),
    );
    return (shape: Shape) => shape.kind === "rect" && keys.has(at(shape.x, shape.y));
  };
};

describe("a view over more cards than it mounts", () => {
  it.each([
    { name: "seen whole", camera: seen, focused: null },
    { name: "seen whole with a far card focused", camera: seen, focused: "g1599" },
    { name: "moved", camera: { ...seen, x: 37, y: 211 }, focused: null },
    {
      name: "closer in, every card near the view mounted",
      camera: { ...seen, scale: 0.5, x: -4500, y: -1700 },
      focused: null,
    },
  ])("draws from its pictures what a frame drawn afresh draws: $name", ({ camera, focused }) => {
    const whole = new WholeView(() => undefined);
    const kept = drawn(camera, whole, 0, focused);
    const fresh = drawn(camera, undefined, 0, focused);
    expect(kept.visible.ids.sort()).toEqual(fresh.visible.ids.sort());
    expect(kept.visible.curves).toEqual(fresh.visible.curves);
    const leaveOut = covered(kept.visible.ids)(camera);
    expect(screen(kept.canvas, leaveOut)).toEqual(screen(fresh.canvas, leaveOut));
    expect(Object.keys(screen(fresh.canvas)).some((key) => key.startsWith("stroke #8b68bd"))).toBe(camera.scale < 0.1);
    whole.dispose();
  });

  it("keeps its mounted cards while it moves, and chooses them again once it rests", () => {
    vi.useFakeTimers();
    const wake = vi.fn();
    const whole = new WholeView(wake);
    const first = drawn(seen, whole, 0).visible.ids;
    // A pan of a tenth of the view, then one of half of it: the first cards while it moves.
    const near = { ...seen, x: seen.x - 100, y: seen.y + 20 };
    expect(drawn(near, whole, 16).visible.ids).toEqual(first);
    expect(drawn(near, undefined, 16).visible.ids).not.toEqual(first);
    const far = { ...seen, x: seen.x + 500 };
    expect(drawn(far, whole, 32).visible.ids).toEqual(first);
    expect(wake).not.toHaveBeenCalled();
    vi.advanceTimersByTime(SETTLE_MS + 1);
    expect(wake).toHaveBeenCalledOnce();
    const rested = drawn(far, whole, 32 + SETTLE_MS + 1).visible.ids;
    expect(rested).toEqual(drawn(far, undefined, 0).visible.ids);
    expect(rested).not.toEqual(first);
    whole.dispose();
    vi.useRealTimers();
  });

  it("while it zooms draws its pictures scaled to where a fresh frame draws the map, and paints them afresh once it rests", () => {
    vi.useFakeTimers();
    const wake = vi.fn();
    const whole = new WholeView(wake);
    drawn(seen, whole, 0);
    // Zoomed in by a quarter about the view's centre.
    const zoomed = { ...seen, scale: 0.05, x: 500 - (500 - seen.x) * 1.25, y: 300 - (300 - seen.y) * 1.25 };
    const during = drawn(zoomed, whole, 40);
    const fresh = drawn(zoomed, undefined, 40);
    const leaveOut = covered(during.visible.ids, fresh.visible.ids)(zoomed);
    // The same shapes, but the lines are as wide as they were, scaled.
    expect(screen(during.canvas, leaveOut, false)).toEqual(screen(fresh.canvas, leaveOut, false));
    expect(screen(during.canvas, leaveOut)).not.toEqual(screen(fresh.canvas, leaveOut));
    expect(wake).not.toHaveBeenCalled();
    vi.advanceTimersByTime(SETTLE_MS + 1);
    expect(wake).toHaveBeenCalledOnce();
    // Resting, each frame paints a part again and asks for the next, until all are painted.
    let rested = drawn(zoomed, whole, 40 + SETTLE_MS + 1);
    const restedOut = covered(rested.visible.ids, fresh.visible.ids)(zoomed);
    expect(screen(rested.canvas, restedOut)).not.toEqual(screen(fresh.canvas, restedOut));
    for (let frame = 2; frame < 10 && wake.mock.calls.length === frame; frame++)
      rested = drawn(zoomed, whole, 40 + SETTLE_MS + frame);
    expect(wake.mock.calls.length).toBeLessThan(10);
    expect(screen(rested.canvas, restedOut)).toEqual(screen(fresh.canvas, restedOut));
    whole.dispose();
    vi.useRealTimers();
  });

  it("shown a new layout of the map, keeps the pictures of the one before until the new ones are painted, a part a frame", () => {
    const wake = vi.fn();
    const whole = new WholeView(wake);
    drawn(seen, whole, 0);
    // The first five rows moved down by half a row.
    const moved = new Map([...grid].map(([id, at]) => [id, at.y < 1000 ? { x: at.x, y: at.y + 100 } : at]));
    const after = mapGeometry(project, { positions: moved, connections: [] }, heights, false);
    const fresh = drawn(seen, undefined, 0, null, after);
    let shown = drawn(seen, whole, 1000, null, after);
    const leaveOut = (ids: readonly string[]) => {
      const keys = new Set(
        [...ids, ...fresh.visible.ids].map((id) =>
          [moved.get(id)!.x * seen.scale + seen.x, moved.get(id)!.y * seen.scale + seen.y]
            .map((n) => Math.round(n * 1000) / 1000)
            .join(" "),
        ),
      );
      return (shape: { kind: string; x?: number; y?: number }) =>
        shape.kind === "rect" && keys.has([shape.x!, shape.y!].map((n) => Math.round(n * 1000) / 1000).join(" "));
    };
    expect(shown.visible.ids.sort()).toEqual(fresh.visible.ids.sort());
    expect(screen(shown.canvas, leaveOut(shown.visible.ids))).not.toEqual(
      screen(fresh.canvas, leaveOut(shown.visible.ids)),
    );
    let frames = 1;
    for (; frames < 10 && wake.mock.calls.length === frames; frames++)
      shown = drawn(seen, whole, 1000 + frames, null, after);
    expect(frames).toBeGreaterThan(2);
    expect(frames).toBeLessThan(10);
    expect(screen(shown.canvas, leaveOut(shown.visible.ids))).toEqual(
      screen(fresh.canvas, leaveOut(shown.visible.ids)),
    );
    whole.dispose();
  });
});
