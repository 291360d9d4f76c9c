// How the chat view reads a map as a conversation: follow-up threads, the route cut into
// segments of one thread each, which panes show, and what each turn shows above and below its
// body.

import type { Card, Project } from "../backend/types";
import { cardLinks } from "../map/cardText";
import { buildHierarchy } from "../map/layout/hierarchy";

const isFollowUp = (card: Card | undefined) => !!card?.origin && card.origin.selection === "";

// The card that continues a card's thread: the next step of the sequence holding it, else the
// first member of its own sequence, when that is a question about no passage.
function followUpOf(byId: Map<string, Card>, cardId: string, holders: Map<string, string[]>): string | null {
  const sequence = holders.get(cardId);
  let next: string | undefined;
  if (sequence) next = sequence[sequence.indexOf(cardId) + 1];
  if (next === undefined) next = byId.get(cardId)?.sequence?.[0];
  return next !== undefined && next !== cardId && isFollowUp(byId.get(next)) ? next : null;
}

export interface Threads {
  // Card id to its thread, first card first.
  threadOf: Map<string, string[]>;
}

export function buildThreads(project: Project): Threads {
  const holders = new Map<string, string[]>();
  for (const card of project.cards)
    for (const member of card.sequence ?? []) if (!holders.has(member)) holders.set(member, card.sequence!);
  const byId = new Map(project.cards.map((card) => [card.id, card]));
  const next = new Map<string, string>();
  for (const card of project.cards) {
    const follow = followUpOf(byId, card.id, holders);
    if (follow !== null) next.set(card.id, follow);
  }
  const followers = new Set(next.values());
  const threadOf = new Map<string, string[]>();
  const walk = (start: string) => {
    const thread = [start];
    const seen = new Set(thread);
    for (let at = next.get(start); at !== undefined && !seen.has(at); at = next.get(at)) {
      thread.push(at);
      seen.add(at);
    }
    for (const id of thread) if (!threadOf.has(id)) threadOf.set(id, thread);
  };
  for (const card of project.cards) if (!followers.has(card.id)) walk(card.id);
  // Follow-ups in a loop of follow-ups have no start of their own: each begins one.
  for (const card of project.cards) if (!threadOf.has(card.id)) walk(card.id);
  return { threadOf };
}

export interface Segment {
  thread: string[];
  // Where it starts on the route and its last route position.
  start: number;
  last: number;
}

// Runs of consecutive route cards that follow each other in one thread.
export function routeSegments(route: readonly string[], threads: Threads): Segment[] {
  const segments: Segment[] = [];
  route.forEach((id, index) => {
    const thread = threads.threadOf.get(id) ?? [id];
    const last = segments.at(-1);
    if (last && last.thread === thread && thread.indexOf(id) > thread.indexOf(route[last.last]!)) {
      last.last = index;
      return;
    }
    segments.push({ thread, start: index, last: index });
  });
  return segments;
}

// The entry route kept up to where the current route still shares it.
export function sharedEntry(entry: readonly string[], route: readonly string[]): string[] {
  let shared = 0;
  while (shared < entry.length && shared < route.length && entry[shared] === route[shared]) shared++;
  return entry.slice(0, shared);
}

export interface Panes {
  source: Segment;
  answer: Segment | null;
}

// Two panes when the last segment starts at or after the end of the entry route.
export function readingPanes(segments: readonly Segment[], entryLength: number): Panes | null {
  const last = segments.at(-1);
  if (!last) return null;
  if (segments.length >= 2 && last.start >= entryLength) return { source: segments.at(-2)!, answer: last };
  return { source: last, answer: null };
}

// The cards a pane shows: its thread up to the card at the segment's last route position, or up
// to the card the reader scrolled to when that one is further along the thread.
export function paneCards(segment: Segment, route: readonly string[], reached: string | null = null): string[] {
  const at = Math.max(
    segment.thread.indexOf(route[segment.last]!),
    reached === null ? -1 : segment.thread.indexOf(reached),
  );
  return segment.thread.slice(0, at < 0 ? 1 : at + 1);
}

const GENERIC_QUESTIONS = new Set(["Вопрос по карточке", "Question about the card"]);

// The question above a turn: the stored reading question, else the card's own question unless
// it is one of the generic ones.
export function turnQuestion(card: Card, readingQuestions: Record<string, string>): string | null {
  const stored = readingQuestions[card.id];
  if (stored) return stored;
  const asked = card.origin?.question;
  if (!asked) return null;
  const selection = card.origin?.selection ?? "";
  if (
    GENERIC_QUESTIONS.has(asked) ||
    asked === `Объясни «${selection}» в контексте этой карточки.` ||
    asked === `Explain “${selection}” in the context of this card.`
  )
    return null;
  return asked;
}

// What the turns of one map look up: cards by id, the hierarchy's child lists and the sequence
// holding each card. Made once per map.
export interface MapIndex {
  byId: Map<string, Card>;
  edges: Map<string, string[]>;
  holders: Map<string, string[]>;
}

export function indexMap(project: Project): MapIndex {
  const holders = new Map<string, string[]>();
  for (const card of project.cards)
    for (const member of card.sequence ?? []) if (!holders.has(member)) holders.set(member, card.sequence!);
  return {
    byId: new Map(project.cards.map((card) => [card.id, card])),
    edges: buildHierarchy(project, true).edges,
    holders,
  };
}

