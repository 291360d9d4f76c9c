// Mermaid as the page draws with it: with its own loader of the layout Mermaid draws flowcharts
// with, the dagre module in the form Mermaid loads it (the layout itself, dagre-d3-es, is patched
// at install, patches/). Every drawing asks the layout's loader for the module; Mermaid's own
// loader imports it again each time, and an import waits for a task of its own, which lets the
// page paint a frame in the middle of the drawing. This loader hands the module over at once
// once it is in.
//
// Imported only where Mermaid is loaded, so that the layout's module is imported from Mermaid's
// part of the bundle alone, and the bundle keeps Mermaid's code in one piece.
import mermaid, { type LayoutLoaderDefinition } from "mermaid";

type Layout = Awaited<ReturnType<LayoutLoaderDefinition["loader"]>>;

let layout: Layout | undefined;

mermaid.registerLayoutLoaders([
  {
    name: "dagre",
    loader: async () => (layout ??= await import("mermaid/dist/chunks/mermaid.core/dagre-OKDRZEBW.mjs")),
  },
]);

export default mermaid;
