// What the browser's items share: the picture of a server, the badge naming where a listing comes
// from, and what an item needs of the browser to connect, install and open a chat.

import type { BackendClient } from "../backend/client";
import { uiText, type TextKey } from "../i18n/uiText";
import type { McpServer } from "../settings/mcpForm";
import { McpServerIcon } from "./McpServerIcon";
import { SOURCES, type OriginKind, type Result, type SourceId } from "./mcpDirectory";

const ORIGIN_TEXT: Record<OriginKind, TextKey> = {
  official: "mcpOriginOfficial",
  publisher: "mcpOriginPublisher",
  npm: "mcpOriginNpm",
  repository: "mcpOriginRepository",
  external: "mcpOriginExternal",
};

export const sourceName = (id: SourceId) => SOURCES.find((s) => s.id === id)!.name;

export interface ItemContext {
  backend: BackendClient;
  servers: McpServer[];
  // The item whose install or connection runs.
  working: string | null;
  notes: Readonly<Record<string, string>>;
  errors: Readonly<Record<string, string>>;
  // The item's pictures that have not failed to load, best first.
  picturesOf: (item: Result) => string[];
  onPictureFailed: (src: string) => void;
  onOpenChat: (serverId: string, button: HTMLElement) => void;
  onRun: (key: string, action: () => Promise<void>) => Promise<void>;
  onInstalled: (key: string, answer: unknown) => void;
}

export function ItemPicture({ item, context }: { item: Result; context: ItemContext }) {
  const src = context.picturesOf(item)[0];
  if (src === undefined)
    return (
      <span className="mcp-picture mcp-picture-none" aria-hidden="true">
        <McpServerIcon catalogId={item.kind === "catalog" ? item.entry.id : null} size={18} />
      </span>
    );
  return (
    <img
      className="mcp-picture"
      src={src}
      alt=""
      referrerPolicy="no-referrer"
      onError={() => context.onPictureFailed(src)}
    />
  );
}

export function OriginBadge({ kind, page, backend }: { kind: OriginKind; page: string; backend: BackendClient }) {
  return (
    <button
      type="button"
      className="badge mcp-origin"
      data-origin={kind}
      disabled={page === ""}
      onClick={() => void backend.openWebSource(page)}
    >
      {uiText(ORIGIN_TEXT[kind])}
    </button>
  );
}

// Opens the chat of a connected server; `opener` marks the button so that focus comes back to it.
export function OpenChatButton({
  serverId,
  opener,
  onOpenChat,
}: {
  serverId: string;
  opener: string;
  onOpenChat: (serverId: string, button: HTMLElement) => void;
}) {
  return (
    <button
      type="button"
      className="button"
      data-opener={opener}
      onClick={(e) => onOpenChat(serverId, e.currentTarget)}
    >
      {uiText("mcpOpenChat")}
    </button>
  );
}
