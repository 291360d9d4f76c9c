// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../../backend/types";
import type { LayoutConnection } from "../layout";
import { connectorPartSteps, DEFAULT_COLOURS, drawWholeConnectors } from "./draw";
import { mapGeometry } from "./mapGeometry";

// A path as its commands; the context below maps them to its canvas's pixels when it fills or
// strokes them.
class RecordedPath {
  commands: [string, ...number[]][] = [];
  moveTo(x: number, y: number) {
    this.commands.push(["M", x, y]);
  }
  lineTo(x: number, y: number) {
    this.commands.push(["L", x, y]);
  }
  arcTo(x1: number, y1: number, x2: number, y2: number, r: number) {
    this.commands.push(["A", x1, y1, x2, y2, r]);
  }
  closePath() {
    this.commands.push(["Z"]);
  }
}

// What a canvas shows: each stroke or fill as its colour, its alpha as drawn (the colour's times
// the context's, times those of the canvases it was copied through), its width in pixels and
// its subpaths in pixels. The transforms here only scale and move.
interface Painted {
  op: string;
  colour: string;
  alpha: number;
  width: number;
  subpaths: string[];
}

const contexts = new Map<HTMLCanvasElement, Context>();

class Context extends RecordedPath {
  painted: Painted[] = [];
  fillStyle = "";
  strokeStyle = "";
  lineWidth = 1;
  globalAlpha = 1;
  lineJoin = "";
  lineCap = "";
  private matrix = [1, 1, 0, 0];
  private saved: { matrix: number[]; alpha: number }[] = [];

  constructor(readonly canvas: HTMLCanvasElement) {
    super();
  }
  setTransform(a: number, _b: number, _c: number, d: number, e: number, f: number) {
    this.matrix = [a, d, e, f];
  }
  transform(a: number, _b: number, _c: number, d: number, e: number, f: number) {
    const [ma, md, me, mf] = this.matrix as [number, number, number, number];
    this.matrix = [ma * a, md * d, ma * e + me, md * f + mf];
  }
  save() {
    this.saved.push({ matrix: [...this.matrix], alpha: this.globalAlpha });
  }
  restore() {
    const saved = this.saved.pop();
    if (saved) [this.matrix, this.globalAlpha] = [saved.matrix, saved.alpha];
  }
  clearRect() {
    this.painted = [];
  }
  getImageData() {
    return null;
  }
  beginPath() {
    this.commands = [];
  }
  private record(op: string, style: string, path: RecordedPath) {
    const [a, d, e, f] = this.matrix as [number, number, number, number];
    const round = (n: number) => Math.round(n * 1000) / 1000;
    const subpaths: string[] = [];
    for (const [command, ...numbers] of path.commands) {
      if (command === "M") subpaths.push("");
      const mapped = numbers.map((n, i) => (command === "A" && i === 4 ? n * a : i % 2 === 0 ? a * n + e : d * n + f));
      subpaths[subpaths.length - 1] += `${command}${mapped.map(round).join(",")} `;
    }
    const match = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(style)!;
    const alpha = (match[2] === undefined ? 1 : parseInt(match[2], 16) / 255) * this.globalAlpha;
    this.painted.push({ op, colour: match[1]!, alpha, width: op === "stroke" ? this.lineWidth * a : 0, subpaths });
  }
  stroke(path?: RecordedPath) {
    this.record("stroke", this.strokeStyle, path ?? this);
  }
  fill(path?: RecordedPath) {
    this.record("fill", this.fillStyle, path ?? this);
  }
  drawImage(source: HTMLCanvasElement, x: number, y: number, width: number, height: number) {
    const [a, d, e, f] = this.matrix as [number, number, number, number];
    const sx = (width / source.width) * a;
    const sy = (height / source.height) * d;
    const move = (s: string) =>
      s.replace(/(-?[\d.]+),(-?[\d.]+)/g, (_, px: string, py: string) =>
        [Number(px) * sx + a * x + e, Number(py) * sy + d * y + f].map((n) => Math.round(n * 1000) / 1000).join(","),
      );
    for (const painted of contexts.get(source)!.painted)
      this.painted.push({
        ...painted,
        alpha: painted.alpha * this.globalAlpha,
        width: painted.width * sx,
        subpaths: painted.subpaths.map(move),
      });
  }
}

