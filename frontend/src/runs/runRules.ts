// The rules of the four long AI runs on a map (research, topic study, regeneration, refresh):
// their parameters, the progress they report, and the notices their results read as.

import type { Card, Project, ProjectView, RefreshResult, ResearchResult } from "../backend/types";

export type { RefreshResult, ResearchResult, TopicResult } from "../backend/types";
import { translateMessage } from "../i18n/translateMessage";
import type { Language } from "../i18n/language";
import { uiTextIn, type TextKey } from "../i18n/uiText";
import { buildHierarchy } from "../map/layout/hierarchy";

export type RunKind = "research" | "regenerate" | "refresh";

export interface RunProgress {
  percent: number;
  message: string;
  cards: number;
  files: number;
}

export interface RunPreview {
  title: string | null;
  body: string;
}

// Every run starts here until its first event arrives.
export function startingProgress(language: Language): RunProgress {
  return { percent: 0, message: uiTextIn(language, "preparingData"), cards: 0, files: 0 };
}

const count = (value: unknown) =>
  typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;

// A progress event off the channel; malformed parts fall back rather than break the view.
export function readProgress(value: unknown, previous: RunProgress): RunProgress {
  if (typeof value !== "object" || value === null) return previous;
  const event = value as Record<string, unknown>;
  const percent =
    typeof event["percent"] === "number" && Number.isFinite(event["percent"])
      ? Math.max(0, Math.min(100, Math.round(event["percent"])))
      : previous.percent;
  return {
    percent,
    message: typeof event["message"] === "string" && event["message"] !== "" ? event["message"] : previous.message,
    cards: count(event["cards"]),
    files: count(event["files"]),
  };
}

export function readPreview(value: unknown): RunPreview | null {
  if (typeof value !== "object" || value === null) return null;
  const preview = value as Record<string, unknown>;
  if (typeof preview["body"] !== "string" || preview["body"].trim() === "") return null;
  return { title: typeof preview["title"] === "string" ? preview["title"] : null, body: preview["body"] };
}

// "Message 42%": the back-end's step in the interface language and the percent.
export function statusLine(progress: RunProgress, language: Language): string {
  return `${translateMessage(progress.message, language)} ${progress.percent}%`;
}

export const BAR_LABELS: Record<RunKind, TextKey> = {
  research: "runBarResearch",
  regenerate: "runBarRegenerate",
  refresh: "runBarRefresh",
};

export function countsLine(kind: RunKind, progress: RunProgress, language: Language): string {
  if (kind !== "research") return progress.cards > 0 ? uiTextIn(language, "runCardsUpdated", progress.cards) : "";
  const parts: string[] = [];
  if (progress.files > 0) parts.push(uiTextIn(language, "runFilesRead", progress.files));
  if (progress.cards > 0) parts.push(uiTextIn(language, "runCardsPrepared", progress.cards));
  return parts.join(" · ");
}

export const DEPTH_LIMIT = 10;

export type ParameterMode = "research" | "regenerate";

export function depthHint(mode: ParameterMode, depth: number): TextKey {
  if (mode === "regenerate") return "runHintRegenerate";
  return depth <= 1 ? "runHintSingleCard" : "runHintLayers";
}

// The deepest level of the card's branch (the card itself is level 0).
export function branchDepth(project: Project, cardId: string): number {
  const branch = buildHierarchy(project, false).branch(cardId);
  return branch.reduce((deepest, member) => Math.max(deepest, member.depth), 0);
}

// Branch cards down to the chosen depth, the card itself included.
export function cardsToUpdate(project: Project, cardId: string, depth: number): number {
  return buildHierarchy(project, false)
    .branch(cardId)
    .filter((member) => member.depth <= depth).length;
}

// The research dialog asks for a question (not only a clarification) when there is nothing to
// read and nothing on the map.
export function questionRequired(placeholderMap: boolean, folderCount: number): boolean {
  return placeholderMap && folderCount === 0;
}

export type TopicDirection = "start" | "auto" | "deeper" | "wider";

export function topicDirection(newMap: boolean, passage: string | null, placement: "deeper" | "wider"): TopicDirection {
  if (newMap) return "start";
  if (passage !== null && passage !== "") return "auto";
  return placement;
}

