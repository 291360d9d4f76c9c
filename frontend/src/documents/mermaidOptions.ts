// How the page configures Mermaid: strict security, labels written as SVG text, and the limits
// of the text and of the edges it draws.
import type { MermaidConfig } from "mermaid";

export const MERMAID_TEXT_LIMIT = 90_000;
export const MERMAID_EDGE_LIMIT = 700;

export type MermaidTheme = "default" | "dark";

export function mermaidOptions(theme: MermaidTheme): MermaidConfig {
  return {
    startOnLoad: false,
    securityLevel: "strict",
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    maxTextSize: MERMAID_TEXT_LIMIT,
    maxEdges: MERMAID_EDGE_LIMIT,
    theme,
  };
}
