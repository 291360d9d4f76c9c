// The sources panel: the evidence of the cards in scope as a catalog of files and web pages, and
// for one entry its fragments, the excerpt as it is now beside the snapshot on the card, the
// line differences and the cards worth re-checking. Loaded as a module of its own on first use.

import { X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { BackendClient } from "../backend";
import type { ProjectView } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { buildCatalog, filterCatalog } from "./catalog";
import { CatalogView } from "./CatalogView";
import { EntryDetail, type PanelInputs } from "./EntryDetail";
import { SourcesPanelController, type OpenCard, type PanelTarget } from "./panelController";
import { pageStorage } from "./sourcesPage";
import "./sources.css";

export interface SourcesPanelProps {
  backend: BackendClient;
  // Where the panel keeps its state between openings (session storage).
  storage?: Storage | null;
  view: ProjectView;
  focusedId: string | null;
  // The cards the panel covers; null for the whole map.
  cardIds: readonly string[] | null;
  stale: ReadonlySet<string>;
  // Opens the panel at this citation or web address.
  target?: PanelTarget | null;
  onShowAll: () => void;
  // Opens a card; from the card review, with the review item it belongs to.
  onOpenCard: OpenCard;
  onOpenFolders: () => void;
  onNotice: (text: string, error?: boolean) => void;
  onClose: () => void;
}

export default function SourcesPanel(props: SourcesPanelProps) {
  const { view, backend, focusedId, stale, onClose, cardIds, target } = props;
  const projectId = view.project.projectId;
  const scope = useMemo(() => (cardIds === null ? null : new Set(cardIds)), [cardIds]);
  const catalog = useMemo(() => buildCatalog(view, scope), [view, scope]);
  const storage = props.storage === undefined ? pageStorage("session") : props.storage;
  // A target opens its own entry; otherwise the panel comes back as it was left.
  const [controller] = useState(
    () =>
      new SourcesPanelController({
        place: { storage, projectId, cardIds },
        opensTarget: !!target,
        focusedId,
        backend,
        reviewStorage: pageStorage("local"),
      }),
  );
  const state = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const { filter } = state;

  useEffect(() => controller.moveTo({ storage, projectId, cardIds }), [controller, storage, projectId, cardIds]);
  // Written a moment after each change, and at once when the page hides or the panel closes.
  useEffect(() => {
    const write = () => controller.flush();
    window.addEventListener("pagehide", write);
    return () => {
      window.removeEventListener("pagehide", write);
      write();
    };
  }, [controller]);

  const filterField = useRef<HTMLInputElement>(null);
  const [returnFocus] = useState<Element | null>(() => document.activeElement);

  const shown = useMemo(() => filterCatalog(catalog, filter, stale), [catalog, filter, stale]);
  const entry =
    state.entryKey === null ? null : (catalog.find((candidate) => candidate.key === state.entryKey) ?? null);

  const close = useCallback(() => {
    onClose();
    const before = returnFocus as HTMLElement | null;
    if (before?.isConnected) before.focus?.();
  }, [onClose, returnFocus]);

  useEffect(() => {
    if (target) controller.openTarget(target, catalog);
  }, [controller, target, catalog]);

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) {
        const inFilter = document.activeElement === filterField.current && filter.query !== "";
        if (!inFilter) close();
      }
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "f") {
        event.preventDefault();
        controller.backToList();
        setTimeout(() => filterField.current?.focus(), 0);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller, close, filter.query]);

  const panel: PanelInputs = {
    controller,
    view,
    focusedId,
    stale,
    onOpenCard: props.onOpenCard,
    onOpenFolders: props.onOpenFolders,
    onNotice: props.onNotice,
  };

  return (
    <aside className="sources-panel" aria-label={uiText("sourcesPanel")}>
      <header className="sources-header">
        <h2>{uiText("sourcesPanel")}</h2>
        {cardIds !== null && (
          <button type="button" className="button button-quiet" onClick={props.onShowAll}>
            {uiText("sourcesAll")}
          </button>
        )}
        <button
          type="button"
          className="icon-button"
          onClick={close}
          aria-label={uiText("sourcesClose")}
          title={uiText("sourcesClose")}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      {entry ? (
        <EntryDetail
          panel={panel}
          state={state}
          catalog={catalog}
          entry={entry}
          position={shown.indexOf(entry)}
          count={shown.length}
          onStep={(step) => controller.step(shown, step)}
        />
      ) : (
        <CatalogView
          catalog={catalog}
          shown={shown}
          filter={filter}
          view={view}
          focusedId={focusedId}
          stale={stale}
          wholeMap={cardIds === null}
          filterField={filterField}
          onFilter={(next) => controller.setFilter(next)}
          onOpen={(key) => controller.openEntry(key)}
          onOpenFolders={props.onOpenFolders}
        />
      )}
    </aside>
  );
}
