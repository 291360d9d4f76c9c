// The cards citing the open entry: for a file, those citing the open fragment or the whole file.

import { AlertTriangle } from "lucide-react";
import { useState } from "react";
import type { Project } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";
import { fragmentsOf, type CatalogEntry, type Fragment } from "./catalog";
import type { OpenCard } from "./panelController";
import { rangeText } from "./sourcesPage";

export interface ReferencesProps {
  entry: CatalogEntry;
  project: Project;
  fragment: Fragment | null;
  focusedId: string | null;
  stale: ReadonlySet<string>;
  onOpenCard: OpenCard;
}

export function References(props: ReferencesProps) {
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
          details: wholeFile || !fragment ? [rangeText(citation.source.startLine, citation.source.endLine)] : [],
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
