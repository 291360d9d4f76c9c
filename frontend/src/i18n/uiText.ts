// Interface texts, looked up by key so that each text is written once, in both languages.

import { currentLanguage, type Language } from "./language";
import texts from "./uiTexts.json";

export type TextKey = keyof typeof texts;
export type TextArg = string | number;

const table: Record<TextKey, readonly [string, string]> = texts as Record<TextKey, [string, string]>;

// Fills "{n}" with the n-th argument as text; a missing argument gives the empty text.
export function fillPlaceholders(text: string, args: readonly TextArg[]): string {
  return text.replace(/\{(\d+)\}/g, (_, n: string) => {
    const value = args[Number(n)];
    return value === undefined ? "" : String(value);
  });
}

export function uiTextIn(language: Language, key: TextKey, ...args: TextArg[]): string {
  const [ru, en] = table[key];
  return fillPlaceholders(language === "ru" ? ru : en, args);
}

// The text of `key` in the current language.
export function uiText(key: TextKey, ...args: TextArg[]): string {
  return uiTextIn(currentLanguage(), key, ...args);
}

const pluralRules: Record<Language, Intl.PluralRules> = {
  ru: new Intl.PluralRules("ru"),
  en: new Intl.PluralRules("en"),
};

// "1 карточка", "3 карточки", "5 карточек" by the language's CLDR cardinal rule.
export function cardCount(language: Language, n: number): string {
  switch (pluralRules[language].select(n)) {
    case "one":
      return uiTextIn(language, "cardCountOne", n);
    case "few":
      return uiTextIn(language, "cardCountFew", n);
    default:
      return uiTextIn(language, "cardCountMany", n);
  }
}

// A project titled with either language's "new project" text reads as the current language's,
// so a project made in one language and never renamed reads right in the other.
export function isDefaultProjectTitle(title: string): boolean {
  const [ru, en] = table.newProject;
  return title === ru || title === en;
}

export function projectTitle(title: string): string {
  return isDefaultProjectTitle(title) ? uiText("newProject") : title;
}

// Dates and times in the language's own conventions.
export function formatDateTime(language: Language, value: Date | number): string {
  return new Intl.DateTimeFormat(language === "ru" ? "ru-RU" : "en-US", {
    dateStyle: "medium",
    timeStyle: "short",
  }).format(value);
}

export function formatNumber(language: Language, value: number): string {
  return new Intl.NumberFormat(language === "ru" ? "ru-RU" : "en-US").format(value);
}
