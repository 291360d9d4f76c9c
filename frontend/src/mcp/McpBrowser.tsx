// The MCP directory browser: the built-in catalog and three public directories, searched and
// paged through the back-end, and the servers already connected. It stays mounted while hidden
// so that a search survives a trip to a chat.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { BackendClient } from "../backend/client";
import { currentLanguage } from "../i18n/language";
import { formatDateTime, uiText } from "../i18n/uiText";
import { themeState, themeTone } from "../theme/theme";
import { Modal } from "../ui/Modal";
import { CatalogResults } from "./CatalogResults";
import { type ItemContext } from "./McpItem";
import { useCell } from "../app/stateCell";
import { ConnectedServers } from "./ConnectedServers";
import { McpConnections } from "./mcpConnections";
import { DirectorySearch, rowsSummary, sourceRows } from "./directorySearch";
import { buildResults, listingPictures, SOURCES, type Result, type SourceId } from "./mcpDirectory";

const QUICK_SERVERS = 4;

const CATALOG_PICTURES: Record<string, string> = {
  figma: "https://www.figma.com/favicon.ico",
  context7: "https://context7.com/favicon.ico",
  deepwiki: "https://deepwiki.com/favicon.ico",
};

export interface McpBrowserProps {
  backend: BackendClient;
  hidden: boolean;
  onClose: () => void;
  onOpenChat: (serverId: string) => void;
  onSettings: () => void;
  // Tells the main screen whether an install or connection runs (the dialog then stays).
  onBusy?: (busy: boolean) => void;
}

