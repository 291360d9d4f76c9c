// The map assistant's conversation in the page: the one request that may run, its live answer,
// activity, tool events, progress and approval prompt, the failures per chat, the queue and the
// sending rules. The screen subscribes and draws what `snapshot` answers.

import type { BackendClient, ToolApproval } from "../backend/client";
import { LivePreview } from "../backend/livePreview";
import { RunControl, type RunPhase } from "../backend/runControl";
import type { ProjectView } from "../backend/types";
import type { ChatMessage, ChatStore, Owner } from "../chats/chatStore";
import { BusyError, type BusyGuard } from "../app/busy";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import {
  answerText,
  clarifyOptions,
  decideScope,
  enqueue,
  lastQuestionUnanswered,
  mergeToolEvent,
  messagesToSend,
  nextQueued,
  readQueue,
  readToolEvent,
  sendFirst,
  sentText,
  tooLong,
  type AssistantScope,
  type AssistantView,
  type QueuedMessage,
  type StoredMessage,
  type ToolEvent,
} from "./assistantRules";
import { messageFilesKey, type MessageFiles } from "./messageFiles";

export interface ChatKey {
  accountId: string | null;
  projectId: string;
  chatId: string;
}

export function sameChat(a: ChatKey | null, b: ChatKey | null): boolean {
  return (
    a !== null && b !== null && a.accountId === b.accountId && a.projectId === b.projectId && a.chatId === b.chatId
  );
}

export interface ApprovalState {
  request: ToolApproval;
  decide: (allowed: boolean) => Promise<void>;
  error: string | null;
  sending: boolean;
}

export interface RunningRequest {
  run: RunControl;
  key: ChatKey;
  view: AssistantView;
  scope: AssistantScope;
  // The conversation being answered, the new question included.
  history: StoredMessage[];
  preview: string;
  activity: string;
  phase: RunPhase;
  tools: ToolEvent[];
  progress: string;
  approval: ApprovalState | null;
}

export interface ChatFailure {
  error: string;
  tools: ToolEvent[];
}

export interface Clarification {
  key: ChatKey;
  question: string;
  options: string[];
  card: string | null;
  scope: AssistantScope;
  view: AssistantView;
}

export interface SendOptions {
  view?: AssistantView;
  selection?: string;
  queuedId?: string;
  retry?: boolean;
  rememberScope?: boolean;
  sentDraft?: string;
  draftField?: string;
}

export interface AssistantHost {
  backend: BackendClient;
  store: ChatStore;
  guard: BusyGuard;
  files: MessageFiles;
  accountId(): string | null;
  // The open project's view, or null.
  openView(): ProjectView | null;
  // The chat shown for the project (the active tab).
  activeChat(owner: Owner): string;
  showProject(view: ProjectView): void;
  reloadLibrary(): Promise<unknown>;
  // The view switches to `view` and opens its conversation.
  openConversation(view: AssistantView): void;
  showWholeMap(): void;
  requestSync(): void;
  notice(text: string, error: boolean): void;
  clarify(request: Clarification): void;
}

const canEdit = (view: ProjectView) => view.access !== "view" && view.access !== "revoked";

export class AssistantSession {
  private current: RunningRequest | null = null;
  private readonly failures = new Map<string, ChatFailure>();
  // The folders and branches last used per project, for the page's life.
  private readonly scopes = new Map<string, AssistantScope>();
  private readonly listeners = new Set<() => void>();
  private version = 0;
  private storedVersion = 0;

  constructor(private readonly host: AssistantHost) {}

  // ----- what the screen reads -----

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  // Changes whenever anything shown changed.
  get revision(): number {
    return this.version;
  }

  // Changes whenever this session wrote the chat's messages or queue.
  get storedRevision(): number {
    return this.storedVersion;
  }

  get running(): RunningRequest | null {
    return this.current;
  }

  failure(key: ChatKey, view: AssistantView): ChatFailure | null {
    return this.failures.get(failureKey(key, view)) ?? null;
  }

  rememberedScope(projectId: string): AssistantScope {
    return this.scopes.get(projectId) ?? {};
  }

  setRememberedScope(projectId: string, scope: AssistantScope): void {
    this.scopes.set(projectId, { folderIds: scope.folderIds ?? [], branchIds: scope.branchIds ?? [] });
    this.changed();
  }

  private changed(): void {
    this.version++;
    for (const listener of [...this.listeners]) listener();
  }

  private update(patch: Partial<RunningRequest>, run: RunControl): void {
    if (this.current?.run !== run) return;
    this.current = { ...this.current, ...patch };
    this.changed();
  }

