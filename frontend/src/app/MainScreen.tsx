// The one main screen: the sidebar with the library, the workspace (top bar, body, side panels),
// the notice area and the modals. It owns no project data: everything shown is the last answer
// of a command, held by the controllers; the screen reads them and lays out the page.

import { useCallback, useEffect, useMemo, useState } from "react";
import type { BackendClient } from "../backend";
import type { SettingsView } from "../backend/types";
import { useMapSync } from "../account/useMapSync";
import { projectsToSync } from "../chats/chatSync";
import { useChatSync } from "../chats/useChatSync";
import { uiText } from "../i18n/uiText";
import { SidebarResizer } from "../library/SidebarResizer";
import { readSidebarWidth, storeSidebarWidth } from "../library/sidebarWidth";
import { useCardPrompts } from "../map/cards/CardDetailsPanel";
import { HistoryDialog } from "../map/cards/cardDialogTable";
import { rememberFocusedCard } from "../map/cards/cardSearch";
import { NoticeBar } from "../notice/NoticeBar";
import { isEmptyMap } from "../project/emptyMap";
import { useBusyLabel, useLanguage, useNotice } from "../ui/hooks";
import { profileId } from "../account/accountSession";
import type { HistoryScope } from "./dialogs";
import type { DialogScreen } from "./dialogScreen";
import { GlobalShortcuts } from "./GlobalShortcuts";
import { preloadMainParts } from "./lazyParts";
import { createMainControllers } from "./mainControllers";
import { mainDialogs } from "./mainDialogs";
import { ModalHost } from "./ModalHost";
import { useMainLibrary } from "./useMainLibrary";
import { linkedFolders, shownWorkspace } from "./shownWorkspace";
import { Sidebar } from "./Sidebar";
import { useCell } from "./stateCell";
import { useAccountPolls, useChangedSources } from "./usePolls";
import { useStartup } from "./useStartup";
import { useWorkspace } from "./workspace";
import { SourcesPanel, WorkspaceBody } from "./WorkspaceBody";

function pageStore(name: "localStorage" | "sessionStorage"): Storage | null {
  try {
    return window[name];
  } catch {
    return null;
  }
}

function pageDatabase(): IDBFactory | null {
  try {
    return window.indexedDB ?? null;
  } catch {
    return null;
  }
}

export interface MainScreenProps {
  backend: BackendClient;
  storage?: Storage | null;
}

