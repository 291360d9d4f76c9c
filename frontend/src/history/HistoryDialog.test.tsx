// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BackendClient } from "../backend";
import type { ProjectView } from "../backend/types";
import { languageState } from "../i18n/language";
import HistoryDialog from "./HistoryDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const view = (projectId: string): ProjectView => ({
  project: {
    schemaVersion: 1,
    projectId,
    title: "P",
    rootCardId: "root",
    cards: [{ id: "root", title: "Root", body: "one" }],
  },
  importPath: null,
  repository: null,
  folders: [],
  route: ["root"],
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
const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
const text = () => document.body.textContent ?? "";
const button = (name: string) => [...document.querySelectorAll("button")].find((node) => node.textContent === name);

describe("history dialog", () => {
  it("shows a failed load with a retry, then the list and the card's change", async () => {
    const outline = { id: "op1", kind: "manual", at: 1_700_000_000_000, author: null, cardIds: ["root"] };
    const history = vi.fn().mockRejectedValueOnce(new Error("Проект не найден")).mockResolvedValue([outline]);
    const historyOperation = vi.fn().mockResolvedValue({
      ...outline,
      cards: {
        root: { before: { id: "root", title: "Root", body: "one" }, after: { id: "root", title: "Root", body: "two" } },
      },
    });
    const backend = { history, historyOperation } as unknown as BackendClient;
    await act(async () => {
      root = createRoot(host);
      root.render(
        <HistoryDialog
          backend={backend}
          view={view("h1")}
          cardId="root"
          selection={[]}
          initialScope="project"
          onClose={vi.fn()}
        />,
      );
    });
    await settle();
    // The back-end's text comes translated, with the way to try again.
    expect(text()).toContain("Project not found");
    await act(async () => button("Retry")!.click());
    await settle();
    expect(text()).toContain("Manual edit");
    expect(text()).toContain("Change 1 of 1");
    expect(historyOperation).toHaveBeenCalledWith("h1", "op1", "root");
    expect(document.querySelector(".diff-added .diff-text")!.textContent).toBe("two");
  });

  it("says when the project has no recorded changes", async () => {
    const backend = { history: vi.fn().mockResolvedValue([]), historyOperation: vi.fn() } as unknown as BackendClient;
    await act(async () => {
      root = createRoot(host);
      root.render(
        <HistoryDialog
          backend={backend}
          view={view("h2")}
          cardId={null}
          selection={[]}
          initialScope="project"
          onClose={vi.fn()}
        />,
      );
    });
    await settle();
    expect(text()).toContain("This project has no recorded changes yet.");
  });
});
