// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import type { BackendClient } from "../backend/client";
import type { SettingsView } from "../backend/types";
import { AiIntegrations } from "./AiIntegrations";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function view(change: Partial<SettingsView> = {}): SettingsView {
  return {
    preferences: { provider: "chatgpt", model: "gpt-6.2-sol", effort: "medium", syncUrl: "", lastProject: null },
    toolAccess: "ask",
    connectedProviders: [],
    oauthProviders: [],
    googleOAuthReady: false,
    aiConnected: false,
    mobile: false,
    ...change,
  };
}

function render(settings: SettingsView, backend: Partial<BackendClient>) {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  const full = { chatGptStatus: vi.fn(async () => ({ active: null, accounts: [] })), ...backend } as BackendClient;
  act(() =>
    root.render(
      <AiIntegrations
        backend={full}
        settings={settings}
        apply={vi.fn()}
        reload={vi.fn(async () => {})}
        onBusy={vi.fn()}
      />,
    ),
  );
  const row = (id: string) => container.querySelector<HTMLElement>(`[data-provider="${id}"]`)!;
  const button = (id: string, text: string) =>
    [...row(id).querySelectorAll("button")].find((b) => b.textContent === text)!;
  return { container, row, button, unmount: () => act(() => root.unmount()) };
}

describe("AI integrations", () => {
  it("opens the Google client form when no client is configured, and signs in directly when one is", async () => {
    const connect = vi.fn(async () => null);
    const without = render(view(), { aiConnectOAuth: connect });
    await act(async () => without.button("gemini", "Войти через Google").click());
    expect(connect).not.toHaveBeenCalled();
    expect(without.row("gemini").textContent).toContain("Идентификатор клиента");
    without.unmount();

    const ready = render(view({ googleOAuthReady: true }), { aiConnectOAuth: connect });
    await act(async () => ready.button("gemini", "Войти через Google").click());
    expect(connect).toHaveBeenCalledWith("gemini", {});
    ready.unmount();
  });

  it("sends the key trimmed and shows no trace of it afterwards", async () => {
    const key = "sk-secret-0123456789";
    const aiConnect = vi.fn(async () => view({ connectedProviders: ["openai"] }));
    const page = render(view(), { aiConnect });
    await act(async () => page.button("openai", "Подключить").click());
    const input = page.row("openai").querySelector<HTMLInputElement>('input[type="password"]')!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, `  ${key}  `);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => page.row("openai").querySelector("form")!.requestSubmit());
    expect(aiConnect).toHaveBeenCalledWith("openai", key);
    expect(page.container.innerHTML).not.toContain(key);
    expect(page.row("openai").querySelector("form")).toBeNull();
    page.unmount();
  });

  it("keeps a typed key while another provider's form is open, in memory only", async () => {
    const key = "sk-typed-0123456789";
    const page = render(view(), {});
    const type = async (id: string, text: string) => {
      const input = page.row(id).querySelector<HTMLInputElement>('input[type="password"]')!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    const typed = (id: string) => page.row(id).querySelector<HTMLInputElement>('input[type="password"]')?.value;
    await act(async () => page.button("openai", "Подключить").click());
    await type("openai", key);
    await act(async () => page.button("claude", "Подключить").click());
    expect(typed("openai")).toBeUndefined();
    expect(typed("claude")).toBe("");
    await act(async () => page.button("openai", "Подключить").click());
    expect(typed("openai")).toBe(key);
    expect(JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })).not.toContain(key);

    // Cancel drops it.
    await act(async () => page.button("openai", "Отмена").click());
    await act(async () => page.button("openai", "Подключить").click());
    expect(typed("openai")).toBe("");
    page.unmount();
  });
});
