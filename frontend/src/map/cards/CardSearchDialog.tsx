// Finding a card by title, id or text; the chosen card opens (or, for the canvas's connection
// tool, becomes the target).

import { GitBranch, SquareCheck } from "lucide-react";
import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Project } from "../../backend/types";
import { currentLanguage } from "../../i18n/language";
import { cardCount, uiText, type TextKey } from "../../i18n/uiText";
import { LayerIcon } from "../../icons/layerIcons";
import { Modal } from "../../ui/Modal";
import { recentCards, searchCards, searchEntries } from "./cardSearch";

export const SEARCH_PAGE = 24;
export const QUERY_LIMIT = 200;

// Selecting from the search, when the canvas offers a selection.
export interface SearchSelection {
  selected: readonly string[];
  toggle(cardId: string): void;
  // Selects the card's branch; `add` keeps what was selected.
  selectBranch(cardId: string, add: boolean): void;
  hasChildren(cardId: string): boolean;
}

export interface CardSearchDialogProps {
  project: Project;
  // The card that is not offered (the source of a connection being drawn).
  excludedId?: string | null;
  title?: TextKey;
  selection?: SearchSelection;
  onChoose(cardId: string): void;
  onClose(): void;
}

// One empty list for a dialog without a selection, so that the scoped list stays as it was.
const NO_CARDS: readonly string[] = [];

export function CardSearchDialog({
  project,
  excludedId = null,
  title = "findCard",
  selection,
  onChoose,
  onClose,
}: CardSearchDialogProps) {
  const [query, setQuery] = useState("");
  const [shown, setShown] = useState(SEARCH_PAGE);
  const [scope, setScope] = useState<"all" | "selected">("all");
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const entries = useMemo(() => searchEntries(project, excludedId), [project, excludedId]);
  const recent = recentCards(project.projectId);
  const selected = selection?.selected ?? NO_CARDS;
  const scoped = useMemo(
    () =>
      scope === "selected" && selected.length > 0
        ? entries.filter((entry) => selected.includes(entry.card.id))
        : entries,
    [entries, scope, selected],
  );
  const results = useMemo(() => searchCards(scoped, query, recent), [scoped, query, recent]);
  const language = currentLanguage();

  const recentShown = query.trim() === "" && results.some((result) => recent.includes(result.card.id));
  const caption =
    results.length === 0
      ? uiText("noCardsFound")
      : recentShown
        ? uiText("recentFirst", cardCount(language, results.length))
        : cardCount(language, results.length);

  const rows = () => [...(list.current?.querySelectorAll<HTMLElement>("[data-result]") ?? [])];
  const onFieldKey = (event: KeyboardEvent) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      rows()[0]?.focus();
    } else if (event.key === "Enter" && !event.shiftKey && !event.altKey && results[0]) {
      event.preventDefault();
      onChoose(results[0].card.id);
    }
  };
  const onRowKey = (event: KeyboardEvent, index: number, cardId: string) => {
    const all = rows();
    const go = (to: number) => {
      event.preventDefault();
      all[Math.max(0, Math.min(to, all.length - 1))]?.focus();
    };
    if (event.key === "ArrowDown") go(index + 1);
    else if (event.key === "ArrowUp") {
      if (index === 0) {
        event.preventDefault();
        field.current?.focus();
      } else go(index - 1);
    } else if (event.key === "Home") go(0);
    else if (event.key === "End") go(all.length - 1);
    else if (event.key === "Enter") {
      event.preventDefault();
      if (selection && event.altKey && selection.hasChildren(cardId)) selection.selectBranch(cardId, event.shiftKey);
      else if (selection && event.shiftKey) selection.toggle(cardId);
      else onChoose(cardId);
    }
  };

  return (
    <Modal title={uiText(title)} onClose={onClose} className="card-search">
      <input
        ref={field}
        className="input"
        data-autofocus
        type="search"
        maxLength={QUERY_LIMIT}
        aria-label={uiText("cardSearchField")}
        placeholder={uiText("cardSearchField")}
        value={query}
        onChange={(event) => {
          setQuery(event.target.value);
          setShown(SEARCH_PAGE);
        }}
        onKeyDown={onFieldKey}
      />
      {selection && selected.length > 0 && (
        <div className="segmented" role="group">
          <button type="button" className="button" aria-pressed={scope === "all"} onClick={() => setScope("all")}>
            {`${uiText("allCards")} · ${entries.length}`}
          </button>
          <button
            type="button"
            className="button"
            aria-pressed={scope === "selected"}
            onClick={() => setScope("selected")}
          >
            {`${uiText("selectedCards")} · ${selected.length}`}
          </button>
        </div>
      )}
      <p className="muted small" role="status">
        {caption}
      </p>
      <ul ref={list} className="card-search-results">
        {results.slice(0, shown).map((result, index) => (
          <li key={result.card.id} className="card-search-row">
            <button
              type="button"
              className="card-search-result"
              data-result
              onClick={() => onChoose(result.card.id)}
              onKeyDown={(event) => onRowKey(event, index, result.card.id)}
            >
              <LayerIcon name={result.card.layerIcon} />
              <span className="card-search-title">{result.title}</span>
              <span className="muted small mono">{result.card.id}</span>
              {result.snippet && <span className="card-search-snippet muted small">{result.snippet}</span>}
            </button>
            {selection && (
              <button
                type="button"
                className="icon-button"
                aria-pressed={selected.includes(result.card.id)}
                aria-label={uiText("selectCard", result.title)}
                title={uiText("selectCard", result.title)}
                onClick={() => selection.toggle(result.card.id)}
              >
                <SquareCheck size={15} aria-hidden="true" />
              </button>
            )}
            {selection?.hasChildren(result.card.id) && (
              <button
                type="button"
                className="icon-button"
                aria-label={uiText("selectBranch", result.title)}
                title={uiText("selectBranch", result.title)}
                onClick={(event) => selection.selectBranch(result.card.id, event.shiftKey)}
              >
                <GitBranch size={15} aria-hidden="true" />
              </button>
            )}
          </li>
        ))}
      </ul>
      {results.length > shown && (
        <button type="button" className="button button-quiet" onClick={() => setShown((was) => was + SEARCH_PAGE)}>
          {uiText("showMoreCards")}
        </button>
      )}
    </Modal>
  );
}
