// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { languageState } from "../i18n/language";
import { DiffView } from "./DiffView";
import { lineDiff } from "./lineDiff";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement;
beforeEach(() => {
  languageState.setPreference("en");
  host = document.createElement("div");
  document.body.append(host);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
});
const render = (node: React.ReactNode) => act(() => (root ??= createRoot(host)).render(node));
const button = (name: string) =>
  [...host.querySelectorAll("button")].find((node) => (node.getAttribute("aria-label") ?? node.textContent) === name);
const lines = (count: number, prefix: string) => Array.from({ length: count }, (_, i) => `${prefix} ${i}`).join("\n");

describe("diff view", () => {
  it("pages long comparisons and jumps to the removals and additions", () => {
    // 150 removed lines, then 150 added: 300 display rows on 3 pages, the first removal on page
    // 1 and the first addition on page 2.
    render(<DiffView diff={lineDiff(lines(150, "old"), lines(150, "new"))} paged />);
    expect(host.textContent).toContain("Page 1 of 3");
    expect(host.querySelectorAll(".diff-row")).toHaveLength(120);
    act(() => button("Jump to additions")!.click());
    expect(host.textContent).toContain("Page 2 of 3");
    expect(host.querySelector(".diff-added .diff-text")!.textContent).toBe("new 0");
    act(() => button("Jump to removals")!.click());
    expect(host.textContent).toContain("Page 1 of 3");
    act(() => button("Next comparison page")!.click());
    act(() => button("Next comparison page")!.click());
    expect(host.textContent).toContain("Page 3 of 3");
    expect(button("Next comparison page")!.hasAttribute("disabled")).toBe(true);
  });

  it("folds long unchanged runs and offers the blocks", () => {
    const same = lines(20, "same");
    render(<DiffView diff={lineDiff(`a\n${same}\nb`, `A\n${same}\nB`)} />);
    expect(button("Show unchanged lines (14)")).toBeDefined();
    const picker = host.querySelector<HTMLSelectElement>("select")!;
    expect([...picker.options].map((option) => option.textContent)).toEqual([
      "Block 1 of 2 · 1–1 → 1–1",
      "Block 2 of 2 · 22–22 → 22–22",
    ]);
    act(() => button("Show unchanged lines (14)")!.click());
    expect(button("Hide unchanged lines")).toBeDefined();
    expect(host.querySelectorAll(".diff-row")).toHaveLength(24);
  });
});
