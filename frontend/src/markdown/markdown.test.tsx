// @vitest-environment jsdom
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { Source } from "../backend/types";
import { setLanguagePreference as setLanguage } from "../i18n/language";
import { loadHighlighter } from "./highlight";
import { Markdown, type MarkdownOptions } from "./markdown";
import { loadMath } from "./math";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Loaded once up front, so that no test sees it arrive halfway.
beforeAll(() => Promise.all([loadHighlighter(), loadMath()]));

let containers: HTMLElement[] = [];
afterEach(() => {
  containers.forEach((container) => container.remove());
  containers = [];
  window.getSelection()?.removeAllRanges();
  setLanguage("ru");
});

function render(text: string, options: MarkdownOptions = {}): HTMLElement {
  const container = document.createElement("div");
  document.body.append(container);
  containers.push(container);
  const root = createRoot(container);
  act(() => root.render(<Markdown text={text} {...options} />));
  return container.querySelector(".markdown")!;
}

// The rendered text with the renderer's marks written back as "[text](target)".
function marked(element: Node): string {
  let out = "";
  for (const child of element.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) out += child.textContent;
    else if (child instanceof HTMLElement && child.dataset["href"])
      out += `[${marked(child)}](${child.dataset["href"]})`;
    else out += marked(child);
  }
  return out;
}

