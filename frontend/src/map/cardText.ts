// What a card says about itself outside its rendered body: the title it is shown under, and the
// cards and web pages its Markdown links to. The hierarchy, the layout's height estimates and
// the card renderer all read these, so they live in one place.

import type { Link, LinkReference, Definition, Root } from "mdast";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";
import { visit } from "unist-util-visit";
import type { Card } from "../backend/types";

const EXPLANATION_LAYERS = new Set(["Пояснение", "Explanation"]);

// Question cards made to explain a passage keep their own title; other cards are shown under
// their layer title when they have one.
export function displayTitle(card: Pick<Card, "title" | "layerTitle" | "origin">): string {
  if (card.origin && EXPLANATION_LAYERS.has(card.layerTitle ?? "")) return card.title;
  const layer = card.layerTitle?.trim() ?? "";
  return layer !== "" ? layer : card.title;
}

const parser = unified().use(remarkParse).use(remarkGfm);
const CARD_TARGET = /^card:([A-Za-z0-9._-]+)$/;
const WEB_TARGET = /^https?:\/\//i;

interface BodyLinks {
  cards: string[];
  web: { url: string; text: string }[];
}

// Bodies repeat across renders and layouts of the same map; parsing is the expensive part.
const memo = new Map<string, BodyLinks>();
const MEMO_LIMIT = 20_000;

function textOf(node: Link | LinkReference): string {
  let text = "";
  visit(node, (child) => {
    if ("value" in child && typeof child.value === "string" && child.type !== "html") text += child.value;
  });
  return text;
}

function scan(body: string): BodyLinks {
  // Nearly every body without these letters has no link worth parsing for; on a large map
  // keeping each such body in the memo would only churn it.
  if (!body.includes("card:") && !/https?:/i.test(body)) return { cards: [], web: [] };
  const found = memo.get(body);
  if (found) return found;
  const links: BodyLinks = { cards: [], web: [] };
  const tree = parser.parse(body) as Root;
  const definitions = new Map<string, string>();
  visit(tree, "definition", (node: Definition) => {
    const label = node.identifier.toLowerCase();
    if (!definitions.has(label)) definitions.set(label, node.url);
  });
  const seen = new Set<string>();
  visit(tree, (node) => {
    let url: string | undefined;
    if (node.type === "link") url = node.url;
    else if (node.type === "linkReference") url = definitions.get(node.identifier.toLowerCase());
    else return;
    if (url === undefined) return;
    const card = CARD_TARGET.exec(url);
    if (card) {
      if (!seen.has(card[1]!)) {
        seen.add(card[1]!);
        links.cards.push(card[1]!);
      }
    } else if (WEB_TARGET.test(url) && isPlainWebUrl(url)) {
      links.web.push({ url, text: textOf(node as Link | LinkReference) });
    }
  });
  if (memo.size >= MEMO_LIMIT) memo.clear();
  memo.set(body, links);
  return links;
}

// A web address the page may show and open: one with a host and without a user name or password.
export function isPlainWebUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    return (
      (parsed.protocol === "http:" || parsed.protocol === "https:") &&
      parsed.hostname !== "" &&
      parsed.username === "" &&
      parsed.password === ""
    );
  } catch {
    return false;
  }
}

// The distinct card ids that a body links to, in order of first appearance.
export function cardLinks(body: string): string[] {
  return scan(body).cards;
}

// The web links of a body with their link text.
export function webLinks(body: string): { url: string; text: string }[] {
  return scan(body).web;
}
