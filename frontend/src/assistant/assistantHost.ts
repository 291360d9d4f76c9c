// The map assistant as the main screen hosts it: the session with what its requests do to the
// screen, the side panels it opens (the diagram's chat, the reading view's conversation, beside
// the card details they replace), the messages the screen sends it, and the pump that lets the
// queue send its next message once the screen allows.

import type { BusyGuard } from "../app/busy";
import type { DialogRequest } from "../app/dialogs";
import { StateCell } from "../app/stateCell";
import { canEdit, type WorkspaceController } from "../app/workspaceController";
import type { BackendClient } from "../backend/client";
import type { ProjectView } from "../backend/types";
import type { ChatStore } from "../chats/chatStore";
import type { FolderBinding } from "../folders/folderBinding";
import type { MapAssistScope } from "../folders/folderTasks";
import { uiText } from "../i18n/uiText";
import type { ViewMode } from "../project/projectViewMemory";
import { answerText, decideScope } from "./assistantRules";
import { AssistantSession } from "./assistantSession";
import type { MessageFiles } from "./messageFiles";

export interface AssistantPanels {
  // The diagram's "Чат карты" panel.
  chatPanelOpen: boolean;
  // The reading view shows the chat's conversation over the cards.
  conversationOpen: boolean;
  // The diagram's card details panel, which the chat panel takes the place of.
  detailsOpen: boolean;
  // Raised when a sync changed stored chats, so the open conversation reads them again.
  syncedChats: number;
}

export interface AssistantScreenHost {
  backend: BackendClient;
  store: ChatStore;
  guard: BusyGuard;
  files: MessageFiles;
  workspace: WorkspaceController;
  folders: FolderBinding;
  accountId(): string | null;
  reloadLibrary(): Promise<unknown>;
  requestSync(): void;
  openDialog(request: DialogRequest): void;
  showWholeMap(): void;
  notice(text: string, error: boolean): void;
}

export interface SendTarget {
  view?: ViewMode;
  selection?: string;
  // The card the message is about; the route's last card when not given.
  card?: string | null;
}

export class AssistantScreen {
  readonly cell = new StateCell<AssistantPanels>({
    chatPanelOpen: false,
    conversationOpen: false,
    detailsOpen: false,
    syncedChats: 0,
  });
  readonly session: AssistantSession;
  // What was typed into "Ask a question" per project, kept when the dialog closes unsent.
  readonly questionDrafts = new Map<string, string>();
  // What the screen last said about sending: a dialog open, the AI connected.
  private gate = { dialogOpen: false, aiConnected: false };

  constructor(private readonly host: AssistantScreenHost) {
    const { workspace, store } = host;
    this.session = new AssistantSession({
      backend: host.backend,
      store,
      guard: host.guard,
      files: host.files,
      accountId: () => host.accountId(),
      openView: () => workspace.openView(),
      activeChat: (owner) => store.chatIndex(owner).active,
      showProject: (view) => void workspace.showProject(view),
      reloadLibrary: () => host.reloadLibrary(),
      openConversation: (view) => this.openConversation(view),
      showWholeMap: () => host.showWholeMap(),
      requestSync: () => host.requestSync(),
      notice: (text, error) => host.notice(text, error),
      clarify: (request) => host.openDialog({ type: "map-clarification", request }),
    });
  }

  openConversation(view: ViewMode): void {
    if (view === "scheme") {
      this.cell.set({ detailsOpen: false, chatPanelOpen: true });
      this.host.workspace.setSourcesOpen(false);
    } else this.cell.set({ conversationOpen: true });
    if (this.host.workspace.state.mode !== view) this.host.workspace.applyMode(view);
  }

  toggleChatPanel = (): void => {
    this.cell.set({ detailsOpen: false, chatPanelOpen: !this.cell.get().chatPanelOpen });
    this.host.workspace.setSourcesOpen(false);
  };

  toggleDetails = (): void => this.cell.set({ chatPanelOpen: false, detailsOpen: !this.cell.get().detailsOpen });

  closeChatPanel = (): void => this.cell.set({ chatPanelOpen: false });

  closeDetails = (): void => this.cell.set({ detailsOpen: false });

  setConversationOpen = (open: boolean): void => this.cell.set({ conversationOpen: open });

  chatsSynced = (): void => this.cell.set({ syncedChats: this.cell.get().syncedChats + 1 });

