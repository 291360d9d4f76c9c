// The bar under the canvas while cards are selected: the summary that opens the list of
// selected cards, and the actions on the selection.

import { ChevronDown, Crosshair, X } from "lucide-react";
import { useMemo, useState } from "react";
import type { Card } from "../../backend/types";
import { currentLanguage } from "../../i18n/language";
import { cardCount, uiText, type TextKey } from "../../i18n/uiText";
import { LayerIcon } from "../../icons/layerIcons";
import { displayTitle } from "../cardText";
import { layoutPresets } from "../layout";

export const PAGE_SIZE = 48;
export const FILTER_LIMIT = 120;

// The selected cards a filter keeps, matched on display title or id.
export function filterSelected(cards: readonly Card[], filter: string): Card[] {
  const query = filter.trim().toLowerCase();
  if (query === "") return [...cards];
  return cards.filter(
    (card) => displayTitle(card).toLowerCase().includes(query) || card.id.toLowerCase().includes(query),
  );
}

export interface SelectionBarProps {
  cards: Card[];
  branchRoots: string[];
  canLayout: boolean;
  disabled: boolean;
  onShow: (id: string) => void;
  onDeselect: (id: string) => void;
  onClear: () => void;
  onSources: () => void;
  onHistory: () => void;
  onLayout: (preset: number) => void;
  onConnectBranches: () => void;
  onCreateDocument: () => void;
}

export function SelectionBar(props: SelectionBarProps) {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const [shown, setShown] = useState(PAGE_SIZE);
  const [layoutOpen, setLayoutOpen] = useState(false);
  const matches = useMemo(() => filterSelected(props.cards, filter), [props.cards, filter]);
  const summary = uiText("selectedCount", cardCount(currentLanguage(), props.cards.length));
  return (
    <div className="map-selection-bar" onPointerDown={(event) => event.stopPropagation()}>
      <div className="map-selection-row">
        <button type="button" className="button button-quiet" aria-expanded={open} onClick={() => setOpen(!open)}>
          {summary}
          <ChevronDown size={15} aria-hidden="true" />
        </button>
        <div className="map-selection-actions">
          <button type="button" className="button button-quiet" onClick={props.onSources}>
            {uiText("selectionSources")}
          </button>
          <button type="button" className="button button-quiet" onClick={props.onHistory}>
            {uiText("selectionHistory")}
          </button>
          {props.canLayout && props.branchRoots.length === 1 && (
            <span className="map-layout-picker">
              <button
                type="button"
                className="button button-quiet"
                aria-expanded={layoutOpen}
                disabled={props.disabled}
                onClick={() => setLayoutOpen(!layoutOpen)}
              >
                {uiText("branchLayout")}
                <ChevronDown size={15} aria-hidden="true" />
              </button>
              {layoutOpen && (
                <div className="map-menu map-layout-menu" role="menu">
                  {layoutPresets.map(({ preset, key }) => (
                    <button
                      key={preset}
                      type="button"
                      role="menuitem"
                      className="map-menu-item"
                      onClick={() => {
                        setLayoutOpen(false);
                        props.onLayout(preset);
                      }}
                    >
                      {uiText(key as TextKey)}
                    </button>
                  ))}
                </div>
              )}
            </span>
          )}
          {props.branchRoots.length >= 2 && (
            <button
              type="button"
              className="button button-quiet"
              disabled={props.disabled}
              onClick={props.onConnectBranches}
            >
              {uiText("linkBranchesWithAi")}
            </button>
          )}
          <button
            type="button"
            className="button button-quiet"
            disabled={props.disabled}
            onClick={props.onCreateDocument}
          >
            {uiText("createDocument")}
          </button>
          <button type="button" className="button button-quiet" onClick={props.onClear}>
            {uiText("clearSelection")}
          </button>
        </div>
      </div>
      {open && (
        <div className="map-selection-list">
          {(props.cards.length > PAGE_SIZE || filter !== "") && (
            <input
              className="input"
              type="search"
              aria-label={uiText("findSelectedCard")}
              placeholder={uiText("findSelectedCard")}
              maxLength={FILTER_LIMIT}
              value={filter}
              onChange={(event) => {
                setFilter(event.target.value);
                setShown(PAGE_SIZE);
              }}
            />
          )}
          {matches.length === 0 ? (
            <p className="muted small">{uiText("noSelectedMatch")}</p>
          ) : (
            <ul>
              {matches.slice(0, shown).map((card) => {
                const title = displayTitle(card);
                return (
                  <li key={card.id} className="map-selection-item">
                    <LayerIcon name={card.layerIcon} />
                    <span className="map-selection-title">{title}</span>
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={uiText("showOnCanvas", title)}
                      title={uiText("showOnCanvas", title)}
                      onClick={() => props.onShow(card.id)}
                    >
                      <Crosshair size={15} aria-hidden="true" />
                    </button>
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={uiText("deselectCard", title)}
                      title={uiText("deselectCard", title)}
                      onClick={() => props.onDeselect(card.id)}
                    >
                      <X size={15} aria-hidden="true" />
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {matches.length > shown && (
            <button type="button" className="button button-quiet" onClick={() => setShown(shown + PAGE_SIZE)}>
              {uiText("showMoreCards")}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
