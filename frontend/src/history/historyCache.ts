// The timeline list per project, reused while it is younger than 1.5 s, so that pointing at the
// history button can load it early and opening the dialog right after does not read it again.

import type { BackendClient } from "../backend";
import { readEntries, type HistoryEntry } from "./historyRules";

export const LIST_FRESH_MS = 1_500;

interface Kept {
  at: number;
  entries: Promise<HistoryEntry[]>;
}

const lists = new Map<string, Kept>();

export function loadHistory(
  backend: Pick<BackendClient, "history">,
  projectId: string,
  force = false,
  now = Date.now(),
): Promise<HistoryEntry[]> {
  const kept = lists.get(projectId);
  if (!force && kept && now - kept.at < LIST_FRESH_MS) return kept.entries;
  const entries = backend.history(projectId).then(readEntries);
  const record = { at: now, entries };
  lists.set(projectId, record);
  entries.catch(() => {
    if (lists.get(projectId) === record) lists.delete(projectId);
  });
  return entries;
}

// After the project changes the next opening reads the list again.
export function forgetHistory(projectId: string): void {
  lists.delete(projectId);
}