  ownerOf(key: ChatKey): Owner {
    return { accountId: key.accountId, projectId: key.projectId };
  }

  // The chat shown now for the open project, or null with none open.
  currentKey(): ChatKey | null {
    const view = this.host.openView();
    if (!view) return null;
    const owner = { accountId: this.host.accountId(), projectId: view.project.projectId };
    return { ...owner, chatId: this.host.activeChat(owner) };
  }

  messages(key: ChatKey): ChatMessage[] {
    return this.host.store.chatMessages(this.ownerOf(key), key.chatId);
  }

  queue(key: ChatKey): QueuedMessage[] {
    return readQueue(this.host.store.queuedMessages(this.ownerOf(key), key.chatId));
  }

  // ----- run control -----

  pause(): void {
    this.current?.run.setPhase("paused");
  }

  resume(): void {
    this.current?.run.setPhase("running");
  }

  // Closing a chat tab ends the request that runs for it.
  cancelChat(key: ChatKey): void {
    if (this.current && sameChat(this.current.key, key)) this.current.run.setPhase("cancelled");
  }

  async answerApproval(allowed: boolean): Promise<void> {
    const request = this.current;
    const approval = request?.approval;
    if (!request || !approval || approval.sending) return;
    this.update({ approval: { ...approval, sending: true, error: null } }, request.run);
    try {
      await approval.decide(allowed);
      if (this.current?.approval?.request.id === approval.request.id) this.update({ approval: null }, request.run);
    } catch (error) {
      // The prompt stays open with the error.
      if (this.current?.approval?.request.id === approval.request.id)
        this.update({ approval: { ...approval, sending: false, error: describeError(error) } }, request.run);
    }
  }

  // ----- the queue and the composer -----

  // A submitted composer text: refused with the busy message when it cannot be taken, too long
  // with its own message; else queued, or sent at once when it steers or answers for the chat.
  submit(key: ChatKey, text: string, view: AssistantView, card: string | null, gate: SubmitGate): void {
    const open = this.host.openView();
    const other = this.current !== null && !sameChat(this.current.key, key);
    if (!open || open.project.projectId !== key.projectId || !gate.aiConnected || gate.editingCard || other)
      throw new BusyError();
    if (tooLong(text)) throw new Error(uiText("messageTooLong"));
    const paused = this.current !== null && this.current.phase === "paused";
    const steered = paused ? this.current!.scope : null;
    const remembered = this.rememberedScope(key.projectId);
    const message: QueuedMessage = {
      id: crypto.randomUUID(),
      view,
      text,
      scope: decideScope({ viewOnly: !canEdit(open), scope: remembered, text, steered }),
      card,
    };
    const placed = enqueue(
      {
        queue: this.queue(key),
        pausedHere: paused,
        idle: this.current === null && !this.host.guard.busy,
        unanswered: lastQuestionUnanswered(this.messages(key)),
      },
      message,
    );
    this.host.store.setQueue(this.ownerOf(key), key.chatId, placed.queue);
    if (placed.steer) this.current!.run.setPhase("cancelled");
    this.storedVersion++;
    this.changed();
  }

  // "Steer" or "Send now".
  sendNow(key: ChatKey, id: string): void {
    this.host.store.setQueue(this.ownerOf(key), key.chatId, sendFirst(this.queue(key), id));
    if (this.current && sameChat(this.current.key, key) && this.current.phase === "paused")
      this.current.run.setPhase("cancelled");
    this.storedVersion++;
    this.changed();
  }

  // After every change of the screen: the queued message that may go now, if any.
  pump(view: AssistantView, gate: Omit<SendGateInput, "running">): void {
    const key = this.currentKey();
    if (!key) return;
    const messages = this.messages(key);
    const next = nextQueued(this.queue(key), view, {
      ...gate,
      projectOpen: true,
      running: this.current !== null || this.host.guard.busy,
      unanswered: lastQuestionUnanswered(messages),
      failed: this.failure(key, view) !== null,
    });
    if (!next) return;
    this.send(key.projectId, next.text, next.card, undefined, next.scope, {
      view: next.view,
      ...(next.selection !== undefined ? { selection: next.selection } : {}),
      queuedId: next.id,
    }).catch((error: unknown) => this.host.notice(describeError(error), true));
  }

  // "Продолжить" with no request: the last unanswered question again, as it was asked.
  canRetry(key: ChatKey): boolean {
    return this.current === null && lastQuestionUnanswered(this.messages(key));
  }

