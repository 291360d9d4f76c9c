// Project chats synced with the account service, one project at a time: local chats with
// changes are saved, remote chats that are newer are read and merged, and a chat edited on two
// devices keeps both conversations (the remote one under its id, the local one under a new id).
// A run writes an entry only while it still has the `pending` and `version` the run started
// from; otherwise the newer local state wins and goes out with the next run.

import { CHAT_CLOSED_KEEP_MS } from "./chatStorage";
import {
  readMessages,
  type ChatEntry,
  type ChatIndex,
  type ChatMessage,
  type ChatStore,
  type Owner,
} from "./chatStore";

// What one save may carry: the messages' JSON sizes plus one per message.
export const SAVE_BUDGET = 11 * 1024 * 1024;

export type ProjectChatRequest = (request: Record<string, unknown>) => Promise<unknown>;

export interface ChatSyncOptions {
  now?: () => number;
  uuid?: () => string;
}

const encoder = new TextEncoder();

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function errorCode(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

// The newest messages whose JSON (plus one per message) fits the budget of one save.
export function cappedMessages(messages: readonly ChatMessage[], budget = SAVE_BUDGET): ChatMessage[] {
  let used = 0;
  let from = messages.length;
  while (from > 0) {
    const size = encoder.encode(JSON.stringify(messages[from - 1])).length + 1;
    if (used + size > budget) break;
    used += size;
    from--;
  }
  return messages.slice(from);
}

const sameMessage = (a: ChatMessage, b: ChatMessage) =>
  a.role === b.role && a.text === b.text && (a.id === undefined || b.id === undefined || a.id === b.id);

// Whether `part` occurs as one unbroken run inside `whole`.
export function containsRun(whole: readonly ChatMessage[], part: readonly ChatMessage[]): boolean {
  if (part.length === 0) return true;
  for (let start = 0; start + part.length <= whole.length; start++)
    if (part.every((m, i) => sameMessage(whole[start + i]!, m))) return true;
  return false;
}

interface RemoteChat {
  id: string;
  title: string;
  icon?: string;
  version: number;
  closedAt?: number;
  messages: ChatMessage[];
}

function readRemoteChat(value: unknown, id: string): RemoteChat | null {
  const r = record(value);
  if (!r || typeof r["version"] !== "number") return null;
  const chat: RemoteChat = {
    id,
    title: typeof r["title"] === "string" ? r["title"] : "",
    version: r["version"],
    messages: readMessages(r["messages"]),
  };
  if (typeof r["icon"] === "string") chat.icon = r["icon"];
  if (typeof r["closedAt"] === "number") chat.closedAt = r["closedAt"];
  return chat;
}

// The projects a sync covers: the open one, and every library project that has a chat with
// unsynced changes, or has no cards and no titled chat (its chats may all be elsewhere).
export function projectsToSync(
  store: ChatStore,
  accountId: string,
  openProject: string | null,
  library: ReadonlyArray<{ id: string; cardCount: number }>,
): string[] {
  const out = openProject !== null ? [openProject] : [];
  for (const project of library) {
    const entries = store.chatIndex({ accountId, projectId: project.id }).entries;
    const pending = entries.some((e) => e.pending !== undefined);
    const titled = entries.some((e) => e.title !== "");
    if (pending || (project.cardCount === 0 && !titled)) out.push(project.id);
  }
  return [...new Set(out)];
}

// Syncs the chats of one project; answers whether anything local changed. Errors other than
// the two the protocol names end the run quietly (the next run tries again).
export async function syncProjectChats(
  store: ChatStore,
  owner: Owner & { accountId: string; projectId: string },
  request: ProjectChatRequest,
  options: ChatSyncOptions = {},
): Promise<boolean> {
  const now = options.now ?? Date.now;
  const uuid = options.uuid ?? (() => crypto.randomUUID());
  const ids = { accountId: owner.accountId, projectId: owner.projectId };
  let changed = false;

  const listed = await request({ action: "list", ...ids }).catch(() => null);
  if (!Array.isArray(listed)) return false;
  const remote = new Map<string, number>();
  for (const item of listed) {
    const r = record(item);
    if (r && typeof r["id"] === "string" && typeof r["version"] === "number") remote.set(r["id"], r["version"]);
  }

  const started = store.chatIndex(owner);
  const startedEntry = new Map(started.entries.map((e) => [e.id, e]));
  // Whether the entry is as the run found it (same pending mark and version).
  const unchanged = (id: string) => {
    const was = startedEntry.get(id);
    const is = store.chatIndex(owner).entries.find((e) => e.id === id);
    return was !== undefined && is !== undefined && is.pending === was.pending && is.version === was.version;
  };
  const update = (change: (index: ChatIndex) => ChatIndex) => {
    store.writeSyncedIndex(owner, change(store.chatIndex(owner)));
    changed = true;
  };
  const expired = (e: ChatEntry) => e.closedAt !== undefined && now() - e.closedAt > CHAT_CLOSED_KEEP_MS;

  // Moves a chat's conversation and input to a new id, keeping its title, icon and closing time.
  const keepAsNew = (index: ChatIndex, entry: ChatEntry, closedAt: number | undefined): ChatIndex => {
    const id = uuid();
    store.moveChatData(owner, entry.id, id);
    const copy: ChatEntry = { id, title: entry.title, pending: uuid() };
    if (entry.icon !== undefined) copy.icon = entry.icon;
    if (closedAt !== undefined) copy.closedAt = closedAt;
    const at = index.entries.findIndex((e) => e.id === entry.id);
    const entries = [...index.entries];
    entries.splice(at + 1, 0, copy);
    return { active: index.active === entry.id && closedAt === undefined ? id : index.active, entries };
  };

  const merge = async (id: string): Promise<"ok" | "stop"> => {
    let read: unknown;
    try {
      read = await request({ action: "read", ...ids, id });
    } catch (failure) {
      return errorCode(failure) === "CHAT_NOT_FOUND" ? "ok" : "stop";
    }
    const chat = readRemoteChat(read, id);
    if (!chat) return "stop";
    const local = store.chatIndex(owner).entries.find((e) => e.id === id);
    if (local ? !unchanged(id) : startedEntry.has(id)) return "ok";
    update((index) => {
      let next = index;
      let conflict = false;
      if (local) {
        const unsynced = local.version === undefined || local.pending !== undefined;
        conflict = unsynced && !containsRun(chat.messages, cappedMessages(store.chatMessages(owner, id)));
        if (conflict) next = keepAsNew(next, local, local.closedAt ?? chat.closedAt);
      }
      store.writeSyncedMessages(owner, id, chat.messages);
      const entry: ChatEntry = { id, title: chat.title, version: chat.version };
      const icon = chat.icon ?? (conflict ? undefined : local?.icon);
      if (icon !== undefined) entry.icon = icon;
      if (chat.closedAt !== undefined) entry.closedAt = chat.closedAt;
      if (local && !conflict && local.icon !== undefined && chat.icon === undefined)
        entry.pending = local.pending ?? uuid();
      if (local?.statusChanged && (local.closedAt === undefined) !== (chat.closedAt === undefined)) {
        delete entry.closedAt;
        if (local.closedAt !== undefined) entry.closedAt = local.closedAt;
        entry.pending = uuid();
        entry.statusChanged = true;
      }
      const at = next.entries.findIndex((e) => e.id === id);
      const entries = [...next.entries];
      if (at >= 0) entries[at] = entry;
      else entries.push(entry);
      next = { ...next, entries };
      if (!local && entry.closedAt === undefined) {
        // An untouched first chat gives way to a chat that arrives from another device.
        const active = next.entries.find((e) => e.id === next.active);
        const untouched =
          active !== undefined &&
          active.id === "initial" &&
          active.title === "" &&
          active.version === undefined &&
          store.chatMessages(owner, active.id).length === 0 &&
          !store.hasDraftOrQueue(owner, active.id);
        const othersTitled = next.entries.some(
          (e) => e.id !== "initial" && e.id !== id && e.closedAt === undefined && e.title !== "",
        );
        if (untouched && !othersTitled) next = { active: id, entries: next.entries.filter((e) => e.id !== "initial") };
      }
      return next;
    });
    return "ok";
  };

  for (const entry of started.entries) {
    const current = store.chatIndex(owner).entries.find((e) => e.id === entry.id);
    if (!current || !unchanged(entry.id)) continue;
    const remoteVersion = remote.get(entry.id);
    if (remoteVersion === undefined && (entry.version !== undefined || expired(entry))) {
      // Gone from the service (or long closed and never synced).
      const keep = !expired(entry) && (entry.pending !== undefined || store.hasDraftOrQueue(owner, entry.id));
      update((index) =>
        keep
          ? (() => {
              const moved = keepAsNew(index, entry, entry.closedAt);
              return { ...moved, entries: moved.entries.filter((e) => e.id !== entry.id) };
            })()
          : (() => {
              store.removeChatData(owner, entry.id);
              return { ...index, entries: index.entries.filter((e) => e.id !== entry.id) };
            })(),
      );
      continue;
    }
    if (remoteVersion !== undefined && remoteVersion !== entry.version) {
      if ((await merge(entry.id)) === "stop") return changed;
      continue;
    }
    if (entry.version !== undefined && entry.pending === undefined) continue;
    const messages = store.chatMessages(owner, entry.id);
    if (messages.length === 0) continue;
    let saved: unknown;
    try {
      saved = await request({
        action: "save",
        ...ids,
        id: entry.id,
        title: entry.title,
        icon: entry.icon ?? null,
        version: entry.version ?? 0,
        closedAt: entry.closedAt ?? null,
        messages: cappedMessages(messages),
      });
    } catch (failure) {
      if (errorCode(failure) === "CHAT_VERSION_CONFLICT") continue;
      return changed;
    }
    const reply = record(saved);
    if (!reply || typeof reply["version"] !== "number") return changed;
    const version = reply["version"];
    const latest = store.chatIndex(owner).entries.find((e) => e.id === entry.id);
    if (!latest || latest.version !== entry.version) continue;
    const quiet = latest.pending === entry.pending;
    update((index) => ({
      ...index,
      entries: index.entries.map((e) => {
        if (e.id !== entry.id) return e;
        const next: ChatEntry = { ...e, version };
        if (quiet) {
          delete next.pending;
          delete next.statusChanged;
          if (typeof reply["icon"] === "string") next.icon = reply["icon"];
          delete next.closedAt;
          if (typeof reply["closedAt"] === "number") next.closedAt = reply["closedAt"];
        }
        return next;
      }),
    }));
  }

  const known = new Set(store.chatIndex(owner).entries.map((e) => e.id));
  for (const id of remote.keys()) {
    if (known.has(id)) continue;
    if ((await merge(id)) === "stop") return changed;
  }
  return changed;
}
