import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Markdown } from "./markdown";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLElement | null = null;
afterEach(() => {
  container?.remove();
  container = null;
});

function render(text: string, onCardLink?: (id: string) => void): HTMLElement {
  container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  act(() => root.render(<Markdown text={text} onCardLink={onCardLink} />));
  return container.querySelector(".markdown")!;
}

describe("Markdown rendering", () => {
  it("renders Markdown structure", () => {
    const html = render("**Сервис** принимает `POST /orders`.\n\n- один\n- два\n\n| a | b |\n|---|---|\n| 1 | 2 |").innerHTML;
    expect(html).toBe(
      "<p><strong>Сервис</strong> принимает <code>POST /orders</code>.</p>\n<ul>\n<li>один</li>\n<li>два</li>\n</ul>\n<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>",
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
    const element = render(text);
    expect(element.querySelector("script, img[onerror], iframe, div[onclick], b, svg, style")).toBeNull();
    expect(element.innerHTML).not.toMatch(/<(script|iframe|img|svg|style|div)\b/);
    expect((window as { __hit?: number }).__hit).toBeUndefined();
  });

  it.each([
    { href: "javascript:alert(1)", kept: false },
    { href: "JaVaScRiPt:alert(1)", kept: false },
    { href: "data:text/html;base64,PHNjcmlwdD4=", kept: false },
    { href: "vbscript:msgbox", kept: false },
    { href: "#user-content-fn-1", kept: false },
    { href: "../secrets", kept: false },
    { href: "https://example.org/a?b=1", kept: true },
    { href: "mailto:team@example.org", kept: true },
  ])("link $href", ({ href, kept }) => {
    const link = render(`[ссылка](${href})`).querySelector("a");
    if (kept) {
      expect(link?.getAttribute("href")).toBe(href);
      expect(link?.getAttribute("rel")).toBe("noopener noreferrer");
    } else {
      expect(link).toBeNull();
    }
  });

  it("turns card links into buttons that name the card", () => {
    const opened = vi.fn();
    const element = render("Дальше [создание заказа](card:create) и [событие](card:order%20event).", opened);
    const buttons = [...element.querySelectorAll("button.card-link")];
    expect(buttons.map((button) => button.textContent)).toEqual(["создание заказа", "событие"]);
    act(() => (buttons[0] as HTMLButtonElement).click());
    act(() => (buttons[1] as HTMLButtonElement).click());
    expect(opened.mock.calls).toEqual([["create"], ["order event"]]);
    expect(element.querySelector("a")).toBeNull();
  });

  it("keeps no ids or class names from the text", () => {
    const html = render("Текст[^1]\n\n[^1]: сноска\n\n# Заголовок {#id}").innerHTML;
    expect(html).not.toMatch(/\sid="/);
  });
});

// The page never hands text to the browser as HTML: no component writes inner HTML itself.
describe("the page's sources", () => {
  const files = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? files(path) : /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
    });

  it("use neither dangerouslySetInnerHTML nor innerHTML, outerHTML, insertAdjacentHTML or document.write", () => {
    const root = join(__dirname, "..");
    const offenders = files(root).filter((path) => /dangerouslySetInnerHTML|\.innerHTML\s*=|outerHTML|insertAdjacentHTML|document\.write/.test(readFileSync(path, "utf8")));
    expect(offenders).toEqual([]);
  });
});
