import { describe, expect, it } from "vitest";
import type { Card } from "../backend/types";
import { edgesOf, escapeMermaid, fileText, markdownOf, mermaidOf, textDiagramOf } from "./documentText";

const cards: Card[] = [
  {
    id: "a",
    title: "Вход <в> систему",
    body: "  См. [сервер](card:b) и [внешнее](card:zzz).  ",
    relations: [{ target: "c", kind: "dependency", direction: "forward" }],
  },
  {
    id: "b",
    title: 'Сервер "API"',
    body: "Текст",
    relations: [{ target: "a", kind: "flow", direction: "reverse", label: "запрос | ответ" }],
  },
  {
    id: "c",
    title: "База",
    body: "",
    children: ["a"],
    relations: [{ target: "b", kind: "association", direction: "both" }],
  },
  {
    id: "d",
    title: "Вопрос",
    body: "",
    origin: { parentId: "c" } as never,
    relations: [{ target: "a", kind: "flow", direction: "none" }],
  },
];

describe("the page-built first draft", () => {
  it.each([
    ['a"b', "a#34;b"],
    ["#&<>|`", "#35;#38;#60;#62;#124;#96;"],
    ["  many\t\n\u0001 spaces  ", "many spaces"],
    ["#35;", "#35;35;"],
    ["plain", "plain"],
  ])("escapes %j as %j", (text, escaped) => expect(escapeMermaid(text)).toBe(escaped));

  it("writes the Mermaid flowchart with arrows, labels and kind names", () => {
    expect(mermaidOf(cards, edgesOf(cards)).split("\n")).toEqual([
      "flowchart TD",
      '  n1["Вход #60;в#62; систему"]',
      '  n2["Сервер #34;API#34;"]',
      '  n3["База"]',
      '  n4["Вопрос"]',
      '  n1 -.->|"Зависимость"| n3',
      '  n1 -->|"запрос #124; ответ"| n2',
      '  n3 <-->|"Ассоциация"| n2',
      '  n4 ---|"Поток"| n1',
      "  n3 --> n4",
    ]);
  });

  it("writes Markdown with card links as text, and the text diagram", () => {
    expect(markdownOf(cards.slice(0, 2))).toBe(
      '## Вход <в> систему\n\nСм. сервер и внешнее.\n\n## Сервер "API"\n\nТекст',
    );
    expect(textDiagramOf(cards.slice(0, 3), edgesOf(cards.slice(0, 3))).split("\n")).toEqual([
      "1. Вход <в> систему",
      "   ├─→ 3. База (Зависимость)",
      '   └─→ 2. Сервер "API" (запрос | ответ)',
      "",
      '2. Сервер "API"',
      "",
      "3. База",
      '   └─↔ 2. Сервер "API" (Ассоциация)',
    ]);
  });

  it.each([
    ["markdown", "Отчёт", "Тело  \n\n", "# Отчёт\n\nТело\n"],
    ["mermaid", "100% план", "flowchart TD\n", "%% 100 план\nflowchart TD\n"],
    ["mermaid", "%%%", "x", "%% \nx\n"],
    ["text", "Схема", "1. A", "Схема\n\n1. A\n"],
  ] as const)("the %s file of %j", (format, title, body, text) => expect(fileText(format, title, body)).toBe(text));
});
