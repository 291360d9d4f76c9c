// The project chats the page keeps in local storage: the index of chats per account and project,
// each chat's messages, and its unsent drafts and queued messages. A write that storage refuses
// is kept in memory for the page's life (reads prefer it), after closed chats past their three
// days have been removed to make room; nothing of another open chat is ever deleted for room.

import { CHAT_CLOSED_KEEP_MS, chatBaseKey } from "./chatStorage";

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

export const KEPT_MESSAGES = 100;
export const TOOL_EVENT_BUDGET = 100_000;
const TITLE_LENGTH = 100;

export interface ChatMessage {
  id?: string;
  role: "user" | "assistant";
  text: string;
  tools?: unknown[];
  [field: string]: unknown;
}

export interface ChatEntry {
  id: string;
  title: string;
  icon?: string;
  closedAt?: number;
  version?: number;
  pending?: string;
  statusChanged?: boolean;
}

export interface ChatIndex {
  active: string;
  entries: ChatEntry[];
}

export interface ChatInput {
  drafts: Record<string, string>;
  queue: unknown[];
}

export interface Owner {
  accountId: string | null;
  projectId: string | null;
}

export interface ChatStoreOptions {
  storage: Store | null;
  now?: () => number;
  uuid?: () => string;
  // Told once per write that could only be kept in memory.
  onStorageFailure?: () => void;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function readEntry(value: unknown): ChatEntry | null {
  const r = record(value);
  if (!r || typeof r["id"] !== "string") return null;
  const entry: ChatEntry = { id: r["id"], title: typeof r["title"] === "string" ? r["title"] : "" };
  if (typeof r["icon"] === "string") entry.icon = r["icon"];
  if (typeof r["closedAt"] === "number") entry.closedAt = r["closedAt"];
  if (typeof r["version"] === "number") entry.version = r["version"];
  if (typeof r["pending"] === "string") entry.pending = r["pending"];
  if (r["statusChanged"] === true) entry.statusChanged = true;
  return entry;
}

export function readMessages(value: unknown): ChatMessage[] {
  if (!Array.isArray(value)) return [];
  return value.filter((m): m is ChatMessage => {
    const r = record(m);
    return r !== null && (r["role"] === "user" || r["role"] === "assistant") && typeof r["text"] === "string";
  });
}

// The last 100 messages, never losing the last question asked: when it would fall out it takes
// the place of the first kept one. Tool events are kept from the newest message back while
// their JSON stays within the budget.
export function keptMessages(messages: readonly ChatMessage[]): ChatMessage[] {
  let kept = messages.slice(-KEPT_MESSAGES);
  // The question the newest answers are about: the last user message.
  let question = -1;
  for (let i = messages.length - 1; i >= 0 && question < 0; i--) if (messages[i]!.role === "user") question = i;
  if (question >= 0 && question < messages.length - kept.length) kept = [messages[question]!, ...kept.slice(1)];
  let budget = TOOL_EVENT_BUDGET;
  const out: ChatMessage[] = new Array<ChatMessage>(kept.length);
  for (let i = kept.length - 1; i >= 0; i--) {
    const message = kept[i]!;
    if (message.tools === undefined) {
      out[i] = message;
      continue;
    }
    const size = JSON.stringify(message.tools).length;
    if (budget >= size) {
      budget -= size;
      out[i] = message;
    } else {
      budget = -1;
      const { tools: _dropped, ...rest } = message;
      out[i] = rest as ChatMessage;
    }
  }
  return out;
}

export function chatTitle(entry: ChatEntry, messages: readonly ChatMessage[]): string {
  if (entry.title !== "") return entry.title;
  const first = messages.find((m) => m.role === "user");
  if (!first) return "";
  return [...(first.text.split("\n")[0] ?? "").trim()].slice(0, TITLE_LENGTH).join("");
}

export class ChatStore {
  private readonly storage: Store | null;
  private readonly now: () => number;
  private readonly uuid: () => string;
  private readonly onStorageFailure: () => void;
  // Values storage refused, by key; null marks a removal storage refused.
  private readonly memory = new Map<string, string | null>();
  private lastClosedAt = 0;
  private readonly listeners = new Set<(local: boolean) => void>();

