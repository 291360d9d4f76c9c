// The main screen's background work over the controllers: the profile and update polls, the open
// project's changed sources, the map and chat syncs while signed in, the browser sign-in, and the
// conflicts brought again with each project view shown.

import { useEffect } from "react";
import type { BackendClient } from "../backend";
import { useMapSync } from "../account/useMapSync";
import { projectsToSync } from "../chats/chatSync";
import { useChatSync } from "../chats/useChatSync";
import type { MainControllers } from "./mainControllers";
import type { ShownScreen } from "./shownWorkspace";
import { useAccountPolls, useChangedSources } from "./usePolls";

// Answers the open project's cards whose sources changed since they were written.
export function useMainSyncs(
  backend: BackendClient,
  c: MainControllers,
  shown: ShownScreen,
  accountId: string | null,
): readonly string[] {
  const { account, workspace, library, assistant, sync } = c;
  const { view, openId } = shown;
  useAccountPolls(backend, account.generationNow, account.gotProfile, account.setUpdateVersion);
  const changedCards = useChangedSources(backend, workspace.store, openId);
  useMapSync(sync.loop, accountId);
  useChatSync({
    store: c.chatStore,
    accountId,
    request: (request) => backend.projectChat(request),
    projects: () => {
      const signedIn = account.accountId();
      if (signedIn === null) return [];
      return projectsToSync(c.chatStore, signedIn, workspace.openProjectId(), library.projects ?? []).filter(
        // Not while it is being removed, nor while its assistant request runs: its answer is still
        // to be stored.
        (id) => !library.removing.has(id) && id !== assistant.session.running?.key.projectId,
      );
    },
    openProject: openId,
    onChanged: () => {
      assistant.chatsSynced();
      void library.reload();
    },
  });
  useEffect(() => account.watchSignIn(), [account]);

  // Each project view shown (opened or reloaded) brings its conflicts again.
  useEffect(() => {
    if (view !== null) void sync.loadConflicts(view.project.projectId);
  }, [view, sync]);
  return changedCards;
}
