// The interface language: the user's preference ("auto", "ru" or "en", kept in local storage),
// the system language worked out from a list of locale names, and the listeners that re-render
// the page when the current language changes.

export type Language = "ru" | "en";
export type LanguagePreference = "auto" | Language;

export const LANGUAGE_STORAGE_KEY = "fernhold.language";

// The first locale whose language part is Russian or English decides; a list with neither gives
// English, an empty list gives null (the caller then asks elsewhere).
export function languageFromLocales(locales: readonly string[]): Language | null {
  if (locales.length === 0) return null;
  for (const locale of locales) {
    const part = locale.toLowerCase().split(/[-_]/, 1)[0];
    if (part === "ru" || part === "en") return part;
  }
  return "en";
}

// What the language state needs of the page; tests hand in their own.
export interface LanguageEnvironment {
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  // The web view's preferred languages, else its single language.
  webViewLocales: () => readonly string[];
  // Calls the listener whenever the web view reports a change of its languages.
  onWebViewLanguageChange: (listener: () => void) => void;
  // The document's root element, whose `lang` follows the current language.
  root: { setAttribute(name: string, value: string): void } | null;
}

export class LanguageState {
  private preference: LanguagePreference;
  private system: Language;
  // The shell's locale list, when it gave a non-empty one; it does not change while running.
  private shellLocales: readonly string[] | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly env: LanguageEnvironment) {
    this.preference = readPreference(env.storage);
    this.system = languageFromLocales(env.webViewLocales()) ?? "en";
    env.onWebViewLanguageChange(() => {
      if (this.shellLocales !== null) return;
      const next = languageFromLocales(this.env.webViewLocales()) ?? "en";
      if (next === this.system) return;
      const before = this.current();
      this.system = next;
      if (this.current() !== before) this.changed();
    });
  }

  // Takes the shell's locale list (inside the desktop shell); a failure or an empty list leaves
  // the web view's list in charge. Sets the document's language and notifies listeners.
  async start(systemLocales: (() => Promise<unknown>) | null): Promise<void> {
    if (systemLocales !== null) {
      let locales: string[] = [];
      try {
        const answer = await systemLocales();
        if (Array.isArray(answer)) locales = answer.filter((item): item is string => typeof item === "string");
      } catch {
        // Counts as an empty list.
      }
      const fromShell = languageFromLocales(locales);
      if (fromShell !== null) {
        this.shellLocales = locales;
        this.system = fromShell;
      }
    }
    this.changed();
  }

  current(): Language {
    return this.preference === "auto" ? this.system : this.preference;
  }

  systemLanguage(): Language {
    return this.system;
  }

  languagePreference(): LanguagePreference {
    return this.preference;
  }

  setPreference(preference: LanguagePreference): void {
    if (preference === this.preference) return;
    this.preference = preference;
    try {
      if (preference === "auto") this.env.storage?.removeItem(LANGUAGE_STORAGE_KEY);
      else this.env.storage?.setItem(LANGUAGE_STORAGE_KEY, preference);
    } catch {
      // Kept for this page's life only.
    }
    this.changed();
  }

  // Runs `listener` after every change of the current language; answers the unsubscribe.
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private changed(): void {
    this.env.root?.setAttribute("lang", this.current());
    for (const listener of [...this.listeners]) listener();
  }
}

function readPreference(storage: LanguageEnvironment["storage"]): LanguagePreference {
  try {
    const stored = storage?.getItem(LANGUAGE_STORAGE_KEY);
    return stored === "ru" || stored === "en" ? stored : "auto";
  } catch {
    return "auto";
  }
}

function pageEnvironment(): LanguageEnvironment {
  const hasWindow = typeof window !== "undefined";
  let storage: LanguageEnvironment["storage"] = null;
  try {
    storage = hasWindow ? window.localStorage : null;
  } catch {
    storage = null;
  }
  return {
    storage,
    webViewLocales: () => {
      if (typeof navigator === "undefined") return [];
      if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
      return navigator.language ? [navigator.language] : [];
    },
    onWebViewLanguageChange: (listener) => {
      if (hasWindow) window.addEventListener("languagechange", listener);
    },
    root: typeof document !== "undefined" ? document.documentElement : null,
  };
}

// The page's one language state.
export const languageState = new LanguageState(pageEnvironment());

export const currentLanguage = (): Language => languageState.current();
export const setLanguagePreference = (preference: LanguagePreference): void => languageState.setPreference(preference);
export const subscribeLanguage = (listener: () => void): (() => void) => languageState.subscribe(listener);
