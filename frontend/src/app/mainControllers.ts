// The main screen's controllers, made once for the page's life and wired to each other here, so
// that the screen itself only reads them and lays out the page.

import type { RefObject } from "react";
import { AccountSession } from "../account/accountSession";
import { SyncController } from "../account/syncController";
import { AssistantScreen } from "../assistant/assistantHost";
import { MessageFiles } from "../assistant/messageFiles";
import type { BackendClient } from "../backend";
import { ChatStore } from "../chats/chatStore";
import { DraftStore } from "../documents/drafts";
import { FolderBinding } from "../folders/folderBinding";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { LibraryController } from "../library/libraryController";
import type { MapCanvasHandle } from "../map/canvas/MapCanvas";
import { RunController } from "../runs/runController";
import { SettingsHolder } from "../settings/settingsHolder";
import { SourcesHost } from "../sources/sourcesHost";
import { BusyGuard } from "./busy";
import { DialogController } from "./dialogController";
import { NoticeCenter } from "./notices";
import { ProjectActions } from "./projectActions";
import { WorkspaceController } from "./workspaceController";

export interface PageServices {
  backend: BackendClient;
  storage: Storage | null;
  // The per-tab storage and the database of the page, each null where the page has none.
  sessionStorage(): Storage | null;
  database(): IDBFactory | null;
  // The storage the sources review keeps its checks in.
  reviewStorage(): Storage | null;
  // Settles once the sources panel's module is here.
  sourcesReady(): Promise<unknown>;
}

export interface MainControllers {
  guard: BusyGuard;
  notices: NoticeCenter;
  fail: (error: unknown) => void;
  dialogs: DialogController;
  settings: SettingsHolder;
  library: LibraryController;
  account: AccountSession;
  workspace: WorkspaceController;
  sync: SyncController;
  runs: RunController;
  sources: SourcesHost;
  folders: FolderBinding;
  assistant: AssistantScreen;
  actions: ProjectActions;
  chatStore: ChatStore;
  messageFiles: MessageFiles;
  documentDrafts: DraftStore;
  canvas: RefObject<MapCanvasHandle | null>;
}

export function createMainControllers(page: PageServices): MainControllers {
  const { backend, storage } = page;
  const guard = new BusyGuard();
  const notices = new NoticeCenter();
  const fail = (error: unknown) => notices.show(describeError(error), true);
  const dialogs = new DialogController();
  const canvas: RefObject<MapCanvasHandle | null> = { current: null };
  const library = new LibraryController(backend, fail);
  const reloadLibrary = () => library.reload();
  // Late-bound: the sync and the workspace each tell the other.
  let sync: SyncController | null = null;
  const account = new AccountSession({
    backend,
    guard,
    notices,
    accountChanged: () => void reloadLibrary(),
    signedInOrOut: () => {
      dialogs.set((was) =>
        was && (was.type === "account" || was.type === "share" || was.type === "map-clarification") ? null : was,
      );
      sync?.resetStatus();
      const openNow = workspace.openProjectId();
      if (openNow !== null) void sync?.loadConflicts(openNow);
    },
    fail,
  });
  const workspace = new WorkspaceController({
    backend,
    storage,
    accountId: account.accountId,
    fail,
    draftOpened: () => sync?.clearConflicts(),
  });
  const syncController = new SyncController({
    backend,
    storage,
    workspace,
    guard,
    accountId: account.accountId,
    reloadLibrary,
    closeDialog: () => dialogs.open(null),
    synced: () => notices.show(uiText("mapsSynced")),
    fail,
  });
  sync = syncController;
  const chatStore = new ChatStore({
    storage,
    onStorageFailure: () => notices.show(uiText("chatStorageFailed"), true),
  });
  const messageFiles = new MessageFiles(page.database(), () => notices.show(uiText("messageFilesInMemory"), true));
  const folders = new FolderBinding({ backend, guard, workspace, reloadLibrary });
  const actions = new ProjectActions({
    backend,
    guard,
    notices,
    workspace,
    library,
    sync: syncController,
    folders,
    files: messageFiles,
    storage,
    sessionStorage: page.sessionStorage,
    accountId: account.accountId,
    openDialog: dialogs.open,
    fail,
  });
  const runs = new RunController({
    backend,
    guard,
    workspace,
    notice: (text) => notices.show(text),
    openDialog: dialogs.open,
    afterProjectChange: actions.afterProjectChange,
    reloadLibrary,
    requestSync: syncController.requestSync,
  });
  const sources = new SourcesHost({ workspace, panelReady: page.sourcesReady, storage: page.reviewStorage });
  const assistant = new AssistantScreen({
    backend,
    store: chatStore,
    guard,
    files: messageFiles,
    workspace,
    folders,
    accountId: account.accountId,
    reloadLibrary,
    requestSync: syncController.requestSync,
    openDialog: dialogs.open,
    showWholeMap: () => canvas.current?.showAll?.(),
    notice: (text, error) => notices.show(text, error),
  });
  return {
    guard,
    notices,
    fail,
    dialogs,
    settings: new SettingsHolder(backend, fail),
    library,
    account,
    workspace,
    sync: syncController,
    runs,
    sources,
    folders,
    assistant,
    actions,
    chatStore,
    messageFiles,
    documentDrafts: new DraftStore(storage),
    canvas,
  };
}
