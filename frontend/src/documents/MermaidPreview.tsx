// The Mermaid diagram of the editor's text, drawn 250 ms after the last change with strict
// security and plain SVG labels. Mermaid itself is loaded the first time a diagram is drawn.
// A text that settled before the preview opened is drawn at once, and the last drawing is kept
// so that going back and forth between the editor and the preview does not draw it again.

import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { uiText } from "../i18n/uiText";
import { Spinner } from "../ui/Modal";
import { MERMAID_TEXT_LIMIT, mermaidOptions, type MermaidTheme as Theme } from "./mermaidOptions";

export { MERMAID_EDGE_LIMIT, MERMAID_TEXT_LIMIT } from "./mermaidOptions";
const RENDER_DELAY_MS = 250;

type Mermaid = (typeof import("mermaid"))["default"];
let loading: Promise<Mermaid> | null = null;

function loadMermaid(): Promise<Mermaid> {
  loading ??= import("./mermaidLayout")
    .then(({ default: mermaid }) => mermaid)
    .catch((error: unknown) => {
      loading = null;
      throw error;
    });
  return loading;
}

// Called once the Mermaid format is chosen, so that the library is in by the time the preview opens.
// Mermaid loads the code of a kind of diagram and of its layout only when it first draws one, and
// the browser compiles that code then, and compiles its loops for speed only once they have run
// for a while: a flowchart of sixty cards (the kind the drafts are) drawn out of sight now takes
// all of that out of the first preview.
let warmed = false;

export function preloadMermaid() {
  if (warmed) return;
  warmed = true;
  const warm = async () => {
    const mermaid = await loadMermaid();
    configure(mermaid, themeNow());
    await mermaid.render("mermaid-warm-up", WARM_UP_DIAGRAM, drawingHost());
  };
  const next = queue.then(warm, warm);
  queue = next.catch(() => {
    warmed = false;
  });
}

const WARM_UP_DIAGRAM = [
  "flowchart TD",
  ...Array.from({ length: 60 }, (_, i) => `  n${i + 1}["${"Карточка ".repeat(1 + (i % 3))}${i + 1}"]`),
  ...Array.from(
    { length: 59 },
    (_, i) => `  n${Math.floor((i + 2) / 2)} -->${i % 3 === 0 ? '|"связь"|' : ""} n${i + 2}`,
  ),
].join("\n");

type Drawing = { state: "rendering" } | { state: "failed" } | { state: "drawn"; svg: Element };

let configuredTheme: Theme | null = null;

// Mermaid keeps its configuration between drawings; set it again only when the page's theme
// changed, since every initialisation rebuilds the whole configuration.
function configure(mermaid: Mermaid, theme: Theme) {
  if (theme === configuredTheme) return;
  mermaid.initialize(mermaidOptions(theme));
  configuredTheme = theme;
}

// Mermaid measures every label in the page while it lays a diagram out. Drawing inside a box
// that is out of sight and contained keeps each of those measurements from laying out the
// rest of the page again.
let host: HTMLDivElement | null = null;

function drawingHost(): HTMLDivElement {
  if (host?.isConnected) return host;
  host = document.createElement("div");
  host.setAttribute("aria-hidden", "true");
  host.style.cssText =
    "position:fixed;left:-100000px;top:0;width:1600px;height:1200px;contain:strict;visibility:hidden;pointer-events:none";
  document.body.append(host);
  return host;
}

// The last diagram drawn, by its text and theme; the preview shows it again without drawing.
let last: { text: string; theme: Theme; svg: Element } | null = null;

function themeNow(): Theme {
  return document.documentElement.getAttribute("data-theme") === "light" ? "default" : "dark";
}

// One render at a time in the page: Mermaid keeps shared state while it lays a diagram out.
let queue: Promise<unknown> = Promise.resolve();

// `changedAt` holds when the text last changed (performance.now()): a text older than the delay
// has settled already and is drawn without waiting.
export function MermaidPreview({ text, changedAt }: { text: string; changedAt: { readonly current: number } }) {
  const [drawing, setDrawing] = useState<Drawing>(() =>
    last !== null && last.text === text && last.theme === themeNow()
      ? { state: "drawn", svg: last.svg }
      : { state: "rendering" },
  );
  const id = `mermaid-${useId().replace(/[^a-zA-Z0-9]/g, "")}`;
  const serial = useRef(0);

  useEffect(() => {
    const run = ++serial.current;
    const theme = themeNow();
    if (last !== null && last.text === text && last.theme === theme) {
      const svg = last.svg;
      setDrawing((current) => (current.state === "drawn" && current.svg === svg ? current : { state: "drawn", svg }));
      return;
    }
    setDrawing((current) => (current.state === "rendering" ? current : { state: "rendering" }));
    // Only the first drawing may skip the wait: later changes are made while the preview is open.
    const since = run === 1 ? performance.now() - changedAt.current : 0;
    const timer = setTimeout(
      () => {
        // Mermaid draws a text past its limit as an error diagram of its own; say so here instead.
        if (text.length > MERMAID_TEXT_LIMIT) {
          setDrawing({ state: "failed" });
          return;
        }
        const render = async () => {
          const mermaid = await loadMermaid();
          configure(mermaid, theme);
          const drawn: { svg: string; svgElement?: Element } = await mermaid.render(
            `${id}-${run}`,
            text,
            drawingHost(),
          );
          // Mermaid as patched at install (patches/) hands over the elements its sanitiser
          // cleaned when they are one SVG; otherwise the SVG's text is read as an SVG document,
          // so that no markup is parsed as HTML.
          const root = drawn.svgElement ?? new DOMParser().parseFromString(drawn.svg, "image/svg+xml").documentElement;
          if (root.nodeName !== "svg") throw new Error("Mermaid drew no SVG");
          return document.adoptNode(root);
        };
        const next = queue.then(render, render);
        queue = next.catch(() => undefined);
        next.then(
          (svg) => {
            last = { text, theme, svg };
            if (run === serial.current) setDrawing({ state: "drawn", svg });
          },
          () => run === serial.current && setDrawing({ state: "failed" }),
        );
      },
      Math.max(0, RENDER_DELAY_MS - since),
    );
    return () => clearTimeout(timer);
  }, [text, id, changedAt]);

  if (drawing.state === "rendering") {
    return (
      <div className="document-preview-status" role="status">
        <Spinner />
        {uiText("previewRendering")}
      </div>
    );
  }
  if (drawing.state === "failed") {
    return (
      <p className="document-preview-status error" role="alert">
        {uiText("mermaidFailed")}
      </p>
    );
  }
  return <DrawnSvg svg={drawing.svg} />;
}

// The SVG comes from Mermaid in strict mode, which sanitises every label it writes and then
// the whole drawing.
function DrawnSvg({ svg }: { svg: Element }) {
  const holder = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => holder.current?.replaceChildren(svg), [svg]);
  return <div ref={holder} className="document-mermaid" />;
}
