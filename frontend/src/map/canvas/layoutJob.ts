// The map's layout as one job that can run away from the page's thread: the few card fields
// the layout reads, in flat lists (cheap to hand to a worker), and the work on them, which
// gives exactly what the page would compute itself.

import type { Card, Position, Project, Question } from "../../backend/types";
import {
  estimateCardHeight,
  estimateHeadingHeight,
  hierarchyParts,
  layoutMap,
  type HierarchyParts,
  type MapLayout,
} from "../layout";
import { cardLinks } from "../cardText";
import { placeMap, type Placement } from "./mapGeometry";
import type { Measured } from "./useCardElements";

export interface LayoutJob {
  projectId: string;
  rootCardId: string;
  ids: string[];
  titles: string[];
  layerTitles: (string | null | undefined)[];
  bodies: string[];
  children: (string[] | null | undefined)[];
  sequences: (string[] | undefined)[];
  origins: (Question | null | undefined)[];
  positions: (Position | null | undefined)[];
  // Only the cards whose heights the page has measured.
  measured: [string, Measured][];
  expanded: boolean;
  preset: number;
}

export interface LayoutResult {
  projectId: string;
  heights: Map<string, number>;
  hierarchy: HierarchyParts;
  layout: MapLayout;
  placement: Placement;
}

// Each card's height for the view: measured where known, else estimated; with the body when
// bodies are open.
export function viewHeights(
  cards: readonly Card[],
  measured: ReadonlyMap<string, Measured>,
  expanded: boolean,
): Map<string, number> {
  const heights = new Map<string, number>();
  for (const card of cards) {
    const known = measured.get(card.id);
    heights.set(
      card.id,
      expanded ? (known?.full ?? estimateCardHeight(card)) : (known?.heading ?? estimateHeadingHeight(card)),
    );
  }
  return heights;
}

export function layoutJob(
  project: Project,
  measured: ReadonlyMap<string, Measured>,
  expanded: boolean,
  preset: number,
): LayoutJob {
  const job: LayoutJob = {
    projectId: project.projectId,
    rootCardId: project.rootCardId,
    ids: [],
    titles: [],
    layerTitles: [],
    bodies: [],
    children: [],
    sequences: [],
    origins: [],
    positions: [],
    measured: [...measured],
    expanded,
    preset,
  };
  for (const card of project.cards) {
    job.ids.push(card.id);
    job.titles.push(card.title);
    job.layerTitles.push(card.layerTitle);
    job.bodies.push(card.body);
    job.children.push(card.children);
    job.sequences.push(card.sequence);
    job.origins.push(card.origin);
    job.positions.push(card.position);
  }
  return job;
}

// The cards as the layout sees them: every field it reads, nothing else.
export function jobProject(job: LayoutJob): Project {
  const cards: Card[] = job.ids.map((id, i) => {
    const card: Card = { id, title: job.titles[i]!, body: job.bodies[i]! };
    const layerTitle = job.layerTitles[i];
    if (layerTitle !== undefined) card.layerTitle = layerTitle;
    const children = job.children[i];
    if (children !== undefined) card.children = children;
    const sequence = job.sequences[i];
    if (sequence !== undefined) card.sequence = sequence;
    const origin = job.origins[i];
    if (origin !== undefined) card.origin = origin;
    const position = job.positions[i];
    if (position !== undefined) card.position = position;
    return card;
  });
  return { schemaVersion: 1, projectId: job.projectId, title: "", rootCardId: job.rootCardId, cards };
}

export function runLayoutJob(job: LayoutJob): LayoutResult {
  const project = jobProject(job);
  const heights = viewHeights(project.cards, new Map(job.measured), job.expanded);
  const hierarchy = hierarchyParts(project, true);
  const layout = layoutMap(project, hierarchy.edges, heights, job.preset);
  return { projectId: job.projectId, heights, hierarchy, layout, placement: placeMap(project, layout, heights, null) };
}

// The cards nearest the root along the hierarchy, at most `limit` of them, as a map of their
// own: what the first view shows while the whole map is still being laid out.
export function neighbourhood(project: Project, limit: number): Project {
  const byId = new Map<string, Card>();
  for (const card of project.cards) if (!byId.has(card.id)) byId.set(card.id, card);
  const start = byId.get(project.rootCardId) ?? project.cards[0];
  if (!start) return project;
  const chosen = [start];
  const seen = new Set([start.id]);
  for (let i = 0; i < chosen.length && chosen.length < limit; i++) {
    const card = chosen[i]!;
    for (const id of card.children ?? cardLinks(card.body)) {
      const child = byId.get(id);
      if (!child || seen.has(id)) continue;
      seen.add(id);
      chosen.push(child);
      if (chosen.length >= limit) break;
    }
  }
  return { ...project, cards: chosen };
}
