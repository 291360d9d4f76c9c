import { uiText, type TextKey } from "../i18n/uiText";
import type { McpServer } from "../settings/mcpForm";
import { Spinner } from "../ui/Modal";

// The connected MCP servers as a screen reads them from the program.
export type ServersLoaded = { state: "loading" } | { state: "failed" } | { state: "ready"; servers: McpServer[] };

// What stands in for the server list while it loads or after it failed (`failedText`, with a
// retry); nothing once it is ready.
export function ServerListStatus({
  loaded,
  failedText,
  onRetry,
}: {
  loaded: ServersLoaded;
  failedText: TextKey;
  onRetry: () => void;
}) {
  if (loaded.state === "loading")
    return (
      <p className="module-loading" role="status">
        <Spinner />
        {uiText("mcpLoadingConnections")}
      </p>
    );
  if (loaded.state === "failed")
    return (
      <p className="dialog-error" role="alert">
        {uiText(failedText)}{" "}
        <button type="button" className="link-button" onClick={onRetry}>
          {uiText("retry")}
        </button>
      </p>
    );
  return null;
}
