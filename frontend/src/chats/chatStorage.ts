// The few facts about locally kept project chats that the library and start-up need: whether a
// project has a chat worth listing it for, whether the chat without a project holds unsent
// text, and which project the account had open last.

export const CHAT_CLOSED_KEEP_MS = 72 * 60 * 60 * 1000;

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

export function chatBaseKey(accountId: string | null, projectId: string | null): string {
  return "mirrowlane.project-chats." + JSON.stringify(["desktop", accountId, projectId]);
}

function readJson(storage: Store | null, key: string): unknown {
  try {
    const text = storage?.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function inputHasText(storage: Store | null, base: string, chatId: string): boolean {
  const input = record(readJson(storage, `${base}.input.${chatId}`));
  if (!input) return false;
  const queue = input["queue"];
  const drafts = record(input["drafts"]);
  return (
    (Array.isArray(queue) && queue.length > 0) ||
    (drafts !== null && Object.values(drafts).some((text) => typeof text === "string" && text !== ""))
  );
}

function hasMessages(storage: Store | null, base: string, chatId: string): boolean {
  const messages = readJson(storage, `${base}.${chatId}`);
  return (
    Array.isArray(messages) &&
    messages.some((message) => {
      const m = record(message);
      return m !== null && (m["role"] === "user" || m["role"] === "assistant") && typeof m["text"] === "string";
    })
  );
}

function entries(storage: Store | null, base: string): Record<string, unknown>[] {
  const index = record(readJson(storage, base));
  const list = index?.["entries"];
  return Array.isArray(list)
    ? list
        .map(record)
        .filter((entry): entry is Record<string, unknown> => entry !== null && typeof entry["id"] === "string")
    : [];
}

// A chat that is open, or was closed less than 72 hours ago, and has a title, stored messages or
// queued messages.
export function hasLiveChat(
  storage: Store | null,
  accountId: string | null,
  projectId: string,
  now = Date.now(),
): boolean {
  const base = chatBaseKey(accountId, projectId);
  return entries(storage, base).some((entry) => {
    const closedAt = entry["closedAt"];
    if (typeof closedAt === "number" && now - closedAt >= CHAT_CLOSED_KEEP_MS) return false;
    const id = entry["id"] as string;
    const queue = record(readJson(storage, `${base}.input.${id}`))?.["queue"];
    return (
      (typeof entry["title"] === "string" && entry["title"] !== "") ||
      hasMessages(storage, base, id) ||
      (Array.isArray(queue) && queue.length > 0)
    );
  });
}

// The chat without a project holds a draft or a queued message.
export function draftChatPending(storage: Store | null, accountId: string | null): boolean {
  const base = chatBaseKey(accountId, null);
  const ids = entries(storage, base).map((entry) => entry["id"] as string);
  if (ids.length === 0) ids.push("initial");
  return ids.some((id) => inputHasText(storage, base, id));
}

// The project the account had open last: an id, null for the draft, undefined when unknown.
export function rememberedWorkspace(storage: Store | null, accountId: string | null): string | null | undefined {
  const workspace = record(readJson(storage, chatBaseKey(accountId, null) + ".workspace"));
  if (!workspace || !("projectId" in workspace)) return undefined;
  const id = workspace["projectId"];
  return typeof id === "string" ? id : id === null ? null : undefined;
}

export function rememberWorkspace(storage: Store | null, accountId: string | null, projectId: string | null): void {
  try {
    storage?.setItem(chatBaseKey(accountId, null) + ".workspace", JSON.stringify({ projectId }));
  } catch {
    // Start-up then falls back to the last project the back-end remembers.
  }
}

// Removes every kept chat key of a project.
export function removeProjectChats(storage: Store | null, accountId: string | null, projectId: string): void {
  if (!storage) return;
  const base = chatBaseKey(accountId, projectId);
  try {
    const doomed: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && (key === base || key.startsWith(base + "."))) doomed.push(key);
    }
    doomed.forEach((key) => storage.removeItem(key));
  } catch {
    // Storage that cannot be read holds nothing to remove.
  }
}
