// Which project the main screen opens at start.

import type { ProjectSummary } from "../backend/types";

export interface StartupChoice {
  // The shown library (already filtered).
  library: readonly ProjectSummary[];
  // The project a start-up import brought, if any.
  importedId: string | null;
  // The project the account's remembered workspace names; null for the draft, undefined when
  // nothing is remembered.
  rememberedId: string | null | undefined;
  // The chat without a project holds a draft or a queued message.
  draftChatPending: boolean;
  lastProject: string | null;
}

// The project id to open, or null for the new-project draft.
export function pickStartupProject(choice: StartupChoice): string | null {
  const listed = (id: string | null | undefined): id is string =>
    typeof id === "string" && choice.library.some((project) => project.id === id);
  if (listed(choice.importedId)) return choice.importedId;
  if (choice.rememberedId === null && choice.draftChatPending) return null;
  if (listed(choice.rememberedId)) return choice.rememberedId;
  if (listed(choice.lastProject)) return choice.lastProject;
  return choice.library[0]?.id ?? null;
}
