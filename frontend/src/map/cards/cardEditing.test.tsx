import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Card, Source } from "../../backend/types";
import { loadHighlighter } from "../../markdown/highlight";
import { Markdown, type Explanation } from "../../markdown/markdown";
import { cardChanges, editedMarkdown } from "./cardEditing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeAll(() => loadHighlighter());
let container: HTMLElement | null = null;
afterEach(() => {
  container?.remove();
  container = null;
});

// The body as the card shows it, read back the way saving an edit reads it.
function roundTrip(text: string, sources: Source[] = [], explanations: Explanation[] = []): string {
  container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  act(() => root.render(<Markdown text={text} sources={sources} explanations={explanations} />));
  return editedMarkdown(container.querySelector(".markdown")!);
}

describe("edited body back to Markdown", () => {
  it.each([
    "Текст со [ссылкой](card:orders.create) и [сайтом](https://example.org/a?b=1).",
    "Файл [разбора](source:src%2Fparse.rs#L12).",
    '![схема потока](https://example.org/flow.png "Поток заказа")',
    "# Заголовок\n\n## Подзаголовок\n\nАбзац.",
    "```rust\nfn main() {\n    println!(\"hi\");\n}\n```",
    "- один\n- два",
    "1. первый\n2. второй",
    "**жирный**, *курсив* и ~~старое~~",
    "Абзац один.\n\nАбзац два.",
  ])("%j", (text) => {
    expect(roundTrip(text)).toBe(text);
  });

  it("turns the renderer's own marks back into the text they came from", () => {
    const sources = [{ path: "src/orders/create.rs", startLine: 4 }];
    const explanations = [{ cardId: "q1", selection: "приём заказа", occurrence: 0 }];
    expect(roundTrip("Код в create.rs отвечает за приём заказа.", sources, explanations)).toBe("Код в create.rs отвечает за приём заказа.");
  });
});

describe("cardChanges", () => {
  const card: Card = { id: "c", title: "Создание заказа", body: "Тело.", layerTitle: "Сервис заказов", layerIcon: "service" };
  const question: Card = { id: "q", title: "Почему так?", body: "", layerTitle: "Explanation", origin: { parentId: "c", selection: "x", question: "?" } };
  it.each([
    {
      name: "an unchanged heading keeps title and layer title",
      card,
      title: " Сервис заказов ",
      body: null,
      changes: { title: "Создание заказа", layerTitle: "Сервис заказов", layerIcon: "service", body: "Тело." },
    },
    {
      name: "a new heading goes into both",
      card,
      title: "Заказы",
      body: "Новое.",
      changes: { title: "Заказы", layerTitle: "Заказы", layerIcon: "service", body: "Новое." },
    },
    {
      name: "a card without a layer title keeps none",
      card: { ...card, layerTitle: null },
      title: "Заказы",
      body: null,
      changes: { title: "Заказы", layerTitle: null, layerIcon: "service", body: "Тело." },
    },
    {
      name: "a question card is shown under its own title",
      card: question,
      title: "Почему так?",
      body: null,
      changes: { title: "Почему так?", layerTitle: "Explanation", layerIcon: "service", body: "" },
    },
  ])("$name", ({ card, title, body, changes }) => {
    expect(cardChanges(card, title, body, "service")).toEqual(changes);
  });

  it.each([
    { title: "", body: null, valid: false },
    { title: "   ", body: null, valid: false },
    { title: "я".repeat(160), body: null, valid: true },
    { title: "я".repeat(161), body: null, valid: false },
    { title: "😀".repeat(160), body: null, valid: true },
    { title: "Т", body: "ж".repeat(12_000), valid: true },
    { title: "Т", body: "ж".repeat(12_001), valid: false },
  ])("limits: title of $title.length, body of $body.length", ({ title, body, valid }) => {
    expect(cardChanges(card, title, body, "") !== null).toBe(valid);
  });
});