// Related cards under a turn: its children, its sequence and its next sequence step, without
// the thread's cards, cards its body links to and explanations of passages in its body.
export function relatedCards(index: MapIndex, card: Card, thread: readonly string[]): Card[] {
  const { byId } = index;
  const holder = index.holders.get(card.id);
  const nextStep = holder?.[holder.indexOf(card.id) + 1];
  const ids = [...(index.edges.get(card.id) ?? []), ...(card.sequence ?? []), ...(nextStep ? [nextStep] : [])];
  const linked = new Set(cardLinks(card.body));
  const inThread = new Set(thread);
  const seen = new Set<string>();
  const out: Card[] = [];
  for (const id of ids) {
    const related = byId.get(id);
    if (!related || seen.has(id) || inThread.has(id) || linked.has(id) || id === card.id) continue;
    seen.add(id);
    const passage = related.origin?.selection ?? "";
    if (related.origin && related.origin.parentId === card.id && passage !== "" && card.body.includes(passage))
      continue;
    out.push(related);
  }
  return out;
}

// The route when a card is opened from a turn: up to that turn when it is on the route, else up
// to the segment's start and the thread from there to the turn; then the new card.
export function routeToCard(route: readonly string[], segment: Segment, turnId: string, target: string): string[] {
  const onRoute = route.indexOf(turnId);
  let base: string[];
  if (onRoute >= 0) base = route.slice(0, onRoute + 1);
  else {
    const from = segment.thread.indexOf(route[segment.start]!);
    const to = segment.thread.indexOf(turnId);
    base = [...route.slice(0, segment.start), ...segment.thread.slice(Math.max(0, from), to + 1)];
  }
  return [...base, target];
}

export const FOLLOW_UP_LIMIT = 1_200;

// The chat's draft of a follow-up field is kept under this name.
export const draftName = (threadStart: string) => `reading:${threadStart}`;

// One step of the study branch in the top bar: a card of the route before the pane's segment
// (choosing it cuts the route there), or a card of the pane's thread up to the turn in view
// (choosing it scrolls to that turn).
export interface TrailStep {
  id: string;
  kind: "route" | "thread";
  // The route position of a route step; the thread position of a thread step.
  at: number;
}

export function studyTrail(
  route: readonly string[],
  segment: Segment,
  shown: readonly string[],
  visible: string | null,
): TrailStep[] {
  const steps: TrailStep[] = route.slice(0, segment.start).map((id, at) => ({ id, kind: "route", at }));
  const upTo = visible === null ? -1 : shown.indexOf(visible);
  const end = upTo < 0 ? shown.length : upTo + 1;
  shown.slice(0, end).forEach((id, at) => steps.push({ id, kind: "thread", at }));
  return steps;
}

// The turn in view: the last one whose top lies above the pane's top plus min(96, a quarter of
// the pane's height); tops are measured from the pane's top. The first turn when none does.
export function visibleTurnIndex(tops: readonly number[], paneHeight: number): number {
  const line = Math.min(96, paneHeight / 4);
  let found = 0;
  tops.forEach((top, index) => {
    if (top < line) found = index;
  });
  return found;
}

// Where the reader was in one card: the offset from the card's top, and the passage asked about
// last (its text, which occurrence of it in the turn, and how far below the pane's top it was).
export interface ReadingPlace {
  offset: number;
  anchor: { turnId: string; passage: string; occurrence: number; distance: number } | null;
}

// The reading places of each project, for the page's lifetime.
export class ReadingMemory {
  private readonly places = new Map<string, Map<string, ReadingPlace>>();
  // Per project, thread (by its first card) to the furthest card of it the reader scrolled to.
  private readonly reachedCards = new Map<string, Map<string, string>>();

  reached(projectId: string, thread: readonly string[]): string | null {
    return this.reachedCards.get(projectId)?.get(thread[0]!) ?? null;
  }

  // A turn came into view: it is kept when it lies further along its thread than the one kept.
  reach(projectId: string, thread: readonly string[], cardId: string): void {
    const at = thread.indexOf(cardId);
    if (at < 0) return;
    const was = this.reached(projectId, thread);
    if (was !== null && thread.indexOf(was) >= at) return;
    let found = this.reachedCards.get(projectId);
    if (!found) this.reachedCards.set(projectId, (found = new Map()));
    found.set(thread[0]!, cardId);
  }

  place(projectId: string, cardId: string): ReadingPlace | null {
    return this.places.get(projectId)?.get(cardId) ?? null;
  }

  // A scroll of the reader's own: the new offset, and the anchor no longer holds.
  scrolled(projectId: string, cardId: string, offset: number): void {
    const was = this.place(projectId, cardId);
    if (was && Math.abs(was.offset - offset) <= 1) return;
    this.project(projectId).set(cardId, { offset, anchor: null });
  }

  // The place as it is before a question goes out, or after it was put back.
  keep(projectId: string, cardId: string, place: ReadingPlace): void {
    this.project(projectId).set(cardId, place);
  }

  private project(projectId: string): Map<string, ReadingPlace> {
    let found = this.places.get(projectId);
    if (!found) this.places.set(projectId, (found = new Map()));
    return found;
  }
}

// The scroll position that puts a place back: the anchor passage at its distance from the top
// when it is still found (`anchorTop`, measured from the pane's top at the current position),
// else the card's offset from its top.
export function restoredScroll(
  place: ReadingPlace,
  scrollTop: number,
  cardTop: number,
  anchorTop: number | null,
): number {
  if (place.anchor && anchorTop !== null) return scrollTop + anchorTop - place.anchor.distance;
  return cardTop + place.offset;
}

// The widest workspace in which the answer pane covers the text instead of standing beside it.
export const NARROW_WORKSPACE = 560;

// A workspace not laid out yet (no width) is not narrow.
export function isNarrowWorkspace(width: number): boolean {
  return width > 0 && width <= NARROW_WORKSPACE;
}
