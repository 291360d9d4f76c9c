// The sources panel: the evidence of the cards in scope as a catalog of files and web pages, and
// for one entry its fragments, the excerpt as it is now beside the snapshot on the card, the
// line differences and the cards worth re-checking. Loaded as a module of its own on first use.

import {
  AlertTriangle,
  ArrowLeft,
  ChevronLeft,
  ChevronRight,
  Copy,
  ExternalLink,
  FileText,
  Globe,
  X,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { BackendClient } from "../backend";
import type { Project, ProjectView, SourceReadView } from "../backend/types";
import { DiffView } from "../diff/DiffView";
import { describeError } from "../i18n/describeError";
import { uiText, type TextKey } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";
import {
  buildCatalog,
  citingTitle,
  dependencyPath,
  filterCatalog,
  fragmentLabel,
  fragmentsOf,
  needsReview,
  ReviewChecks,
  reviewItemKey,
  reviewItems,
  reviewVersion,
  shownCitation,
  type CatalogEntry,
  type CatalogFilter,
  type FileCitation,
  type FileEntry,
  type Fragment,
  type KindFilter,
  type ReviewItem,
  type ReviewVersion,
} from "./catalog";
import { loadPanelState, savePanelState, WRITE_DELAY_MS, type PanelState } from "./panelState";
import { compareExcerpt, differsFromSnapshot, isPartialRead } from "./excerptComparison";
import { citationKey, readCacheOf, type CitationRef } from "./sourceReads";
import { listLayout, visibleWindow, type ListLayout } from "./listLayout";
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
  target?: { cardId: string; index: number } | { url: string } | null;
  onShowAll: () => void;
  // Opens a card; from the card review, with the review item it belongs to.
  onOpenCard: (cardId: string, review?: { version: ReviewVersion; itemKey: string; checked: boolean }) => void;
  onOpenFolders: () => void;
  onNotice: (text: string, error?: boolean) => void;
  onClose: () => void;
}

type Tab = "current" | "snapshot" | "changes";

function labelText(label: ReturnType<typeof fragmentLabel>): string {
  return "args" in label ? uiText(label.key, ...label.args) : uiText(label.key);
}

