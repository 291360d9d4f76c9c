import { describe, expect, it } from "vitest";
import { LANGUAGE_STORAGE_KEY, LanguageState, languageFromLocales, type LanguageEnvironment } from "./language";

describe("languageFromLocales", () => {
  it.each([
    { locales: ["en-US"], language: "en" },
    { locales: ["ru_RU"], language: "ru" },
    { locales: ["RU-ru"], language: "ru" },
    { locales: ["de-DE", "ru-RU"], language: "ru" },
    { locales: ["de-DE"], language: "en" },
    { locales: ["ru_RU.UTF-8"], language: "ru" },
    { locales: ["rus", "en"], language: "en" },
    { locales: [], language: null },
  ])("$locales gives $language", ({ locales, language }) => {
    expect(languageFromLocales(locales)).toBe(language);
  });
});

// A page of its own for each test: a storage map, a settable browser language list and a root.
function page({
  stored,
  locales = ["en-US"],
  storageFails = false,
}: { stored?: string; locales?: string[]; storageFails?: boolean } = {}) {
  const items = new Map<string, string>();
  if (stored !== undefined) items.set(LANGUAGE_STORAGE_KEY, stored);
  const changeListeners: Array<() => void> = [];
  const root = { lang: "" };
  const fail = () => {
    throw new DOMException("denied", "SecurityError");
  };
  const env: LanguageEnvironment = {
    storage: {
      getItem: (key) => (storageFails ? fail() : (items.get(key) ?? null)),
      setItem: (key, value) => (storageFails ? fail() : void items.set(key, value)),
      removeItem: (key) => (storageFails ? fail() : void items.delete(key)),
    },
    webViewLocales: () => locales,
    onWebViewLanguageChange: (listener) => void changeListeners.push(listener),
    root: { setAttribute: (_name, value) => void (root.lang = value) },
  };
  const state = new LanguageState(env);
  const heard: string[] = [];
  state.subscribe(() => heard.push(state.current()));
  return {
    state,
    items,
    root,
    heard,
    setBrowserLocales(next: string[]) {
      locales = next;
      changeListeners.forEach((listener) => listener());
    },
  };
}

describe("LanguageState", () => {
  it.each([
    { stored: undefined, preference: "auto", current: "ru" },
    { stored: "en", preference: "en", current: "en" },
    { stored: "ru", preference: "ru", current: "ru" },
    { stored: "fr", preference: "auto", current: "ru" },
    { stored: "", preference: "auto", current: "ru" },
  ])("stored $stored reads as $preference", async ({ stored, preference, current }) => {
    const { state, root } = page({ stored, locales: ["ru-RU"] });
    await state.start(null);
    expect(state.languagePreference()).toBe(preference);
    expect(state.current()).toBe(current);
    expect(root.lang).toBe(current);
  });

  it("unreadable storage counts as auto, and an unwritable one keeps the choice for the page's life", async () => {
    const { state, heard } = page({ storageFails: true, locales: ["ru"] });
    await state.start(null);
    expect(state.languagePreference()).toBe("auto");
    state.setPreference("en");
    expect(state.current()).toBe("en");
    expect(heard).toEqual(["ru", "en"]);
  });

  it("stores ru and en, removes the key for auto, and notifies only on a change", async () => {
    const { state, items, root, heard } = page({ locales: ["ru-RU"] });
    await state.start(null);
    state.setPreference("en");
    expect(items.get(LANGUAGE_STORAGE_KEY)).toBe("en");
    expect(root.lang).toBe("en");
    state.setPreference("en");
    state.setPreference("ru");
    expect(items.get(LANGUAGE_STORAGE_KEY)).toBe("ru");
    state.setPreference("auto");
    expect(items.has(LANGUAGE_STORAGE_KEY)).toBe(false);
    expect(heard).toEqual(["ru", "en", "ru", "ru"]);
  });

  it.each([
    { name: "a non-empty list", answer: async () => ["de_DE", "ru_RU"], current: "ru", followsBrowser: false },
    { name: "an empty list", answer: async () => [], current: "en", followsBrowser: true },
    {
      name: "a failure",
      answer: () => Promise.reject(new Error("Command system_locales not found")),
      current: "en",
      followsBrowser: true,
    },
    {
      name: "an answer that is no list",
      answer: async () => ({ locales: ["ru"] }),
      current: "en",
      followsBrowser: true,
    },
  ])("the shell's locales: $name", async ({ answer, current, followsBrowser }) => {
    const { state, setBrowserLocales } = page({ locales: ["en-GB"] });
    await state.start(answer);
    expect(state.current()).toBe(current);
    // Only a list that came from the web view follows the web view's later changes.
    setBrowserLocales(current === "ru" ? ["en-US"] : ["ru-RU"]);
    expect(state.current()).toBe(followsBrowser ? (current === "ru" ? "en" : "ru") : current);
  });

  it("a browser language change re-renders only under auto", async () => {
    const { state, heard, setBrowserLocales } = page({ stored: "en", locales: ["en-US"] });
    await state.start(null);
    setBrowserLocales(["ru-RU"]);
    expect(state.current()).toBe("en");
    expect(state.systemLanguage()).toBe("ru");
    state.setPreference("auto");
    expect(state.current()).toBe("ru");
    setBrowserLocales(["de", "en"]);
    expect(heard).toEqual(["en", "ru", "en"]);
  });
});
