// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { THEME_STORAGE_KEY, ThemeState } from "./theme";

function page(stored: string | null, dark: boolean) {
  const items = new Map<string, string>();
  if (stored !== null) items.set(THEME_STORAGE_KEY, stored);
  let change: () => void = () => undefined;
  const prefersDark = {
    matches: dark,
    addEventListener: (_: "change", listener: () => void) => void (change = listener),
  };
  const root = document.createElement("html");
  const windowTones: Array<string | null> = [];
  const state = new ThemeState({
    storage: {
      getItem: (key) => items.get(key) ?? null,
      setItem: (key, value) => void items.set(key, value),
      removeItem: (key) => void items.delete(key),
    },
    prefersDark,
    root,
    setWindowTheme: (tone) => windowTones.push(tone),
  });
  return {
    state,
    items,
    root,
    windowTones,
    setSystemDark: (value: boolean) => ((prefersDark.matches = value), change()),
  };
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

describe("theme colours", () => {
  // Each theme's variables over the dark defaults of `:root`, as the stylesheet cascades them.
  function themes(): Map<string, Map<string, string>> {
    const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../styles.css"), "utf8");
    const blocks = [...css.matchAll(/\[data-theme="(\w+)"\]\s*\{([^}]*)\}/g)];
    const variables = (body: string) =>
      new Map([...body.matchAll(/--([\w-]+):\s*(#[0-9a-f]{6})\b/gi)].map((m) => [m[1]!, m[2]!]));
    const base = variables(blocks.find((block) => block[1] === "dark")![2]!);
    return new Map(
      blocks.map((block) => [block[1]!, new Map([...(block[1] === "light" ? [] : base), ...variables(block[2]!)])]),
    );
  }
  const luminance = (hex: string) => {
    const [r, g, b] = [1, 3, 5]
      .map((at) => parseInt(hex.slice(at, at + 2), 16) / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };
  const contrast = (a: string, b: string) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light! + 0.05) / (dark! + 0.05);
  };

  it("muted text is readable (4.5:1) on every background of every theme", () => {
    const all = themes();
    expect([...all.keys()].sort()).toEqual(["amber", "dark", "forest", "light", "ocean", "purple"]);
    for (const [name, colours] of all) {
      for (const background of ["bg", "bg-raised", "panel", "panel-2", "hover"]) {
        expect(
          contrast(colours.get("muted")!, colours.get(background)!),
          `${name}: muted on ${background}`,
        ).toBeGreaterThanOrEqual(4.5);
      }
    }
  });
});
