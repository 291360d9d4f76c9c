// Card heights before the rendered card has been measured.

import type { Card, Project } from "../../backend/types";
import { displayTitle } from "../cardText";

const TITLE_CHARS_PER_LINE = 32;
const BODY_CHARS_PER_LINE = 58;

function length(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// The card's heading alone: what a card shows with its body closed.
export function estimateHeadingHeight(card: Pick<Card, "title" | "layerTitle" | "origin">): number {
  return 34 + 27 * Math.max(1, Math.ceil(length(displayTitle(card)) / TITLE_CHARS_PER_LINE));
}

export function estimateCardHeight(card: Card): number {
  const heading = estimateHeadingHeight(card);
  if (card.body.trim() === "") return heading;
  let body = 14;
  for (const line of card.body.split("\n")) {
    const trimmed = line.trim();
    body += trimmed === "" ? 8 : 23 * Math.ceil(length(trimmed) / BODY_CHARS_PER_LINE);
  }
  return heading + body;
}

// Measured heights where the canvas has them, estimates for the rest.
export function cardHeights(project: Project, measured?: ReadonlyMap<string, number>): Map<string, number> {
  const heights = new Map<string, number>();
  for (const card of project.cards) heights.set(card.id, measured?.get(card.id) ?? estimateCardHeight(card));
  return heights;
}
