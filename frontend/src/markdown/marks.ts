// Links the renderer adds to a sanitised body: the passages that question cards explain, and
// the mentions of the card's source files. Both work on the HTML tree, after sanitising, so
// nothing they add is ever checked against the allow-list again; they only add "a" elements
// with "card:" and "source:" targets. Added links carry `dataGenerated` so that editing can
// turn them back into the plain text they came from.

import type { Element, ElementContent, Root, RootContent, Text } from "hast";

// A question card made from a passage of this body.
export interface Explanation {
  cardId: string;
  selection: string;
  occurrence: number;
}

export interface SourceRef {
  path: string;
  startLine?: number | null;
}

export const CARD_HREF = /^card:([A-Za-z0-9._-]+)$/;
const SOURCE_HREF = /^source:([^#]+)(?:#L([1-9][0-9]*))?$/;

export function sourceHref(path: string, line: number): string {
  return `source:${encodeURIComponent(path)}#L${line}`;
}

export function parseSourceHref(href: string): { path: string; line: number | null } | null {
  const match = SOURCE_HREF.exec(href);
  if (!match) return null;
  try {
    return { path: decodeURIComponent(match[1]!), line: match[2] ? Number(match[2]) : null };
  } catch {
    return null;
  }
}

// The source a link opens: with a line, the one of that path starting there (a source without a
// start line starts at 1); else, or when none starts there, the only source of that path.
export function matchSource(sources: readonly SourceRef[], path: string, line: number | null): number | null {
  if (line !== null) {
    const exact = sources.findIndex((source) => source.path === path && (source.startLine ?? 1) === line);
    if (exact >= 0) return exact;
  }
  const same = sources.flatMap((source, index) => (source.path === path ? [index] : []));
  return same.length === 1 ? same[0]! : null;
}

function hrefOf(node: Element): string {
  const href = node.properties["href"];
  return typeof href === "string" ? href : "";
}

export function isMarkLink(node: Element): boolean {
  if (node.tagName !== "a") return false;
  const href = hrefOf(node);
  return CARD_HREF.test(href) || SOURCE_HREF.test(href);
}

function link(href: string, text: string): Element {
  return {
    type: "element",
    tagName: "a",
    properties: { href, dataGenerated: "" },
    children: [{ type: "text", value: text }],
  };
}

interface Segment {
  node: Text;
  start: number;
  inLink: boolean;
  inPre: boolean;
}

type Replacements = Map<Text, ElementContent[]>;

// Rebuilds the children lists, putting in the pieces a text node was split into.
function replaceTexts(root: Root, replacements: Replacements): void {
  if (replacements.size === 0) return;
  const walk = (parent: Root | Element) => {
    const children: (RootContent | ElementContent)[] = [];
    for (const child of parent.children) {
      if (child.type === "text" && replacements.has(child)) children.push(...replacements.get(child)!);
      else {
        if (child.type === "element") walk(child);
        children.push(child);
      }
    }
    parent.children = children as typeof parent.children;
  };
  walk(root);
}

// Each explanation's passage, found at its occurrence (counted from 0 over the rendered text,
// leaving out the text of card and source links), becomes a link to its question card. Pieces
// already inside a link or a code block are counted but not linked.
export function markExplanations(root: Root, explanations: readonly Explanation[]): void {
  const wanted = explanations.filter((explanation) => explanation.selection !== "");
  if (wanted.length === 0) return;
  const segments: Segment[] = [];
  let text = "";
  const collect = (node: Root | Element, inLink: boolean, inPre: boolean) => {
    for (const child of node.children) {
      if (child.type === "text") {
        segments.push({ node: child, start: text.length, inLink, inPre });
        text += child.value;
      } else if (child.type === "element") {
        if (isMarkLink(child)) continue;
        // A formula's text is counted but never linked, like a code block's.
        const closed = child.tagName === "pre" || child.properties["dataTex"] !== undefined;
        collect(child, inLink || child.tagName === "a", inPre || closed);
      }
    }
  };
  collect(root, false, false);

  const ranges: { start: number; end: number; cardId: string }[] = [];
  for (const explanation of wanted) {
    const start = nthIndexOf(text, explanation.selection, explanation.occurrence);
    if (start < 0) continue;
    const end = start + explanation.selection.length;
    if (ranges.some((range) => start < range.end && range.start < end)) continue;
    ranges.push({ start, end, cardId: explanation.cardId });
  }
  if (ranges.length === 0) return;

  const replacements: Replacements = new Map();
  for (const segment of segments) {
    if (segment.inLink || segment.inPre) continue;
    const value = segment.node.value;
    const segmentEnd = segment.start + value.length;
    const cuts = ranges
      .filter((range) => range.start < segmentEnd && segment.start < range.end)
      .sort((a, b) => a.start - b.start);
    if (cuts.length === 0) continue;
    const pieces: ElementContent[] = [];
    let at = 0;
    for (const cut of cuts) {
      const from = Math.max(cut.start - segment.start, 0);
      const to = Math.min(cut.end - segment.start, value.length);
      if (from > at) pieces.push({ type: "text", value: value.slice(at, from) });
      pieces.push(link(`card:${cut.cardId}`, value.slice(from, to)));
      at = to;
    }
    if (at < value.length) pieces.push({ type: "text", value: value.slice(at) });
    replacements.set(segment.node, pieces);
  }
  replaceTexts(root, replacements);
}

// The index of the n-th (from 0) appearance of `needle`, appearances not overlapping; -1 if none.
export function nthIndexOf(haystack: string, needle: string, n: number): number {
  let from = 0;
  for (let seen = 0; ; seen++) {
    const index = haystack.indexOf(needle, from);
    if (index < 0 || seen === n) return index;
    from = index + needle.length;
  }
}

const BEFORE_NAME = /[\p{L}\p{N}_./\\-]/u;
const AFTER_NAME = /[\p{L}\p{N}_/\\-]/u;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

function baseName(path: string): string {
  return path.split(/[\\/]/).at(-1) ?? path;
}

// Mentions of a source's path or bare file name in plain text become links to that source at its
// start line. A name that two sources share says nothing about which one is meant and stays text.
export function markSourceMentions(root: Root, sources: readonly SourceRef[]): void {
  const owners = new Map<string, Set<number>>();
  sources.forEach((source, index) => {
    for (const name of new Set([source.path, baseName(source.path)])) {
      if (name === "") continue;
      if (!owners.has(name)) owners.set(name, new Set());
      owners.get(name)!.add(index);
    }
  });
  const names = [...owners]
    .filter(([, indexes]) => indexes.size === 1)
    .map(([name, indexes]) => ({ name, source: sources[[...indexes][0]!]! }))
    .sort((a, b) => b.name.length - a.name.length);
  if (names.length === 0) return;

  const replacements: Replacements = new Map();
  const walk = (node: Root | Element) => {
    for (const child of node.children) {
      if (child.type === "text") {
        const pieces = splitMentions(child.value, names);
        if (pieces) replacements.set(child, pieces);
      } else if (
        child.type === "element" &&
        child.tagName !== "a" &&
        child.tagName !== "pre" &&
        child.properties["dataTex"] === undefined
      )
        walk(child);
    }
  };
  walk(root);
  replaceTexts(root, replacements);
}

function splitMentions(value: string, names: readonly { name: string; source: SourceRef }[]): ElementContent[] | null {
  const pieces: ElementContent[] = [];
  let plainFrom = 0;
  let i = 0;
  while (i < value.length) {
    const found =
      i > 0 && BEFORE_NAME.test(value[i - 1]!)
        ? undefined
        : names.find(({ name }) => value.startsWith(name, i) && endsName(value, i + name.length));
    if (!found) {
      i++;
      continue;
    }
    if (i > plainFrom) pieces.push({ type: "text", value: value.slice(plainFrom, i) });
    pieces.push(link(sourceHref(found.source.path, found.source.startLine ?? 1), found.name));
    i += found.name.length;
    plainFrom = i;
  }
  if (pieces.length === 0) return null;
  if (plainFrom < value.length) pieces.push({ type: "text", value: value.slice(plainFrom) });
  return pieces;
}

function endsName(value: string, end: number): boolean {
  const next = value[end];
  if (next === undefined) return true;
  if (AFTER_NAME.test(next)) return false;
  return !(next === "." && LETTER_OR_DIGIT.test(value[end + 1] ?? ""));
}
