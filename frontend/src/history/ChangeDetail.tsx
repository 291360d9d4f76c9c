// The chosen change: the steppers through the groups and through the group's cards, and the
// card's versions compared.

import { ChevronDown, ChevronLeft, ChevronRight, ChevronUp } from "lucide-react";
import type { RelationKind } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { KIND_KEYS } from "../map/canvas/DiagramTools";
import { Spinner } from "../ui/Modal";
import { CardComparison } from "./CardComparison";
import type { ChangeState } from "./historyController";
import type { HistoryScope } from "./historyRules";

export interface ChangeDetailProps {
  // The chosen group's place among the shown ones and their count.
  chosenIndex: number;
  count: number;
  cards: readonly string[];
  cardId: string | null;
  scopeKind: HistoryScope["kind"];
  names: ReadonlyMap<string, string>;
  nameOf: (id: string) => string;
  change: ChangeState;
  onChoose: (index: number) => void;
  onCardIndex: (index: number) => void;
  onCardHistory: (cardId: string) => void;
  onRetry: () => void;
}

export function ChangeDetail(props: ChangeDetailProps) {
  const { chosenIndex, count, cards, cardId, scopeKind, names, nameOf, change } = props;
  const { onChoose, onCardIndex, onCardHistory, onRetry } = props;
  return (
    <section className="history-detail" aria-live="polite">
      <div className="history-nav">
        <button
          type="button"
          className="icon-button"
          aria-label={uiText("historyOlder")}
          title={uiText("historyOlder")}
          disabled={chosenIndex >= count - 1}
          onClick={() => onChoose(chosenIndex + 1)}
        >
          <ChevronDown size={15} aria-hidden="true" />
        </button>
        <span>{uiText("historyChangeOf", chosenIndex + 1, count)}</span>
        <button
          type="button"
          className="icon-button"
          aria-label={uiText("historyNewer")}
          title={uiText("historyNewer")}
          disabled={chosenIndex === 0}
          onClick={() => onChoose(chosenIndex - 1)}
        >
          <ChevronUp size={15} aria-hidden="true" />
        </button>
      </div>
      {cards.length > 1 && cardId !== null && (
        <div className="history-nav">
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("historyPreviousCard")}
            title={uiText("historyPreviousCard")}
            disabled={cards.indexOf(cardId) === 0}
            onClick={() => onCardIndex(cards.indexOf(cardId) - 1)}
          >
            <ChevronLeft size={15} aria-hidden="true" />
          </button>
          <span>{uiText("historyCardOf", cards.indexOf(cardId) + 1, cards.length)}</span>
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("historyNextCard")}
            title={uiText("historyNextCard")}
            disabled={cards.indexOf(cardId) >= cards.length - 1}
            onClick={() => onCardIndex(cards.indexOf(cardId) + 1)}
          >
            <ChevronRight size={15} aria-hidden="true" />
          </button>
          <select
            className="select"
            aria-label={uiText("historyCardsInChange")}
            value={cardId}
            onChange={(event) => onCardIndex(cards.indexOf(event.target.value))}
          >
            {cards.map((id) => (
              <option key={id} value={id}>
                {names.has(id) ? nameOf(id) : uiText("historyCardN", id)}
              </option>
            ))}
          </select>
        </div>
      )}
      {cardId !== null && scopeKind !== "card" && names.has(cardId) && (
        <button type="button" className="button button-quiet" onClick={() => onCardHistory(cardId)}>
          {uiText("cardHistory")}
        </button>
      )}
      {change.status === "loading" ? (
        <Spinner />
      ) : change.status === "failed" ? (
        <div className="history-failure" role="alert">
          <p>{describeError(change.error)}</p>
          <button type="button" className="button" onClick={onRetry}>
            {uiText("retry")}
          </button>
        </div>
      ) : change.change === null ? (
        <p className="muted">{uiText("historyEmptyCard")}</p>
      ) : (
        <CardComparison
          change={change.change}
          nameOf={nameOf}
          relationKind={(kind) => uiText(KIND_KEYS[kind as RelationKind] ?? "kindFlow")}
        />
      )}
    </section>
  );
}
