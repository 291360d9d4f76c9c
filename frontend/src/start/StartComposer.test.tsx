// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProjectFolder } from "../backend/types";
import { StartComposer, type StartComposerProps } from "./StartComposer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;
afterEach(() => {
  act(() => root?.unmount());
  container.remove();
});

function render(props: Partial<StartComposerProps> = {}) {
  const onSend = vi.fn();
  const onConnectAi = vi.fn();
  container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(
      <StartComposer folders={[]} aiConnected disabled={false} onSend={onSend} onConnectAi={onConnectAi} {...props} />,
    );
  });
  const field = container.querySelector("textarea")!;
  const type = (value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, value);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const key = (init: KeyboardEventInit) =>
    act(() => void field.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
  return { onSend, onConnectAi, field, type, key };
}

const folders = (n: number): ProjectFolder[] =>
  Array.from({ length: n }, (_, i) => ({ id: `f${i}`, name: `folder${i}`, path: `/src/folder${i}` }));

describe("StartComposer", () => {
  it("Enter sends the trimmed question, Shift+Enter does not", () => {
    const { onSend, type, key } = render({ folders: folders(1) });
    type("  Как обрабатываются заказы?\n");
    key({ key: "Enter", shiftKey: true });
    expect(onSend).not.toHaveBeenCalled();
    key({ key: "Enter" });
    expect(onSend).toHaveBeenCalledWith("Как обрабатываются заказы?", ["f0"]);
  });

  it("an empty question sends nothing", () => {
    const { onSend, type, key } = render();
    type("   ");
    key({ key: "Enter" });
    expect(onSend).not.toHaveBeenCalled();
  });

  it.each([
    { count: 0, placeholder: "Например, как устроена синхронизация данных?", picker: false, search: false },
    { count: 1, placeholder: "Например, как приложение обрабатывает запросы?", picker: false, search: false },
    { count: 2, placeholder: "Например, как приложение обрабатывает запросы?", picker: true, search: false },
    { count: 8, placeholder: "Например, как приложение обрабатывает запросы?", picker: true, search: false },
    { count: 9, placeholder: "Например, как приложение обрабатывает запросы?", picker: true, search: true },
  ])("with $count folders", ({ count, placeholder, picker, search }) => {
    const { field } = render({ folders: folders(count) });
    expect(field.placeholder).toBe(placeholder);
    expect(field.getAttribute("aria-label")).toBe("Первый вопрос");
    expect(container.querySelector(".folder-picker legend")?.textContent ?? null).toBe(picker ? "Папки для ИИ" : null);
    expect(container.querySelector('input[type="search"]') !== null).toBe(search);
  });

  it("sends only the chosen folders, and the search narrows the list", () => {
    const { onSend, type, key } = render({ folders: folders(9) });
    const chip = (name: string) =>
      [...container.querySelectorAll("label.folder-chip")]
        .find((node) => node.textContent === name)!
        .querySelector("input")!;
    act(() => chip("folder0").click());
    act(() => chip("folder8").click());
    type("Вопрос");
    key({ key: "Enter" });
    expect(onSend).toHaveBeenCalledWith("Вопрос", ["f1", "f2", "f3", "f4", "f5", "f6", "f7"]);
    const search = container.querySelector<HTMLInputElement>('input[type="search"]')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "DER8");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect([...container.querySelectorAll("label.folder-chip")].map((node) => node.textContent)).toEqual(["folder8"]);
  });

  it("without AI the send button connects AI instead, also on Enter", () => {
    const { onSend, onConnectAi, type, key } = render({ aiConnected: false });
    const send = container.querySelector<HTMLButtonElement>(".composer-send")!;
    expect(send.textContent).toBe("Подключить AI");
    type("Вопрос");
    key({ key: "Enter" });
    act(() => send.click());
    expect(onConnectAi).toHaveBeenCalledTimes(2);
    expect(onSend).not.toHaveBeenCalled();
  });
});