  retry(key: ChatKey, view: AssistantView): Promise<void> {
    const last = this.messages(key).at(-1);
    const request = (last?.["request"] ?? {}) as { card?: string | null; scope?: AssistantScope; view?: AssistantView };
    return this.send(key.projectId, last?.text ?? "", request.card ?? null, undefined, request.scope ?? {}, {
      view: request.view ?? view,
      retry: true,
      rememberScope: false,
    });
  }

  // ----- sending -----

  // The first message written without a project, once its project exists: the no-project chat
  // moves to the project with that message queued, and the message goes from there.
  sendFirstMessage(projectId: string, message: QueuedMessage): Promise<void> {
    this.host.store.moveDraftChat(this.host.accountId(), projectId, message);
    return this.send(projectId, message.text, message.card, undefined, message.scope, {
      view: message.view,
      ...(message.selection !== undefined ? { selection: message.selection } : {}),
      queuedId: message.id,
    });
  }

  async send(
    projectId: string,
    text: string,
    card: string | null,
    history: StoredMessage[] | undefined,
    scope: AssistantScope,
    options: SendOptions = {},
  ): Promise<void> {
    const { host } = this;
    const open = host.openView();
    if (!open || open.project.projectId !== projectId) return;
    if (host.guard.busy || this.current !== null) throw new BusyError();
    const view = options.view ?? "scheme";
    const owner = { accountId: host.accountId(), projectId };
    const key: ChatKey = { ...owner, chatId: host.activeChat(owner) };
    const before = history ?? host.store.chatMessages(owner, key.chatId);
    if (options.queuedId !== undefined && before.some((m) => m.id === options.queuedId)) return;
    const sent = options.retry ? text : sentText(text, options.selection, uiText("selectedPassage"));
    const label = uiText(view === "reading" && !scope.allowEdits ? "preparingAnswer" : "workingOnMapRequest");
    await host.guard.runExclusive(label, () => this.runRequest(key, view, sent, card, before, scope, options));
  }

  private async runRequest(
    key: ChatKey,
    view: AssistantView,
    text: string,
    card: string | null,
    before: StoredMessage[],
    scope: AssistantScope,
    options: SendOptions,
  ): Promise<void> {
    const { host } = this;
    const owner = this.ownerOf(key);
    this.failures.delete(failureKey(key, view));
    if (options.rememberScope !== false) this.setRememberedScope(key.projectId, scope);
    host.openConversation(view);
    const list: StoredMessage[] = options.retry
      ? [...before]
      : [
          ...before,
          { id: options.queuedId ?? crypto.randomUUID(), role: "user", text, request: { view, card, scope } },
        ];
    const entry = host.store.chatIndex(owner).entries.find((e) => e.id === key.chatId);
    const chooseChatIcon = list.filter((m) => m.role === "user").length === 1 && !entry?.icon;
    const run = new RunControl();
    this.current = {
      run,
      key,
      view,
      scope,
      history: list,
      preview: "",
      activity: scope.allowEdits ? "planningMap" : "preparingAnswer",
      phase: "running",
      tools: [],
      progress: "",
      approval: null,
    };
    this.changed();
    const preview = new LivePreview();
    const unsubscribePreview = preview.subscribe((body) => this.update({ preview: body }, run));
    const unsubscribePhase = run.subscribe((phase) => this.update({ phase }, run));
    let filesReported = false;
    try {
      host.store.storeMessages(owner, key.chatId, list);
      if (options.queuedId !== undefined || options.sentDraft !== undefined || options.retry) {
        const queue = this.queue(key).filter((m) => m.id !== options.queuedId);
        host.store.setQueue(
          owner,
          key.chatId,
          queue,
          options.sentDraft !== undefined
            ? { field: options.draftField ?? "composer", text: options.sentDraft }
            : undefined,
        );
      }
      this.storedVersion++;
      this.changed();
      if (before.length === 0) void host.reloadLibrary();

      const reply = await host.backend.mapAssist(
        key.projectId,
        card,
        messagesToSend(list),
        (p) => {
          if (run.phase === "running" && typeof p?.body === "string") preview.push(p.body);
        },
        scope,
        (activity) => typeof activity === "string" && this.update({ activity }, run),
        {
          run,
          chooseChatIcon,
          onTool: (value) => {
            const event = readToolEvent(value);
            if (event && this.current?.run === run)
              this.update({ tools: mergeToolEvent(this.current.tools, event) }, run);
          },
          onProgress: (progress) => typeof progress === "string" && this.update({ progress }, run),
          onFiles: (files) => {
            filesReported = true;
            void host.files.store(messageFilesKey(key.accountId, key.projectId, run.id), files);
          },
          onApproval: (request, decide) => {
            if (request === null || decide === null) this.update({ approval: null }, run);
            else if (this.current?.run === run)
              this.update({ approval: { request, decide, error: null, sending: false } }, run);
          },
        },
      );

      const answer = answerText(reply);
      const changes = {
        fileChangesId: filesReported ? run.id : undefined,
        changeId: typeof reply.changeId === "string" ? reply.changeId : undefined,
        titleChange: reply.titleChange ?? undefined,
      };
      const project = reply["project"] as ProjectView | undefined;
      if (project) void host.reloadLibrary();
      const cancelledUnchanged = run.phase === "cancelled" && reply["type"] !== "changed";
      const stored = cancelledUnchanged ? this.partial(run, changes) : this.answer(answer, run, changes);
      const stillHere = host.accountId() === key.accountId && host.openView()?.project.projectId === key.projectId;
      if (!stillHere) {
        if (stored) this.store(key, stored);
        return;
      }
      if (project) {
        host.showProject(project);
        if (reply["type"] === "changed" && project.project.cards.some((c) => c.position)) host.showWholeMap();
        host.requestSync();
      }
      if (cancelledUnchanged) {
        if (stored) this.store(key, stored);
        return;
      }
      if (reply["type"] === "clarify") {
        this.store(key, stored!);
        if (sameChat(this.currentKey(), key))
          host.clarify({
            key,
            question: typeof reply["question"] === "string" ? reply["question"] : "",
            options: clarifyOptions(reply),
            card,
            scope,
            view,
          });
        return;
      }
      this.store(key, stored!, reply.chatIcon ?? undefined);
      if (sameChat(this.currentKey(), key)) host.openConversation(view);
    } catch (error) {
      if (run.phase === "cancelled") {
        const partial = this.partial(run, {});
        if (partial) this.store(key, partial);
      } else if (filesReported) {
        this.store(key, { ...this.answer(describeError(error), run, { fileChangesId: run.id }), interrupted: true });
        host.notice(describeError(error), true);
      } else {
        this.failures.set(failureKey(key, view), { error: describeError(error), tools: this.current?.tools ?? [] });
        host.notice(describeError(error), true);
      }
    } finally {
      preview.stop();
      unsubscribePreview();
      unsubscribePhase();
      if (this.current?.run === run) this.current = null;
      this.changed();
    }
  }

