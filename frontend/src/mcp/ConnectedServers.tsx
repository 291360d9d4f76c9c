// The connected tab: the servers already connected that match the search, each with its chat.

import { uiText } from "../i18n/uiText";
import { OpenChatButton } from "./McpItem";
import { McpServerIcon } from "./McpServerIcon";
import { serverMatches } from "./mcpDirectory";
import { ServerListStatus, type ServersLoaded } from "./ServerListStatus";

export interface ConnectedServersProps {
  loaded: ServersLoaded;
  query: string;
  onRetry: () => void;
  onOpenChat: (serverId: string, button: HTMLElement) => void;
}

export function ConnectedServers({ loaded, query, onRetry, onOpenChat }: ConnectedServersProps) {
  const servers = loaded.state === "ready" ? loaded.servers : [];
  const connectedList = servers.filter((s) => serverMatches(s, query));
  return (
    <>
      {loaded.state !== "ready" ? (
        <ServerListStatus loaded={loaded} failedText="mcpConnectedLoadFailed" onRetry={onRetry} />
      ) : servers.length === 0 ? (
        <p className="muted small">{uiText("mcpNoServers")}</p>
      ) : connectedList.length === 0 ? (
        <p className="muted small">{uiText("mcpNoConnectedMatch")}</p>
      ) : (
        connectedList.map((s) => (
          <article key={s.id} className="mcp-item" data-mcp-server={s.id}>
            <span className="mcp-picture mcp-picture-none" aria-hidden="true">
              <McpServerIcon catalogId={s.catalogId} size={18} />
            </span>
            <div className="mcp-item-text">
              <h4 className="mcp-item-title">{s.name}</h4>
              <p className="muted small">{s.address ?? ""}</p>
            </div>
            <div className="mcp-item-action">
              <OpenChatButton serverId={s.id} opener={`server:${s.id}`} onOpenChat={onOpenChat} />
            </div>
          </article>
        ))
      )}
    </>
  );
}
