import { describe, expect, it } from "vitest";
import type { Card, Project, ProjectView } from "../backend/types";
import {
  addedNotice,
  branchDepth,
  cardsToUpdate,
  countsLine,
  depthHint,
  nearEnd,
  questionRequired,
  readPreview,
  readProgress,
  refreshSummary,
  routeAfterResearch,
  runTitle,
  startingProgress,
  statusLine,
  topicDirection,
  topicRun,
  wideningOffered,
} from "./runRules";

const card = (id: string, children: string[] = [], patch: Partial<Card> = {}): Card => ({
  id,
  title: id,
  body: "",
  children,
  ...patch,
});
const project = (cards: Card[], patch: Partial<Project> = {}): Project => ({
  schemaVersion: 1,
  projectId: "p",
  title: "P",
  rootCardId: cards[0]!.id,
  cards,
  ...patch,
});

describe("run progress", () => {
  it("starts at 0 % preparing data and follows the events", () => {
    const start = startingProgress("en");
    expect(statusLine(start, "en")).toBe("Preparing data 0%");
    const next = readProgress({ percent: 42, message: "Читаем файлы проекта", cards: 0, files: 7 }, start);
    expect(next).toEqual({ percent: 42, message: "Читаем файлы проекта", cards: 0, files: 7 });
    // A malformed event keeps what was shown; a percent out of range is held to the bar.
    expect(readProgress("nonsense", next)).toBe(next);
    expect(readProgress({ percent: 300, message: "" }, next)).toMatchObject({ percent: 100, message: next.message });
  });

  it.each([
    { kind: "research", cards: 0, files: 0, text: "" },
    { kind: "research", cards: 0, files: 3, text: "Files read — 3" },
    { kind: "research", cards: 2, files: 3, text: "Files read — 3 · Cards prepared — 2" },
    { kind: "regenerate", cards: 2, files: 3, text: "Cards updated — 2" },
    { kind: "refresh", cards: 0, files: 3, text: "" },
  ] as const)("counts for $kind with $cards cards and $files files", ({ kind, cards, files, text }) => {
    expect(countsLine(kind, { percent: 10, message: "", cards, files }, "en")).toBe(text);
  });

  it("reads previews with a body only", () => {
    expect(readPreview({ title: null, body: "Партия" })).toEqual({ title: null, body: "Партия" });
    expect(readPreview({ title: "T", body: "  " })).toBeNull();
    expect(readPreview(null)).toBeNull();
  });

  it("follows the end of the preview within 32 pixels", () => {
    expect(nearEnd(968, 100, 1100)).toBe(true);
    expect(nearEnd(967, 100, 1100)).toBe(false);
  });
});

describe("run parameters", () => {
  const tree = project([card("root", ["a", "b"]), card("a", ["a1"]), card("a1", ["a2"]), card("a2"), card("b")]);

  it("limits the regeneration depth to the branch and counts the cards to update", () => {
    expect(branchDepth(tree, "root")).toBe(3);
    // A card without children stays at 0, and the count reads 1.
    expect(branchDepth(tree, "b")).toBe(0);
    expect(cardsToUpdate(tree, "b", 0)).toBe(1);
    expect([0, 1, 2, 3].map((depth) => cardsToUpdate(tree, "root", depth))).toEqual([1, 3, 4, 5]);
  });

  it("gives each depth its hint", () => {
    expect(depthHint("research", 1)).toBe("runHintSingleCard");
    expect(depthHint("research", 2)).toBe("runHintLayers");
    expect(depthHint("regenerate", 0)).toBe("runHintRegenerate");
    expect(questionRequired(true, 0)).toBe(true);
    expect(questionRequired(true, 1)).toBe(false);
    expect(questionRequired(false, 0)).toBe(false);
  });

  it("sends a passage question as auto, never wider", () => {
    expect(topicDirection(false, "этой фразе", "wider")).toBe("auto");
    expect(topicDirection(true, null, "deeper")).toBe("start");
    expect(topicDirection(false, null, "wider")).toBe("wider");
  });

  it("offers widening for a level-1 card of a one-level branch whose sequence holds exactly its cards", () => {
    const flat = (sequence: string[]) => project([card("root", ["a", "b"], { sequence }), card("a"), card("b")]);
    expect(wideningOffered(flat(["a", "b"]), card("a"))).toBe(true);
    expect(wideningOffered(flat(["a"]), card("a"))).toBe(false);
    expect(wideningOffered(flat([]), card("a"))).toBe(false);
    const deep = project([card("root", ["a", "b"], { sequence: ["a", "b"] }), card("a", ["c"]), card("b"), card("c")]);
    expect(wideningOffered(deep, card("a"))).toBe(false);
    expect(wideningOffered(flat(["a", "b"]), card("root"))).toBe(false);
  });

  it("runs a card's study as research in a project with folders and no topic", () => {
    const view = (folders: number, topic: string | null): ProjectView => ({
      project: project([card("root")], { topic }),
      importPath: null,
      repository: null,
      folders: Array.from({ length: folders }, (_, i) => ({ id: `f${i}`, name: "f", path: "/f" })),
      route: [],
      stale: [],
      access: "owner",
    });
    const input = {
      depth: 2,
      deepResearch: false,
      cardId: "root",
      question: "Как?",
      selection: "",
      direction: "wider" as const,
    };
    expect(topicRun(view(1, null), input)).toEqual({
      command: "research",
      input: { depth: 2, deepResearch: false, cardId: "root", question: "Как?", wider: true },
    });
    expect(topicRun(view(1, "Парапланы"), input).command).toBe("studyTopic");
    expect(topicRun(view(0, null), input).command).toBe("studyTopic");
  });
});

describe("run results", () => {
  it("builds the added notice from its parts", () => {
    expect(addedNotice(3, {}, "en")).toBe("Cards added — 3");
    expect(
      addedNotice(
        3,
        { pendingBranches: 2, webSearchUnavailable: true, expansionError: "Время исследования истекло" },
        "en",
      ),
    ).toMatch(
      /^Cards added — 3 · branches remaining at the requested depth — 2 · Research completed without web sources · The main answer was saved\. Additional details could not be added\. /,
    );
    expect(refreshSummary({ project: {} as ProjectView, checked: 5, updated: 1, relocated: 2 }, "ru")).toBe(
      "Проверено 5 · обновлено 1 · уточнено ссылок 2",
    );
  });

  it("extends the route to the focus card", () => {
    expect(routeAfterResearch(["root", "a", "b"], "root", "a", "new")).toEqual(["root", "a", "new"]);
    expect(routeAfterResearch(["root", "a"], "root", "x", "new")).toEqual(["root", "a", "x", "new"]);
    expect(routeAfterResearch(["root", "a"], "root", null, "new")).toEqual(["root", "new"]);
    expect(routeAfterResearch(["root"], "root", null, "root")).toEqual(["root"]);
  });

  it("titles regeneration by depth", () => {
    expect(runTitle("regenerate", 0)).toBe("runTitleRegenerateCard");
    expect(runTitle("regenerate", 2)).toBe("runTitleRegenerateBranch");
  });
});