  private answer(
    text: string,
    run: RunControl,
    changes: { fileChangesId?: string | undefined; changeId?: string | undefined; titleChange?: unknown },
  ): StoredMessage {
    const request = this.current?.run === run ? this.current : null;
    const message: StoredMessage = { id: crypto.randomUUID(), role: "assistant", text };
    if (changes.fileChangesId !== undefined) message["fileChangesId"] = changes.fileChangesId;
    if (request?.progress) message["progress"] = request.progress;
    if (request && request.tools.length > 0) message["tools"] = request.tools;
    if (changes.changeId !== undefined) message["changeId"] = changes.changeId;
    if (changes.titleChange !== undefined && changes.titleChange !== null) message["titleChange"] = changes.titleChange;
    return message;
  }

  // The live answer as it stood, marked interrupted; null when nothing had happened yet.
  private partial(
    run: RunControl,
    changes: { fileChangesId?: string | undefined; changeId?: string | undefined; titleChange?: unknown },
  ): StoredMessage | null {
    const request = this.current?.run === run ? this.current : null;
    const text = request?.preview ?? "";
    const anything =
      text !== "" ||
      (request?.progress ?? "") !== "" ||
      (request?.tools.length ?? 0) > 0 ||
      changes.changeId !== undefined ||
      (changes.titleChange !== undefined && changes.titleChange !== null);
    return anything ? { ...this.answer(text, run, changes), interrupted: true } : null;
  }

  private store(key: ChatKey, message: StoredMessage, icon?: string): void {
    const owner = this.ownerOf(key);
    this.host.store.storeMessages(
      owner,
      key.chatId,
      [...this.host.store.chatMessages(owner, key.chatId), message],
      icon,
    );
    this.storedVersion++;
  }
}

export interface SubmitGate {
  aiConnected: boolean;
  editingCard: boolean;
}

export interface SendGateInput {
  dialogOpen: boolean;
  editingCard: boolean;
  aiConnected: boolean;
  running: boolean;
}

function failureKey(key: ChatKey, view: AssistantView): string {
  return JSON.stringify([view, key.accountId, key.projectId, key.chatId]);
}
