// Mermaid's own dagre layout, the module its default "dagre" loader imports (src/documents/mermaidLayout.ts).
declare module "mermaid/dist/chunks/mermaid.core/dagre-OKDRZEBW.mjs" {
  import type { LayoutLoaderDefinition } from "mermaid";
  export const render: Awaited<ReturnType<LayoutLoaderDefinition["loader"]>>["render"];
}