function pageStorage(kind: "local" | "session"): Storage | null {
  try {
    return kind === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

const COPY_FEEDBACK_MS = 2_200;

function CopyButton({ text, label }: { text: string; label: string }) {
  const [feedback, setFeedback] = useState<string | null>(null);
  useEffect(() => {
    if (feedback === null) return;
    const timer = setTimeout(() => setFeedback(null), COPY_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [feedback]);
  return (
    <button
      type="button"
      className="button button-quiet"
      onClick={() =>
        void navigator.clipboard
          .writeText(text)
          .then(() => setFeedback(uiText("copied")))
          .catch(() => setFeedback(uiText("copyFailed")))
      }
    >
      <Copy size={14} aria-hidden="true" />
      {feedback ?? label}
    </button>
  );
}

export default function SourcesPanel(props: SourcesPanelProps) {
  const { view, backend, focusedId, stale, onClose } = props;
  const project = view.project;
  const projectId = project.projectId;
  const scope = useMemo(() => (props.cardIds === null ? null : new Set(props.cardIds)), [props.cardIds]);
  const catalog = useMemo(() => buildCatalog(view, scope), [view, scope]);
  const storage = props.storage === undefined ? pageStorage("session") : props.storage;
  // A target opens its own entry; otherwise the panel comes back as it was left.
  const [initial] = useState<PanelState>(() => loadPanelState(props.target ? null : storage, projectId, props.cardIds));
  const [filter, setFilter] = useState<CatalogFilter>({
    query: initial.query,
    kind: initial.kind,
    folderId: initial.folderId,
    onlyCard: initial.onlyCard ? focusedId : null,
    reviewOnly: initial.reviewOnly,
  });
  const [entryKey, setEntryKey] = useState<string | null>(initial.detail ? initial.entryKey : null);
  const [fragmentKey, setFragmentKey] = useState<string | null>(initial.fragmentKey);
  const [citationCard, setCitationCard] = useState<string | null>(initial.citationKey);
  const [wrap, setWrap] = useState(initial.wrap);
  const [tab, setTab] = useState<Tab | null>(initial.tab);
  const state: PanelState = {
    query: filter.query,
    kind: filter.kind,
    folderId: filter.folderId,
    onlyCard: filter.onlyCard !== null,
    reviewOnly: filter.reviewOnly,
    detail: entryKey !== null,
    entryKey,
    fragmentKey,
    citationKey: citationCard,
    wrap,
    tab,
    catalogScrollTop: 0,
  };
  const latest = useRef(state);
  latest.current = state;
  const stateText = JSON.stringify(state);
  const cardIdsKey = props.cardIds === null ? null : JSON.stringify(props.cardIds);
  // Written a moment after each change, and at once when the page hides or the panel closes.
  useEffect(() => {
    const cardIds = cardIdsKey === null ? null : (JSON.parse(cardIdsKey) as string[]);
    const write = () => savePanelState(storage, projectId, cardIds, latest.current);
    const timer = setTimeout(write, WRITE_DELAY_MS);
    window.addEventListener("pagehide", write);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("pagehide", write);
      write();
    };
  }, [stateText, storage, projectId, cardIdsKey]);
  const filterField = useRef<HTMLInputElement>(null);
  const returnFocus = useRef<Element | null>(document.activeElement);

  const shown = useMemo(() => filterCatalog(catalog, filter, stale), [catalog, filter, stale]);
  const entry = entryKey === null ? null : (catalog.find((candidate) => candidate.key === entryKey) ?? null);

  const close = useCallback(() => {
    onClose();
    const before = returnFocus.current as HTMLElement | null;
    if (before?.isConnected) before.focus?.();
  }, [onClose]);

  // A target clears the filters and opens its entry, with that card's fragment when possible.
  useEffect(() => {
    const target = props.target;
    if (!target) return;
    setFilter({ query: "", kind: "all", folderId: null, onlyCard: null, reviewOnly: false });
    if ("url" in target) {
      setEntryKey(`web:${target.url}`);
      return;
    }
    const found = catalog.find(
      (candidate) =>
        candidate.kind === "file" &&
        candidate.citations.some((citation) => citation.cardId === target.cardId && citation.index === target.index),
    ) as FileEntry | undefined;
    if (!found) return;
    const citation = found.citations.find((c) => c.cardId === target.cardId && c.index === target.index)!;
    setEntryKey(found.key);
    setFragmentKey(`${citation.source.startLine ?? ""}:${citation.source.endLine ?? ""}`);
    setCitationCard(target.cardId);
  }, [props.target, catalog]);

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) {
        const inFilter = document.activeElement === filterField.current && filter.query !== "";
        if (!inFilter) close();
      }
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "f") {
        event.preventDefault();
        setEntryKey(null);
        setTimeout(() => filterField.current?.focus(), 0);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [close, filter.query]);

  return (
    <aside className="sources-panel" aria-label={uiText("sourcesPanel")}>
      <header className="sources-header">
        <h2>{uiText("sourcesPanel")}</h2>
        {props.cardIds !== null && (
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
          {...props}
          project={project}
          wrap={wrap}
          tab={tab}
          onWrap={setWrap}
          onTab={setTab}
          entry={entry}
          position={shown.indexOf(entry)}
          count={shown.length}
          fragmentKey={fragmentKey}
          citationCard={citationCard}
          onFragment={(key) => {
            setFragmentKey(key);
            setCitationCard(null);
          }}
          onCitationCard={setCitationCard}
          onStep={(step) => {
            const at = shown.indexOf(entry);
            const next = shown[at + step];
            if (!next) return;
            setEntryKey(next.key);
            setFragmentKey(null);
            setCitationCard(null);
          }}
          onBack={() => setEntryKey(null)}
        />
      ) : (
        <CatalogView
          catalog={catalog}
          shown={shown}
          filter={filter}
          view={view}
          focusedId={focusedId}
          stale={stale}
          wholeMap={props.cardIds === null}
          filterField={filterField}
          onFilter={setFilter}
          onOpen={(key) => {
            setEntryKey(key);
            setFragmentKey(null);
            setCitationCard(null);
          }}
          onOpenFolders={props.onOpenFolders}
        />
      )}
    </aside>
  );
}

interface CatalogViewProps {
  catalog: CatalogEntry[];
  shown: CatalogEntry[];
  filter: CatalogFilter;
  view: ProjectView;
  focusedId: string | null;
  stale: ReadonlySet<string>;
  wholeMap: boolean;
  filterField: React.RefObject<HTMLInputElement | null>;
  onFilter: (filter: CatalogFilter) => void;
  onOpen: (key: string) => void;
  onOpenFolders: () => void;
}

const VIRTUAL_FROM = 100;
const OVERSCAN = 6;

function CatalogView(props: CatalogViewProps) {
  const { catalog, shown, filter, onFilter } = props;
  const list = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const [active, setActive] = useState(0);
  const files = catalog.filter((entry) => entry.kind === "file");
  const webCount = catalog.length - files.length;
  const folderIds = [...new Set(files.map((entry) => (entry as FileEntry).folderId))];
  const reviewCount = catalog.filter((entry) => needsReview(entry, props.stale)).length;
  const layout: ListLayout = useMemo(() => listLayout(shown), [shown]);
  const virtual = shown.length >= VIRTUAL_FROM;
  const window = virtual ? visibleWindow(layout, scrollTop, height, OVERSCAN) : { first: 0, last: shown.length - 1 };

  useEffect(() => {
    const node = list.current;
    if (!node) return;
    setHeight(node.clientHeight || 600);
    const observer =
      typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => setHeight(node.clientHeight || 600));
    observer?.observe(node);
    return () => observer?.disconnect();
  }, []);

  const set = (patch: Partial<CatalogFilter>) => onFilter({ ...filter, ...patch });

  const focusRow = (index: number) => {
    const clamped = Math.max(0, Math.min(shown.length - 1, index));
    setActive(clamped);
    const node = list.current;
    const top = layout.rowTops[clamped];
    if (!node || top === undefined) return;
    if (top < node.scrollTop) node.scrollTop = top;
    else if (top + 52 > node.scrollTop + node.clientHeight) node.scrollTop = top + 52 - node.clientHeight;
    requestAnimationFrame(() => node.querySelector<HTMLElement>(`[data-row="${clamped}"]`)?.focus());
  };
  const pageRows = Math.max(1, Math.floor(height / 52));
  const onListKey = (event: KeyboardEvent) => {
    const moves: Record<string, number> = {
      ArrowDown: active + 1,
      ArrowUp: active - 1,
      PageDown: active + pageRows,
      PageUp: active - pageRows,
      Home: 0,
      End: shown.length - 1,
    };
    const next = moves[event.key];
    if (next === undefined) return;
    event.preventDefault();
    focusRow(next);
  };

  if (catalog.length === 0) {
    const noFolders = props.view.folders.length === 0;
    return (
      <div className="sources-empty">
        <p className="muted">
          {noFolders
            ? uiText("sourcesAddFolders")
            : props.wholeMap
              ? uiText("sourcesMapEmpty")
              : uiText("sourcesSelectionEmpty")}
        </p>
        {noFolders && (
          <button type="button" className="button" onClick={props.onOpenFolders}>
            {uiText("projectFolders")}
          </button>
        )}
      </div>
    );
  }

  const onlyCardEmptied =
    shown.length === 0 &&
    filter.onlyCard !== null &&
    filterCatalog(catalog, { ...filter, onlyCard: null }, props.stale).length > 0;

  return (
    <div className="sources-catalog">
      <div className="sources-filters">
        <div className="search-field">
          <input
            ref={props.filterField}
            className="input"
            type="search"
            value={filter.query}
            placeholder={uiText("sourcesFilter")}
            aria-label={uiText("sourcesFilter")}
            onChange={(event) => set({ query: event.target.value })}
            onKeyDown={(event) => {
              if (event.key === "Enter" && shown[0]) props.onOpen(shown[0].key);
              else if (event.key === "Escape" && filter.query !== "") {
                event.preventDefault();
                set({ query: "" });
              } else if (event.key === "ArrowDown" && shown.length > 0) {
                event.preventDefault();
                focusRow(0);
              }
            }}
          />
          {filter.query !== "" && (
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("sourcesClearSearch")}
              title={uiText("sourcesClearSearch")}
              onClick={() => set({ query: "" })}
            >
              <X size={14} aria-hidden="true" />
            </button>
          )}
        </div>
        {files.length > 0 && webCount > 0 && (
          <div className="segmented" role="radiogroup" aria-label={uiText("sourcesType")}>
            {(
              [
                ["all", "sourcesKindAll", catalog.length],
                ["file", "sourcesKindFiles", files.length],
                ["web", "sourcesKindWeb", webCount],
              ] as [KindFilter, TextKey, number][]
            ).map(([kind, key, count]) => (
              <button
                key={kind}
                type="button"
                role="radio"
                aria-checked={filter.kind === kind}
                className={filter.kind === kind ? "segment segment-on" : "segment"}
                onClick={() => set({ kind })}
              >
                {uiText(key)} <span className="count">{count}</span>
              </button>
            ))}
          </div>
        )}
        {folderIds.length > 1 && (
          <label className="field-inline">
            <span>{uiText("sourcesFolder")}</span>
            <select
              className="select"
              value={filter.folderId ?? ""}
              onChange={(event) => set({ folderId: event.target.value === "" ? null : event.target.value })}
            >
              <option value="">{uiText("sourcesAllFolders")}</option>
              {folderIds.map((id) => (
                <option key={id} value={id}>
                  {props.view.folders.find((folder) => folder.id === id)?.name ?? id}
                </option>
              ))}
            </select>
          </label>
        )}
        <div className="sources-toggles">
          {props.wholeMap && props.focusedId !== null && (
            <label className="check">
              <input
                type="checkbox"
                checked={filter.onlyCard !== null}
                onChange={(event) => set({ onlyCard: event.target.checked ? props.focusedId : null })}
              />
              {uiText("sourcesOnlyCurrent")}
            </label>
          )}
          {reviewCount > 0 && (
            <label className="check">
              <input
                type="checkbox"
                checked={filter.reviewOnly}
                onChange={(event) => set({ reviewOnly: event.target.checked })}
              />
              {uiText("sourcesNeedsReview")} <span className="count">{reviewCount}</span>
            </label>
          )}
        </div>
      </div>
      {shown.length === 0 ? (
        <div className="sources-empty">
          <p className="muted">{onlyCardEmptied ? uiText("sourcesCardNone") : uiText("sourcesNoMatch")}</p>
          <button
            type="button"
            className="button"
            onClick={() => onFilter({ query: "", kind: "all", folderId: null, onlyCard: null, reviewOnly: false })}
          >
            {uiText("sourcesResetFilters")}
          </button>
        </div>
      ) : (
        <div
          ref={list}
          className="sources-list"
          onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
          onKeyDown={onListKey}
        >
          <div className="sources-list-plane" style={{ height: layout.height }}>
            {layout.headings.map((heading) => (
              <h3 key={heading.kind} className="sources-group" style={{ top: heading.top }}>
                {uiText(heading.kind === "file" ? "sourcesKindFiles" : "sourcesKindWeb")}
              </h3>
            ))}
            {shown.slice(window.first, window.last + 1).map((entry, offset) => {
              const index = window.first + offset;
              const review = needsReview(entry, props.stale);
              return (
                <button
                  key={entry.key}
                  type="button"
                  data-row={index}
                  tabIndex={index === active ? 0 : -1}
                  className="sources-row"
                  style={{ top: layout.rowTops[index] }}
                  onClick={() => props.onOpen(entry.key)}
                  onFocus={() => setActive(index)}
                >
                  {entry.kind === "file" ? (
                    <FileText size={15} aria-hidden="true" />
                  ) : (
                    <Globe size={15} aria-hidden="true" />
                  )}
                  <span className="sources-row-text">
                    <span className="sources-row-label">{entry.label}</span>
                    {entry.address !== entry.label && <span className="sources-row-address mono">{entry.address}</span>}
                  </span>
                  {review && (
                    <AlertTriangle size={14} className="stale-mark" aria-label={uiText("sourcesNeedsReview")} />
                  )}
                </button>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}

interface EntryDetailProps extends SourcesPanelProps {
  project: Project;
  wrap: boolean;
  tab: Tab | null;
  onWrap: (wrap: boolean) => void;
  onTab: (tab: Tab) => void;
  entry: CatalogEntry;
  position: number;
  count: number;
  fragmentKey: string | null;
  citationCard: string | null;
  onFragment: (key: string) => void;
  onCitationCard: (cardId: string) => void;
  onStep: (step: number) => void;
  onBack: () => void;
}

function EntryDetail(props: EntryDetailProps) {
  const { entry, project } = props;
  const fragments = useMemo(() => (entry.kind === "file" ? fragmentsOf(entry) : []), [entry]);
  const fragmentIndex = Math.max(
    0,
    fragments.findIndex((fragment) => fragment.key === props.fragmentKey),
  );
  const fragment = fragments[fragmentIndex] ?? null;
  const folderLinked = entry.kind === "file" && props.view.folders.some((folder) => folder.id === entry.folderId);

  const onKeyDown = (event: KeyboardEvent) => {
    if (!event.altKey) return;
    const steps: Record<string, () => void> = {
      ArrowUp: () => props.onStep(-1),
      ArrowDown: () => props.onStep(1),
      ArrowLeft: () => fragments[fragmentIndex - 1] && props.onFragment(fragments[fragmentIndex - 1]!.key),
      ArrowRight: () => fragments[fragmentIndex + 1] && props.onFragment(fragments[fragmentIndex + 1]!.key),
    };
    const step = steps[event.key];
    if (!step || event.defaultPrevented) return;
    // Inside the diff the vertical keys move between change blocks.
    if ((event.key === "ArrowUp" || event.key === "ArrowDown") && (event.target as HTMLElement).closest(".diff-view"))
      return;
    event.preventDefault();
    step();
  };

  return (
    <div className="sources-detail" onKeyDown={onKeyDown}>
      <div className="sources-detail-bar">
        <button type="button" className="button button-quiet" onClick={props.onBack}>
          <ArrowLeft size={14} aria-hidden="true" />
          {uiText("sourcesBackToList")}
        </button>
        {props.position >= 0 && (
          <span className="sources-stepper">
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("sourcesPrevious")}
              title={uiText("sourcesPrevious")}
              disabled={props.position <= 0}
              onClick={() => props.onStep(-1)}
            >
              <ChevronLeft size={15} aria-hidden="true" />
            </button>
            <span className="muted small">{`${props.position + 1} / ${props.count}`}</span>
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("sourcesNext")}
              title={uiText("sourcesNext")}
              disabled={props.position >= props.count - 1}
              onClick={() => props.onStep(1)}
            >
              <ChevronRight size={15} aria-hidden="true" />
            </button>
          </span>
        )}
      </div>
      <h3 className="sources-detail-title">{entry.label}</h3>
      <p className="sources-detail-address mono">{entry.address}</p>
      <div className="sources-actions">
        <CopyButton
          text={entry.address}
          label={entry.kind === "file" ? uiText("sourcesCopyPath") : uiText("sourcesCopyLink")}
        />
        {entry.kind === "web" && (
          <button
            type="button"
            className="button button-quiet"
            onClick={() =>
              void props.backend
                .openWebSource(entry.address)
                .catch((error: unknown) => props.onNotice(describeError(error), true))
            }
          >
            <ExternalLink size={14} aria-hidden="true" />
            {uiText("sourcesOpenSite")}
          </button>
        )}
        {entry.kind === "file" && folderLinked && fragment && (
          <button
            type="button"
            className="button button-quiet"
            onClick={() => {
              const citation = shownCitation(fragment, props.citationCard ?? props.focusedId);
              openInEditor(props, citation, citation.source.startLine ?? null);
            }}
          >
            <ExternalLink size={14} aria-hidden="true" />
            {uiText("sourcesOpenEditor")}
          </button>
        )}
      </div>
      {entry.kind === "file" && fragments.length > 1 && (
        <div className="sources-fragments">
          <label className="field-inline">
            <span>{uiText("sourcesFragment")}</span>
            <select
              className="select"
              value={fragment?.key ?? ""}
              onChange={(event) => props.onFragment(event.target.value)}
            >
              {fragments.map((candidate) => (
                <option key={candidate.key} value={candidate.key}>
                  {labelText(fragmentLabel(candidate.startLine, candidate.endLine))}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("sourcesPreviousFragment")}
            title={uiText("sourcesPreviousFragment")}
            disabled={fragmentIndex === 0}
            onClick={() => props.onFragment(fragments[fragmentIndex - 1]!.key)}
          >
            <ChevronLeft size={15} aria-hidden="true" />
          </button>
          <span className="muted small">{`${fragmentIndex + 1} / ${fragments.length}`}</span>
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("sourcesNextFragment")}
            title={uiText("sourcesNextFragment")}
            disabled={fragmentIndex >= fragments.length - 1}
            onClick={() => props.onFragment(fragments[fragmentIndex + 1]!.key)}
          >
            <ChevronRight size={15} aria-hidden="true" />
          </button>
        </div>
      )}
      {entry.kind === "file" && fragment && (
        <FragmentView
          key={`${entry.key}|${fragment.key}`}
          {...props}
          entry={entry}
          fragment={fragment}
          folderLinked={folderLinked}
          neighbours={neighbourCitations(props, fragments, fragmentIndex)}
        />
      )}
      <References {...props} fragment={fragment} />
    </div>
  );
}

function openInEditor(props: SourcesPanelProps, citation: FileCitation, line: number | null) {
  props.backend
    .openSource(props.view.project.projectId, citation.cardId, citation.index, line)
    .then((reply) => {
      const answer = reply as { line?: number; atLine?: boolean } | null;
      if (answer && answer.atLine === false && typeof answer.line === "number")
        props.onNotice(uiText("sourcesGoToLine", answer.line));
    })
    .catch((error: unknown) => props.onNotice(describeError(error), true));
}

// Up to four reads worth having ready: the fragments on either side and the best citation of the
// file entries on either side whose folder is linked.
function neighbourCitations(props: EntryDetailProps, fragments: Fragment[], index: number): CitationRef[] {
  const focus = props.citationCard ?? props.focusedId;
  const out: CitationRef[] = [];
  for (const near of [fragments[index + 1], fragments[index - 1]]) if (near) out.push(shownCitation(near, focus));
  const catalog = buildCatalogCached(props);
  const at = catalog.indexOf(props.entry);
  const linked = (entry: CatalogEntry | undefined): entry is FileEntry =>
    entry?.kind === "file" && props.view.folders.some((folder) => folder.id === entry.folderId);
  for (const step of [1, -1]) {
    for (let k = at + step; k >= 0 && k < catalog.length; k += step) {
      const candidate = catalog[k];
      if (candidate?.kind === "web") continue;
      if (linked(candidate)) out.push(shownCitation(fragmentsOf(candidate)[0]!, focus));
      break;
    }
  }
  return out.slice(0, 4);
}

const catalogs = new WeakMap<ProjectView, CatalogEntry[]>();
function buildCatalogCached(props: EntryDetailProps): CatalogEntry[] {
  let found = catalogs.get(props.view);
  if (!found) {
    found = buildCatalog(props.view, props.cardIds === null ? null : new Set(props.cardIds));
    catalogs.set(props.view, found);
  }
  return found.some((entry) => entry.key === props.entry.key) ? found : [props.entry];
}

type ReadState =
  { status: "loading" } | { status: "read"; view: SourceReadView } | { status: "failed"; error: unknown };

interface FragmentViewProps extends EntryDetailProps {
  entry: FileEntry;
  fragment: Fragment;
  folderLinked: boolean;
  neighbours: CitationRef[];
}

const PREFETCH_AFTER_MS = 120;

function FragmentView(props: FragmentViewProps) {
  const { fragment, project, backend } = props;
  const projectId = project.projectId;
  const focus = props.citationCard ?? props.focusedId;
  const citation = shownCitation(fragment, focus);
  const snapshot = citation.source;
  const hasSnapshot = snapshot.excerpt != null;
  // Without a snapshot there is only the current text to show.
  const tab: Tab = hasSnapshot ? (props.tab ?? (props.folderLinked ? "changes" : "current")) : "current";
  const setTab = props.onTab;
  const wrap = props.wrap;
  const setWrap = props.onWrap;
  const [read, setRead] = useState<ReadState>({ status: "loading" });
  const [attempt, setAttempt] = useState(0);
  const cache = readCacheOf(projectId);
  const reviewRef = useRef<HTMLDivElement>(null);

  // Different stored excerpts of one fragment: the user picks whose snapshot is shown.
  const snapshotCards = useMemo(() => {
    const seen = new Map<string, string>();
    for (const candidate of fragment.citations)
      if (candidate.source.excerpt != null && !seen.has(candidate.source.excerpt))
        seen.set(candidate.source.excerpt, candidate.cardId);
    return [...seen.values()];
  }, [fragment]);

  useEffect(() => {
    if (!props.folderLinked) return;
    let live = true;
    const ref = { cardId: citation.cardId, index: citation.index };
    const kept = attempt === 0 ? cache.fresh(ref) : null;
    if (kept) {
      setRead({ status: "read", view: kept });
      return;
    }
    setRead({ status: "loading" });
    cache.begin(ref);
    backend
      .source(projectId, ref.cardId, ref.index)
      .then((view) => {
        cache.put(ref, view);
        if (live) setRead({ status: "read", view });
      })
      .catch((error: unknown) => {
        cache.forget(ref);
        if (live) setRead({ status: "failed", error });
      })
      .finally(() => cache.end(ref));
    return () => {
      live = false;
    };
  }, [backend, cache, projectId, citation.cardId, citation.index, attempt, props.folderLinked]);

  // Once the current read is here, the neighbours are read ahead in one call.
  const neighbours = props.neighbours;
  const neighbourKey = neighbours.map(citationKey).join(" ");
  useEffect(() => {
    if (read.status !== "read") return;
    const timer = setTimeout(() => {
      const wanted = neighbours.filter((ref) => !cache.fresh(ref) && !cache.busy(ref));
      if (wanted.length === 0) return;
      wanted.forEach((ref) => cache.begin(ref));
      backend
        .prefetchSourceExcerpts(projectId, wanted)
        .then((views) => {
          if (!Array.isArray(views)) return;
          views.forEach((view, k) => view && cache.put(wanted[k]!, view as SourceReadView));
        })
        .catch(() => undefined)
        .finally(() => wanted.forEach((ref) => cache.end(ref)));
    }, PREFETCH_AFTER_MS);
    return () => clearTimeout(timer);
    // The neighbours are named by their key; a new array with the same citations is no change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [read, backend, cache, projectId, neighbourKey]);

  const range = labelText(fragmentLabel(fragment.startLine, fragment.endLine));

  if (!props.folderLinked) {
    return (
      <section className="sources-excerpt">
        {hasSnapshot ? (
          <>
            <p className="muted small">{uiText("sourcesLinkToCompare")}</p>
            <ExcerptLines
              text={snapshot.excerpt!}
              start={snapshot.startLine ?? 1}
              wrap={wrap}
              caption={`${range} · ${uiText("sourcesSnapshot")}`}
            />
          </>
        ) : (
          <p className="muted">{uiText("sourcesNoSnapshot")}</p>
        )}
        <button type="button" className="button" onClick={props.onOpenFolders}>
          {uiText("sourcesLinkFolder")}
        </button>
      </section>
    );
  }

  const current = read.status === "read" ? read.view : null;
  const differs = current !== null && hasSnapshot && differsFromSnapshot(snapshot, current);
  const tabs: [Tab, TextKey][] = [
    ["current", "sourcesTabCurrent"],
    ["snapshot", "sourcesTabSnapshot"],
    ["changes", "sourcesTabChanges"],
  ];

  const version =
    current !== null && hasSnapshot
      ? reviewVersion(
          projectId,
          props.view.folders.find((folder) => folder.id === props.entry.folderId)?.path ?? "",
          snapshot,
          {
            text: current.content,
            startLine: current.source.startLine ?? null,
            endLine: current.source.endLine ?? null,
            wholeExcerpt: !isPartialRead(current),
          },
        )
      : null;

  return (
    <section className="sources-excerpt">
      {snapshotCards.length > 1 && (
        <label className="field-inline">
          <span>{uiText("sourcesSnapshotFrom")}</span>
          <select
            className="select"
            value={citation.cardId}
            onChange={(event) => props.onCitationCard(event.target.value)}
          >
            {snapshotCards.map((cardId) => (
              <option key={cardId} value={cardId}>
                {citingTitle(project, cardId)}
              </option>
            ))}
          </select>
        </label>
      )}
      {hasSnapshot && (
        <div className="segmented" role="tablist" aria-label={uiText("sourcesExcerptVersion")}>
          {tabs.map(([key, text]) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={tab === key}
              className={tab === key ? "segment segment-on" : "segment"}
              onClick={() => setTab(key)}
            >
              {uiText(text)}
              {key === "changes" && differs && (
                <span
                  className="diff-dot"
                  role="img"
                  aria-label={uiText("sourcesDiffFound")}
                  title={uiText("sourcesDiffFound")}
                />
              )}
            </button>
          ))}
        </div>
      )}
      <div className="sources-excerpt-tools">
        <label className="check">
          <input type="checkbox" checked={wrap} onChange={(event) => setWrap(event.target.checked)} />
          {uiText("sourcesWrap")}
        </label>
        <button type="button" className="button button-quiet" onClick={() => setAttempt((n) => n + 1)}>
          {uiText("sourcesReload")}
        </button>
        {version && (
          <button
            type="button"
            className="button button-quiet"
            onClick={() => reviewRef.current?.scrollIntoView({ block: "start" })}
          >
            {uiText("sourcesJumpToReview")}
          </button>
        )}
      </div>
      {read.status === "loading" && (
        <p className="visually-hidden" role="status">
          {uiText("sourcesLoadingExcerpt")}
        </p>
      )}
      {tab === "snapshot" || (tab === "current" && current === null) ? (
        hasSnapshot ? (
          <ExcerptLines
            text={snapshot.excerpt!}
            start={snapshot.startLine ?? 1}
            wrap={wrap}
            caption={`${range} · ${uiText("sourcesSnapshot")}`}
          />
        ) : read.status === "failed" ? (
          <ReadFailure
            error={read.error}
            hasSnapshot={false}
            changesTab={false}
            onRetry={() => setAttempt((n) => n + 1)}
          />
        ) : null
      ) : tab === "current" && current !== null ? (
        <ExcerptLines
          text={current.content}
          start={current.source.startLine ?? 1}
          wrap={wrap}
          caption={labelText(fragmentLabel(current.source.startLine, current.source.endLine))}
        />
      ) : read.status === "failed" ? (
        <ReadFailure error={read.error} hasSnapshot={hasSnapshot} changesTab onRetry={() => setAttempt((n) => n + 1)} />
      ) : current !== null ? (
        <ComparisonView
          snapshot={snapshot}
          current={current}
          wrap={wrap}
          onOpenLine={(line) => openInEditor(props, citation, line)}
        />
      ) : (
        <ExcerptLines
          text={snapshot.excerpt ?? ""}
          start={snapshot.startLine ?? 1}
          wrap={wrap}
          caption={`${range} · ${uiText("sourcesSnapshot")}`}
        />
      )}
      {version && (
        <div ref={reviewRef}>
          <CardReview {...props} snapshot={snapshot} version={version} />
        </div>
      )}
    </section>
  );
}

function ReadFailure(props: { error: unknown; hasSnapshot: boolean; changesTab: boolean; onRetry: () => void }) {
  const text = props.changesTab
    ? uiText("sourcesCurrentUnavailable")
    : props.hasSnapshot
      ? uiText("sourcesShowingSaved")
      : describeError(props.error);
  return (
    <div className="sources-failure" role="alert">
      <p>{text}</p>
      <button type="button" className="button" onClick={props.onRetry}>
        {uiText("retry")}
      </button>
    </div>
  );
}

function ExcerptLines({ text, start, wrap, caption }: { text: string; start: number; wrap: boolean; caption: string }) {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  if (lines.at(-1) === "" && lines.length > 1) lines.pop();
  return (
    <figure className="sources-code">
      <figcaption className="muted small">
        {caption}
        <CopyButton text={text} label={uiText("copyCode")} />
      </figcaption>
      {text === "" ? (
        <p className="muted">{uiText("sourcesExcerptEmpty")}</p>
      ) : (
        <pre className={wrap ? "code-lines code-wrap" : "code-lines"}>
          {lines.map((line, k) => (
            <div key={k} className="code-line">
              <span className="diff-number" aria-hidden="true">
                {start + k}
              </span>
              <code>{line === "" ? " " : line}</code>
            </div>
          ))}
        </pre>
      )}
    </figure>
  );
}

function ComparisonView(props: {
  snapshot: FileCitation["source"];
  current: SourceReadView;
  wrap: boolean;
  onOpenLine: (line: number) => void;
}) {
  const { snapshot, current } = props;
  const compared = useMemo(() => compareExcerpt(snapshot, current), [snapshot, current]);
  switch (compared.kind) {
    case "unresolved":
      return <p className="muted">{uiText("sourcesRangeUnresolved")}</p>;
    case "moved":
      return <p className="muted">{uiText("sourcesMoved", compared.from, compared.to)}</p>;
    case "same":
      return <p className="muted">{uiText(compared.partial ? "sourcesPartMatches" : "sourcesMatches")}</p>;
    case "diff":
      return (
        <div className="sources-diff">
          {compared.partial && <p className="muted small">{uiText("sourcesPartDiff")}</p>}
          <DiffView diff={compared.diff} wrap={props.wrap} onOpenLine={props.onOpenLine} />
        </div>
      );
  }
}

function CardReview(
  props: FragmentViewProps & { snapshot: FileCitation["source"]; version: ReturnType<typeof reviewVersion> },
) {
  const { project, version } = props;
  const items = useMemo(
    () => reviewItems(project, props.fragment, props.snapshot),
    [project, props.fragment, props.snapshot],
  );
  const [checks] = useState(() => new ReviewChecks(pageStorage("local")));
  const [checked, setChecked] = useState(() => checks.checked(version));
  const [openChains, setOpenChains] = useState<ReadonlySet<string>>(new Set());
  const { scope: versionScope, revision } = version;
  useEffect(
    () => setChecked(checks.checked({ projectId: version.projectId, scope: versionScope, revision })),
    [checks, version.projectId, versionScope, revision],
  );
  if (items.length === 0) return null;
  const done = items.filter((item) => checked.has(reviewItemKey(item))).length;
  const nextOpen = items.find((item) => !checked.has(reviewItemKey(item)));
  const title = (cardId: string) => citingTitle(project, cardId);
  const toggle = (item: ReviewItem, value: boolean) =>
    setChecked(new Set(checks.set(version, reviewItemKey(item), value)));
  return (
    <section className="sources-review" aria-labelledby="sources-review-title">
      <h4 id="sources-review-title">{uiText("sourcesRecheck")}</h4>
      <p className="small">
        {done === items.length ? uiText("sourcesAllReviewed") : uiText("sourcesReviewedOf", done, items.length)}
      </p>
      <progress max={items.length} value={done} aria-label={uiText("sourcesReviewProgress")} />
      {nextOpen && (
        <button
          type="button"
          className="button"
          onClick={() =>
            props.onOpenCard(nextOpen.cardId, { version, itemKey: reviewItemKey(nextOpen), checked: false })
          }
        >
          {uiText("sourcesOpenNext")}
        </button>
      )}
      <ul className="sources-review-list">
        {items.map((item) => {
          const key = reviewItemKey(item);
          const chainOpen = openChains.has(key);
          return (
            <li key={key}>
              <label className="check">
                <input
                  type="checkbox"
                  checked={checked.has(key)}
                  aria-label={uiText("sourcesCardReviewed", title(item.cardId))}
                  onChange={(event) => toggle(item, event.target.checked)}
                />
              </label>
              <button
                type="button"
                className="button button-quiet"
                aria-label={`${uiText("openInChat")}: ${title(item.cardId)}`}
                onClick={() => props.onOpenCard(item.cardId, { version, itemKey: key, checked: checked.has(key) })}
              >
                <span>{title(item.cardId)}</span>
                <span className="muted small">
                  {item.via === null ? uiText("sourcesCitesSnapshot") : uiText("sourcesDependsOn", title(item.via))}
                </span>
              </button>
              {item.distance !== null && (
                <button
                  type="button"
                  className="button button-quiet small"
                  aria-expanded={chainOpen}
                  onClick={() =>
                    setOpenChains((was) => {
                      const next = new Set(was);
                      if (!next.delete(key)) next.add(key);
                      return next;
                    })
                  }
                >
                  {item.distance === 1 ? uiText("sourcesDirect") : uiText("sourcesSteps", item.distance)}
                </button>
              )}
              {chainOpen && (
                <ol className="sources-chain" aria-label={uiText("sourcesChain", title(item.cardId))}>
                  {dependencyPath(items, item.cardId).map((cardId) => (
                    <li key={cardId}>
                      <button type="button" className="link-button" onClick={() => props.onOpenCard(cardId)}>
                        {title(cardId)}
                      </button>
                    </li>
                  ))}
                </ol>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function References(props: EntryDetailProps & { fragment: Fragment | null }) {
  const { entry, project, fragment } = props;
  const [wholeFile, setWholeFile] = useState(false);
  const several = entry.kind === "file" && fragmentsOf(entry).length > 1;
  const citing =
    entry.kind === "web"
      ? entry.citations.map((citation) => ({
          cardId: citation.cardId,
          details: citation.texts.filter((text) => text !== entry.label),
        }))
      : (wholeFile || !fragment ? entry.citations : fragment.citations).map((citation) => ({
          cardId: citation.cardId,
          details:
            wholeFile || !fragment
              ? [labelText(fragmentLabel(citation.source.startLine, citation.source.endLine))]
              : [],
        }));
  // One row per card; a card citing several ranges lists them together.
  const rows = new Map<string, string[]>();
  for (const row of citing) rows.set(row.cardId, [...(rows.get(row.cardId) ?? []), ...row.details]);
  const cardsById = new Map(project.cards.map((card) => [card.id, card]));
  return (
    <section className="sources-references" aria-labelledby="sources-references-title">
      <h4 id="sources-references-title">
        {uiText("sourcesCiting")} <span className="count">{rows.size}</span>
      </h4>
      {several && (
        <div className="segmented" role="radiogroup" aria-label={uiText("sourcesShowRefsFor")}>
          {([false, true] as const).map((file) => (
            <button
              key={String(file)}
              type="button"
              role="radio"
              aria-checked={wholeFile === file}
              className={wholeFile === file ? "segment segment-on" : "segment"}
              onClick={() => setWholeFile(file)}
            >
              {uiText(file ? "sourcesRefsFile" : "sourcesRefsFragment")}
            </button>
          ))}
        </div>
      )}
      <ul className="sources-reference-list">
        {[...rows].map(([cardId, details]) => {
          const card = cardsById.get(cardId);
          return (
            <li key={cardId}>
              <span className="sources-reference-title">
                {card ? displayTitle(card) : cardId}
                {cardId === props.focusedId && <span className="badge">{uiText("sourcesCurrentCard")}</span>}
                {entry.kind === "file" && props.stale.has(cardId) && (
                  <AlertTriangle size={13} className="stale-mark" aria-label={uiText("sourcesNeedsReview")} />
                )}
              </span>
              {details.length > 0 && <span className="muted small">{[...new Set(details)].join(" · ")}</span>}
              <button type="button" className="button button-quiet small" onClick={() => props.onOpenCard(cardId)}>
                {uiText("openInChat")}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
