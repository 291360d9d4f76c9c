// The first draft the page builds itself from the selected cards, in card order: Markdown, the
// Mermaid flowchart and the text diagram; and the file content of each body.

import type { Card, Direction, RelationKind } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";

export interface DocumentEdge {
  from: number;
  to: number;
  direction: Direction;
  kind: RelationKind | null;
  label: string | null;
}

const CARD_LINK = /\[([^\]]*)\]\(card:([^)\s]+)\)/g;

// Runs of control characters and spaces become one space, the text is trimmed, and the
// characters Mermaid reads inside a label are written as "#code;".
export function escapeMermaid(text: string): string {
  return text
    .replace(/[\p{Cc} ]+/gu, " ")
    .trim()
    .replace(/["#&<>|`]/g, (char) => `#${char.charCodeAt(0)};`);
}

// Markdown for the cards: a heading per card and its body with card links as plain text.
export function markdownOf(cards: readonly Card[]): string {
  return cards.map((card) => `## ${displayTitle(card)}\n\n${card.body.replace(CARD_LINK, "$1").trim()}`).join("\n\n");
}

// The edges among the selected cards: their relations (a reverse one turned around), then the
// children, question cards and body links that no relation covers, as plain forward edges.
export function edgesOf(cards: readonly Card[]): DocumentEdge[] {
  const index = new Map(cards.map((card, position) => [card.id, position]));
  const edges: DocumentEdge[] = [];
  const pairs = new Set<string>();
  const pair = (a: number, b: number) => (a < b ? `${a}:${b}` : `${b}:${a}`);
  cards.forEach((card, from) => {
    for (const relation of card.relations ?? []) {
      const to = index.get(relation.target);
      if (to === undefined || to === from) continue;
      const reverse = relation.direction === "reverse";
      edges.push({
        from: reverse ? to : from,
        to: reverse ? from : to,
        direction: reverse ? "forward" : relation.direction,
        kind: relation.kind,
        label: relation.label?.trim() ? relation.label : null,
      });
      pairs.add(pair(from, to));
    }
  });
  cards.forEach((card, from) => {
    const targets = [
      ...(card.children ?? []),
      ...cards.filter((other) => other.origin?.parentId === card.id).map((other) => other.id),
      ...[...card.body.matchAll(CARD_LINK)].map((match) => match[2]!),
    ];
    for (const target of targets) {
      const to = index.get(target);
      if (to === undefined || to === from || pairs.has(pair(from, to))) continue;
      pairs.add(pair(from, to));
      edges.push({ from, to, direction: "forward", kind: null, label: null });
    }
  });
  return edges;
}

const KIND_NAME = { flow: "kindFlow", dependency: "kindDependency", association: "kindAssociation" } as const;

function edgeLabel(edge: DocumentEdge): string | null {
  if (edge.label !== null) return edge.label;
  return edge.kind ? uiText(KIND_NAME[edge.kind]) : null;
}

export function mermaidOf(cards: readonly Card[], edges: readonly DocumentEdge[]): string {
  const lines = ["flowchart TD"];
  cards.forEach((card, position) => lines.push(`  n${position + 1}["${escapeMermaid(displayTitle(card))}"]`));
  for (const edge of edges) {
    const arrow =
      edge.direction === "both"
        ? "<-->"
        : edge.direction === "none"
          ? "---"
          : edge.kind === "dependency"
            ? "-.->"
            : "-->";
    const label = edgeLabel(edge);
    const labelled = label === null ? "" : `|"${escapeMermaid(label)}"|`;
    lines.push(`  n${edge.from + 1} ${arrow}${labelled} n${edge.to + 1}`);
  }
  return lines.join("\n");
}

export function textDiagramOf(cards: readonly Card[], edges: readonly DocumentEdge[]): string {
  return cards
    .map((card, position) => {
      const out = edges.filter((edge) => edge.from === position);
      const lines = [`${position + 1}. ${displayTitle(card)}`];
      out.forEach((edge, i) => {
        const branch = i === out.length - 1 ? "└─" : "├─";
        const arrow = edge.direction === "both" ? "↔" : edge.direction === "none" ? "─" : "→";
        const label = edgeLabel(edge);
        const target = cards[edge.to]!;
        lines.push(
          `   ${branch}${arrow} ${edge.to + 1}. ${displayTitle(target)}${label === null ? "" : ` (${label})`}`,
        );
      });
      return lines.join("\n");
    })
    .join("\n\n");
}

export type DocumentFormat = "markdown" | "pdf" | "mermaid" | "text";

// The text of a saved .md, .mmd or .txt file.
export function fileText(format: Exclude<DocumentFormat, "pdf">, title: string, body: string): string {
  const rest = `${body.trimEnd()}\n`;
  if (format === "markdown") return `# ${title}\n\n${rest}`;
  if (format === "mermaid") return `%% ${title.replace(/%/g, "")}\n${rest}`;
  return `${title}\n\n${rest}`;
}
