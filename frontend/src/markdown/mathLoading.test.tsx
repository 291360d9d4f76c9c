// @vitest-environment jsdom
// Kept apart from the other Markdown tests, which load the typesetter before any render.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { loadMath, mathTypesetter } from "./math";
import { Markdown } from "./markdown";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("shows a formula's text until the typesetter loads, then typesets it in place", async () => {
  expect(mathTypesetter()).toBeNull();
  const container = document.createElement("div");
  const root = createRoot(container);
  act(() => root.render(<Markdown text={"Площадь $x^2$ и дробь:\n\n$$\n\\frac{a}{b}\n$$"} />));
  expect(container.querySelector(".katex")).toBeNull();
  expect(container.querySelector("span.math-inline")?.textContent).toBe("$x^2$");

  await act(async () => void (await loadMath()));
  expect(container.querySelector("span.math-inline .katex")).not.toBeNull();
  expect(container.querySelector(".math-display .katex-display")).not.toBeNull();
  act(() => root.unmount());
});
