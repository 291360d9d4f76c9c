// The one main screen: the sidebar with the library, the top bar, the body (start composer,
// diagram view or empty library), the sources panel, the notice area and one dialog at a time.
// It owns no project data: everything shown is the last answer of a command.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { type BackendClient } from "../backend";
import type { Card, Project, ProjectFolder, ProjectSummary, SettingsView } from "../backend/types";
import { MessageFiles } from "../assistant/messageFiles";
import { hasLiveChat } from "../chats/chatStorage";
import { ChatStore } from "../chats/chatStore";
import { projectsToSync } from "../chats/chatSync";
import { useChatSync } from "../chats/useChatSync";
import { DraftStore } from "../documents/drafts";
import { projectFolders } from "../folders/folderTasks";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { filterLibrary } from "../library/libraryFilter";
import { SidebarResizer } from "../library/SidebarResizer";
import { readSidebarWidth, storeSidebarWidth } from "../library/sidebarWidth";
import { NoticeBar } from "../notice/NoticeBar";
import { useCardPrompts } from "../map/cards/CardDetailsPanel";
import { rememberFocusedCard } from "../map/cards/cardSearch";
import { isEmptyMap } from "../project/emptyMap";
import { useBusyLabel, useLanguage, useNotice } from "../ui/hooks";
import type { MapCanvasHandle } from "../map/canvas/MapCanvas";
import { BusyGuard } from "./busy";
import type { DialogRenderers } from "./DialogHost";
import { ModalHost } from "./ModalHost";
import { afterClose, type DialogRequest, type HistoryScope } from "./dialogs";
import { GlobalShortcuts } from "./GlobalShortcuts";
import { SourcesHost } from "../sources/sourcesHost";
import { preloadMainParts } from "./lazyParts";
import { NoticeCenter } from "./notices";
import { useAccountPolls, useChangedSources } from "./usePolls";
import { useMapSync } from "../account/useMapSync";
import { useProjectLinks } from "../account/useProjectLinks";
import { Sidebar } from "./Sidebar";
import { SourcesPanel, WorkspaceBody } from "./WorkspaceBody";
import type { DialogScreen } from "./dialogScreen";
import { accountDialogs } from "../account/accountDialogTable";
import { assistantDialogs } from "../assistant/assistantDialogTable";
import { folderDialogs } from "../folders/folderDialogTable";
import { projectDialogs } from "../library/projectDialogTable";
import { cardDialogs, HistoryDialog } from "../map/cards/cardDialogTable";
import { runDialogs } from "../runs/runDialogTable";
import { settingsDialogs } from "../settings/settingsDialogTable";
import { useStartup } from "./useStartup";
import { useCell } from "./stateCell";
import { useWorkspace } from "./workspace";
import { WorkspaceController, canEdit } from "./workspaceController";
import { SyncController } from "../account/syncController";
import { ProjectActions } from "./projectActions";
import { AccountSession, profileId } from "../account/accountSession";
import { LibraryController } from "../library/libraryController";
import { AssistantScreen } from "../assistant/assistantHost";
import { FolderBinding } from "../folders/folderBinding";
import { RunController } from "../runs/runController";

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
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

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The one-card map the diagram view shows for the new-project draft.
function draftProject(folders: ProjectFolder[]): Project {
  const title = folders[0]?.name ?? uiText("newProject");
  return {
    schemaVersion: 1,
    projectId: "draft",
    title,
    rootCardId: "overview",
    cards: [{ id: "overview", title, body: "", position: { x: 0, y: 0 } }],
  };
}

export interface MainScreenProps {
  backend: BackendClient;
  storage?: Storage | null;
}

