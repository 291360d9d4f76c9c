import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendFailure, type BackendClient, type ProjectSummary } from "./backend";
import { MainScreen } from "./MainScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;

async function render(list: () => Promise<ProjectSummary[]>): Promise<void> {
  container = document.createElement("div");
  document.body.append(container);
  const backend: BackendClient = { list };
  await act(async () => {
    root = createRoot(container);
    root.render(<MainScreen backend={backend} />);
  });
}

afterEach(() => {
  act(() => root?.unmount());
  container.remove();
  vi.useRealTimers();
});

const summary = (fields: Partial<ProjectSummary>): ProjectSummary => ({
  id: "p",
  title: "Проект",
  icon: null,
  cardCount: 0,
  hasRepository: false,
  access: "owner",
  ...fields,
});

const rows = () => [...container.querySelectorAll(".library-row")].map((row) => row.textContent);

describe("MainScreen", () => {
  it("shows the spinner text until the library answers", async () => {
    await render(() => new Promise(() => {}));
    expect(container.querySelector(".loading")?.textContent).toBe("Открываем библиотеку…");
  });

  it("lists the stored projects with their card counts, folders and access", async () => {
    await render(async () => [
      summary({ id: "a", title: "Движок", cardCount: 1 }),
      summary({ id: "b", title: "Сервер", cardCount: 3, hasRepository: true }),
      summary({ id: "c", title: "Общий", cardCount: 11, access: "view" }),
      summary({ id: "d", title: "<b>не разметка</b>", cardCount: 22, access: "edit" }),
    ]);

    expect(rows()).toEqual([
      "Движок1 карточка",
      "Сервер3 карточкиПапки подключены",
      "Общий11 карточекТолько просмотр",
      "<b>не разметка</b>22 карточкиСовместное редактирование",
    ]);
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("#library-heading")?.textContent).toBe("Проекты 4");
    expect(container.querySelector(".empty-library")).toBeNull();
  });

  it("shows the empty library", async () => {
    await render(async () => []);
    expect(container.querySelector(".empty-library")?.textContent).toBe("Библиотека проектовСоздайте проект, чтобы начать изучение.");
    expect(rows()).toEqual([]);
  });

  const alert = () => container.querySelector('[role="alert"]');

  it("shows the back-end's error text as an alert that can be dismissed", async () => {
    await render(() => Promise.reject(new BackendFailure("База данных недоступна: disk I/O error")));

    expect(alert()?.querySelector(".notice-text")?.textContent).toBe("База данных недоступна: disk I/O error");
    expect(container.querySelector(".empty-library")).not.toBeNull();
    const close = alert()?.querySelector("button");
    expect(close?.getAttribute("aria-label")).toBe("Закрыть уведомление");
    act(() => close?.click());
    expect(alert()).toBeNull();
  });

  it("hides an error notice after 9.5 seconds", async () => {
    vi.useFakeTimers();
    await render(() => Promise.reject(new BackendFailure("Сбой")));
    act(() => vi.advanceTimersByTime(9_499));
    expect(alert()).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(alert()).toBeNull();
  });
});
