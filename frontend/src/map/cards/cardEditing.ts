// From the edited card back to what `editCard` stores: the title rules, the limits, and the
// edited body turned back into Markdown.

import TurndownService from "turndown";
import type { CardChanges } from "../../backend/client";
import type { Card } from "../../backend/types";
import { displayTitle } from "../cardText";

export const TITLE_LIMIT = 160;
export const BODY_LIMIT = 12_000;

function markdownService(): TurndownService {
  const service = new TurndownService({ headingStyle: "atx", codeBlockStyle: "fenced", bulletListMarker: "-", emDelimiter: "*" });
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
      if (parent?.nodeName === "OL") prefix = `${Number(parent.getAttribute("start") ?? 1) + [...parent.children].indexOf(node as HTMLElement)}. `;
      const text = content.replace(/^\n+/, "").replace(/\n+$/, "\n").replace(/\n(?=.)/g, `\n${" ".repeat(prefix.length)}`);
      return prefix + text + (node.nextSibling && !text.endsWith("\n") ? "\n" : "");
    },
  });
  service.addRule("strikethrough", {
    filter: ["del", "s"],
    replacement: (content) => `~~${content}~~`,
  });
  // Links the renderer found by itself (explained passages, mentioned file names) were never in
  // the stored text; they go back to being that text.
  service.addRule("generatedMarks", {
    filter: (node) => node.nodeName === "SPAN" && (node as HTMLElement).dataset["generated"] !== undefined,
    replacement: (content) => content,
  });
  return service;
}

// A target with spaces or brackets is written in angle brackets, where Markdown allows them.
function linkTarget(url: string): string {
  return /[\s()<>]/.test(url) ? `<${url.replace(/[<>]/g, encodeURIComponent)}>` : url;
}

let service: TurndownService | null = null;

// The Markdown of an edited body element.
export function editedMarkdown(body: HTMLElement): string {
  service ??= markdownService();
  return service.turndown(body.cloneNode(true) as HTMLElement);
}

// What the edit stores, or null when the title or the body is outside the limits. `editedBody` is
// null when the body was not touched: then the stored Markdown stays exactly as it was.
export function cardChanges(card: Card, editedTitle: string, editedBody: string | null, layerIcon: string): CardChanges | null {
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