// Each colour, alpha and width with the subpaths drawn so, sorted: what the canvas shows, up to
// the order of lines of one kind.
function shown(canvas: HTMLCanvasElement) {
  const found = new Map<string, string[]>();
  for (const { op, colour, alpha, width, subpaths } of contexts.get(canvas)!.painted) {
    const key = `${op} #${colour} ${alpha.toFixed(4)} ${width.toFixed(3)}`;
    found.set(key, [...(found.get(key) ?? []), ...subpaths]);
  }
  return Object.fromEntries([...found].filter(([, list]) => list.length > 0).map(([key, list]) => [key, list.sort()]));
}

beforeEach(() => {
  vi.stubGlobal("Path2D", RecordedPath);
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    let context = contexts.get(this);
    if (!context) contexts.set(this, (context = new Context(this)));
    return context as unknown as CanvasRenderingContext2D;
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  contexts.clear();
});

// 60 cards in rows of ten, each joined to the next, every third connector a step of a sequence.
const positions = new Map<string, { x: number; y: number }>();
for (let i = 0; i < 60; i++) positions.set(`c${i}`, { x: (i % 10) * 400, y: Math.floor(i / 10) * 300 });
const connections: LayoutConnection[] = [];
for (let i = 0; i + 1 < 60; i++)
  connections.push({ source: `c${i}`, target: `c${i + 1}`, axis: i % 2 ? "x" : "y", ordered: i % 3 === 0, lane: 150 });
const project: Project = {
  schemaVersion: 1,
  projectId: "p",
  title: "p",
  rootCardId: "c0",
  cards: [...positions.keys()].map((id) => ({ id, title: id, body: "" })),
};
const heights = new Map([...positions.keys()].map((id) => [id, 100]));

describe("the connectors' picture painted a part at a time", () => {
  it.each([
    { name: "in parts of 7, at 0.1 on a double-density screen", slice: 7, scale: 0.1, ratio: 2 },
    { name: "in parts of 25, at 0.3", slice: 25, scale: 0.3, ratio: 1 },
    { name: "in one part", slice: 1000, scale: 0.05, ratio: 1 },
  ])("shows what painting them at once shows: $name", ({ slice, scale, ratio }) => {
    const geometry = mapGeometry(project, { positions, connections }, heights, false);
    const camera = { x: 30, y: 20, scale };
    const [width, height] = [500, 300];
    const canvas = (): [HTMLCanvasElement, CanvasRenderingContext2D] => {
      const made = document.createElement("canvas");
      made.width = width * ratio;
      made.height = height * ratio;
      const ctx = made.getContext("2d")!;
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      return [made, ctx];
    };
    const [atOnce, onceCtx] = canvas();
    drawWholeConnectors(
      onceCtx,
      geometry.wholeConnectors(),
      { ...camera, revealedCard: null } as never,
      DEFAULT_COLOURS,
      width,
      height,
    );
    const [inParts, partsCtx] = canvas();
    const steps = connectorPartSteps(geometry, DEFAULT_COLOURS, slice)!;
    expect(steps).toHaveLength(Math.ceil(connections.length / slice));
    for (const step of steps) step(partsCtx, camera, width, height);
    const expected = shown(atOnce);
    expect(Object.keys(expected)).toHaveLength(3);
    expect(shown(inParts)).toEqual(expected);
  });

  it("is left to the whole paint where a colour's alpha is not written in hex", () => {
    const geometry = mapGeometry(project, { positions, connections }, heights, false);
    expect(connectorPartSteps(geometry, { ...DEFAULT_COLOURS, link: "rgba(139, 104, 189, 0.47)" })).toBeNull();
  });
});
