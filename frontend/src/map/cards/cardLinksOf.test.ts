import { describe, expect, it } from "vitest";
import type { Card, Project } from "../../backend/types";
import { connectionsOf, explanationsOf, stepCandidates, stepList } from "./cardLinksOf";
import { buildHierarchy } from "../layout";

const project = (cards: Card[]): Project => ({
  schemaVersion: 1,
  projectId: "p",
  title: "P",
  rootCardId: cards[0]!.id,
  cards,
});
const card = (id: string, more: Partial<Card> = {}): Card => ({ id, title: id.toUpperCase(), body: "", ...more });

describe("connectionsOf", () => {
  it("lists steps, children, questions, relations both ways and links, each once, only existing cards", () => {
    const map = project([
      card("a", {
        sequence: ["s"],
        children: ["s", "c", "gone"],
        relations: [{ target: "r", kind: "flow", direction: "forward" }],
        body: "[x](card:l) [y](card:c) [me](card:a)",
      }),
      card("s"),
      card("c"),
      card("q", { origin: { parentId: "a", selection: "x", question: "?" } }),
      card("r"),
      card("in", { relations: [{ target: "a", kind: "dependency", direction: "forward" }] }),
      card("l"),
      card("other"),
    ]);
    expect(connectionsOf(map, map.cards[0]!).map((c) => c.id)).toEqual(["s", "c", "q", "r", "in", "l"]);
    expect(connectionsOf(map, map.cards[7]!)).toEqual([]);
  });
});

describe("stepCandidates", () => {
  it.each([
    {
      name: "explicit children, question cards included",
      cards: [
        card("a", { children: ["b", "q"] }),
        card("b"),
        card("q", { origin: { parentId: "a", selection: "x", question: "?" } }),
      ],
      candidates: ["b", "q"],
    },
    {
      name: "body links one level down, question cards left out unless they are steps",
      cards: [
        card("a", { body: "[b](card:b) [c](card:c)", sequence: ["q2"] }),
        card("b"),
        card("c"),
        card("q", { origin: { parentId: "a", selection: "x", question: "?" } }),
        card("q2", { origin: { parentId: "a", selection: "y", question: "?" } }),
      ],
      candidates: ["b", "c"],
    },
    {
      name: "a child whose hierarchy parent is another card stays out",
      cards: [card("root", { children: ["a", "b"] }), card("a", { children: ["c", "b"] }), card("b"), card("c")],
      candidates: ["c"],
    },
  ])("$name", ({ cards, candidates }) => {
    const map = project(cards);
    expect(
      stepCandidates(
        map,
        map.cards.find((c) => c.id === "a")!,
        buildHierarchy(map, true),
      ),
    ).toEqual(candidates);
  });

  it("lists steps in their order, then the rest", () => {
    expect(stepList(["c", "a"], ["a", "b", "c"])).toEqual(["c", "a", "b"]);
  });
});

describe("explanationsOf", () => {
  it("takes question cards with a passage of the card", () => {
    const map = project([
      card("a"),
      card("q1", { origin: { parentId: "a", selection: "приём", selectionOccurrence: 2, question: "?" } }),
      card("q2", { origin: { parentId: "a", selection: "", question: "?" } }),
      card("q3", { origin: { parentId: "b", selection: "x", question: "?" } }),
    ]);
    expect(explanationsOf(map, "a")).toEqual([{ cardId: "q1", selection: "приём", occurrence: 2 }]);
  });
});
