// The Mermaid diagram of the editor's text, drawn 250 ms after the last change with strict
// security and plain SVG labels. Mermaid itself is loaded the first time a diagram is drawn.

import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { uiText } from "../i18n/uiText";
import { Spinner } from "../ui/Modal";

export const MERMAID_TEXT_LIMIT = 90_000;
export const MERMAID_EDGE_LIMIT = 700;
const RENDER_DELAY_MS = 250;

type Mermaid = (typeof import("mermaid"))["default"];
let loading: Promise<Mermaid> | null = null;

function loadMermaid(): Promise<Mermaid> {
  loading ??= import("mermaid")
    .then(({ default: mermaid }) => mermaid)
    .catch((error: unknown) => {
      loading = null;
      throw error;
    });
  return loading;
}

type Drawing = { state: "rendering" } | { state: "failed" } | { state: "drawn"; svg: Element };

// One render at a time in the page: Mermaid keeps shared state while it lays a diagram out.
let queue: Promise<unknown> = Promise.resolve();

export function MermaidPreview({ text }: { text: string }) {
  const [drawing, setDrawing] = useState<Drawing>({ state: "rendering" });
  const id = `mermaid-${useId().replace(/[^a-zA-Z0-9]/g, "")}`;
  const serial = useRef(0);

  useEffect(() => {
    const run = ++serial.current;
    setDrawing({ state: "rendering" });
    const timer = setTimeout(() => {
      // Mermaid draws a text past its limit as an error diagram of its own; say so here instead.
      if (text.length > MERMAID_TEXT_LIMIT) {
        setDrawing({ state: "failed" });
        return;
      }
      const render = async () => {
        const mermaid = await loadMermaid();
        // Set before every drawing: the page's theme may have changed since the last one.
        mermaid.initialize({
          startOnLoad: false,
          securityLevel: "strict",
          htmlLabels: false,
          flowchart: { htmlLabels: false },
          maxTextSize: MERMAID_TEXT_LIMIT,
          maxEdges: MERMAID_EDGE_LIMIT,
          theme: document.documentElement.getAttribute("data-theme") === "light" ? "default" : "dark",
        });
        const { svg } = await mermaid.render(`${id}-${run}`, text);
        // Read as an SVG document, so no markup is ever parsed as HTML.
        const root = new DOMParser().parseFromString(svg, "image/svg+xml").documentElement;
        if (root.nodeName !== "svg") throw new Error("Mermaid drew no SVG");
        return document.importNode(root, true);
      };
      const next = queue.then(render, render);
      queue = next.catch(() => undefined);
      next.then(
        (svg) => run === serial.current && setDrawing({ state: "drawn", svg }),
        () => run === serial.current && setDrawing({ state: "failed" }),
      );
    }, RENDER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, id]);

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

// The SVG comes from Mermaid in strict mode, which sanitises every label it writes.
function DrawnSvg({ svg }: { svg: Element }) {
  const holder = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => holder.current?.replaceChildren(svg), [svg]);
  return <div ref={holder} className="document-mermaid" />;
}