// Widening is offered for a level-1 card whose parent's branch is one level deep and whose
// parent's sequence, of more than one card, holds exactly the parent's level-1 cards.
export function wideningOffered(project: Project, card: Card): boolean {
  const hierarchy = buildHierarchy(project, false);
  const parentId = hierarchy.parents.get(card.id);
  if (parentId === undefined || hierarchy.levels.get(card.id) !== 1) return false;
  const branch = hierarchy.branch(parentId);
  if (branch.some((member) => member.depth > 1)) return false;
  if (!branch.some((member) => member.id === card.id && member.depth === 1)) return false;
  const parent = project.cards.find((candidate) => candidate.id === parentId);
  const sequence = parent?.sequence ?? [];
  if (sequence.length <= 1) return false;
  const levelOne = branch.filter((member) => member.depth === 1).map((member) => member.id);
  return sequence.length === levelOne.length && levelOne.every((id) => sequence.includes(id));
}

// The research dialog sends these keys; the client adds the language.
export interface ResearchInput {
  depth: number;
  deepResearch: boolean;
  question: string | null;
  folderId?: string | null;
  cardId?: string;
  wider?: boolean;
}

export interface TopicInput {
  depth: number;
  deepResearch: boolean;
  cardId: string;
  question: string | null;
  selection: string;
  direction: TopicDirection;
}

// A topic dialog's run: a research in a project with folders and no topic, else a topic study.
export function topicRun(
  view: ProjectView,
  input: TopicInput,
): { command: "research"; input: ResearchInput } | { command: "studyTopic"; input: TopicInput } {
  if (view.folders.length > 0 && !view.project.topic) {
    return {
      command: "research",
      input: {
        depth: input.depth,
        deepResearch: input.deepResearch,
        cardId: input.cardId,
        question: input.question,
        wider: input.direction === "wider",
      },
    };
  }
  return { command: "studyTopic", input };
}

// "Cards added — 3 · branches remaining … · …" after research or a topic study.
export function addedNotice(
  added: number,
  result: Pick<ResearchResult, "pendingBranches" | "webSearchUnavailable" | "expansionError">,
  language: Language,
): string {
  let text = uiTextIn(language, "runCardsAdded", added);
  if ((result.pendingBranches ?? 0) > 0) text += uiTextIn(language, "runPendingBranches", result.pendingBranches!);
  if (result.webSearchUnavailable) text += ` · ${uiTextIn(language, "runNoWebSources")}`;
  if (result.expansionError)
    text += ` · ${uiTextIn(language, "runExpansionFailed", translateMessage(result.expansionError, language))}`;
  return text;
}

export function refreshSummary(result: RefreshResult, language: Language): string {
  return uiTextIn(language, "runRefreshSummary", result.checked ?? 0, result.updated ?? 0, result.relocated ?? 0);
}

// The route after research: up to the card it started from (added when not last), or the root
// alone, then the focus card.
export function routeAfterResearch(
  route: readonly string[],
  rootId: string,
  startCard: string | null,
  focusId: string,
): string[] {
  let base: string[];
  if (startCard === null) base = [rootId];
  else {
    const at = route.indexOf(startCard);
    base = at >= 0 ? route.slice(0, at + 1) : [...route, startCard];
  }
  return base.at(-1) === focusId ? base : [...base, focusId];
}

export function runTitle(kind: "research" | "topic" | "regenerate" | "refresh", depth: number): TextKey {
  switch (kind) {
    case "research":
      return "runTitleResearch";
    case "topic":
      return "runTitleTopic";
    case "regenerate":
      return depth > 0 ? "runTitleRegenerateBranch" : "runTitleRegenerateCard";
    case "refresh":
      return "runTitleRefresh";
  }
}

// Keeps a scroller at its end while the user is within 32 pixels of it.
export const FOLLOW_WITHIN = 32;
export function nearEnd(scrollTop: number, clientHeight: number, scrollHeight: number): boolean {
  return scrollHeight - (scrollTop + clientHeight) <= FOLLOW_WITHIN;
}