export function MainScreen({ backend, storage = pageStorage() }: MainScreenProps) {
  useLanguage();
  const guard = useMemo(() => new BusyGuard(), []);
  const documentDrafts = useMemo(() => new DraftStore(storage), [storage]);
  const notices = useMemo(() => new NoticeCenter(), []);
  const busyLabel = useBusyLabel(guard);
  const notice = useNotice(notices);
  const busy = busyLabel !== "";

  const [settings, setSettings] = useState<SettingsView | null>(null);
  const fail = useCallback((error: unknown) => notices.show(describeError(error), true), [notices]);
  // The library as read, hidden projects included.
  const [libraryList] = useState(() => new LibraryController(backend, (error) => fail(error)));
  const { projects: rawLibrary } = useCell(libraryList.cell);
  const reloadLibrary = libraryList.reload;
  // The account signed in to, and the program's update on offer.
  const [accountSession] = useState(
    () =>
      new AccountSession({
        backend,
        guard,
        notices,
        accountChanged: () => void reloadLibrary(),
        signedInOrOut: () => {
          setDialog((was) =>
            was && (was.type === "account" || was.type === "share" || was.type === "map-clarification") ? null : was,
          );
          sync.resetStatus();
          const openNow = workspace.openProjectId();
          if (openNow !== null) void sync.loadConflicts(openNow);
        },
        fail: (error) => fail(error),
      }),
  );
  const { account, updateVersion } = useCell(accountSession.cell);
  const accountId = profileId(account);
  // What is open, its route, view mode, preset, selection, the sources panel and the edited card.
  const [workspace] = useState(
    () =>
      new WorkspaceController({
        backend,
        storage,
        accountId: accountSession.accountId,
        fail: (error) => fail(error),
        draftOpened: () => sync.clearConflicts(),
      }),
  );
  const { open, nav, editingCard } = useWorkspace(workspace.store);
  const { showProject, loadAndShow, newProject, openCard } = workspace;
  const canvas = useRef<MapCanvasHandle>(null);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [sidebarWidth, setSidebarWidth] = useState(() => readSidebarWidth(storage));
  // The map sync, its status and the open project's card conflicts.
  const [sync] = useState(
    () =>
      new SyncController({
        backend,
        storage,
        workspace,
        guard,
        accountId: accountSession.accountId,
        reloadLibrary: () => reloadLibrary(),
        closeDialog: () => setDialog(null),
        synced: () => notices.show(uiText("mapsSynced")),
        fail: (error) => fail(error),
      }),
  );
  const { status: syncStatus, running: syncRunning, conflicts } = useCell(sync.cell);
  // The long AI runs, their progress and where their results lead.
  const [runs] = useState(
    () =>
      new RunController({
        backend,
        guard,
        workspace,
        notice: (text) => notices.show(text),
        openDialog: (request) => setDialog(request),
        afterProjectChange: () => afterProjectChange(),
        reloadLibrary: () => reloadLibrary(),
        requestSync: sync.requestSync,
      }),
  );
  const { run } = useCell(runs.cell);

  // The sources panel: what it covers, where it opens, the way back from a review.
  const [sources] = useState(
    () => new SourcesHost({ workspace, panelReady: () => SourcesPanel.ready(), storage: pageStorage }),
  );
  const openSources = sources.open;
  // The links loop reads the newest state when it runs.
  const { links, conflicting, share, settle } = useProjectLinks(backend, storage, {
    accountId: accountSession.accountId,
    blocked: () => guard.busy || workspace.editingCard !== null,
    openProjectId: () => workspace.openProjectId(),
    show: (shown) => showProject(shown),
    reloadLibrary: () => reloadLibrary(),
    linkGone: () => workspace.openDraftAutomatically(),
  });
  const [linkConflictOpen, setLinkConflictOpen] = useState(false);

  // The project chats kept in the page's storage; a write it refuses stays in memory, with a notice.
  const chatStore = useMemo(
    () => new ChatStore({ storage, onStorageFailure: () => notices.show(uiText("chatStorageFailed"), true) }),
    [storage, notices],
  );
  const messageFiles = useMemo(
    () => new MessageFiles(pageDatabase(), () => notices.show(uiText("messageFilesInMemory"), true)),
    [notices],
  );
  const [, setActiveChat] = useState<string | null>(null);
  // The folders of what is open, and the draft made into a project.
  const [folderBinding] = useState(
    () => new FolderBinding({ backend, guard, workspace, reloadLibrary: () => reloadLibrary() }),
  );
  // The map assistant, its side panels and the messages the screen sends it.
  const [assistant] = useState(
    () =>
      new AssistantScreen({
        backend,
        store: chatStore,
        guard,
        files: messageFiles,
        workspace,
        folders: folderBinding,
        accountId: accountSession.accountId,
        reloadLibrary: () => reloadLibrary(),
        requestSync: sync.requestSync,
        openDialog: (request) => setDialog(request),
        showWholeMap: () => canvas.current?.showAll?.(),
        notice: (text, error) => notices.show(text, error),
      }),
  );
  const session = assistant.session;
  // What the user does to projects: open, the library's actions, saving, the view mode.
  const [actions] = useState(
    () =>
      new ProjectActions({
        backend,
        guard,
        notices,
        workspace,
        library: libraryList,
        sync,
        folders: folderBinding,
        files: messageFiles,
        storage,
        sessionStorage: sessionStore,
        accountId: accountSession.accountId,
        openDialog: (request) => setDialog(request),
        fail: (error) => fail(error),
      }),
  );
  const { exclusive, afterProjectChange, openDocument } = actions;

  const linkedIds = useMemo(() => new Set(links.map((link) => link.projectId)), [links]);
  const filter = useCallback(
    (list: readonly ProjectSummary[]) =>
      filterLibrary(list, {
        linkedProjectIds: linkedIds,
        hasLiveChat: (id) => hasLiveChat(storage, accountSession.accountId(), id),
      }),
    [linkedIds, storage, accountSession],
  );
  const library = useMemo(() => (rawLibrary === null ? null : filter(rawLibrary)), [rawLibrary, filter]);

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
    openProject: loadAndShow,
    newProject: workspace.openDraftAutomatically,
    imported: (id) => {
      void reloadLibrary().then(async (list) => {
        if (!list || workspace.openProjectId() !== id || !list.some((project) => project.id === id)) return;
        try {
          const view = await backend.project(id);
          if (workspace.openProjectId() === id) showProject(view);
        } catch (error) {
          fail(error);
        }
      });
    },
  });
  // Once the library is shown: the diagram and the renderer load in the background.
  useEffect(() => {
    if (!starting) preloadMainParts();
  }, [starting]);

  // Periodic work.
  useAccountPolls(backend, accountSession.generationNow, accountSession.gotProfile, accountSession.setUpdateVersion);
  const openId = open.kind === "project" ? open.view.project.projectId : null;
  const changedCards = useChangedSources(backend, workspace.store, openId);

  // Each project view shown (opened or reloaded) brings its conflicts again.
  const shownView = open.kind === "project" ? open.view : null;
  useEffect(() => {
    if (shownView === null) return;
    void sync.loadConflicts(shownView.project.projectId);
  }, [shownView, sync]);

  useMapSync(sync.loop, accountId);
  // Project chats follow the account to other devices.
  useChatSync({
    store: chatStore,
    accountId,
    request: (request) => backend.projectChat(request),
    projects: () => {
      const signedIn = accountSession.accountId();
      if (signedIn === null) return [];
      return projectsToSync(chatStore, signedIn, workspace.openProjectId(), libraryList.projects ?? []).filter(
        // Not while it is being removed, nor while its assistant request runs: its answer is still
        // to be stored.
        (id) => !libraryList.removing.has(id) && id !== session.running?.key.projectId,
      );
    },
    openProject: openId,
    onChanged: () => {
      assistant.chatsSynced();
      void reloadLibrary();
    },
  });
  // The sign-in event.
  useEffect(() => accountSession.watchSignIn(), [accountSession]);

  const closeDialog = () => setDialog(dialog ? afterClose(dialog) : null);
  // The history dialog opens once its module is here, so it shows no loading state in between.
  const openHistory = useCallback(
    (cardId: string | null, selection: string[], scope: HistoryScope) =>
      void HistoryDialog.ready().then(() => setDialog({ type: "history", cardId, selection, scope })),
    [],
  );

  // What the body shows.
  const project =
    open.kind === "project" ? open.view.project : open.kind === "draft" ? draftProject(open.folders) : null;
  const cardsById = useMemo(() => new Map((project?.cards ?? []).map((card) => [card.id, card])), [project]);
  const trail =
    open.kind === "project"
      ? nav.route.map((id) => cardsById.get(id)).filter((card): card is Card => card !== undefined)
      : project
        ? [project.cards[0]!]
        : [];
  const focused = trail.at(-1) ?? null;
  const folders = open.kind === "project" ? projectFolders(open.view) : open.kind === "draft" ? open.folders : [];
  const editable = open.kind === "draft" || (open.kind === "project" && canEdit(open.view));
  const aiConnected = settings?.aiConnected ?? false;
  const libraryEmpty = library !== null && library.length === 0;
  const view = open.kind === "project" ? open.view : null;
  // The view with its primary folder listed, for the panels that name and read folders.
  const linkedView = useMemo(
    () => (view && view.folders.length === 0 && view.repository ? { ...view, folders: projectFolders(view) } : view),
    [view],
  );
  const focusedId = focused?.id ?? null;

  useEffect(() => {
    if (openId !== null && focusedId !== null) rememberFocusedCard(openId, focusedId);
    // Editing ends when the focus moves to another card or project.
    workspace.setEditing(null);
  }, [openId, focusedId, workspace]);

  const prompts = useCardPrompts(backend, openId, focusedId, view !== null && isEmptyMap(view.project), fail);

  // After every change of the screen the queue may send its next message.
  useEffect(() => assistant.pump({ dialogOpen: dialog !== null, aiConnected }));
  useEffect(() => assistant.pumpOnSessionChanges(), [assistant]);

  const openCardSearch = useCallback(() => setDialog({ type: "card-search" }), []);

  // One entry per dialog the main screen can open; the host draws the open one.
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
    setDialog,
    closeDialog,
  };
  const dialogRenderers: DialogRenderers = {
    ...settingsDialogs(screen, { storage, account, applySettings: setSettings, reloadSettings }),
    ...projectDialogs(screen, {
      library: rawLibrary,
      drafts: documentDrafts,
      rename: actions.rename,
      remove: (id) =>
        actions.remove(id, {
          link: links.find((candidate) => candidate.projectId === id),
          shown: filter,
        }),
      exportMap: actions.exportMap,
      openDocument,
    }),
    ...accountDialogs(screen, {
      account,
      library: rawLibrary,
      conflicts,
      signOut: accountSession.signOut,
      share,
      chooseVersion: actions.chooseVersion,
    }),
    ...assistantDialogs(screen, {
      assistant,
      store: chatStore,
      files: messageFiles,
      canvasFocus: () => canvas.current?.focusedCard() ?? null,
      fail,
    }),
    ...runDialogs(screen, runs, run),
    ...cardDialogs(screen, { openCard, saveSequence: actions.saveSequence, prompts }),
    ...folderDialogs(screen, folderBinding, assistant),
  };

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
        openDialog={setDialog}
        onOpenProject={actions.openProject}
        onNewProject={newProject}
        onProjectAction={actions.onLibraryAction}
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
        notices={notices}
        busyLabel={busyLabel}
        starting={starting}
        settings={settings}
        accountId={accountId}
        workspace={workspace}
        assistant={assistant}
        sources={sources}
        actions={actions}
        runs={runs}
        chatStore={chatStore}
        canvas={canvas}
        project={project}
        cardsById={cardsById}
        trail={trail}
        folders={folders}
        editable={editable}
        view={view}
        linkedView={linkedView}
        changedCards={changedCards}
        libraryEmpty={libraryEmpty}
        conflictCount={open.kind === "project" ? conflicts.length : 0}
        linkConflict={conflicting !== null && accountId !== null}
        onLinkConflict={() => setLinkConflictOpen(true)}
        prompts={prompts}
        openHistory={openHistory}
        setDialog={setDialog}
        onActiveChat={setActiveChat}
        fail={fail}
      />
      <GlobalShortcuts
        workspace={workspace}
        guard={guard}
        canvas={canvas}
        dialogOpen={dialog !== null}
        openSources={openSources}
        openCardSearch={openCardSearch}
      />
      <NoticeBar notice={notice} onDismiss={() => notices.dismiss()} />
      <ModalHost
        request={dialog}
        renderers={dialogRenderers}
        setDialog={setDialog}
        backend={backend}
        aiConnected={aiConnected}
        run={run}
        session={session}
        linkConflict={
          linkConflictOpen && conflicting !== null && accountId !== null
            ? {
                busy,
                onChoose: (mode) =>
                  exclusive(uiText(mode === "shared" ? "useSharedVersion" : "publishMyVersion"), async () => {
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
