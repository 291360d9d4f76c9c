import { describe, expect, it } from "vitest";
import { cardLinks, displayTitle, webLinks } from "./cardText";

describe("displayTitle", () => {
  it.each([
    [{ title: "T", layerTitle: " Store " }, "Store"],
    [{ title: "T", layerTitle: "  " }, "T"],
    [{ title: "T", layerTitle: null }, "T"],
    [{ title: "Why?", layerTitle: "Пояснение", origin: { parentId: "p", selection: "s", question: "q" } }, "Why?"],
    [{ title: "Why?", layerTitle: "Explanation", origin: { parentId: "p", selection: "s", question: "q" } }, "Why?"],
    [{ title: "Why?", layerTitle: "Explanation" }, "Explanation"],
  ])("%o is shown as %s", (card, expected) => {
    expect(displayTitle(card)).toBe(expected);
  });
});

describe("body links", () => {
  it("lists card ids once, in order, including reference links, and ignores code", () => {
    const body =
      "See [b](card:b), [a][ref] and [b again](card:b).\n\n`[x](card:x)`\n\n[bad](card:has space)\n\n[ref]: card:a-1.2_x\n";
    expect(cardLinks(body)).toEqual(["b", "a-1.2_x"]);
  });

  it("keeps web links with a host and no credentials", () => {
    const body =
      "[Docs](https://example.com/a) [Auth](https://u:p@example.com/) [Mail](mailto:a@b) [Up](HTTP://Example.org)";
    expect(webLinks(body)).toEqual([
      { url: "https://example.com/a", text: "Docs" },
      { url: "HTTP://Example.org", text: "Up" },
    ]);
  });
});
