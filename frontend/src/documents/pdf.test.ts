import { describe, expect, it } from "vitest";
import { pdfDefinition, safeLink } from "./pdf";

type Node = Record<string, unknown>;

// The blocks after the title line.
const blocks = (markdown: string) => (pdfDefinition("Т", markdown).content as unknown as Node[]).slice(1);

describe("the PDF layout", () => {
  it("sets up A4 pages, the title and the page footer", () => {
    const definition = pdfDefinition("Итоги", "") as unknown as Node;
    expect(definition).toMatchObject({
      pageSize: "A4",
      pageMargins: [52, 50, 52, 49],
      info: { title: "Итоги" },
      defaultStyle: { fontSize: 11, lineHeight: 1.24, color: "#20283a" },
      content: [{ text: "Итоги", fontSize: 25, bold: true, margin: [0, 0, 0, 14] }],
    });
    const footer = definition["footer"] as (page: number, pages: number) => Node;
    expect(footer(3, 40)).toMatchObject({ text: "3 / 40", alignment: "right", fontSize: 9, color: "#687589" });
  });

  it.each([
    [1, 19],
    [3, 15],
    [5, 12],
    [6, 12],
  ])("a heading of level %i is %i points, bold", (level, size) =>
    expect(blocks(`${"#".repeat(level)} Заголовок`)).toEqual([
      { text: ["Заголовок"], fontSize: size, bold: true, margin: [0, 10, 0, 5] },
    ]),
  );

  it("writes code, quotations, lists and rules, and leaves tables out", () => {
    const laid = blocks(
      "```\nx = 1\n```\n\n> цитата\n\n3. три\n4. четыре\n\n- пункт\n\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<div>сырой</div>",
    );
    expect(
      laid.map((node) =>
        Object.keys(node).find((key) => ["table", "stack", "ol", "ul", "canvas", "text"].includes(key)),
      ),
    ).toEqual(["table", "stack", "ol", "ul", "canvas", "text"]);
    expect(laid[0]).toMatchObject({
      margin: [8, 2, 0, 9],
      table: { body: [[{ text: "x = 1", fontSize: 9, fillColor: "#eef1f7", color: "#24304d" }]] },
    });
    expect(laid[1]).toMatchObject({ italics: true, color: "#516077", margin: [14, 4, 0, 6] });
    expect(laid[2]).toMatchObject({ start: 3, margin: [0, 0, 0, 8] });
    expect(laid[4]).toMatchObject({ canvas: [{ x2: 480, lineColor: "#cbd2e0" }], margin: [0, 0, 0, 8] });
    expect(laid[5]).toEqual({ text: "<div>сырой</div>", margin: [0, 0, 0, 7] });
  });

  it("keeps links only to plain web addresses, and images as their text", () => {
    const [paragraph] = blocks(
      "[веб](https://example.com/a) [пароль](https://u:p@example.com) [файл](file:///etc/passwd) ![схема](x.png) `код` **жирный**",
    );
    const parts = (paragraph as { text: unknown[] }).text;
    expect(parts).toContainEqual({
      text: ["веб"],
      link: "https://example.com/a",
      color: "#244eb5",
      decoration: "underline",
    });
    expect(parts).toContain("пароль");
    expect(parts).toContain("файл");
    expect(parts).toContain("схема");
    expect(parts).toContainEqual(expect.objectContaining({ text: "код", background: "#eef1f7" }));
    expect(parts).toContainEqual({ text: ["жирный"], bold: true });
  });

  it.each([
    ["https://example.com", true],
    ["http://example.com/path?q=1", true],
    ["https://user@example.com", false],
    ["javascript:alert(1)", false],
    ["card:abc", false],
    ["not a url", false],
  ])("%s is a link: %s", (url, link) => expect(safeLink(url) !== null).toBe(link));
});
