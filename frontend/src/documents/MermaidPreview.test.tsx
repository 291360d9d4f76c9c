// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { MermaidPreview, preloadMermaid } from "./MermaidPreview";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mermaid = vi.hoisted(() => ({
  initialize: vi.fn(),
  registerLayoutLoaders: vi.fn(),
  render: vi.fn(async (id: string) => ({
    svg: `<svg xmlns="http://www.w3.org/2000/svg" id="${id}"><g class="node"/></svg>`,
  })),
}));
vi.mock("mermaid", () => ({ default: mermaid }));

// The module the preview loads Mermaid through is read in before the tests, as the page's bundle
// has it at hand: the tests follow the preview's timers, not the test runner's reading of files.
beforeAll(async () => {
  await import("./mermaidLayout");
});

let root: Root | undefined;
let container: HTMLElement;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  container?.remove();
  vi.useRealTimers();
});

function show(text: string, changedAt: number) {
  container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(<MermaidPreview text={text} changedAt={{ current: changedAt }} />);
  });
}

// Lets the timers, the import and the render promise run.
async function settle(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe("MermaidPreview", () => {
  it("draws a settled text at once, a fresh one after the delay, and keeps the last drawing", async () => {
    vi.useFakeTimers();
    show('flowchart TD\n  n1["A"]', performance.now() - 1000);
    await settle(0);
    expect(container.querySelector(".document-mermaid svg")).not.toBeNull();
    expect(mermaid.render).toHaveBeenCalledTimes(1);
    expect(mermaid.initialize).toHaveBeenCalledTimes(1);
    expect(mermaid.initialize).toHaveBeenCalledWith(
      expect.objectContaining({ securityLevel: "strict", htmlLabels: false }),
    );

    // Shown again unchanged: the same drawing, no new render.
    act(() => root?.unmount());
    container.remove();
    show('flowchart TD\n  n1["A"]', performance.now() - 1000);
    expect(container.querySelector(".document-mermaid svg")).not.toBeNull();
    await settle(300);
    expect(mermaid.render).toHaveBeenCalledTimes(1);

    // A text that has just changed waits for the delay.
    act(() => root?.unmount());
    container.remove();
    show('flowchart TD\n  n1["B"]', performance.now());
    await settle(200);
    expect(container.querySelector('[role="status"]')).not.toBeNull();
    expect(mermaid.render).toHaveBeenCalledTimes(1);
    await settle(100);
    expect(mermaid.render).toHaveBeenCalledTimes(2);
    expect(container.querySelector(".document-mermaid svg")).not.toBeNull();
    // The theme did not change, so Mermaid was not set up again.
    expect(mermaid.initialize).toHaveBeenCalledTimes(1);
  });

  it("draws a small flowchart out of sight once the format is chosen, so the first preview need not load its code", async () => {
    const before = mermaid.render.mock.calls.length;
    preloadMermaid();
    preloadMermaid();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const drawn = mermaid.render.mock.calls.slice(before) as unknown as [string, string, HTMLElement][];
    expect(drawn).toHaveLength(1);
    const [, diagram, into] = drawn[0]!;
    expect(diagram).toMatch(/^flowchart TD\n/);
    expect(into.getAttribute("aria-hidden")).toBe("true");
    expect(mermaid.initialize).toHaveBeenCalledTimes(1);
  });
});