  constructor(options: ChatStoreOptions) {
    this.storage = options.storage;
    this.now = options.now ?? Date.now;
    this.uuid = options.uuid ?? (() => crypto.randomUUID());
    this.onStorageFailure = options.onStorageFailure ?? (() => {});
  }

  // Told after every change of an index or of messages: `local` for the user's own changes, false
  // for what a sync wrote.
  subscribe(listener: (local: boolean) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private changed(local: boolean): void {
    for (const listener of [...this.listeners]) listener(local);
  }

  // ----- raw keys -----

  private read(key: string): unknown {
    try {
      const text = this.memory.has(key) ? this.memory.get(key) : this.storage?.getItem(key);
      return text ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  }

  private write(key: string, value: unknown): void {
    const text = JSON.stringify(value);
    if (this.tryWrite(key, text)) return;
    // Room is made from closed chats past their three days, then the write is tried once more.
    if (this.pruneExpired() > 0 && this.tryWrite(key, text)) return;
    this.memory.set(key, text);
    this.onStorageFailure();
  }

  private tryWrite(key: string, text: string): boolean {
    if (!this.storage) return false;
    try {
      this.storage.setItem(key, text);
      this.memory.delete(key);
      return true;
    } catch {
      return false;
    }
  }

  private remove(key: string): void {
    try {
      this.storage?.removeItem(key);
      this.memory.delete(key);
    } catch {
      this.memory.set(key, null);
    }
  }

  private keys(): string[] {
    const keys = new Set<string>();
    try {
      for (let i = 0; i < (this.storage?.length ?? 0); i++) {
        const key = this.storage!.key(i);
        if (key !== null) keys.add(key);
      }
    } catch {
      // Unreadable storage lists nothing.
    }
    for (const [key, value] of this.memory) {
      if (value === null) keys.delete(key);
      else keys.add(key);
    }
    return [...keys];
  }

  // Removes the messages and input of every chat, in every store, that was closed more than 72
  // hours ago; answers how many chats went.
  pruneExpired(): number {
    const limit = this.now() - CHAT_CLOSED_KEEP_MS;
    let removed = 0;
    for (const key of this.keys()) {
      if (!key.startsWith("mirrowlane.project-chats.") || !key.endsWith("]")) continue;
      const index = record(this.read(key));
      const list = Array.isArray(index?.["entries"]) ? (index["entries"] as unknown[]).map(readEntry) : [];
      const entries = list.filter((e): e is ChatEntry => e !== null);
      const expired = entries.filter((e) => e.closedAt !== undefined && e.closedAt < limit);
      if (expired.length === 0) continue;
      for (const entry of expired) {
        this.remove(`${key}.${entry.id}`);
        this.remove(`${key}.input.${entry.id}`);
      }
      const kept = entries.filter((e) => !expired.includes(e));
      try {
        this.storage?.setItem(key, JSON.stringify({ ...index, entries: kept }));
      } catch {
        // The index is small; the next write tries again.
      }
      removed += expired.length;
    }
    return removed;
  }

  // ----- the index -----

  private base(owner: Owner): string {
    return chatBaseKey(owner.accountId, owner.projectId);
  }

  chatIndex(owner: Owner): ChatIndex {
    const raw = record(this.read(this.base(owner)));
    const entries = (Array.isArray(raw?.["entries"]) ? (raw["entries"] as unknown[]) : [])
      .map(readEntry)
      .filter((e): e is ChatEntry => e !== null);
    const active = typeof raw?.["active"] === "string" ? raw["active"] : "";
    if (entries.length === 0) return { active: "initial", entries: [{ id: "initial", title: "" }] };
    return this.upkeep({ active, entries });
  }

  // The active entry is an open one; with none open a new chat is added.
  private upkeep(index: ChatIndex): ChatIndex {
    const open = index.entries.filter((e) => e.closedAt === undefined);
    if (open.some((e) => e.id === index.active)) return index;
    if (open.length > 0) return { ...index, active: open[0]!.id };
    const id = this.uuid();
    return { active: id, entries: [...index.entries, { id, title: "" }] };
  }

  private saveIndex(owner: Owner, index: ChatIndex, local = true): ChatIndex {
    const kept = this.upkeep(index);
    this.write(this.base(owner), kept);
    this.changed(local);
    return kept;
  }

  // ----- for the chat sync -----

  // The index as the sync found it, written back with its changes.
  writeSyncedIndex(owner: Owner, index: ChatIndex): ChatIndex {
    return this.saveIndex(owner, index, false);
  }

  writeSyncedMessages(owner: Owner, id: string, messages: readonly ChatMessage[]): void {
    this.write(`${this.base(owner)}.${id}`, messages);
  }

  removeChatData(owner: Owner, id: string): void {
    this.remove(`${this.base(owner)}.${id}`);
    this.remove(`${this.base(owner)}.input.${id}`);
  }

  // Moves a chat's messages and input to another chat id.
  moveChatData(owner: Owner, from: string, to: string): void {
    const base = this.base(owner);
    for (const [source, target] of [
      [`${base}.${from}`, `${base}.${to}`],
      [`${base}.input.${from}`, `${base}.input.${to}`],
    ] as const) {
      const value = this.read(source);
      if (value !== null) this.write(target, value);
      this.remove(source);
    }
  }

  openChats(owner: Owner): ChatEntry[] {
    return this.chatIndex(owner).entries.filter((e) => e.closedAt === undefined);
  }

  // Makes a chat active, or a new one when no id is given; answers its id.
  selectChat(owner: Owner, id?: string): string {
    const index = this.chatIndex(owner);
    if (id === undefined) {
      const fresh = this.uuid();
      return this.saveIndex(owner, { active: fresh, entries: [...index.entries, { id: fresh, title: "" }] }).active;
    }
    if (!index.entries.some((e) => e.id === id && e.closedAt === undefined)) return index.active;
    return this.saveIndex(owner, { ...index, active: id }).active;
  }

  // Whether closing asks first, and what it says.
  closeNeedsConfirmation(owner: Owner, id: string): { conversation: boolean; draft: boolean } | null {
    const entry = this.chatIndex(owner).entries.find((e) => e.id === id);
    if (!entry) return null;
    const conversation = entry.version !== undefined || this.chatMessages(owner, id).length > 0;
    const draft = this.hasDraftOrQueue(owner, id);
    return conversation || draft ? { conversation, draft } : null;
  }

  closeChat(owner: Owner, id: string): ChatIndex {
    const index = this.chatIndex(owner);
    const at = index.entries.findIndex((e) => e.id === id);
    if (at < 0) return index;
    const entry = index.entries[at]!;
    const keep = entry.version !== undefined || this.chatMessages(owner, id).length > 0;
    const entries = [...index.entries];
    if (keep) {
      // Closing times never repeat, so the most recently closed chat is always one.
      const closedAt = Math.max(this.now(), this.lastClosedAt + 1);
      this.lastClosedAt = closedAt;
      entries[at] = { ...entry, closedAt, pending: this.uuid(), statusChanged: true };
    } else {
      entries.splice(at, 1);
      this.remove(`${this.base(owner)}.${id}`);
    }
    let active = index.active;
    if (active === id) {
      const open = (list: ChatEntry[]) => list.find((e) => e.closedAt === undefined && e.id !== id);
      active = (open(index.entries.slice(at + 1)) ?? open([...index.entries.slice(0, at)].reverse()))?.id ?? "";
    }
    this.remove(`${this.base(owner)}.input.${id}`);
    return this.saveIndex(owner, { active, entries });
  }

  // Closed within 72 hours and with messages, most recently closed first.
  recentlyClosed(owner: Owner): ChatEntry[] {
    const limit = this.now() - CHAT_CLOSED_KEEP_MS;
    return this.chatIndex(owner)
      .entries.filter((e) => e.closedAt !== undefined && e.closedAt > limit)
      .filter((e) => this.chatMessages(owner, e.id).length > 0)
      .sort((a, b) => b.closedAt! - a.closedAt!);
  }

  restoreChat(owner: Owner, id: string): ChatIndex {
    const index = this.chatIndex(owner);
    const entries = index.entries.map((e) => {
      if (e.id !== id) return e;
      const { closedAt: _closed, ...open } = e;
      return { ...open, pending: this.uuid(), statusChanged: true };
    });
    return this.saveIndex(owner, { active: id, entries });
  }

  // ----- messages -----

  chatMessages(owner: Owner, id: string): ChatMessage[] {
    return readMessages(this.read(`${this.base(owner)}.${id}`));
  }

  storeMessages(owner: Owner, id: string, messages: readonly ChatMessage[], icon?: string): ChatMessage[] {
    const kept = keptMessages(messages);
    this.write(`${this.base(owner)}.${id}`, kept);
    const index = this.chatIndex(owner);
    const found = index.entries.some((e) => e.id === id);
    const entries = (found ? index.entries : [...index.entries, { id, title: "" }]).map((e) => {
      if (e.id !== id) return e;
      const next: ChatEntry = { ...e, title: chatTitle(e, kept), pending: this.uuid() };
      const chosen = e.icon ?? icon;
      if (chosen !== undefined) next.icon = chosen;
      return next;
    });
    this.saveIndex(owner, { ...index, entries });
    return kept;
  }

  // ----- drafts and queue -----

  private input(owner: Owner, id: string): ChatInput {
    const raw = record(this.read(`${this.base(owner)}.input.${id}`));
    const drafts: Record<string, string> = {};
    for (const [field, text] of Object.entries(record(raw?.["drafts"]) ?? {}))
      if (typeof text === "string" && text !== "") drafts[field] = text;
    return { drafts, queue: Array.isArray(raw?.["queue"]) ? (raw["queue"] as unknown[]) : [] };
  }

  private saveInput(owner: Owner, id: string, input: ChatInput): void {
    const key = `${this.base(owner)}.input.${id}`;
    if (Object.keys(input.drafts).length === 0 && input.queue.length === 0) this.remove(key);
    else this.write(key, input);
  }

  chatDraft(owner: Owner, id: string, field = "composer"): string {
    return this.input(owner, id).drafts[field] ?? "";
  }

  setChatDraft(owner: Owner, id: string, text: string, field = "composer"): void {
    const input = this.input(owner, id);
    if (text === "") delete input.drafts[field];
    else input.drafts[field] = text;
    this.saveInput(owner, id, input);
  }

  hasDraftOrQueue(owner: Owner, id: string): boolean {
    const input = this.input(owner, id);
    return Object.keys(input.drafts).length > 0 || input.queue.length > 0;
  }

  queuedMessages(owner: Owner, id: string): unknown[] {
    return this.input(owner, id).queue;
  }

  // The first message written without a project made `projectId`: the no-project chat's input
  // moves to the new project's chat of the same id, its queue now that one message, and that chat
  // becomes the active one; the other no-project chats' inputs move along under their own ids.
  // The account then works in the new project, and the no-project chats start over.
  moveDraftChat(accountId: string | null, projectId: string, message: unknown): void {
    const from: Owner = { accountId, projectId: null };
    const to: Owner = { accountId, projectId };
    const drafts = this.chatIndex(from);
    const index = this.chatIndex(to);
    const entries = [...index.entries];
    for (const entry of drafts.entries) {
      const first = entry.id === drafts.active;
      const input = this.input(from, entry.id);
      if (first) input.queue = [message];
      else if (Object.keys(input.drafts).length === 0 && input.queue.length === 0) continue;
      if (!entries.some((e) => e.id === entry.id)) entries.push({ id: entry.id, title: entry.title });
      this.saveInput(to, entry.id, input);
      this.remove(`${this.base(from)}.input.${entry.id}`);
    }
    this.saveIndex(to, { active: drafts.active, entries });
    this.write(`${this.base(from)}.workspace`, { projectId });
    this.saveIndex(from, { active: "initial", entries: [{ id: "initial", title: "" }] });
  }

  // The new queue; the draft that produced a sent message goes when it still holds its text.
  setQueue(owner: Owner, id: string, queue: unknown[], sent?: { field: string; text: string }): void {
    const input = this.input(owner, id);
    input.queue = queue;
    if (sent && input.drafts[sent.field] === sent.text) delete input.drafts[sent.field];
    this.saveInput(owner, id, input);
  }
}
