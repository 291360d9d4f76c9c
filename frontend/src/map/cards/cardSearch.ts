// Finding a card by its title, id or text, and the recently focused cards that an empty query
// lists first.

import type { Card, Project } from "../../backend/types";
import { displayTitle } from "../cardText";

export interface SearchEntry {
  card: Card;
  title: string;
  // Display title, title and id, in lower case.
  name: string;
}

export interface SearchResult {
  card: Card;
  title: string;
  // Where the body matched, for a card found by its text.
  snippet?: string;
}

export const RECENT_LIMIT = 12;
const RECENT_PROJECTS = 12;
const SNIPPET_BEFORE = 28;
const SNIPPET_AFTER = 36;
const SNIPPET_LENGTH = 75;

export function searchEntries(project: Project, excludedId: string | null = null): SearchEntry[] {
  return project.cards
    .filter((card) => card.id !== excludedId)
    .map((card) => {
      const title = displayTitle(card);
      return { card, title, name: `${title} ${card.title} ${card.id}`.toLowerCase() };
    });
}

// The matching cards, best first. An empty query lists the recent cards first, then the rest.
export function searchCards(
  entries: readonly SearchEntry[],
  rawQuery: string,
  recent: readonly string[] = [],
): SearchResult[] {
  const query = rawQuery.trim().toLowerCase();
  if (query === "") {
    const byId = new Map(entries.map((entry) => [entry.card.id, entry]));
    const first = recent.map((id) => byId.get(id)).filter((entry): entry is SearchEntry => entry !== undefined);
    const shown = new Set(first.map((entry) => entry.card.id));
    return [...first, ...entries.filter((entry) => !shown.has(entry.card.id))].map(({ card, title }) => ({
      card,
      title,
    }));
  }
  const words = query.split(/\s+/);
  const rank = (entry: SearchEntry) => {
    const title = entry.title.toLowerCase();
    return title === query ? 0 : title.startsWith(query) ? 1 : 2;
  };
  const named = entries.filter((entry) => words.every((word) => entry.name.includes(word)));
  const results: SearchResult[] = named
    .map((entry, order) => ({ entry, order, rank: rank(entry) }))
    .sort((a, b) => a.rank - b.rank || a.order - b.order)
    .map(({ entry }) => ({ card: entry.card, title: entry.title }));
  // A single letter would find nearly every body; it searches names only.
  if (query.length > 1) {
    const found = new Set(named.map((entry) => entry.card.id));
    for (const entry of entries) {
      if (found.has(entry.card.id)) continue;
      const body = entry.card.body.toLowerCase();
      if (!words.every((word) => entry.name.includes(word) || body.includes(word))) continue;
      const word = words.find((candidate) => !entry.name.includes(candidate))!;
      results.push({ card: entry.card, title: entry.title, snippet: snippetAround(entry.card.body, word) });
    }
  }
  return results;
}

// The body around the first appearance of `word`, white space collapsed, "…" where it was cut.
export function snippetAround(body: string, word: string): string {
  const text = body.replace(/\s+/g, " ").trim();
  const at = Math.max(text.toLowerCase().indexOf(word), 0);
  const start = Math.max(at - SNIPPET_BEFORE, 0);
  const end = Math.min(Math.max(at + word.length + SNIPPET_AFTER, start + SNIPPET_LENGTH), text.length);
  return `${start > 0 ? "…" : ""}${text.slice(start, end)}${end < text.length ? "…" : ""}`;
}

// Recently focused cards per project, for the page's life: the newest project last in the map.
const recentByProject = new Map<string, string[]>();

export function rememberFocusedCard(projectId: string, cardId: string): void {
  const list = [cardId, ...(recentByProject.get(projectId) ?? []).filter((id) => id !== cardId)].slice(0, RECENT_LIMIT);
  recentByProject.delete(projectId);
  recentByProject.set(projectId, list);
  while (recentByProject.size > RECENT_PROJECTS) recentByProject.delete(recentByProject.keys().next().value!);
}

// Most recent first.
export function recentCards(projectId: string): readonly string[] {
  return recentByProject.get(projectId) ?? [];
}
