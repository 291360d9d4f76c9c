// The history's scope, author and kind filters and its search.

import { X } from "lucide-react";
import { uiText, type TextKey } from "../i18n/uiText";
import { KIND_LABELS, SEARCH_LIMIT, type HistoryFilter, type HistoryScope, type OperationKind } from "./historyRules";

export interface HistoryControlsProps {
  // The selection and the card the dialog was opened for: the scopes it offers.
  selection: readonly string[];
  openedFor: string | null;
  scopeKind: HistoryScope["kind"];
  scopeCard: string | null;
  filter: HistoryFilter;
  setFilter: (filter: HistoryFilter) => void;
  authors: [string, string][];
  kinds: OperationKind[];
  search: React.RefObject<HTMLInputElement | null>;
  searchable: boolean;
  onScope: (kind: HistoryScope["kind"]) => void;
}

export function HistoryControls({
  selection,
  openedFor,
  scopeKind,
  filter,
  setFilter,
  authors,
  kinds,
  search,
  searchable,
  onScope,
}: HistoryControlsProps) {
  const scopes: [HistoryScope["kind"], TextKey][] = [["project", "historyScopeProject"]];
  if (selection.length > 0) scopes.push(["selection", "selectedCards"]);
  if (openedFor !== null) scopes.push(["card", "historyScopeCard"]);
  return (
    <div className="history-controls">
      {scopes.length > 1 && (
        <div className="segmented" role="radiogroup">
          {scopes.map(([kind, key]) => (
            <button
              key={kind}
              type="button"
              role="radio"
              aria-checked={scopeKind === kind}
              className={scopeKind === kind ? "segment segment-on" : "segment"}
              onClick={() => onScope(kind)}
            >
              {uiText(key)}
            </button>
          ))}
        </div>
      )}
      {authors.length > 1 && (
        <label className="field-inline">
          <span>{uiText("historyAuthor")}</span>
          <select
            className="select"
            value={filter.author ?? ""}
            onChange={(event) =>
              setFilter({ ...filter, author: event.target.value === "" ? null : event.target.value })
            }
          >
            <option value="">{uiText("historyAllAuthors")}</option>
            {authors.map(([key, label]) => (
              <option key={key} value={key}>
                {label}
              </option>
            ))}
          </select>
        </label>
      )}
      {kinds.length > 1 && (
        <label className="field-inline">
          <span>{uiText("historyKind")}</span>
          <select
            className="select"
            value={filter.kind ?? ""}
            onChange={(event) =>
              setFilter({ ...filter, kind: event.target.value === "" ? null : (event.target.value as OperationKind) })
            }
          >
            <option value="">{uiText("historyAllKinds")}</option>
            {kinds.map((kind) => (
              <option key={kind} value={kind}>
                {uiText(KIND_LABELS[kind])}
              </option>
            ))}
          </select>
        </label>
      )}
      {searchable && (
        <div className="search-field">
          <input
            ref={search}
            className="input"
            type="search"
            maxLength={SEARCH_LIMIT}
            value={filter.query}
            aria-label={uiText("historySearch")}
            placeholder={uiText("historySearchHint")}
            onChange={(event) => setFilter({ ...filter, query: event.target.value })}
          />
          {filter.query !== "" && (
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("historyClearSearch")}
              title={uiText("historyClearSearch")}
              onClick={() => setFilter({ ...filter, query: "" })}
            >
              <X size={14} aria-hidden="true" />
            </button>
          )}
        </div>
      )}
    </div>
  );
}
