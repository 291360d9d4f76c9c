// What the panel's views share: the page's storages, which a locked-down page may refuse, and
// the text of a fragment's line range.

import { uiText } from "../i18n/uiText";
import { fragmentLabel } from "./catalog";

export function rangeText(startLine: number | null | undefined, endLine: number | null | undefined): string {
  const label = fragmentLabel(startLine, endLine);
  return "args" in label ? uiText(label.key, ...label.args) : uiText(label.key);
}

export function pageStorage(kind: "local" | "session"): Storage | null {
  try {
    return kind === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}