export default function McpBrowser({ backend, hidden, onClose, onOpenChat, onSettings, onBusy }: McpBrowserProps) {
  const [tab, setTab] = useState<"catalog" | "connected">("catalog");
  const [query, setQuery] = useState("");
  const [sourceFilter, setSourceFilter] = useState<"all" | SourceId>("all");
  const [directOnly, setDirectOnly] = useState(false);
  const [directory] = useState(() => new DirectorySearch(backend));
  const results = useSyncExternalStore(directory.subscribe, directory.snapshot);
  // The main screen hears of the connections' work through the newest callback it gave.
  const busyListener = useRef(onBusy);
  busyListener.current = onBusy;
  const [connections] = useState(() => new McpConnections(backend, (busy) => busyListener.current?.(busy)));
  const { loaded, catalog, working, notes, errors, failedPictures } = useCell(connections.cell);
  const search = useRef<HTMLInputElement>(null);
  const resultList = useRef<HTMLDivElement>(null);
  // The button that opened a chat, found again by its mark when the browser shows again.
  const opener = useRef<string | null>(null);
  const tone = useSyncExternalStore(
    (listener) => themeState.subscribe(listener),
    () => themeTone(themeState.resolved()),
  );

  useEffect(() => connections.start(), [connections]);

  // Back from a chat: the list again (it may have changed) and the focus where it was.
  const wasHidden = useRef(hidden);
  useEffect(() => {
    if (wasHidden.current && !hidden) {
      void connections.loadServers(true);
      if (opener.current !== null)
        document.querySelector<HTMLElement>(`[data-opener="${CSS.escape(opener.current)}"]`)?.focus();
    }
    wasHidden.current = hidden;
  }, [hidden, connections]);

  const trimmed = query.trim();
  const shownSources: SourceId[] = sourceFilter === "all" ? SOURCES.map((s) => s.id) : [sourceFilter];

  const fetchSources = (q: string, sources: SourceId[], refresh: boolean) => directory.fetch(q, sources, refresh);
  const showMore = () => directory.showMore(trimmed, shownSources);

  // A changed query is fetched after a pause, unless what it needs is still fresh.
  const sourcesKey = shownSources.join(",");
  useEffect(() => directory.want(trimmed, sourcesKey.split(",") as SourceId[]), [directory, trimmed, sourcesKey]);

  const servers = loaded.state === "ready" ? loaded.servers : [];
  const stateList = useMemo(
    () => sourceRows(results, trimmed, sourceFilter === "all" ? SOURCES.map((s) => s.id) : [sourceFilter]),
    [results, trimmed, sourceFilter],
  );
  const { loading, latestCheck, canShowMore } = rowsSummary(stateList);

  const picturesOf = useCallback(
    (item: Result) =>
      (item.kind === "catalog"
        ? [CATALOG_PICTURES[item.entry.id]].filter((p): p is string => p !== undefined)
        : listingPictures(item.listing, tone)
      ).filter((src) => !failedPictures.has(src)),
    [tone, failedPictures],
  );

  const shown: Result[] = useMemo(
    () =>
      buildResults({
        catalog,
        listings: stateList.map(({ source, state }) => ({ source, items: state?.items ?? [] })),
        allSources: sourceFilter === "all",
        directOnly,
        query: trimmed,
        hasPicture: (key) => {
          if (key.startsWith("catalog:")) {
            const src = CATALOG_PICTURES[key.slice("catalog:".length)];
            return src !== undefined && !failedPictures.has(src);
          }
          for (const { state } of stateList) {
            const listing = state?.items.find((l) => l.id === key);
            if (listing) return listingPictures(listing, tone).some((src) => !failedPictures.has(src));
          }
          return false;
        },
      }),
    [catalog, stateList, sourceFilter, directOnly, trimmed, failedPictures, tone],
  );

  const openChat = (serverId: string, button: HTMLElement) => {
    opener.current = button.dataset["opener"] ?? null;
    onOpenChat(serverId);
  };

  const onDialogKey = (event: React.KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "f") {
      event.preventDefault();
      search.current?.focus();
    }
  };
  const onSearchKey = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      if (tab === "catalog") fetchSources(trimmed, shownSources, false);
    } else if (event.key === "ArrowDown") {
      const first = resultList.current?.querySelector<HTMLElement>("button, select, summary");
      if (first) {
        event.preventDefault();
        first.focus();
      }
    }
  };

  const context: ItemContext = {
    backend,
    servers,
    working,
    notes,
    errors,
    picturesOf,
    onPictureFailed: connections.pictureFailed,
    onOpenChat: openChat,
    onRun: connections.run,
    onInstalled: connections.installed,
  };

  // Hidden, the component keeps its state but draws nothing, so no second dialog is on the page.
  if (hidden) return null;
  return (
    <Modal title={uiText("mcpBrowse")} onClose={onClose} closable={working === null} wide className="mcp-browser">
      <div className="mcp-browser-body" onKeyDown={onDialogKey}>
        <div className="segmented" role="tablist">
          {(["catalog", "connected"] as const).map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={tab === t}
              className={tab === t ? "segment segment-on" : "segment"}
              onClick={() => setTab(t)}
            >
              {uiText(t === "catalog" ? "mcpCatalogTab" : "mcpConnectedTab")}
            </button>
          ))}
        </div>
        <input
          ref={search}
          className="input mcp-search"
          type="search"
          maxLength={120}
          value={query}
          placeholder={uiText(tab === "catalog" ? "mcpSearchCatalog" : "mcpSearchConnected")}
          aria-label={uiText(tab === "catalog" ? "mcpSearchCatalog" : "mcpSearchConnected")}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onSearchKey}
        />
        {tab === "catalog" && (
          <div className="mcp-controls">
            <button
              type="button"
              className="button"
              onClick={() => fetchSources(trimmed, shownSources, true)}
              disabled={loading}
            >
              {uiText("mcpRefresh")}
            </button>
            <label className="mcp-control">
              <span className="small">{uiText("mcpSource")}</span>
              <select
                className="input"
                value={sourceFilter}
                onChange={(e) => setSourceFilter(e.target.value as "all" | SourceId)}
              >
                <option value="all">{uiText("mcpAllSources")}</option>
                {SOURCES.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="mcp-control">
              <input type="checkbox" checked={directOnly} onChange={(e) => setDirectOnly(e.target.checked)} />
              <span className="small">{uiText("mcpDirectOnly")}</span>
            </label>
            {servers.slice(0, QUICK_SERVERS).map((s) => (
              <button
                key={s.id}
                type="button"
                className="button mcp-quick"
                data-opener={`quick:${s.id}`}
                onClick={(e) => openChat(s.id, e.currentTarget)}
              >
                {s.name}
              </button>
            ))}
          </div>
        )}
        <div ref={resultList} className="mcp-results">
          {tab === "connected" ? (
            <ConnectedServers
              loaded={loaded}
              query={trimmed}
              onRetry={() => void connections.loadServers()}
              onOpenChat={openChat}
            />
          ) : (
            <CatalogResults
              rows={stateList}
              shown={shown}
              loading={loading}
              canShowMore={canShowMore}
              registryShort={sourceFilter === "registry" && [...trimmed].length > 0 && [...trimmed].length < 3}
              context={context}
              connections={connections}
              onRetry={(source) => fetchSources(trimmed, [source], true)}
              onShowMore={showMore}
            />
          )}
        </div>
        <footer className="mcp-footer small muted">
          {latestCheck > 0 && (
            <span className="mcp-checked">{uiText("mcpChecked", formatDateTime(currentLanguage(), latestCheck))}</span>
          )}
          <button type="button" className="link-button" onClick={onSettings}>
            {uiText("settings")}
          </button>
          {SOURCES.map((s) => (
            <button key={s.id} type="button" className="link-button" onClick={() => void backend.openWebSource(s.page)}>
              {s.name}
            </button>
          ))}
        </footer>
      </div>
    </Modal>
  );
}
