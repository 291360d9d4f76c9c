// The layout Mermaid draws flowcharts with: its dagre module, in the form Mermaid loads it (the
// layout itself, dagre-d3-es, is patched at install, patches/). Every drawing asks the layout's
// loader for the module; Mermaid's own loader imports it again each time, and an import waits
// for a task of its own, which lets the page paint a frame in the middle of the drawing. This
// loader hands the module over at once once it is in.
import type { LayoutLoaderDefinition } from "mermaid";

type Mermaid = (typeof import("mermaid"))["default"];
type Layout = Awaited<ReturnType<LayoutLoaderDefinition["loader"]>>;

let layout: Layout | undefined;

export function registerDagreLayout(mermaid: Mermaid) {
  mermaid.registerLayoutLoaders([
    {
      name: "dagre",
      loader: async () => (layout ??= await import("mermaid/dist/chunks/mermaid.core/dagre-OKDRZEBW.mjs")),
    },
  ]);
}