export function MainScreen({ backend, storage = pageStore("localStorage") }: MainScreenProps) {
  useLanguage();
  const [c] = useState(() =>
    createMainControllers({
      backend,
      storage,
      sessionStorage: () => pageStore("sessionStorage"),
      database: pageDatabase,
      reviewStorage: () => pageStore("localStorage"),
      sourcesReady: () => SourcesPanel.ready(),
    }),
  );
  const { guard, notices, fail, workspace, sync, account: accountSession, library: libraryList, assistant } = c;
  const busyLabel = useBusyLabel(guard);
  const busy = busyLabel !== "";
  const notice = useNotice(notices);
  const { request: dialog } = useCell(c.dialogs.cell);
  const { account, updateVersion } = useCell(accountSession.cell);
  const accountId = profileId(account);
  const { open, nav, editingCard } = useWorkspace(workspace.store);
  const { status: syncStatus, running: syncRunning, conflicts } = useCell(sync.cell);
  const { run } = useCell(c.runs.cell);
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [sidebarWidth, setSidebarWidth] = useState(() => readSidebarWidth(storage));
  const [linkConflictOpen, setLinkConflictOpen] = useState(false);
  const [, setActiveChat] = useState<string | null>(null);

  // The library as read and as shown, and the shared links.
  const {
    read: rawLibrary,
    shown: library,
    filter,
    links,
    conflicting,
    share,
    settle,
  } = useMainLibrary(backend, storage, c);

  const reloadSettings = useCallback(async () => {
    try {
      setSettings(await backend.settings());
    } catch (error) {
      fail(error);
    }
  }, [backend, fail]);

  // Start-up: settings, library, start-up import and account in parallel, then the project.
  const starting = useStartup({
    backend,
    storage,
    notices,
    listSequence: libraryList.sequence,
    fail,
    filter,
    gotSettings: setSettings,
    gotAccount: accountSession.gotProfile,
    gotLibrary: libraryList.got,
    openProject: workspace.loadAndShow,
    newProject: workspace.openDraftAutomatically,
    imported: c.actions.importFinished,
  });
  // Once the library is shown: the diagram and the renderer load in the background.
  useEffect(() => {
    if (!starting) preloadMainParts();
  }, [starting]);

  // Periodic work: the profile and the update, changed sources, the map and chat syncs.
  useAccountPolls(backend, accountSession.generationNow, accountSession.gotProfile, accountSession.setUpdateVersion);
  const { view, project, cardsById, trail, folders, editable } = useMemo(() => shownWorkspace(open, nav), [open, nav]);
  const linkedView = useMemo(() => linkedFolders(view), [view]);
  const openId = view?.project.projectId ?? null;
  const focusedId = trail.at(-1)?.id ?? null;
  const changedCards = useChangedSources(backend, workspace.store, openId);
  useMapSync(sync.loop, accountId);
  useChatSync({
    store: c.chatStore,
    accountId,
    request: (request) => backend.projectChat(request),
    projects: () => {
      const signedIn = accountSession.accountId();
      if (signedIn === null) return [];
      return projectsToSync(c.chatStore, signedIn, workspace.openProjectId(), libraryList.projects ?? []).filter(
        // Not while it is being removed, nor while its assistant request runs: its answer is still
        // to be stored.
        (id) => !libraryList.removing.has(id) && id !== assistant.session.running?.key.projectId,
      );
    },
    openProject: openId,
    onChanged: () => {
      assistant.chatsSynced();
      void libraryList.reload();
    },
  });
  useEffect(() => accountSession.watchSignIn(), [accountSession]);

  // Each project view shown (opened or reloaded) brings its conflicts again.
  useEffect(() => {
    if (view !== null) void sync.loadConflicts(view.project.projectId);
  }, [view, sync]);
  useEffect(() => {
    if (openId !== null && focusedId !== null) rememberFocusedCard(openId, focusedId);
    // Editing ends when the focus moves to another card or project.
    workspace.setEditing(null);
  }, [openId, focusedId, workspace]);
  // After every change of the screen the assistant's queue may send its next message.
  const aiConnected = settings?.aiConnected ?? false;
  useEffect(() => assistant.pump({ dialogOpen: dialog !== null, aiConnected }));
  useEffect(() => assistant.pumpOnSessionChanges(), [assistant]);

  const prompts = useCardPrompts(backend, openId, focusedId, view !== null && isEmptyMap(view.project), fail);
  // The history dialog opens once its module is here, so it shows no loading state in between.
  const openHistory = useCallback(
    (cardId: string | null, selection: string[], scope: HistoryScope) =>
      void HistoryDialog.ready().then(() => c.dialogs.open({ type: "history", cardId, selection, scope })),
    [c],
  );
  const openCardSearch = useCallback(() => c.dialogs.open({ type: "card-search" }), [c]);

  const screen: DialogScreen = {
    backend,
    guard,
    busy,
    settings,
    aiConnected,
    accountId,
    view,
    linkedView,
    project,
    cardsById,
    openId,
    focusedId,
    folders,
    editable,
    setDialog: c.dialogs.set,
    closeDialog: c.dialogs.close,
  };
  const dialogRenderers = mainDialogs(screen, c, {
    storage,
    account,
    library: rawLibrary,
    shown: filter,
    links,
    share,
    conflicts,
    run,
    prompts,
    applySettings: setSettings,
    reloadSettings,
  });
  const linkConflict = conflicting !== null && accountId !== null;

  return (
    <div className="app-shell" style={{ gridTemplateColumns: `${sidebarWidth}px 0px minmax(0, 1fr)` }}>
      <Sidebar
        backend={backend}
        library={library}
        openId={openId}
        busy={busy}
        settings={settings}
        applySettings={setSettings}
        account={account}
        accountId={accountId}
        updateVersion={updateVersion}
        syncRunning={syncRunning}
        syncStatus={syncStatus}
        editing={editingCard !== null}
        openDialog={c.dialogs.open}
        onOpenProject={c.actions.openProject}
        onNewProject={workspace.newProject}
        onProjectAction={c.actions.onLibraryAction}
        onInstallUpdate={accountSession.installUpdate}
        onSync={sync.syncNow}
        onSignIn={accountSession.signIn}
      />
      <SidebarResizer
        width={sidebarWidth}
        onResize={setSidebarWidth}
        onCommit={(width) => storeSidebarWidth(storage, width)}
      />
      <WorkspaceBody
        backend={backend}
        controllers={c}
        busyLabel={busyLabel}
        starting={starting}
        settings={settings}
        accountId={accountId}
        project={project}
        cardsById={cardsById}
        trail={trail}
        folders={folders}
        editable={editable}
        view={view}
        linkedView={linkedView}
        changedCards={changedCards}
        libraryEmpty={library !== null && library.length === 0}
        conflictCount={view !== null ? conflicts.length : 0}
        linkConflict={linkConflict}
        onLinkConflict={() => setLinkConflictOpen(true)}
        prompts={prompts}
        openHistory={openHistory}
        onActiveChat={setActiveChat}
      />
      <GlobalShortcuts
        workspace={workspace}
        guard={guard}
        canvas={c.canvas}
        dialogOpen={dialog !== null}
        openSources={c.sources.open}
        openCardSearch={openCardSearch}
      />
      <NoticeBar notice={notice} onDismiss={() => notices.dismiss()} />
      <ModalHost
        request={dialog}
        renderers={dialogRenderers}
        setDialog={c.dialogs.open}
        backend={backend}
        aiConnected={aiConnected}
        run={run}
        session={assistant.session}
        linkConflict={
          linkConflictOpen && linkConflict
            ? {
                busy,
                onChoose: (mode) =>
                  c.actions.exclusive(uiText(mode === "shared" ? "useSharedVersion" : "publishMyVersion"), async () => {
                    await settle(mode);
                    setLinkConflictOpen(false);
                  }),
                onClose: () => setLinkConflictOpen(false),
              }
            : null
        }
      />
    </div>
  );
}
