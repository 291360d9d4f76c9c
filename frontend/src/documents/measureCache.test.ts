import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { withMeasureCache } from "./measureCache";

// jsdom lays nothing out: the measurements are stand-ins that count their calls, on the
// interfaces the browser has them on.
const SVG = "http://www.w3.org/2000/svg";
const globals = globalThis as Record<string, unknown>;
const saved = { text: globals.SVGTextContentElement, graphics: globals.SVGGraphicsElement };
let lengths: string[] = [];
let boxes: string[] = [];

beforeEach(() => {
  lengths = [];
  boxes = [];
  globals.SVGTextContentElement = SVGElement;
  globals.SVGGraphicsElement = SVGElement;
  const proto = SVGElement.prototype as unknown as Record<string, unknown>;
  proto.getComputedTextLength = function (this: Element) {
    lengths.push(this.textContent ?? "");
    return (this.textContent ?? "").length * 7.25;
  };
  proto.getBBox = function (this: Element) {
    boxes.push(this.textContent ?? "");
    return { x: 0, y: -8, width: (this.textContent ?? "").length * 7.25, height: 16 };
  };
  Object.defineProperty(document, "fonts", { value: { status: "loaded" }, configurable: true });
});

afterEach(() => {
  globals.SVGTextContentElement = saved.text;
  globals.SVGGraphicsElement = saved.graphics;
  document.body.replaceChildren();
  document.head.replaceChildren();
});

function drawing(): { host: HTMLElement; svg: Element } {
  const host = document.createElement("div");
  const svg = document.createElementNS(SVG, "svg");
  host.append(svg);
  document.body.append(host);
  return { host, svg };
}

function label(parent: Element, text: string, attributes: Record<string, string> = {}): SVGTextContentElement {
  const group = document.createElementNS(SVG, "g");
  for (const [name, value] of Object.entries(attributes)) group.setAttribute(name, value);
  const element = document.createElementNS(SVG, "text");
  const span = document.createElementNS(SVG, "tspan");
  span.textContent = text;
  element.append(span);
  group.append(element);
  parent.append(group);
  return span as unknown as SVGTextContentElement;
}

const box = (element: Element) => (element as SVGGraphicsElement).getBBox();

describe("withMeasureCache", () => {
  it("answers an element like one measured before, and measures every other one", async () => {
    const { host, svg } = drawing();
    const outside = drawing().svg;
    await withMeasureCache(host, async () => {
      expect(label(svg, "далее").getComputedTextLength()).toBe(36.25);
      expect(label(svg, "далее").getComputedTextLength()).toBe(36.25);
      label(svg, "далее", { class: "edgeLabel" }).getComputedTextLength();
      label(svg, "далее", { style: "font-size:20px" }).getComputedTextLength();
      label(svg, "дальше").getComputedTextLength();
      label(outside, "далее").getComputedTextLength();
      label(outside, "далее").getComputedTextLength();
      const first = box(label(svg, "Карточка 1").parentElement!);
      const again = box(label(svg, "Карточка 1").parentElement!);
      const fields = ({ x, y, width, height }: DOMRect) => ({ x, y, width, height });
      expect(fields(again)).toEqual({ x: 0, y: -8, width: 72.5, height: 16 });
      expect(fields(first)).toEqual(fields(again));
      expect(again).not.toBe(first);
    });
    // Outside the drawing and after it nothing is answered from before.
    expect(lengths).toEqual(["далее", "далее", "далее", "дальше", "далее", "далее"]);
    expect(boxes).toEqual(["Карточка 1"]);
    label(svg, "далее").getComputedTextLength();
    expect(lengths).toHaveLength(7);
  });

  it("measures again when a rule looks at siblings, the style sheets change or fonts are loading", async () => {
    const { host, svg } = drawing();
    const style = document.createElement("style");
    style.textContent = "g:first-child text { font-size: 30px }";
    document.head.append(style);
    await withMeasureCache(host, async () => {
      label(svg, "A").getComputedTextLength();
      label(svg, "A").getComputedTextLength();
    });
    expect(lengths).toEqual(["A", "A"]);

    style.textContent = ".elsewhere + .other { color: red }";
    lengths = [];
    await withMeasureCache(host, async () => {
      label(svg, "B").getComputedTextLength();
      label(svg, "B").getComputedTextLength();
      const sheet = document.createElement("style");
      sheet.textContent = "text { letter-spacing: 2px }";
      document.head.append(sheet);
      label(svg, "B").getComputedTextLength();
      Object.defineProperty(document, "fonts", { value: { status: "loading" }, configurable: true });
      label(svg, "B").getComputedTextLength();
      label(svg, "B").getComputedTextLength();
    });
    expect(lengths).toEqual(["B", "B", "B", "B"]);
  });

  it("puts the browser's measurements back when the drawing fails", async () => {
    const { host } = drawing();
    const measure = SVGElement.prototype as unknown as Record<string, unknown>;
    const length = measure.getComputedTextLength;
    const bbox = measure.getBBox;
    await expect(withMeasureCache(host, () => Promise.reject(new Error("syntax")))).rejects.toThrow("syntax");
    expect(measure.getComputedTextLength).toBe(length);
    expect(measure.getBBox).toBe(bbox);
  });
});
