import { describe, expect, it } from "vitest";
import type { Card, Project } from "../../backend/types";
import { recentCards, rememberFocusedCard, searchCards, searchEntries, snippetAround } from "./cardSearch";

const cards: Card[] = [
  { id: "root", title: "Сервис заказов", body: "Обзор сервиса." },
  {
    id: "create",
    title: "Создание",
    layerTitle: "Заказ",
    body: "Принимает запрос и сохраняет заказ в базе данных PostgreSQL.",
  },
  { id: "order-events", title: "События заказа", body: "Публикует событие в очередь Kafka после сохранения." },
  { id: "zakaz", title: "Заказ", body: "" },
  {
    id: "q",
    title: "Почему Kafka?",
    layerTitle: "Explanation",
    origin: { parentId: "order-events", selection: "Kafka", question: "Почему?" },
    body: "Потому что надёжно.",
  },
];
const project: Project = { schemaVersion: 1, projectId: "p", title: "P", rootCardId: "root", cards };
const ids = (query: string, excluded: string | null = null, recent: string[] = []) =>
  searchCards(searchEntries(project, excluded), query, recent).map((result) => result.card.id);

describe("searchCards", () => {
  it.each([
    // Display title equal to the query first, then titles starting with it, then the rest, each in map order.
    { query: "заказ", found: ["create", "zakaz", "root", "order-events"] },
    { query: "  ЗАКАЗ  ", found: ["create", "zakaz", "root", "order-events"] },
    // Every word must be found; the id counts as part of the name.
    { query: "события order", found: ["order-events"] },
    { query: "создание заказ", found: ["create"] },
    // The question card is shown under its own title, not "Explanation".
    { query: "почему", found: ["q"] },
    { query: "explanation", found: [] },
    // Words found in the body count too, after the name matches.
    { query: "kafka", found: ["q", "order-events"] },
    { query: "заказ postgresql", found: ["create"] },
    { query: "нет такого", found: [] },
    // One character searches names only, never bodies.
    { query: "к", found: ["root", "create", "order-events", "zakaz"] },
    { query: "y", found: [] },
  ])("$query", ({ query, found }) => {
    expect(ids(query)).toEqual(found);
  });

  it("leaves out the excluded card", () => {
    expect(ids("заказ", "create")).toEqual(["zakaz", "root", "order-events"]);
  });

  it("lists recent cards first for an empty query, then the others in map order", () => {
    expect(ids("", null, ["zakaz", "gone", "create"])).toEqual(["zakaz", "create", "root", "order-events", "q"]);
  });

  it("gives body matches a snippet around the first word not in the name", () => {
    const [result] = searchCards(searchEntries(project), "заказ postgresql");
    expect(result?.snippet).toBe("…храняет заказ в базе данных PostgreSQL.");
    expect(searchCards(searchEntries(project), "заказ")[0]?.snippet).toBeUndefined();
  });
});

describe("snippetAround", () => {
  const long = `${"а".repeat(50)} слово ${"б".repeat(100)}`;
  it.each([
    { body: "Короткий   текст\nсо словом", word: "словом", snippet: "Короткий текст со словом" },
    { body: long, word: "слово", snippet: `…${"а".repeat(27)} слово ${"б".repeat(41)}…` },
    { body: `слово ${"б".repeat(100)}`, word: "слово", snippet: `слово ${"б".repeat(69)}…` },
  ])("$word", ({ body, word, snippet }) => {
    expect(snippetAround(body, word)).toBe(snippet);
  });
});

describe("recent cards", () => {
  it("keeps the twelve most recent per project, most recent first, for twelve projects", () => {
    for (let i = 0; i < 14; i++) rememberFocusedCard("recent-a", `c${i}`);
    rememberFocusedCard("recent-a", "c5");
    expect(recentCards("recent-a")).toEqual([
      "c5",
      "c13",
      "c12",
      "c11",
      "c10",
      "c9",
      "c8",
      "c7",
      "c6",
      "c4",
      "c3",
      "c2",
    ]);
    for (let i = 0; i < 12; i++) rememberFocusedCard(`recent-other-${i}`, "x");
    expect(recentCards("recent-a")).toEqual([]);
    expect(recentCards("recent-other-0")).toEqual(["x"]);
  });
});
