// Translates texts of the back-end (error chains, progress messages) into the interface language
// with the message table: each row becomes a pattern that matches one whole ": "-separated part.

import rows from "./backendMessages.json";
import { currentLanguage, type Language } from "./language";
import { uiTextIn, type TextKey } from "./uiText";

// Codes that the back-end sends as a whole error text.
const CODES: Readonly<Record<string, TextKey>> = {
  SHARE_PROJECT_NOT_FOUND: "projectLinkUnavailable",
  SHARE_READ_ONLY: "projectLinkReadOnly",
  SHARE_VERSION_CONFLICT: "sharedSchemeConflict",
  INVALID_SYNC: "sharedSchemeInvalid",
  UNAUTHENTICATED: "projectShareSignIn",
};

interface Pattern {
  regex: RegExp;
  // The placeholder number of each capture, in the order the captures occur.
  slots: number[];
  target: string;
  sourceLength: number;
}

const PLACEHOLDER = /\{(\d+)\}/g;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function buildPatterns(target: Language): Pattern[] {
  const patterns = (rows as [string, string][]).map(([ru, en]) => {
    const source = target === "en" ? ru : en;
    const slots = [...source.matchAll(PLACEHOLDER)].map((match) => Number(match[1]));
    const pieces = source.split(/\{\d+\}/).map(escapeRegExp);
    return {
      regex: new RegExp(`(^|: )${pieces.join("(.+?)")}(?=$|: )`, "g"),
      slots,
      target: target === "en" ? en : ru,
      sourceLength: source.length,
    };
  });
  // Fewest slots first, then the longest source; the sort is stable, so table order breaks ties.
  return patterns.sort((a, b) => a.slots.length - b.slots.length || b.sourceLength - a.sourceLength);
}

const patternCache = new Map<Language, Pattern[]>();

function patternsFor(language: Language): Pattern[] {
  let patterns = patternCache.get(language);
  if (!patterns) {
    patterns = buildPatterns(language);
    patternCache.set(language, patterns);
  }
  return patterns;
}

export function translateMessage(text: string, language: Language = currentLanguage()): string {
  const code = Object.hasOwn(CODES, text) ? CODES[text] : undefined;
  if (code !== undefined) return uiTextIn(language, code);
  let result = text;
  for (const pattern of patternsFor(language)) {
    // A replacer function, so a "$&" or "$1" inside a captured value stays as it is.
    result = result.replace(pattern.regex, (...match: unknown[]) => {
      const lead = match[1] as string;
      const captures = match.slice(2, 2 + pattern.slots.length) as string[];
      return (
        lead +
        pattern.target.replace(PLACEHOLDER, (_, n: string) => {
          const index = pattern.slots.indexOf(Number(n));
          return index < 0 ? "" : (captures[index] ?? "");
        })
      );
    });
  }
  return result;
}
