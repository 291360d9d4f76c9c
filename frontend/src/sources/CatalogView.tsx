// The catalog of cited files and web pages: the filters over it and the list, drawn as a window
// of its rows once it is long.

import { AlertTriangle, FileText, Globe, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { ProjectView } from "../backend/types";
import { uiText, type TextKey } from "../i18n/uiText";
import {
  filterCatalog,
  needsReview,
  NO_FILTER,
  type CatalogEntry,
  type CatalogFilter,
  type FileEntry,
  type KindFilter,
} from "./catalog";
import { listLayout, visibleWindow, type ListLayout } from "./listLayout";

export interface CatalogViewProps {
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
export function CatalogView(props: CatalogViewProps) {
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
          <button type="button" className="button" onClick={() => onFilter(NO_FILTER)}>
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
