// The workspace's top bar over what is open: the route and its steps, the view's mode, the
// folders and sources, the history, the runs a connected AI offers, and the conflicts.

import { loadHistory } from "../history/historyCache";
import { HistoryDialog } from "../map/cards/cardDialogTable";
import { isEmptyMap } from "../project/emptyMap";
import type { ReadingTrail } from "../reading/ReadingWorkspace";
import { TopBar } from "../workspace/TopBar";
import { SourcesPanel } from "./lazyParts";
import { goBack, goForward, goToStep } from "./route";
import type { WorkspaceScope } from "./workspaceScope";

export interface WorkspaceTopBarProps {
  scope: WorkspaceScope;
  // The study branch the reading workspace shows.
  readingTrail: ReadingTrail | null;
  conflictCount: number;
  // The shared link's conflict waits to be settled.
  linkConflict: boolean;
  onLinkConflict: () => void;
}

export function WorkspaceTopBar({
  scope,
  readingTrail,
  conflictCount,
  linkConflict,
  onLinkConflict,
}: WorkspaceTopBarProps) {
  const { backend, c, shown, aiConnected, busyLabel, busy } = scope;
  const { mode, sourcesOpen, editingCard } = scope.state;
  const { open, nav, view, trail, cardsById, folders, editable, focusedId } = shown;
  const { runs, sources, fail } = c;
  const setDialog = c.dialogs.open;
  const navigate = c.workspace.navigate;
  return (
    <TopBar
      mode={mode}
      trail={trail}
      studyTrail={mode === "reading" ? readingTrail : null}
      canBack={open.kind === "project" && nav.route.length > 1}
      canForward={open.kind === "project" && nav.forward.some((id) => cardsById.has(id) && !nav.route.includes(id))}
      folderCount={folders.length}
      showFolders={open.kind !== "none"}
      sourcesOpen={sourcesOpen}
      busyLabel={busyLabel}
      onBack={() => navigate(goBack(nav))}
      onForward={() => navigate(goForward(nav, (id) => cardsById.has(id)))}
      onStep={(index) => navigate(goToStep(nav, index))}
      onMode={c.actions.switchMode}
      onFolders={c.actions.openFolders}
      onSources={sources.toggle}
      onPreloadSources={SourcesPanel.preload}
      onHistory={view ? () => scope.openHistory(focusedId, [], "project") : undefined}
      onResearch={
        view && aiConnected && editable && folders.length > 0 && !scope.mobile
          ? () => setDialog({ type: "research" })
          : undefined
      }
      onRefresh={
        view && aiConnected && editable && folders.length > 0 && scope.stale.size > 0
          ? () => void runs.refresh().catch(fail)
          : undefined
      }
      onAsk={
        mode === "scheme" && view && aiConnected && editable && !isEmptyMap(view.project)
          ? () => setDialog({ type: "map-question" })
          : undefined
      }
      conflictCount={conflictCount}
      conflictsDisabled={editingCard !== null}
      onConflicts={() => setDialog({ type: "conflicts" })}
      linkConflict={linkConflict}
      linkConflictDisabled={editingCard !== null || busy}
      onLinkConflict={onLinkConflict}
      onPreloadHistory={() => {
        HistoryDialog.preload();
        if (view) loadHistory(backend, view.project.projectId).catch(() => undefined);
      }}
    />
  );
}
