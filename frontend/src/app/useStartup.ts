// Start-up of the main screen, once for the page's life: settings, library, start-up import and
// account in parallel, then the project to open; and the import events from then on.

import { useEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend";
import type { AccountProfile, ProjectSummary, SettingsView } from "../backend/types";
import { draftChatPending, rememberedWorkspace } from "../chats/chatStorage";
import { describeError } from "../i18n/describeError";
import type { ReplySequence } from "../library/libraryFilter";
import { preloadMainParts } from "./lazyParts";
import type { MainControllers } from "./mainControllers";
import type { NoticeCenter } from "./notices";
import { pickStartupProject } from "./startupProject";

export interface StartupSteps {
  backend: BackendClient;
  storage: Storage | null;
  notices: NoticeCenter;
  listSequence: ReplySequence;
  fail(error: unknown): void;
  // The library as the sidebar shows it.
  filter(list: readonly ProjectSummary[]): ProjectSummary[];
  gotSettings(settings: SettingsView): void;
  gotAccount(profile: AccountProfile | null): void;
  gotLibrary(list: ProjectSummary[]): void;
  openProject(id: string): Promise<void>;
  newProject(): void;
  // An import finished for this project: reopen it when it is the open one.
  imported(id: string): void;
}

// Answers whether start-up is still running (the body shows "Opening library…" meanwhile).
export function useStartup(steps: StartupSteps): boolean {
  const [starting, setStarting] = useState(true);
  const latest = useRef(steps);
  latest.current = steps;

  useEffect(() => {
    let live = true;
    const now = () => latest.current;
    const stopImports = now().backend.imports((event) => {
      if (event.error) now().notices.show(describeError(event.error), true);
      else if (event.id) now().imported(event.id);
    });

    // Anything that throws outside the guarded steps still becomes a notice, and start-up ends
    // either way, so the page never stays on its start-up screen.
    const start = async () => {
      const { backend, listSequence, notices, fail, storage } = now();
      const ticket = listSequence.next();
      const [settingsAnswer, listAnswer, importAnswer, profileAnswer] = await Promise.allSettled([
        backend.settings(),
        backend.list(),
        backend.startupImport(),
        backend.accountProfile(),
      ]);
      if (!live) return;
      // One notice shows at a time, so the library's failure, which matters most, comes last.
      let importedId: string | null = null;
      if (importAnswer.status === "fulfilled") {
        if (importAnswer.value?.error) notices.show(describeError(importAnswer.value.error), true);
        importedId = importAnswer.value?.id ?? null;
      } else fail(importAnswer.reason);
      let lastProject: string | null = null;
      if (settingsAnswer.status === "fulfilled") {
        now().gotSettings(settingsAnswer.value);
        lastProject = settingsAnswer.value.preferences?.lastProject ?? null;
      } else fail(settingsAnswer.reason);
      // A failure to reach the account service counts as signed out.
      const profile = profileAnswer.status === "fulfilled" ? profileAnswer.value : null;
      now().gotAccount(profile);
      const profileId = typeof profile?.id === "string" ? profile.id : null;
      let list: ProjectSummary[] = [];
      if (listAnswer.status === "fulfilled") list = listAnswer.value;
      else fail(listAnswer.reason);
      if (listSequence.isLatest(ticket)) now().gotLibrary(list);

      const pick = pickStartupProject({
        library: now().filter(list),
        importedId,
        rememberedId: rememberedWorkspace(storage, profileId),
        draftChatPending: draftChatPending(storage, profileId),
        lastProject,
      });
      if (pick === null) now().newProject();
      else {
        try {
          await now().openProject(pick);
        } catch (error) {
          fail(error);
          now().newProject();
        }
      }
    };
    start()
      .catch((error: unknown) => {
        if (live) now().fail(error);
      })
      .finally(() => {
        if (live) setStarting(false);
      });
    return () => {
      live = false;
      stopImports();
    };
  }, []);

  return starting;
}

// Start-up over the main screen's controllers; once the library is shown, the diagram and the
// renderer load in the background.
export function useMainStartup(
  backend: BackendClient,
  storage: Storage | null,
  c: MainControllers,
  filter: (list: readonly ProjectSummary[]) => ProjectSummary[],
): boolean {
  const starting = useStartup({
    backend,
    storage,
    notices: c.notices,
    listSequence: c.library.sequence,
    fail: c.fail,
    filter,
    gotSettings: c.settings.apply,
    gotAccount: c.account.gotProfile,
    gotLibrary: c.library.got,
    openProject: c.workspace.loadAndShow,
    newProject: c.workspace.openDraftAutomatically,
    imported: c.actions.importFinished,
  });
  useEffect(() => {
    if (!starting) preloadMainParts();
  }, [starting]);
  return starting;
}
