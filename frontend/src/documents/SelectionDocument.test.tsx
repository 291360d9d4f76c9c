// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../backend/types";
import { draftKey, DraftStore, DRAFTS_KEY } from "./drafts";
import SelectionDocument, { type SelectionDocumentBackend } from "./SelectionDocument";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;
afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  vi.useRealTimers();
});

const project: Project = {
  schemaVersion: 1,
  projectId: "p1",
  title: "Заказы",
  rootCardId: "a",
  cards: [
    { id: "a", title: "Вход", body: "Текст входа." },
    { id: "b", title: "Склад", body: "Текст склада." },
  ],
};

function open(cardIds: string[], drafts: DraftStore, backend: Partial<SelectionDocumentBackend> = {}) {
  container = document.createElement("div");
  document.body.append(container);
  const full: SelectionDocumentBackend = {
    generateSelectionDocument: vi.fn(async () => "## Сводка"),
    saveSelectionDocument: vi.fn(async () => null),
    ...backend,
  };
  act(() => {
    root = createRoot(container);
    root.render(
      <SelectionDocument
        backend={full}
        drafts={drafts}
        project={project}
        cardIds={cardIds}
        aiConnected
        run={(_, action) => action()}
        onConnectAi={() => undefined}
        onClose={() => undefined}
      />,
    );
  });
  return full;
}

const editor = () => container.querySelector<HTMLTextAreaElement>(".document-editor")!;
const footer = () => container.querySelector(".document-status")!.textContent;
const button = (name: string) =>
  [...container.querySelectorAll("button")].find((element) => element.textContent === name)!;

class RefusingStorage {
  getItem() {
    return null;
  }
  setItem() {
    throw new DOMException("full", "QuotaExceededError");
  }
}

describe("the document dialog", () => {
  it("counts the selected cards the project no longer has", () => {
    open(["a", "gone"], new DraftStore(null));
    expect(container.textContent).toContain("Недоступно в проекте — 1 карточка. Черновик сохранён.");
    act(() => root!.unmount());
    root = undefined;
    container.remove();
    open(["x", "y"], new DraftStore(null));
    expect(container.textContent).toContain(
      "Карточки удалены из проекта. Черновик можно редактировать и экспортировать.",
    );
  });

  it("says the draft lives only until the app closes when the storage refuses it", () => {
    open(["a", "b"], new DraftStore(new RefusingStorage() as unknown as Storage));
    expect(footer()).toBe("Черновик доступен до закрытия приложения. Чтобы сохранить его, скачайте файл.");
  });

  it("keeps edits 280 ms after the last change, and a generated body replaces it with a checkpoint", async () => {
    vi.useFakeTimers();
    const storage = window.localStorage;
    storage.removeItem(DRAFTS_KEY);
    const drafts = new DraftStore(storage);
    const backend = open(["b", "a"], drafts);
    expect(editor().value).toBe("## Склад\n\nТекст склада.\n\n## Вход\n\nТекст входа.");
    const stored = () => JSON.parse(storage.getItem(DRAFTS_KEY)!)[0].draft.bodies.markdown as string;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    act(() => {
      setter.call(editor(), "Моя правка");
      editor().dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(stored()).not.toBe("Моя правка");
    act(() => {
      vi.advanceTimersByTime(100);
    });
    expect(stored()).toBe("Моя правка");

    act(() => button("Составить с ИИ").click());
    await act(async () => button("Сгенерировать черновик").click());
    expect(backend.generateSelectionDocument).toHaveBeenCalledWith("p1", ["b", "a"], "markdown", "Заказы", "");
    expect(editor().value).toBe("## Сводка");
    act(() => button("Вернуть черновик").click());
    expect(editor().value).toBe("Моя правка");
    act(() => {
      vi.advanceTimersByTime(300);
    });
    expect(drafts.load(draftKey("p1", ["a", "b"]))?.draft.checkpoints.markdown).toBe("## Сводка");
  });

  it("shows a failed save in the footer and keeps the draft", async () => {
    const backend = open(["a"], new DraftStore(null), {
      saveSelectionDocument: vi.fn(async () => {
        throw new Error("Нет места на диске");
      }),
    });
    await act(async () => button("Сохранить файл").click());
    expect(backend.saveSelectionDocument).toHaveBeenCalledWith("Вход", "md", "Markdown", expect.any(Function));
    expect(footer()).toBe("Нет места на диске");
    expect(editor().value).toBe("## Вход\n\nТекст входа.");
  });
});
