// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Card, Project, Source } from "../../backend/types";
import { CardView, type CardOperations } from "./CardView";
import { loadHighlighter } from "../../markdown/highlight";
import { loadMath } from "../../markdown/math";
import { Markdown, type Explanation } from "../../markdown/markdown";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";
import { cardChanges, editedBody, editedMarkdown, snapshotBody } from "./cardEditing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeAll(() => Promise.all([loadHighlighter(), loadMath()]));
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
    '```rust\nfn main() {\n    println!("hi");\n}\n```',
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
    expect(roundTrip("Код в create.rs отвечает за приём заказа.", sources, explanations)).toBe(
      "Код в create.rs отвечает за приём заказа.",
    );
  });
});

// The parsed form of a body without positions: two bodies with the same constructs compare equal.
function structure(text: string): unknown {
  const strip = (node: unknown): unknown => {
    if (Array.isArray(node)) return node.map(strip);
    if (node === null || typeof node !== "object") return node;
    return Object.fromEntries(
      Object.entries(node)
        .filter(([key]) => key !== "position")
        .map(([key, value]) => [key, strip(value)]),
    );
  };
  return strip(unified().use(remarkParse).use(remarkGfm).parse(text));
}

function render(text: string): HTMLElement {
  container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  act(() => root.render(<Markdown text={text} />));
  return container.querySelector<HTMLElement>(".markdown")!;
}

// Replaces the first "слово" inside `within` as typing would: in its text node.
function retype(within: Element): void {
  const walker = document.createTreeWalker(within, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node as Text;
    if (text.data.includes("слово")) {
      text.data = text.data.replace("слово", "дело");
      return;
    }
  }
  throw new Error("no word to retype");
}

describe("editing a body keeps its Markdown", () => {
  const constructs: [string, string][] = [
    ["table", "| Поле | Тип |\n|---|:---:|\n| слово | `string` |\n| id | число \\| ноль |"],
    ["task list", "- [ ] слово задачи\n- [x] готово"],
    ["footnote", "Текст со сноской[^note] и слово.\n\n[^note]: Пояснение сноски."],
    ["strike-through", "~~слово~~ и ~~старое~~"],
    ["nested list", "- слово\n  - вложенный\n    1. глубже\n- второй"],
    ["fenced code with a language", "```ts\nconst слово = 1;\n```"],
    ["block quote", "> Цитата: слово\n>\n> второй абзац"],
    ["card link", "См. [слово](card:orders.create)."],
    ["source link", "Файл [слово](source:src%2Fparse.rs#L12)."],
    ["web link", "Сайт [слово](https://example.org/a?b=1)."],
    ["image", '![слово схемы](https://example.org/flow.png "Поток")'],
    ["hard break", "слово\\\nследующая строка"],
    ["HTML-looking text", "Тег \\<div> и слово &amp;lt; рядом с `Vec<T>`"],
    ["heading", "## Заголовок: слово"],
    ["inline math", "Площадь $\\pi r^{2}$, слово и $\\sum_{i=1}^{n} a_i$ рядом"],
  ];
  const bodies = constructs.map(([name, construct]) => ({
    name,
    construct,
    stored: `Вводное слово.\n\n${construct}\n\nИтог.\n`,
  }));

  it.each(bodies)("$name: an edit that changes nothing keeps the stored bytes", ({ stored }) => {
    const markdown = render(stored);
    expect(editedBody(stored, snapshotBody(markdown), markdown)).toBe(stored);
  });

  it.each(bodies)("$name: a word changed elsewhere leaves it byte for byte", ({ stored, construct }) => {
    const markdown = render(stored);
    const snapshot = snapshotBody(markdown);
    retype(markdown.firstElementChild!);
    expect(editedBody(stored, snapshot, markdown)).toBe(`Вводное дело.\n\n${construct}\n\nИтог.\n`);
  });

  it.each(bodies)("$name: a word changed inside it keeps the construct", ({ stored, construct }) => {
    const markdown = render(stored);
    const snapshot = snapshotBody(markdown);
    retype(markdown.children[1]!);
    const saved = editedBody(stored, snapshot, markdown);
    expect(structure(saved)).toEqual(structure(`Вводное слово.\n\n${construct.replace("слово", "дело")}\n\nИтог.\n`));
    expect(saved.startsWith("Вводное слово.\n\n")).toBe(true);
  });

  it("display math and a malformed formula keep their bytes when a word changes elsewhere", () => {
    const formulas = "$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\nДо $\\frac{1}{$ после.";
    const stored = `Вводное слово.\n\n${formulas}\n`;
    const markdown = render(stored);
    expect(markdown.querySelector(".math-display .katex-display")).not.toBeNull();
    const snapshot = snapshotBody(markdown);
    retype(markdown.firstElementChild!);
    expect(editedBody(stored, snapshot, markdown)).toBe(`Вводное дело.\n\n${formulas}\n`);
  });

  it("a new paragraph typed after the blocks is added; a removed block is gone", () => {
    const stored = "Один.\n\n[ссылка]: https://example.org\n\nДва.\n";
    const markdown = render(stored);
    const snapshot = snapshotBody(markdown);
    markdown.lastElementChild!.remove();
    const added = document.createElement("div");
    added.textContent = "Новый <b> абзац";
    markdown.append(added);
    expect(editedBody(stored, snapshot, markdown)).toBe("Один.\n\n[ссылка]: https://example.org\n\nНовый \\<b> абзац");
  });
});

describe("cardChanges", () => {
  const card: Card = {
    id: "c",
    title: "Создание заказа",
    body: "Тело.",
    layerTitle: "Сервис заказов",
    layerIcon: "service",
  };
  const question: Card = {
    id: "q",
    title: "Почему так?",
    body: "",
    layerTitle: "Explanation",
    origin: { parentId: "c", selection: "x", question: "?" },
  };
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

describe("a card being edited", () => {
  it.each([
    { editing: false, opened: ["orders.create"] },
    { editing: true, opened: [] },
  ])("follows its card links only when not edited ($editing)", ({ editing, opened }) => {
    const card: Card = { id: "c", title: "Карточка", body: "См. [создание](card:orders.create)." };
    const project = { schemaVersion: 1, projectId: "p", title: "p", rootCardId: "c", cards: [card] } as Project;
    const seen: string[] = [];
    const operations: CardOperations = {
      open: (id) => seen.push(id),
      edit: () => undefined,
      save: async () => undefined,
      cancelEdit: () => undefined,
      openSource: () => undefined,
      openWebSource: async () => undefined,
      connectAi: () => undefined,
    };
    container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    act(() =>
      root.render(
        <CardView
          project={project}
          card={card}
          operations={operations}
          focused
          showBody
          stale={false}
          editing={editing}
          editable
          aiConnected={false}
          busy={false}
        />,
      ),
    );
    act(() => container!.querySelector<HTMLElement>(".card-link")!.click());
    expect(seen).toEqual(opened);
    act(() => root.unmount());
  });
});
