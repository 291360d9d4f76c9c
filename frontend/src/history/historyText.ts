// How the history names an edit's author.

import { uiText } from "../i18n/uiText";
import { authorLabel, type HistoryEntry } from "./historyRules";

export function authorText(entry: HistoryEntry): string {
  const label = authorLabel(entry);
  return "name" in label ? label.name : uiText(label.key);
}
