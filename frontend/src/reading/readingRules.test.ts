import { describe, expect, it } from "vitest";
import type { Card, Project } from "../backend/types";
import {
  isNarrowWorkspace,
  buildThreads,
  indexMap,
  paneCards,
  ReadingMemory,
  readingPanes,
  relatedCards,
  restoredScroll,
  routeSegments,
  routeToCard,
  sharedEntry,
  studyTrail,
  turnQuestion,
  visibleTurnIndex,
} from "./readingRules";

const card = (id: string, patch: Partial<Card> = {}): Card => ({ id, title: id, body: "", ...patch });
const question = (id: string, parentId: string, selection = "", asked = `Почему ${id}?`) =>
  card(id, { origin: { parentId, selection, question: asked } });

// root → a (with follow-ups f1, f2 in its sequence) and b; e explains a passage of a.
const map: Project = {
  schemaVersion: 1,
  projectId: "p",
  title: "P",
  rootCardId: "root",
  cards: [
    card("root", { children: ["a", "b"] }),
    card("a", { body: "Заказ проходит проверку.", sequence: ["f1", "f2"] }),
    question("f1", "a"),
    question("f2", "a"),
    question("e", "a", "проверку"),
    card("b"),
  ],
};

describe("reading threads and panes", () => {
  const threads = buildThreads(map);

  it("threads a card with the question cards that follow it", () => {
    expect(threads.threadOf.get("a")).toEqual(["a", "f1", "f2"]);
    expect(threads.threadOf.get("f2")).toBe(threads.threadOf.get("a"));
    // A question about a passage starts no follow-up and is a thread of its own.
    expect(threads.threadOf.get("e")).toEqual(["e"]);
  });

  it("cuts the route into segments of one thread", () => {
    const segments = routeSegments(["root", "a", "f1"], threads);
    expect(segments.map((s) => [s.thread[0], s.start, s.last])).toEqual([
      ["root", 0, 0],
      ["a", 1, 2],
    ]);
    expect(paneCards(segments[1]!, ["root", "a", "f1"])).toEqual(["a", "f1"]);
  });

  it("shows a thread up to its route card, or further when the reader scrolled further", () => {
    const route = ["root", "a"];
    const segment = routeSegments(route, threads)[1]!;
    const memory = new ReadingMemory();
    expect(paneCards(segment, route, memory.reached("p", segment.thread))).toEqual(["a"]);
    memory.reach("p", segment.thread, "f2");
    // Scrolling back up keeps the furthest card reached; a card of another thread changes nothing.
    memory.reach("p", segment.thread, "f1");
    memory.reach("p", segment.thread, "b");
    expect(memory.reached("p", segment.thread)).toBe("f2");
    expect(memory.reached("q", segment.thread)).toBeNull();
    expect(paneCards(segment, route, memory.reached("p", segment.thread))).toEqual(["a", "f1", "f2"]);
    // A card reached that is not further along than the route's own card changes nothing.
    const further = ["root", "a", "f1", "f2"];
    expect(paneCards(routeSegments(further, threads)[1]!, further, "f1")).toEqual(["a", "f1", "f2"]);
  });

  it("opens the answer pane for a thread entered after the entry route", () => {
    const route = ["root", "a", "e"];
    const segments = routeSegments(route, threads);
    expect(readingPanes(segments, 2)).toMatchObject({ source: { start: 1 }, answer: { start: 2 } });
    // Entered with the passage already on the route: one pane.
    expect(readingPanes(segments, 3)).toMatchObject({ source: { start: 2 }, answer: null });
    expect(sharedEntry(["root", "a", "f1"], ["root", "a", "e"])).toEqual(["root", "a"]);
  });

  it("extends the route from a turn to a linked card", () => {
    const segments = routeSegments(["root", "a"], threads);
    // f2 is shown in a's pane but not on the route: the thread up to it comes first.
    expect(routeToCard(["root", "a"], segments[1]!, "f2", "b")).toEqual(["root", "a", "f1", "f2", "b"]);
    expect(routeToCard(["root", "a"], segments[1]!, "a", "b")).toEqual(["root", "a", "b"]);
  });
});

