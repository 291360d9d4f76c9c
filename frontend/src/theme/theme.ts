// The colour theme: the user's choice in local storage ("system" as its absence), resolved to a
// concrete theme on the document's `data-theme` attribute. "system" follows the operating
// system's dark or light preference while it is chosen.

export const THEMES = ["system", "dark", "light", "purple", "ocean", "forest", "amber"] as const;
export type ThemeChoice = (typeof THEMES)[number];
export type ResolvedTheme = Exclude<ThemeChoice, "system">;

export const THEME_STORAGE_KEY = "slatecue.theme";
const DEFAULT_THEME_COLOUR = "#15171b";

// Which of light and dark the window frame should use for a theme.
export function themeTone(theme: ResolvedTheme): "light" | "dark" {
  return theme === "light" ? "light" : "dark";
}

export interface ThemeEnvironment {
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  prefersDark: { matches: boolean; addEventListener(type: "change", listener: () => void): void } | null;
  root: HTMLElement | null;
  // Asks the window to use a tone (inside the desktop shell).
  setWindowTheme?: (tone: "light" | "dark" | null) => void;
}

export class ThemeState {
  private choice: ThemeChoice;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly env: ThemeEnvironment) {
    this.choice = readChoice(env.storage);
    env.prefersDark?.addEventListener("change", () => {
      if (this.choice === "system") this.apply();
    });
  }

  get current(): ThemeChoice {
    return this.choice;
  }

  resolved(): ResolvedTheme {
    if (this.choice !== "system") return this.choice;
    return this.env.prefersDark?.matches === false ? "light" : "dark";
  }

  setChoice(choice: ThemeChoice): void {
    if (choice === this.choice) return;
    this.choice = choice;
    try {
      if (choice === "system") this.env.storage?.removeItem(THEME_STORAGE_KEY);
      else this.env.storage?.setItem(THEME_STORAGE_KEY, choice);
    } catch {
      // Kept for this page's life only.
    }
    this.apply();
  }

  apply(): void {
    const theme = this.resolved();
    const root = this.env.root;
    if (root) {
      root.setAttribute("data-theme", theme);
      const colour = getComputedStyle(root).getPropertyValue("--bg").trim() || DEFAULT_THEME_COLOUR;
      let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
      if (!meta) {
        meta = document.createElement("meta");
        meta.name = "theme-color";
        document.head.append(meta);
      }
      meta.content = colour;
    }
    this.env.setWindowTheme?.(this.choice === "system" ? null : themeTone(theme));
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
}

function readChoice(storage: ThemeEnvironment["storage"]): ThemeChoice {
  try {
    const stored = storage?.getItem(THEME_STORAGE_KEY);
    return (THEMES as readonly string[]).includes(stored ?? "") && stored !== "system"
      ? (stored as ThemeChoice)
      : "system";
  } catch {
    return "system";
  }
}

function safeLocalStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export const themeState = new ThemeState({
  storage: typeof window !== "undefined" ? safeLocalStorage() : null,
  prefersDark:
    typeof window !== "undefined" && window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null,
  root: typeof document !== "undefined" ? document.documentElement : null,
});
