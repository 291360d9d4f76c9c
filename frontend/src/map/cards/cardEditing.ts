// From the edited card back to what `editCard` stores: the title rules, the limits, and the
// edited body turned back into Markdown. Blocks the edit did not change keep their stored bytes;
// only changed blocks are written again from the edited elements.

import TurndownService from "turndown";
import type { CardChanges } from "../../backend/client";
import type { Card } from "../../backend/types";
import { displayTitle } from "../cardText";

export const TITLE_LIMIT = 160;
export const BODY_LIMIT = 12_000;

function markdownService(): TurndownService {
  const service = new TurndownService({
    headingStyle: "atx",
    codeBlockStyle: "fenced",
    bulletListMarker: "-",
    emDelimiter: "*",
    br: "\\",
  });
  // Text that reads as HTML or as a character reference stays text: the renderer drops raw HTML.
  const escape = service.escape.bind(service);
  service.escape = (text: string) =>
    escape(text)
      .replace(/<(?=[A-Za-z/!?])/g, "\\<")
      .replace(/&(?=#?[A-Za-z0-9]+;)/g, "\\&");
  // Rules added later are tried first.
  service.addRule("linkMarks", {
    filter: (node) => node.nodeName === "SPAN" && (node as HTMLElement).dataset["href"] !== undefined,
    replacement: (content, node) => `[${content}](${linkTarget((node as HTMLElement).dataset["href"]!)})`,
  });
  service.addRule("imageMarks", {
    filter: (node) => node.nodeName === "SPAN" && (node as HTMLElement).classList.contains("image-mark"),
    replacement: (content, node) => {
      const { src, title } = (node as HTMLElement).dataset;
      const titlePart = title ? ` "${title.replace(/"/g, '\\"')}"` : "";
      return `![${content}](${linkTarget(src ?? "")}${titlePart})`;
    },
  });
  // "- item" rather than turndown's "-   item".
  service.addRule("listItem", {
    filter: "li",
    replacement: (content, node, options) => {
      const parent = node.parentNode as HTMLElement | null;
      let prefix = `${options.bulletListMarker} `;
      if (parent?.nodeName === "OL")
        prefix = `${Number(parent.getAttribute("start") ?? 1) + [...parent.children].indexOf(node as HTMLElement)}. `;
      const text = content
        .replace(/^\n+/, "")
        .replace(/\n+$/, "\n")
        .replace(/\n(?=.)/g, `\n${" ".repeat(prefix.length)}`);
      return prefix + text + (node.nextSibling && !text.endsWith("\n") ? "\n" : "");
    },
  });
  service.addRule("taskBox", {
    filter: (node) => node.nodeName === "INPUT" && (node as HTMLInputElement).type === "checkbox",
    replacement: (_content, node) => ((node as HTMLInputElement).checked ? "[x]" : "[ ]"),
  });
  service.addRule("strikethrough", {
    filter: ["del", "s"],
    replacement: (content) => `~~${content}~~`,
  });
  addTableRules(service);
  // Marks that carry their own stored text (footnote references) are written back as that text.
  service.addRule("storedText", {
    filter: (node) => (node as HTMLElement).dataset?.["md"] !== undefined,
    replacement: (_content, node) => (node as HTMLElement).dataset["md"]!,
  });
  // The footnotes are not edited in place; their definitions stay in the stored text.
  service.addRule("footnotes", {
    filter: (node) => node.nodeName === "SECTION" && (node as HTMLElement).dataset["footnotes"] !== undefined,
    replacement: () => "",
  });
  // Links the renderer found by itself (explained passages, mentioned file names) were never in
  // the stored text; they go back to being that text.
  service.addRule("generatedMarks", {
    filter: (node) => node.nodeName === "SPAN" && (node as HTMLElement).dataset["generated"] !== undefined,
    replacement: (content) => content,
  });
  return service;
}

// GFM tables: the first row is the header; a cell keeps to one line and escapes its pipes.
function addTableRules(service: TurndownService): void {
  const alignment = (cell: Element): string => {
    const align = (cell.getAttribute("align") || (cell as HTMLElement).style?.textAlign || "").toLowerCase();
    return align === "left" ? ":---" : align === "right" ? "---:" : align === "center" ? ":---:" : "---";
  };
  const isFirstRow = (row: Node): boolean => {
    const table = (row as Element).closest("table");
    return table?.querySelector("tr") === row;
  };
  service.addRule("tableCell", {
    filter: ["th", "td"],
    replacement: (content) =>
      ` ${content
        .replace(/\\\n/g, " ")
        .replace(/\s*\n+\s*/g, " ")
        .trim()
        .replace(/(?<!\\)\|/g, "\\|")} |`,
  });
  service.addRule("tableRow", {
    filter: "tr",
    replacement: (content, node) => {
      const row = `|${content}\n`;
      if (!isFirstRow(node)) return row;
      const cells = [...(node as Element).children];
      return `${row}|${cells.map((cell) => ` ${alignment(cell)} |`).join("")}\n`;
    },
  });
  service.addRule("tableSection", {
    filter: ["thead", "tbody", "tfoot"],
    replacement: (content) => content,
  });
  service.addRule("table", {
    filter: "table",
    replacement: (content) => `\n\n${content.replace(/\n+/g, "\n").trim()}\n\n`,
  });
}

// A target with spaces or brackets is written in angle brackets, where Markdown allows them.
function linkTarget(url: string): string {
  return /[\s()<>]/.test(url) ? `<${url.replace(/[<>]/g, encodeURIComponent)}>` : url;
}

let service: TurndownService | null = null;

// The Markdown of one edited element (itself included), as turndown writes it.
export function editedMarkdown(element: HTMLElement): string {
  service ??= markdownService();
  const wrapper = document.createElement("div");
  wrapper.append(element.cloneNode(true));
  return service.turndown(wrapper);
}

// A block of the rendered body: the range of the stored text it came from.
interface Range {
  from: number;
  to: number;
}

function rangeOf(element: Element): Range | null {
  const from = element.getAttribute("data-md-from");
  const to = element.getAttribute("data-md-to");
  return from === null || to === null ? null : { from: Number(from), to: Number(to) };
}

const keyOf = (range: Range) => `${range.from}:${range.to}`;

// What each block of the body reads as before editing starts, keyed by its stored range.
export type BodySnapshot = ReadonlyMap<string, string>;

export function snapshotBody(markdown: HTMLElement): BodySnapshot {
  const blocks = new Map<string, string>();
  for (const child of markdown.children) {
    const range = rangeOf(child);
    if (range) blocks.set(keyOf(range), editedMarkdown(child as HTMLElement));
  }
  return blocks;
}

interface Piece {
  text: string;
  range: Range | null;
}

// Stored text between blocks that are not shown in place (link and footnote definitions, raw
// HTML the renderer drops): the gaps that no snapshot block covers.
function hiddenRanges(stored: string, shown: Range[]): Range[] {
  const sorted = [...shown].sort((a, b) => a.from - b.from);
  const hidden: Range[] = [];
  let at = 0;
  for (const range of [...sorted, { from: stored.length, to: stored.length }]) {
    const gap = stored.slice(at, range.from);
    const start = at + (gap.length - gap.trimStart().length);
    const end = range.from - (gap.length - gap.trimEnd().length);
    if (end > start) hidden.push({ from: start, to: end });
    at = Math.max(at, range.to);
  }
  return hidden;
}

// The edited body as Markdown. A block whose content reads as it did when editing started keeps
// its stored bytes (with the stored spacing to a neighbouring kept block); a changed or new block
// is written from its element; text that is not shown in place is kept where it stood.
export function editedBody(stored: string, snapshot: BodySnapshot, markdown: HTMLElement): string {
  const shown = [...snapshot.keys()].map((key) => {
    const [from, to] = key.split(":").map(Number);
    return { from: from!, to: to! };
  });
  const hidden = hiddenRanges(stored, shown);
  const pieces: Piece[] = [];
  const used = new Set<string>();
  const keepHiddenBefore = (offset: number) => {
    while (hidden.length > 0 && hidden[0]!.to <= offset) {
      const range = hidden.shift()!;
      pieces.push({ text: stored.slice(range.from, range.to), range });
    }
  };
  const nextRangeFrom = (from: Node): number => {
    for (let node = from.nextSibling; node; node = node.nextSibling) {
      const range = node.nodeType === Node.ELEMENT_NODE ? rangeOf(node as Element) : null;
      if (range) return range.from;
    }
    return Infinity;
  };
  let loose: Node[] = [];
  const flushLoose = () => {
    if (loose.length === 0) return;
    const paragraph = document.createElement("p");
    for (const node of loose) paragraph.append(node.cloneNode(true));
    const last = loose.at(-1)!;
    loose = [];
    const text = editedMarkdown(paragraph).trim();
    if (text === "") return;
    keepHiddenBefore(nextRangeFrom(last));
    pieces.push({ text, range: null });
  };
  for (const node of markdown.childNodes) {
    const element = node.nodeType === Node.ELEMENT_NODE ? (node as HTMLElement) : null;
    const block = element && !isInline(element);
    if (!block) {
      if (node.nodeType === Node.ELEMENT_NODE || node.nodeType === Node.TEXT_NODE) loose.push(node);
      continue;
    }
    flushLoose();
    const range = rangeOf(element);
    const key = range ? keyOf(range) : null;
    if (range && key && !used.has(key) && snapshot.get(key) === editedMarkdown(element)) {
      used.add(key);
      keepHiddenBefore(range.from);
      pieces.push({ text: stored.slice(range.from, range.to), range });
      continue;
    }
    const text = editedMarkdown(element).trim();
    if (text === "") continue;
    keepHiddenBefore(range ? range.from : nextRangeFrom(element));
    pieces.push({ text, range: null });
  }
  flushLoose();
  keepHiddenBefore(Infinity);
  return joinPieces(stored, pieces);
}

// Kept neighbours keep the stored text between them; anything else is one empty line apart.
function joinPieces(stored: string, pieces: Piece[]): string {
  if (pieces.length === 0) return "";
  const first = pieces[0]!;
  const last = pieces.at(-1)!;
  let text = first.range && stored.slice(0, first.range.from).trim() === "" ? stored.slice(0, first.range.from) : "";
  pieces.forEach((piece, index) => {
    const before = pieces[index - 1];
    if (before) {
      const gap =
        before.range && piece.range && before.range.to <= piece.range.from
          ? stored.slice(before.range.to, piece.range.from)
          : null;
      text += gap !== null && gap.trim() === "" && gap.length > 0 ? gap : "\n\n";
    }
    text += piece.text;
  });
  if (last.range && stored.slice(last.range.to).trim() === "") text += stored.slice(last.range.to);
  return text;
}

const BLOCKS = new Set([
  "P",
  "DIV",
  "H1",
  "H2",
  "H3",
  "H4",
  "H5",
  "H6",
  "UL",
  "OL",
  "PRE",
  "BLOCKQUOTE",
  "TABLE",
  "HR",
  "SECTION",
]);

function isInline(element: Element): boolean {
  return !BLOCKS.has(element.nodeName);
}

// What the edit stores, or null when the title or the body is outside the limits. `editedBody` is
// null when the body was not touched: then the stored Markdown stays exactly as it was.
export function cardChanges(
  card: Card,
  editedTitle: string,
  editedBody: string | null,
  layerIcon: string,
): CardChanges | null {
  const title = editedTitle.trim();
  const body = editedBody ?? card.body;
  if (title === "" || [...title].length > TITLE_LIMIT || [...body].length > BODY_LIMIT) return null;
  const renamed = title !== displayTitle(card);
  return {
    title: renamed ? title : card.title,
    layerTitle: renamed && card.layerTitle ? title : (card.layerTitle ?? null),
    layerIcon,
    body,
  };
}
