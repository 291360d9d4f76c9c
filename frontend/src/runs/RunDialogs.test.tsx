// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { mainPartsReady } from "../app/lazyParts";
import type { Card, ProjectView } from "../backend/types";
import { languageState } from "../i18n/language";
import { RegenerateDialog, ResearchDialog, type RunState } from "./RunDialogs";

// The renderer is a separate module; the page loads it after its first frame.
beforeAll(() => mainPartsReady());

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const card = (id: string, children: string[] = []): Card => ({ id, title: id, body: "", children });
const view = (cards: Card[]): ProjectView => ({
  project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: cards[0]!.id, cards },
  importPath: null,
  repository: null,
  folders: [{ id: "primary", name: "shop", path: "/shop" }],
  route: [cards[0]!.id],
  stale: [],
  access: "owner",
});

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
const text = () => host.textContent ?? "";

describe("run dialogs", () => {
  it("fixes the regeneration slider of a card without children at 0 and counts one card", () => {
    const project = view([card("root", ["leaf"]), card("leaf")]);
    render(<RegenerateDialog view={project} card={card("leaf")} run={null} onSubmit={vi.fn()} onClose={vi.fn()} />);
    const slider = host.querySelector<HTMLInputElement>('input[type="range"]')!;
    expect(slider.disabled).toBe(true);
    expect(slider.value).toBe("0");
    expect(text()).toContain("Cards to update — 1");
    expect(text()).toContain("A depth of 0 refreshes only the selected card.");
  });

  it("sends the chosen depth and the note, and shows the single-card hint at depth 1", async () => {
    const project = view([card("root", ["a"]), card("a", ["b"]), card("b")]);
    const onSubmit = vi.fn(() => Promise.resolve());
    render(<RegenerateDialog view={project} card={card("root")} run={null} onSubmit={onSubmit} onClose={vi.fn()} />);
    const slider = host.querySelector<HTMLInputElement>('input[type="range"]')!;
    expect(slider.max).toBe("2");
    act(() => {
      // React listens for the native input event of a range control.
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(slider, "2");
      slider.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(text()).toContain("Cards to update — 3");
    await act(async () => host.querySelector("form")!.requestSubmit());
    expect(onSubmit).toHaveBeenCalledWith({ note: null, depth: 2, deepResearch: false });

    render(<ResearchDialog view={project} placeholderMap={false} run={null} onSubmit={vi.fn()} onClose={vi.fn()} />);
    expect(text()).toContain("The entire answer goes in one card, with no subcards.");
    expect(text()).toContain("Clarification (optional)");
  });

  it("shows the progress and live answer while running and cannot be dismissed", () => {
    const onClose = vi.fn();
    const run: RunState = {
      kind: "research",
      title: "Building project map",
      progress: { percent: 42, message: "Карта готова", cards: 2, files: 5 },
      preview: { title: "Orders", body: "The **order** flow." },
    };
    render(
      <ResearchDialog
        view={view([card("root")])}
        placeholderMap={false}
        run={run}
        onSubmit={vi.fn()}
        onClose={onClose}
      />,
    );
    // The back-end's step in the interface language.
    expect(text()).toContain("Map is ready 42%");
    expect(text()).toContain("Files read — 5 · Cards prepared — 2");
    expect(host.querySelector("progress")!.getAttribute("aria-label")).toBe("Research progress");
    expect(host.querySelector(".run-preview h3")!.textContent).toBe("Orders");
    expect(host.querySelector(".run-preview strong")!.textContent).toBe("order");
    expect(host.querySelector("form")).toBeNull();
    const close = document.querySelector<HTMLButtonElement>(".modal-close")!;
    expect(close.disabled).toBe(true);
    act(() => {
      document.querySelector(".modal")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(onClose).not.toHaveBeenCalled();
  });
});
