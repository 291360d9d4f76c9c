// The MCP chat's rules: what history goes with a message, how tool events add up, which servers
// start checked, and the conversation and drafts the main screen keeps for the page's life.

export const HISTORY_SENT = 16;
export const MESSAGE_LIMIT = 4000;
const KEPT_DRAFTS = 12;

export interface McpChatEvent {
  type: "calling" | "completed" | "unavailable";
  server: string;
  tool?: string;
  success?: boolean;
  message?: string;
}

export interface McpChatEntry {
  message: { role: "user" | "assistant"; text: string };
  events: McpChatEvent[];
  error?: string;
}

export function readEvent(value: unknown): McpChatEvent | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  if (r["type"] !== "calling" && r["type"] !== "completed" && r["type"] !== "unavailable") return null;
  const event: McpChatEvent = { type: r["type"], server: typeof r["server"] === "string" ? r["server"] : "" };
  if (typeof r["tool"] === "string") event.tool = r["tool"];
  if (typeof r["success"] === "boolean") event.success = r["success"];
  if (typeof r["message"] === "string") event.message = r["message"];
  return event;
}

// A completed call takes the place of the call announced just before it.
export function addEvent(events: readonly McpChatEvent[], event: McpChatEvent): McpChatEvent[] {
  const last = events[events.length - 1];
  if (
    event.type === "completed" &&
    last?.type === "calling" &&
    last.server === event.server &&
    last.tool === event.tool
  )
    return [...events.slice(0, -1), event];
  return [...events, event];
}

// The history sent with a message: entries without errors, and without the questions an error
// answered; the last 16, each cut to 4,000 characters.
export function historyToSend(entries: readonly McpChatEntry[]): Array<{ role: string; text: string }> {
  const kept: McpChatEntry[] = [];
  for (let i = 0; i < entries.length; i++) {
    const entry = entries[i]!;
    if (entry.error !== undefined) continue;
    const next = entries[i + 1];
    if (entry.message.role === "user" && next?.message.role === "assistant" && next.error !== undefined) continue;
    kept.push(entry);
  }
  return kept
    .slice(-HISTORY_SENT)
    .map((e) => ({ role: e.message.role, text: [...e.message.text].slice(0, MESSAGE_LIMIT).join("") }));
}

// The servers checked when the chat opens: the remembered ones that still exist, else the
// preferred server, else the only one, else none.
export function initialSelection(
  serverIds: readonly string[],
  remembered: readonly string[] | undefined,
  preferred: string | null,
): string[] {
  const still = (remembered ?? []).filter((id) => serverIds.includes(id));
  if (still.length > 0) return still;
  if (preferred !== null && serverIds.includes(preferred)) return [preferred];
  if (serverIds.length === 1) return [serverIds[0]!];
  return [];
}

export interface McpDraft {
  text: string;
  selection: string[];
}

// Kept by the main screen: the conversation, and the drafts per preferred server (at most 12,
// the oldest dropped first).
export class McpChatMemory {
  entries: McpChatEntry[] = [];
  private readonly drafts = new Map<string, McpDraft>();

  draft(preferred: string | null): McpDraft | undefined {
    return this.drafts.get(preferred ?? "");
  }

  setDraft(preferred: string | null, draft: McpDraft): void {
    const key = preferred ?? "";
    this.drafts.delete(key);
    this.drafts.set(key, draft);
    while (this.drafts.size > KEPT_DRAFTS) this.drafts.delete(this.drafts.keys().next().value!);
  }
}