describe("turns", () => {
  it.each([
    { name: "stored reading question", card: question("q", "a"), stored: { q: "Что дальше?" }, shown: "Что дальше?" },
    {
      name: "its own question",
      card: question("q", "a", "", "Как проверяется?"),
      stored: {},
      shown: "Как проверяется?",
    },
    { name: "generic English", card: question("q", "a", "", "Question about the card"), stored: {}, shown: null },
    {
      name: "generic passage",
      card: question("q", "a", "проверку", "Объясни «проверку» в контексте этой карточки."),
      stored: {},
      shown: null,
    },
    {
      name: "generic passage in English",
      card: question("q", "a", "check", "Explain “check” in the context of this card."),
      stored: {},
      shown: null,
    },
    { name: "no question", card: card("q"), stored: {}, shown: null },
  ])("$name", ({ card: turn, stored, shown }) => {
    expect(turnQuestion(turn, stored as Record<string, string>)).toBe(shown);
  });

  it("lists related cards not in the thread, not linked and not explaining the body", () => {
    const project: Project = {
      ...map,
      cards: [
        card("root", { children: ["a", "b", "c"], body: "See [b](card:b)." }),
        ...map.cards.slice(1).filter((c) => c.id !== "b"),
        card("b"),
        card("c"),
      ],
    };
    const root = project.cards[0]!;
    expect(relatedCards(indexMap(project), root, ["root"]).map((c) => c.id)).toEqual(["a", "c"]);
    const a = project.cards.find((c) => c.id === "a")!;
    // f1 and f2 are the thread; e explains a passage of the body.
    expect(relatedCards(indexMap(project), a, ["a", "f1", "f2"]).map((c) => c.id)).toEqual([]);
  });
});

describe("study branch and reading places", () => {
  const threads = buildThreads(map);

  it("lists the route before the pane's segment, then the thread up to the turn in view", () => {
    const route = ["root", "a", "f1", "f2"];
    const segment = routeSegments(route, threads)[1]!;
    const shown = paneCards(segment, route);
    const steps = (visible: string | null) =>
      studyTrail(route, segment, shown, visible).map((s) => `${s.kind}:${s.at}:${s.id}`);
    expect(steps(null)).toEqual(["route:0:root", "thread:0:a", "thread:1:f1", "thread:2:f2"]);
    // Scrolled back to f1: the current step moves there.
    expect(steps("f1")).toEqual(["route:0:root", "thread:0:a", "thread:1:f1"]);
    // A turn that is not shown leaves the whole thread.
    expect(steps("b")).toEqual(steps(null));
  });

  it.each([
    { name: "first turn at the top", tops: [0, 400, 900], height: 800, at: 0 },
    { name: "a turn just above the line of 96 pixels", tops: [-500, 95, 600], height: 800, at: 1 },
    { name: "a turn at the line", tops: [-500, 96, 600], height: 800, at: 0 },
    { name: "a short pane: a quarter of its height", tops: [-500, 50, 600], height: 160, at: 0 },
    { name: "a short pane, turn above a quarter", tops: [-500, 39, 600], height: 160, at: 1 },
    { name: "all above", tops: [-900, -400, -10], height: 800, at: 2 },
  ])("the turn in view: $name", ({ tops, height, at }) => {
    expect(visibleTurnIndex(tops, height)).toBe(at);
  });

  it("keeps an offset per card, moves it only beyond a pixel, and a scroll drops the anchor", () => {
    const memory = new ReadingMemory();
    expect(memory.place("p", "a")).toBeNull();
    memory.scrolled("p", "a", 120);
    memory.scrolled("p", "a", 121);
    expect(memory.place("p", "a")).toEqual({ offset: 120, anchor: null });
    const anchor = { turnId: "a", passage: "проверку", occurrence: 0, distance: 40 };
    memory.keep("p", "a", { offset: 300, anchor });
    // The scroll that putting the place back causes keeps the anchor.
    memory.scrolled("p", "a", 300.5);
    expect(memory.place("p", "a")?.anchor).toEqual(anchor);
    memory.scrolled("p", "a", 500);
    expect(memory.place("p", "a")).toEqual({ offset: 500, anchor: null });
    // Another project's card of the same id has a place of its own.
    expect(memory.place("q", "a")).toBeNull();
  });

  it("puts the anchor passage back at its distance, else the card at its offset", () => {
    const anchor = { turnId: "a", passage: "x", occurrence: 0, distance: 40 };
    // The passage is now 240 pixels below the pane's top: scroll 200 further.
    expect(restoredScroll({ offset: 10, anchor }, 1000, 700, 240)).toBe(1200);
    // The passage is gone from the text: the offset from the card's top.
    expect(restoredScroll({ offset: 10, anchor }, 1000, 700, null)).toBe(710);
    expect(restoredScroll({ offset: 25, anchor: null }, 0, 700, null)).toBe(725);
  });
});

describe("narrow workspace", () => {
  it.each([
    [0, false],
    [320, true],
    [560, true],
    [560.5, false],
    [1180, false],
  ])("%d px wide: %s", (width, narrow) => {
    expect(isNarrowWorkspace(width)).toBe(narrow);
  });
});
