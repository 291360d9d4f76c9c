import { describe, expect, it } from "vitest";
import { THEME_STORAGE_KEY, ThemeState } from "./theme";

function page(stored: string | null, dark: boolean) {
  const items = new Map<string, string>();
  if (stored !== null) items.set(THEME_STORAGE_KEY, stored);
  let change: () => void = () => undefined;
  const prefersDark = { matches: dark, addEventListener: (_: "change", listener: () => void) => void (change = listener) };
  const root = document.createElement("html");
  const windowTones: Array<string | null> = [];
  const state = new ThemeState({
    storage: { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => void items.set(key, value), removeItem: (key) => void items.delete(key) },
    prefersDark,
    root,
    setWindowTheme: (tone) => windowTones.push(tone),
  });
  return { state, items, root, windowTones, setSystemDark: (value: boolean) => ((prefersDark.matches = value), change()) };
}

describe("ThemeState", () => {
  it.each([
    { stored: null, dark: true, choice: "system", resolved: "dark" },
    { stored: null, dark: false, choice: "system", resolved: "light" },
    { stored: "ocean", dark: false, choice: "ocean", resolved: "ocean" },
    { stored: "neon", dark: false, choice: "system", resolved: "light" },
    { stored: "system", dark: true, choice: "system", resolved: "dark" },
  ])("stored $stored with a dark system $dark", ({ stored, dark, choice, resolved }) => {
    const { state, root } = page(stored, dark);
    state.apply();
    expect(state.current).toBe(choice);
    expect(root.getAttribute("data-theme")).toBe(resolved);
  });

  it("follows the system only while system is chosen, and stores system as absence", () => {
    const { state, items, root, windowTones, setSystemDark } = page(null, true);
    state.apply();
    setSystemDark(false);
    expect(root.getAttribute("data-theme")).toBe("light");
    state.setChoice("amber");
    expect(items.get(THEME_STORAGE_KEY)).toBe("amber");
    setSystemDark(true);
    expect(root.getAttribute("data-theme")).toBe("amber");
    state.setChoice("light");
    state.setChoice("system");
    expect(items.has(THEME_STORAGE_KEY)).toBe(false);
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(windowTones).toEqual([null, null, "dark", "light", null]);
  });
});
