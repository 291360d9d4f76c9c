// The library as the sidebar shows it, and the shared links it is filtered by: projects without
// cards stay hidden unless they are shared or their chat has messages.

import { useCallback, useMemo } from "react";
import { useProjectLinks } from "../account/useProjectLinks";
import type { BackendClient } from "../backend";
import type { ProjectSummary } from "../backend/types";
import { hasLiveChat } from "../chats/chatStorage";
import { filterLibrary } from "../library/libraryFilter";
import type { MainControllers } from "./mainControllers";
import { useCell } from "./stateCell";

export type MainLibrary = ReturnType<typeof useMainLibrary>;

export function useMainLibrary(backend: BackendClient, storage: Storage | null, c: MainControllers) {
  const { guard, workspace, library: list, account } = c;
  const { projects: read } = useCell(list.cell);
  // The links loop reads the newest state when it runs.
  const { links, conflicting, share, settle } = useProjectLinks(backend, storage, {
    accountId: account.accountId,
    blocked: () => guard.busy || workspace.editingCard !== null,
    openProjectId: () => workspace.openProjectId(),
    show: (shown) => workspace.showProject(shown),
    reloadLibrary: list.reload,
    linkGone: workspace.openDraftAutomatically,
  });
  const linkedIds = useMemo(() => new Set(links.map((link) => link.projectId)), [links]);
  const filter = useCallback(
    (projects: readonly ProjectSummary[]) =>
      filterLibrary(projects, {
        linkedProjectIds: linkedIds,
        hasLiveChat: (id) => hasLiveChat(storage, account.accountId(), id),
      }),
    [linkedIds, storage, account],
  );
  const shown = useMemo(() => (read === null ? null : filter(read)), [read, filter]);
  return { read, shown, filter, links, conflicting, share, settle };
}
