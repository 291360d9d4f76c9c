// The MCP directory browser and the MCP chat as the main screen's dialogs. Both are separate
// modules loaded on first use; the browser stays mounted once opened so that its search and
// results survive a trip to a chat or the settings.

import { useMemo, useState } from "react";
import type { BackendClient } from "../backend/client";
import type { DialogRequest } from "../app/dialogs";
import { lazyModule } from "../app/lazyModule";
import { uiText } from "../i18n/uiText";
import { McpChatMemory } from "./mcpChat";

const Browser = lazyModule(
  () => uiText("mcpBrowse"),
  () => import("./McpBrowser"),
);
const Chat = lazyModule(
  () => uiText("mcpChat"),
  () => import("./McpChat"),
);

export interface McpScreensProps {
  backend: BackendClient;
  dialog: DialogRequest | null;
  setDialog: (request: DialogRequest | null) => void;
  aiConnected: boolean;
}

export function McpScreens({ backend, dialog, setDialog, aiConnected }: McpScreensProps) {
  const memory = useMemo(() => new McpChatMemory(), []);
  const [browserMounted, setBrowserMounted] = useState(false);
  // The lazy view draws a loaded module in another tree than a loading one; the browser is keyed
  // by that, so it is mounted anew once, when its module arrives, and never after.
  const [browserLoaded, setBrowserLoaded] = useState(false);
  const browserShown = dialog?.type === "mcp-browser";
  if (browserShown && !browserMounted) {
    setBrowserMounted(true);
    void Browser.ready().then(() => setBrowserLoaded(true));
  }
  const chat = dialog?.type === "mcp-chat" ? dialog : null;
  const preferred = chat?.serverId ?? null;
  return (
    <>
      {browserMounted && (
        <Browser.View
          key={browserLoaded ? "loaded" : "loading"}
          backend={backend}
          hidden={!browserShown}
          onClose={() => setDialog(null)}
          onOpenChat={(serverId) => setDialog({ type: "mcp-chat", serverId, fromBrowser: true })}
          onSettings={() => setDialog({ type: "settings", resume: { type: "mcp-browser" } })}
        />
      )}
      {chat && (
        <Chat.View
          key={preferred ?? ""}
          backend={backend}
          memory={memory}
          preferred={preferred}
          fromBrowser={chat.fromBrowser === true}
          aiConnected={aiConnected}
          onConnectAi={() => setDialog({ type: "connect-ai", resume: chat })}
          onBack={() => setDialog({ type: "mcp-browser" })}
          onConfigure={() => setDialog({ type: "settings", resume: chat })}
          onClose={() => setDialog(null)}
        />
      )}
    </>
  );
}