  // A message to the map assistant, from the start composer, the folders dialog or a passage.
  // Sent from the draft, it makes the draft a project first, with the folders it named.
  send = async (message: string, scope: Partial<MapAssistScope>, target: SendTarget = {}): Promise<void> => {
    const { workspace, guard, folders } = this.host;
    let current = workspace.state.open;
    let sentScope = scope;
    const first = current.kind === "draft";
    if (current.kind === "draft") {
      const draftFolders = current.folders;
      const created = await guard.runExclusive(uiText("creatingProject"), () => folders.createFromDraft(draftFolders));
      sentScope = {
        ...scope,
        folderIds: (scope.folderIds ?? [])
          .map((id) => created.folderIds.get(id))
          .filter((id): id is string => id !== undefined),
      };
      current = workspace.state.open;
    }
    if (current.kind !== "project") return;
    const id = current.view.project.projectId;
    const card = target.card !== undefined ? target.card : (workspace.state.nav.route.at(-1) ?? null);
    const decided = decideScope({ viewOnly: !canEdit(current.view), scope: sentScope, text: message });
    const sentView = target.view ?? workspace.state.mode;
    const selection = target.selection !== undefined ? { selection: target.selection } : {};
    if (first) {
      const queued = { id: crypto.randomUUID(), view: sentView, text: message, ...selection, scope: decided, card };
      await this.session.sendFirstMessage(id, { ...queued, next: true });
      return;
    }
    await this.session.send(id, message, card, undefined, decided, { view: sentView, ...selection });
  };

  // A question about a passage goes with the passage after it, in the scope last used.
  askAboutPassage = (cardId: string, question: string | null, passage: string): Promise<void> =>
    this.send(
      question ?? uiText("explainSelection"),
      this.session.rememberedScope(this.host.workspace.openProjectId() ?? ""),
      { selection: passage, card: cardId },
    );

  // A follow-up question from the reading workspace goes to the map assistant, which may add
  // answer cards (the field shows only on maps the user may edit). The question and its answer
  // are kept in the project's chat too, so an answer given in words is there to read.
  askFromReading = async (question: string, cardId: string): Promise<void> => {
    const { workspace, store, backend } = this.host;
    const view = workspace.openView();
    if (view === null) return;
    const id = view.project.projectId;
    await this.host.guard.runExclusive(uiText("readingGenerating"), async () => {
      const scope = { allowEdits: true };
      const result = await backend.mapAssist(
        id,
        cardId,
        [{ role: "user", text: question }],
        undefined,
        scope,
        undefined,
      );
      const owner = { accountId: this.host.accountId(), projectId: id };
      const chat = store.chatIndex(owner).active;
      store.storeMessages(owner, chat, [
        ...store.chatMessages(owner, chat),
        { id: crypto.randomUUID(), role: "user", text: question, request: { view: "reading", card: cardId, scope } },
        { id: crypto.randomUUID(), role: "assistant", text: answerText(result) },
      ]);
      const saved = result["project"];
      if (saved && typeof saved === "object" && workspace.isOpen(id)) {
        workspace.showProject(saved as ProjectView);
        await this.host.reloadLibrary();
      }
    });
  };

  // The reading workspace's fields keep their drafts in the active chat of the open project.
  readingDraft = (field: string): string => {
    const { store } = this.host;
    const owner = this.openOwner();
    return store.chatDraft(owner, store.chatIndex(owner).active, field);
  };

  setReadingDraft = (field: string, text: string): void => {
    const { store } = this.host;
    const owner = this.openOwner();
    store.setChatDraft(owner, store.chatIndex(owner).active, text, field);
  };

  // After every change of the screen the queue may send its next message.
  pump(gate?: { dialogOpen: boolean; aiConnected: boolean }): void {
    if (gate) this.gate = gate;
    this.session.pump(this.host.workspace.state.mode, {
      ...this.gate,
      editingCard: this.host.workspace.editingCard !== null,
    });
  }

  // The queue is pumped again whenever the session stored messages or a request ended.
  pumpOnSessionChanges(): () => void {
    let last = this.session.storedRevision;
    let wasRunning = this.session.running !== null;
    return this.session.subscribe(() => {
      const running = this.session.running !== null;
      if (this.session.storedRevision === last && running === wasRunning) return;
      last = this.session.storedRevision;
      wasRunning = running;
      queueMicrotask(() => this.pump());
    });
  }

  private openOwner() {
    return { accountId: this.host.accountId(), projectId: this.host.workspace.openProjectId() };
  }
}
