// The catalog tab's results: each directory's failure or cached answer, the servers found (the
// built-in catalog's and the directories' listings), and the way to more of them.

import { useCell } from "../app/stateCell";
import { uiText } from "../i18n/uiText";
import { Spinner } from "../ui/Modal";
import { CatalogItem } from "./CatalogItem";
import type { SourceRow } from "./directorySearch";
import { ListingItem } from "./ListingItem";
import type { McpConnections } from "./mcpConnections";
import type { Result, SourceId } from "./mcpDirectory";
import { sourceName, type ItemContext } from "./McpItem";

// From this many servers on, the list is drawn denser.
const DENSE_AFTER = 80;

export interface CatalogResultsProps {
  rows: SourceRow[];
  shown: Result[];
  loading: boolean;
  canShowMore: boolean;
  // The registry was asked with a query too short for it.
  registryShort: boolean;
  context: ItemContext;
  connections: McpConnections;
  onRetry: (source: SourceId) => void;
  onShowMore: () => void;
}

export function CatalogResults(props: CatalogResultsProps) {
  const { rows, shown, loading, canShowMore, registryShort, context, connections, onRetry, onShowMore } = props;
  const view = useCell(connections.cell);
  return (
    <>
      {rows.map(({ source, state }) =>
        state?.status === "failed" ? (
          <p key={source} className="dialog-error mcp-source-note" role="alert">
            {uiText("mcpSourceDown", sourceName(source))}{" "}
            <button type="button" className="link-button" onClick={() => onRetry(source)}>
              {uiText("retry")}
            </button>
          </p>
        ) : state?.status === "ready" && state.cached ? (
          <p key={source} className="muted small mcp-source-note">
            {uiText("mcpSourceCached", sourceName(source))}
          </p>
        ) : null,
      )}
      {shown.length === 0 ? (
        loading ? (
          <p className="module-loading" role="status">
            <Spinner />
            {uiText("mcpLoadingCatalog")}
          </p>
        ) : (
          <p className="muted small mcp-empty">{registryShort ? uiText("mcpRegistryShort") : uiText("mcpNoMatches")}</p>
        )
      ) : (
        <div className={shown.length > DENSE_AFTER ? "mcp-list mcp-list-dense" : "mcp-list"}>
          {shown.map((item) =>
            item.kind === "catalog" ? (
              <CatalogItem
                key={`catalog:${item.entry.id}`}
                item={item}
                context={context}
                tokenFor={view.tokenFor}
                onTokenFor={connections.setTokenFor}
                onInstall={connections.install}
              />
            ) : (
              <ListingItem
                key={item.listing.id}
                item={item}
                context={context}
                chosenAddress={view.addressOf[item.listing.id]}
                onAddress={(address) => connections.chooseAddress(item.listing.id, address)}
              />
            ),
          )}
        </div>
      )}
      {canShowMore && (
        <button type="button" className="button mcp-more" onClick={onShowMore}>
          {uiText("mcpShowMore")}
        </button>
      )}
      {loading && shown.length > 0 && (
        <p className="module-loading" role="status">
          <Spinner />
          {uiText("mcpLoadingCatalog")}
        </p>
      )}
    </>
  );
}
