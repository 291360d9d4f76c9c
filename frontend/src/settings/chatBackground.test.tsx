// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import type { BackendClient } from "../backend/client";
import { ChatBackgroundSection } from "./ChatBackgroundSection";
import {
  BACKGROUND_KEY,
  backgroundError,
  effectiveBackground,
  localBackground,
  storeLocalBackground,
} from "./chatBackground";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

describe("chat background rules", () => {
  it("keeps a signed-out preset locally, never the custom one", () => {
    const storage = memoryStorage();
    expect(localBackground(storage)).toBe("default");
    storeLocalBackground(storage, "aurora");
    expect(storage.items.get(BACKGROUND_KEY)).toBe("aurora");
    storeLocalBackground(storage, "custom");
    expect(localBackground(storage)).toBe("aurora");
    storage.setItem(BACKGROUND_KEY, "custom");
    expect(localBackground(storage)).toBe("default");
    storeLocalBackground(storage, "default");
    expect(storage.items.has(BACKGROUND_KEY)).toBe(false);
  });

  it.each([
    [{ preset: "grid", revision: 3 }, { preset: "orbits", revision: 4 }, "orbits"],
    [{ preset: "grid", revision: 4 }, { preset: "orbits", revision: 4 }, "grid"],
    [null, { preset: "orbits", revision: 1 }, "orbits"],
    [{ preset: "grid", revision: 1 }, null, "grid"],
    [null, null, "default"],
  ] as const)("profile %j, device %j: %s", (profile, device, preset) => {
    expect(effectiveBackground(profile, device).preset).toBe(preset);
  });

  it.each([
    ["upload failed: BACKGROUND_TOO_LARGE", "bgTooLarge"],
    ["BACKGROUND_INVALID_IMAGE", "bgInvalidImage"],
    ["network down", "bgSaveFailed"],
  ])("%s reads %s", (message, key) => {
    expect(backgroundError(message)).toBe(key);
  });
});

describe("chat background section", () => {
  it("refuses a 9 MB picture before any command", async () => {
    const upload = vi.fn();
    const backend = { uploadChatBackground: upload, setChatBackground: vi.fn() } as unknown as BackendClient;
    const container = document.createElement("div");
    const root = createRoot(container);
    act(() =>
      root.render(
        <ChatBackgroundSection backend={backend} storage={memoryStorage()} signedIn profileBackground={null} />,
      ),
    );
    const input = container.querySelector<HTMLInputElement>('input[type="file"]')!;
    const big = new File([new Uint8Array(9 * 1024 * 1024)], "big.png", { type: "image/png" });
    Object.defineProperty(input, "files", { value: [big], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(upload).not.toHaveBeenCalled();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe("Изображение должно быть не больше 8 МБ.");
    act(() => root.unmount());
  });
});
