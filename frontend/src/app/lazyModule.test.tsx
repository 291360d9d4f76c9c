// @vitest-environment jsdom
import { act, useState, type ComponentType } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lazyModule } from "./lazyModule";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;
afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
});

function mount(node: React.ReactNode) {
  container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(node);
  });
}

describe("lazyModule", () => {
  it("shows the feature's title while loading, then the module", async () => {
    let resolve!: (module: { default: ComponentType<{ name: string }> }) => void;
    const load = vi.fn(() => new Promise<{ default: ComponentType<{ name: string }> }>((done) => (resolve = done)));
    const sources = lazyModule(() => "Источники", load);
    mount(<sources.View name="мир" />);
    expect(container.querySelector('[role="status"]')?.textContent).toBe("Загрузка «Источники»…");
    await act(async () => resolve({ default: ({ name }) => <p>Привет, {name}</p> }));
    expect(container.textContent).toBe("Привет, мир");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a view drawn while its module loaded keeps its state when its parent draws again", async () => {
    let resolve!: (module: { default: ComponentType<{ label: string }> }) => void;
    const counter = lazyModule(
      () => "Документ",
      () => new Promise<{ default: ComponentType<{ label: string }> }>((done) => (resolve = done)),
    );
    function Counter({ label }: { label: string }) {
      const [count, setCount] = useState(0);
      return (
        <button type="button" onClick={() => setCount(count + 1)}>
          {label} {count}
        </button>
      );
    }
    mount(<counter.View label="a" />);
    await act(async () => resolve({ default: Counter }));
    act(() => container.querySelector("button")!.click());
    act(() => root!.render(<counter.View label="b" />));
    expect(container.textContent).toBe("b 1");
  });

  it("preloading starts the load once", async () => {
    const load = vi.fn(async () => ({ default: () => <p>готово</p> }));
    const drafts = lazyModule(() => "Черновики", load);
    drafts.preload();
    drafts.preload();
    mount(<drafts.View />);
    await act(async () => undefined);
    expect(container.textContent).toBe("готово");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a module that cannot load says so in its place with the way back", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const chat = lazyModule<object>(
      () => "Чат",
      () => Promise.reject(new Error("Failed to fetch dynamically imported module")),
    );
    mount(
      <div>
        <chat.View fallbackAction={<button type="button">Вернуться к схеме</button>} />
        <p className="rest">остальное работает</p>
      </div>,
    );
    await act(async () => {
      await new Promise((done) => setTimeout(done, 0));
    });
    const failed = container.querySelector('[role="alert"]')!;
    expect(failed.querySelector(".module-failed-title")?.textContent).toBe("Не удалось открыть «Чат».");
    expect(failed.querySelector(".module-failed-reason")?.textContent).toBe(
      "Failed to fetch dynamically imported module",
    );
    expect(failed.querySelector("button")?.textContent).toBe("Вернуться к схеме");
    expect(container.querySelector(".rest")?.textContent).toBe("остальное работает");
    errors.mockRestore();
  });
});