describe("Markdown rendering", () => {
  it("renders Markdown structure", () => {
    // Each block carries the range of the text it came from, which editing reads; nothing else.
    const html = render(
      "**Сервис** принимает `POST /orders`.\n\n- один\n- два\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~старое~~",
    ).innerHTML.replace(/ data-md-from="\d+" data-md-to="\d+"/g, "");
    expect(html).toBe(
      "<p><strong>Сервис</strong> принимает <code>POST /orders</code>.</p>\n<ul>\n<li>один</li>\n<li>два</li>\n</ul>\n<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>\n<p><del>старое</del></p>",
    );
  });

  it.each([
    { name: "a script element", text: "до <script>window.__hit = 1</script> после" },
    { name: "an image with a handler", text: '<img src="x" onerror="window.__hit = 1">' },
    { name: "an inline frame", text: '<iframe src="javascript:window.__hit=1"></iframe>' },
    { name: "a block of raw HTML", text: '<div onclick="window.__hit=1"><b>жирный</b></div>' },
    { name: "an inline SVG", text: '<svg onload="window.__hit=1"><circle r="4"/></svg>' },
    { name: "a style element", text: "<style>body{display:none}</style>" },
  ])("drops raw HTML: $name", ({ text }) => {
    for (const chat of [false, true]) {
      const element = render(text, { chat });
      expect(element.querySelector("script, img, iframe, div[onclick], b, svg, style")).toBeNull();
      expect((window as { __hit?: number }).__hit).toBeUndefined();
    }
  });

  // A one-card topic answer is stored as the model wrote it; on the page its markup is inert.
  it("shows a stored topic answer with a script, a script link and an image handler as inert text", () => {
    for (const body of [
      "<script>window.__hit = 1</script> See [this](javascript:window.__hit=2)",
      "See <script>window.__hit = 1</script> [this](javascript:window.__hit=2) <img src=x onerror=window.__hit=3>",
    ]) {
      const element = render(body);
      expect(element.querySelector("script, img, a")).toBeNull();
      expect(element.querySelectorAll("[role=link]")).toHaveLength(0);
    }
    expect(render("See <script>x</script> [this](javascript:x) <img src=x>").textContent).toBe("See x this ");
    expect((window as { __hit?: number }).__hit).toBeUndefined();
  });

  it.each([
    { href: "javascript:alert(1)", mark: null },
    { href: "JaVaScRiPt:alert(1)", mark: null },
    { href: "data:text/html;base64,PHNjcmlwdD4=", mark: null },
    { href: "file:///etc/passwd", mark: null },
    { href: "vbscript:msgbox", mark: null },
    { href: "../secrets", mark: null },
    { href: "#user-content-fn-1", mark: null },
    { href: "card:bad%20id", mark: null },
    { href: "https://example.org/a?b=1", mark: "web-link" },
    { href: "card:orders.create_v-2", mark: "card-link" },
    { href: "source:src%2Fmain.rs#L3", mark: "source-link" },
  ])("link $href", ({ href, mark }) => {
    const element = render(`до [ссылка](${href}) после`);
    expect(element.textContent).toBe("до ссылка после");
    expect(element.querySelector("a")).toBeNull();
    const marks = [...element.querySelectorAll("[role=link]")].map((node) => node.className);
    expect(marks).toEqual(mark ? [mark] : []);
  });

  it("takes web addresses whatever the letter case of their scheme", () => {
    expect(render("[a](HTTPS://example.org/x)").querySelector<HTMLElement>(".web-link")?.title).toBe(
      "https://example.org/x",
    );
  });

  it("keeps mail links as links that leave the page", () => {
    const link = render("[почта](mailto:team@example.org)").querySelector("a");
    expect(link?.getAttribute("href")).toBe("mailto:team@example.org");
    expect(link?.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it("opens linked cards on click and Enter, but not on a click that ends a selection", () => {
    const opened = vi.fn();
    const element = render("Дальше [создание заказа](card:create) и [событие](card:event).", { onCardLink: opened });
    const [create, event] = [...element.querySelectorAll<HTMLElement>(".card-link")];
    act(() => create!.click());
    act(() => void event!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(opened.mock.calls).toEqual([["create"], ["event"]]);

    const range = document.createRange();
    range.selectNodeContents(create!);
    window.getSelection()!.addRange(range);
    act(() => create!.click());
    expect(opened).toHaveBeenCalledTimes(2);
  });

  it("keeps no ids from the text on cards", () => {
    const html = render("Текст[^1]\n\n[^1]: сноска\n\n# Заголовок {#id}").innerHTML;
    expect(html).not.toMatch(/\sid="/);
  });
});

describe("explanations", () => {
  const explain = (selection: string, occurrence: number, cardId = "q1") => ({ cardId, selection, occurrence });
  it.each([
    {
      name: "the first appearance",
      text: "заказ и заказ",
      explanations: [explain("заказ", 0)],
      out: "[заказ](card:q1) и заказ",
    },
    {
      name: "a later appearance",
      text: "заказ и заказ",
      explanations: [explain("заказ", 1)],
      out: "заказ и [заказ](card:q1)",
    },
    {
      name: "counting skips the text of card links",
      text: "[заказ](card:order) и заказ, заказ",
      explanations: [explain("заказ", 0)],
      out: "[заказ](card:order) и [заказ](card:q1), заказ",
    },
    {
      name: "counting skips the text of source links",
      text: "[заказ](source:a.rs) и заказ",
      explanations: [explain("заказ", 0)],
      out: "[заказ](source:a.rs) и [заказ](card:q1)",
    },
    {
      name: "an occurrence past the end marks nothing",
      text: "заказ",
      explanations: [explain("заказ", 1)],
      out: "заказ",
    },
    {
      name: "a passage across formatting",
      text: "создаёт **новый** заказ",
      explanations: [explain("новый заказ", 0)],
      out: "создаёт [новый](card:q1)[ заказ](card:q1)",
    },
    {
      name: "two questions on one body",
      text: "приём и отправка",
      explanations: [explain("приём", 0, "q1"), explain("отправка", 0, "q2")],
      out: "[приём](card:q1) и [отправка](card:q2)",
    },
  ])("$name", ({ text, explanations, out }) => {
    expect(marked(render(text, { explanations }))).toBe(out);
  });
});

describe("source mentions", () => {
  const sources: Source[] = [
    { path: "src/orders/create.rs", startLine: 12, endLine: 40 },
    { path: "src/orders/mod.rs" },
    { path: "src/a/util.rs", startLine: 3 },
    { path: "src/b/util.rs", startLine: 9 },
  ];
  const link = (path: string, line: number) => `source:${encodeURIComponent(path)}#L${line}`;
  it.each([
    { text: "См. src/orders/create.rs.", out: `См. [src/orders/create.rs](${link("src/orders/create.rs", 12)}).` },
    {
      text: "В create.rs и mod.rs",
      out: `В [create.rs](${link("src/orders/create.rs", 12)}) и [mod.rs](${link("src/orders/mod.rs", 1)})`,
    },
    // The full path wins over the file name inside it.
    { text: "src/orders/mod.rs", out: `[src/orders/mod.rs](${link("src/orders/mod.rs", 1)})` },
    // A file name shared by two sources is left alone; their full paths still link.
    { text: "util.rs и src/b/util.rs", out: `util.rs и [src/b/util.rs](${link("src/b/util.rs", 9)})` },
    // Boundaries before the name.
    ...["xcreate.rs", "1create.rs", "_create.rs", ".create.rs", "/create.rs", "\\create.rs", "-create.rs"].map(
      (text) => ({ text, out: text }),
    ),
    // Boundaries after the name.
    ...[
      "create.rsx",
      "create.rs1",
      "create.rs_",
      "create.rs/",
      "create.rs\\",
      "create.rs-",
      "create.rs.bak",
      "create.rs.2",
    ].map((text) => ({ text, out: text })),
    {
      text: "(create.rs), create.rs: create.rs. create.rs…",
      out: ["(", "), ", ": ", ". ", "…"].join(`[create.rs](${link("src/orders/create.rs", 12)})`),
    },
    // Not inside links or code blocks; inline code is ordinary text here.
    { text: "[create.rs](https://example.org)", out: "[create.rs](https://example.org)" },
    { text: "```\ncreate.rs\n```", out: "create.rs\n" },
    { text: "`create.rs`", out: `[create.rs](${link("src/orders/create.rs", 12)})` },
  ])("$text", ({ text, out }) => {
    expect(marked(render(text, { sources }))).toBe(out);
  });

  it("opens the matching source: by start line, else the only one with the path", () => {
    const opened = vi.fn();
    const shared: Source[] = [
      { path: "lib.rs", startLine: 2 },
      { path: "lib.rs", startLine: 5 },
      { path: "one.rs" },
      { path: "lib.rs" },
    ];
    const element = render(
      "[a](source:lib.rs#L5) [b](source:lib.rs#L1) [c](source:one.rs#L7) [d](source:lib.rs) [e](source:none.rs#L1)",
      {
        sources: shared,
        onOpenSource: opened,
      },
    );
    const marks = [...element.querySelectorAll<HTMLElement>(".source-link")];
    expect(marks.map((mark) => mark.title)).toEqual(["lib.rs:5", "lib.rs:1", "one.rs:7", "lib.rs:1", "none.rs:1"]);
    marks.forEach((mark) => act(() => mark.click()));
    // "lib.rs" without a start line starts at 1; "one.rs" is the only one of its path; a path
    // shared by several sources without a line, or a missing path, opens nothing.
    expect(opened.mock.calls).toEqual([[1], [3], [2]]);
  });
});

describe("web links", () => {
  it.each([
    {
      name: "a plain click opens the sources panel",
      url: "https://example.org/doc",
      event: {},
      panel: true,
      via: "panel",
    },
    {
      name: "a modified click opens outside",
      url: "https://example.org/doc",
      event: { ctrlKey: true },
      panel: true,
      via: "outside",
    },
    {
      name: "a shift click opens outside",
      url: "https://example.org/doc",
      event: { shiftKey: true },
      panel: true,
      via: "outside",
    },
    {
      name: "an address with credentials opens outside",
      url: "https://user:pw@example.org/",
      event: {},
      panel: true,
      via: "outside",
    },
    {
      name: "without a web view it opens outside",
      url: "https://example.org/doc",
      event: {},
      panel: false,
      via: "outside",
    },
  ])("$name", async ({ url, event, panel, via }) => {
    const onWebSource = vi.fn();
    const openWebSource = vi.fn(() => Promise.reject(new Error("no browser")));
    const mark = render(`[док](${url})`, {
      onWebSource: panel ? onWebSource : undefined,
      openWebSource,
    }).querySelector<HTMLElement>(".web-link")!;
    expect(mark.title).toBe(url);
    act(() => void mark.dispatchEvent(new MouseEvent("click", { bubbles: true, ...event })));
    await Promise.resolve();
    expect(via === "panel" ? onWebSource : openWebSource).toHaveBeenCalledWith(url);
    expect(via === "panel" ? openWebSource : onWebSource).not.toHaveBeenCalled();
  });
});

describe("images", () => {
  it.each([
    { chat: false, src: "https://example.org/a.png", image: false },
    { chat: true, src: "https://example.org/a.png", image: true },
    { chat: true, src: "http://example.org/a.png", image: false },
    { chat: true, src: "https://u:p@example.org/a.png", image: false },
    { chat: true, src: "javascript:alert(1)", image: false },
    { chat: true, src: "data:image/png;base64,AAAA", image: false },
  ])("chat $chat, $src", ({ chat, src, image }) => {
    const element = render(`до ![схема](${src} "подпись") после`, { chat });
    // Nothing is fetched by itself: an image that may load waits behind its button.
    expect(element.querySelector("img")).toBeNull();
    const load = element.querySelector<HTMLButtonElement>(".chat-image-load");
    if (image) {
      expect(element.querySelector(".chat-image-alt")?.textContent).toBe("схема");
      expect(element.querySelector(".chat-image-host")?.textContent).toBe("example.org");
      act(() => load!.click());
      const img = element.querySelector("img");
      expect(img?.getAttribute("src")).toBe(src);
      expect(img?.getAttribute("referrerpolicy")).toBe("no-referrer");
      expect(img?.getAttribute("alt")).toBe("схема");
    } else {
      expect(load).toBeNull();
      expect(element.textContent).toBe("до схема после");
    }
  });

  it("keep their source and title for editing on cards", () => {
    const mark = render('![схема](https://example.org/a.png "подпись")').querySelector<HTMLElement>(".image-mark")!;
    expect([mark.dataset["src"], mark.dataset["title"], mark.textContent]).toEqual([
      "https://example.org/a.png",
      "подпись",
      "схема",
    ]);
  });
});

describe("chat messages", () => {
  it("put tables in a region that scrolls sideways, only in chat", () => {
    expect(
      render("| a |\n|---|\n| 1 |", { chat: true }).querySelector("[role=region]")?.getAttribute("aria-label"),
    ).toBe("Таблица");
    setLanguage("en");
    expect(
      render("| a |\n|---|\n| 1 |", { chat: true }).querySelector("[role=region]")?.getAttribute("aria-label"),
    ).toBe("Table");
    expect(render("| a |\n|---|\n| 1 |").querySelector("[role=region]")).toBeNull();
  });

  it("label footnotes and keep their anchors apart between messages", () => {
    const text = "Текст[^1]\n\n[^1]: сноска";
    const first = render(text, { chat: true });
    const second = render(text, { chat: true });
    expect(first.querySelector("section h2")?.textContent).toBe("Сноски");
    expect(first.querySelector("[data-footnote-backref]")?.getAttribute("aria-label")).toBe("Назад к ссылке");
    const ids = (element: HTMLElement) => [...element.querySelectorAll("[id]")].map((node) => node.id);
    expect(ids(first)).toHaveLength(3);
    expect(ids(first).filter((id) => ids(second).includes(id))).toEqual([]);
    // Every anchor points at an id of its own message.
    for (const element of [first, second]) {
      for (const anchor of element.querySelectorAll("a[href^='#']"))
        expect(ids(element)).toContain(anchor.getAttribute("href")!.slice(1));
    }
  });

  it.each([
    { code: "```rust\nfn main() {}\n```", header: "rust", button: "Копировать код" },
    { code: "```\nplain\n```", header: "Код", button: "Копировать код" },
    ...[
      "bash",
      "bat",
      "cmd",
      "dos",
      "fish",
      "powershell",
      "ps",
      "ps1",
      "pwsh",
      "sh",
      "shell",
      "shell-session",
      "zsh",
    ].map((language) => ({
      code: `\`\`\`${language}\nls -la\n\`\`\``,
      header: language,
      button: "Копировать команду",
    })),
  ])("code block header $header", ({ code, header, button }) => {
    const element = render(code, { chat: true });
    expect(element.querySelector(".code-block-header span")?.textContent).toBe(header);
    expect(element.querySelector(".code-block-header button")?.textContent).toBe(button);
    expect(render(code).querySelector(".code-block-header")).toBeNull();
  });

  it("copies a code block and says so for a moment", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      const element = render("```sh\nmake -j4\n```", { chat: true });
      const button = element.querySelector<HTMLButtonElement>(".code-block-header button")!;
      await act(async () => button.click());
      expect(writeText).toHaveBeenCalledWith("make -j4\n");
      expect(button.textContent).toBe("Скопировано");
      await act(async () => vi.advanceTimersByTime(1800));
      expect(button.textContent).toBe("Копировать команду");
      // A shell block also copies on a click into it.
      await act(async () => element.querySelector<HTMLElement>("pre")!.click());
      expect(writeText).toHaveBeenCalledTimes(2);
      writeText.mockImplementationOnce(() => Promise.reject(new Error("denied")));
      await act(async () => button.click());
      expect(button.textContent).toBe("Не удалось скопировать");
    } finally {
      vi.useRealTimers();
    }
  });

  it("turn command-like inline code into copy buttons and other inline code into bold text", () => {
    const element = render("Run `git status`, then `fn main()`; [`npm test`](https://example.org)", { chat: true });
    expect([...element.querySelectorAll("button.command-copy")].map((button) => button.textContent)).toEqual([
      "git status",
    ]);
    expect([...element.querySelectorAll("strong")].map((node) => node.textContent)).toEqual(["fn main()", "npm test"]);
    expect(render("`git status`").querySelector("button, strong")).toBeNull();
  });

  it("leave footnote anchors as page anchors, but not on cards", () => {
    expect(render("[вверх](#top)", { chat: true }).querySelector("a")?.getAttribute("href")).toMatch(/^#.+-top$/);
    expect(render("[вверх](#top)").querySelector("a")).toBeNull();
  });
});

describe("formulas", () => {
  it.each([{ chat: false }, { chat: true }])("typesets inline and display math (chat: $chat)", ({ chat }) => {
    const element = render("Площадь $\\pi r^2$ круга.\n\n$$\n\\frac{a}{b}\n$$", { chat });
    const inline = element.querySelector<HTMLElement>("span.math-inline")!;
    const display = element.querySelector<HTMLElement>("div.math-display")!;
    expect(inline.querySelector(".katex")).not.toBeNull();
    expect(inline.querySelector("annotation")?.textContent).toBe("\\pi r^2");
    expect(display.querySelector(".katex-display")).not.toBeNull();
    expect(display.querySelector(".mfrac")).not.toBeNull();
    // The stored text stays with each formula; on cards it is not edited in place.
    expect([inline.dataset["md"], display.dataset["md"]]).toEqual(["$\\pi r^2$", "$$\n\\frac{a}{b}\n$$"]);
    expect(inline.getAttribute("contenteditable")).toBe(chat ? null : "false");
  });

  it.each([
    ["an unclosed group", "До $\\frac{1}{$ после.", "$\\frac{1}{$"],
    ["an unknown command", "$$\n\\notacommand{x}\n$$", "$$\n\\notacommand{x}\n$$"],
  ])("shows %s as its source text", (_name, text, source) => {
    const element = render(text);
    const formula = element.querySelector<HTMLElement>("[data-tex]")!;
    expect(formula.textContent).toBe(source);
    expect(formula.dataset["mathError"]).toBe("");
    expect(element.querySelector(".katex, .katex-error")).toBeNull();
  });

  it("keeps a formula's output as inert as the rest", () => {
    const element = render("$\\href{javascript:alert(1)}{x}$ и $\\htmlClass{evil}{x}$ и $x$<script>alert(1)</script>");
    expect(element.querySelector("script, a, [href], [onclick], .evil")).toBeNull();
    expect(element.querySelectorAll(".katex").length).toBeGreaterThan(0);
  });

  it.each(["Цена $5, а не $.", "От $5 до $10.", "Сумма $ 12 $ и $x $."].map((text) => ({ text })))(
    "leaves $text as text",
    ({ text }) => {
      const element = render(text);
      expect(element.querySelector("[data-tex]")).toBeNull();
      expect(element.textContent).toBe(text);
    },
  );
});

describe("code highlighting", () => {
  it("colours known languages with token spans and nothing else", () => {
    const element = render("```js\nconst a = '<b>x</b>';\n```");
    const code = element.querySelector("pre code")!;
    expect(code.textContent).toBe("const a = '<b>x</b>';\n");
    expect(code.querySelector("span.hljs-keyword")?.textContent).toBe("const");
    expect(code.querySelector("b")).toBeNull();
    expect(render("```nosuchlanguage\n<b>x</b>\n```").querySelector("pre code")!.innerHTML).toBe(
      "&lt;b&gt;x&lt;/b&gt;\n",
    );
  });
});

// The page never hands text to the browser as HTML: no component writes inner HTML itself.
describe("the page's sources", () => {
  const files = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory()
        ? files(path)
        : /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)
          ? [path]
          : [];
    });

  it("use neither dangerouslySetInnerHTML nor innerHTML, outerHTML, insertAdjacentHTML or document.write", () => {
    const root = join(__dirname, "..");
    const offenders = files(root).filter((path) =>
      /dangerouslySetInnerHTML|\.innerHTML\s*=|outerHTML|insertAdjacentHTML|document\.write/.test(
        readFileSync(path, "utf8"),
      ),
    );
    expect(offenders).toEqual([]);
  });
});
