// The change history of a project, a card or the selected cards: a timeline of grouped edits,
// filters over it, and the comparison of a card's versions across the chosen group. Loaded as a
// module of its own on first use.

import { useCallback, useEffect, useMemo, useState, useRef, useSyncExternalStore, type KeyboardEvent } from "react";
import type { BackendClient } from "../backend";
import type { ProjectView } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { Modal, Spinner } from "../ui/Modal";
import { ChangeDetail } from "./ChangeDetail";
import { HistoryControls } from "./HistoryControls";
import { HistoryController, pairsAhead } from "./historyController";
import {
  authorKey,
  cardNames,
  filterGroups,
  groupCards,
  groupEntries,
  inScope,
  KIND_LABELS,
  SEARCH_FROM_GROUPS,
  type HistoryGroup,
  type HistoryScope,
} from "./historyRules";
import { authorText } from "./historyText";
import { Timeline } from "./HistoryTimeline";
import "./history.css";

export { ROW_HEIGHT } from "./HistoryTimeline";

export interface HistoryDialogProps {
  backend: BackendClient;
  view: ProjectView;
  // The card and the selection the dialog was opened for, if any.
  cardId: string | null;
  selection: string[];
  initialScope: HistoryScope["kind"];
  onClose: () => void;
}

const NARROW_WIDTH = 660;

function useNarrow(): boolean {
  const query = `(max-width: ${NARROW_WIDTH}px)`;
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const media = window.matchMedia?.(query);
    if (!media) return;
    const changed = () => setNarrow(media.matches);
    media.addEventListener("change", changed);
    return () => media.removeEventListener("change", changed);
  }, [query]);
  return narrow;
}

export default function HistoryDialog(props: HistoryDialogProps) {
  const { backend, view, onClose, selection } = props;
  const project = view.project;
  const projectId = project.projectId;
  const [controller] = useState(
    () => new HistoryController({ backend, projectId, cardId: props.cardId, initialScope: props.initialScope }),
  );
  const { list, scopeKind, scopeCard, filter, chosenId, cardIndex, change } = useSyncExternalStore(
    controller.subscribe,
    controller.snapshot,
  );
  const search = useRef<HTMLInputElement>(null);
  const narrow = useNarrow();

  useEffect(() => {
    controller.loadList(backend, projectId);
    return () => controller.close();
  }, [controller, backend, projectId]);

  const entries = list.status === "loading" ? null : list.entries;
  const names = useMemo(() => cardNames(project), [project]);
  const nameOf = useCallback((id: string) => names.get(id) ?? uiText("historyCardN", id), [names]);
  const scope: HistoryScope = useMemo(
    () =>
      scopeKind === "card" && scopeCard !== null
        ? { kind: "card", cardId: scopeCard }
        : scopeKind === "selection"
          ? { kind: "selection", cardIds: selection }
          : { kind: "project" },
    [scopeKind, scopeCard, selection],
  );
  const groups = useMemo(() => groupEntries(entries ?? []), [entries]);
  const scoped = useMemo(() => groups.filter((group) => inScope(group, scope)), [groups, scope]);
  const describeGroup = useCallback(
    (group: HistoryGroup) => {
      const first = group.entries[0]!;
      return [authorText(first), uiText(KIND_LABELS[first.kind]), ...[...group.cardIds].map(nameOf)].join("\n");
    },
    [nameOf],
  );
  const shown = useMemo(() => filterGroups(scoped, filter, describeGroup), [scoped, filter, describeGroup]);
  const authors = useMemo(() => {
    const found = new Map<string, string>();
    for (const group of scoped) found.set(authorKey(group.entries[0]!), authorText(group.entries[0]!));
    return [...found];
  }, [scoped]);
  const kinds = useMemo(() => [...new Set(scoped.map((group) => group.entries[0]!.kind))], [scoped]);

  const chosenIndex = Math.max(
    0,
    shown.findIndex((group) => group.id === chosenId),
  );
  const chosen = shown[chosenIndex] ?? null;
  const cards = useMemo(() => (chosen ? groupCards(chosen, scope, project) : []), [chosen, scope, project]);
  const cardId = cards[Math.min(cardIndex, cards.length - 1)] ?? null;
  const choose = (index: number) => controller.choose(shown, index);

  // Told on every drawing; the controller reads only when the pair changes.
  useEffect(() =>
    controller.show(
      chosen,
      cardId,
      chosen && cardId !== null ? pairsAhead(scope, shown, chosenIndex, cards, cardId) : [],
    ),
  );

  const onKeyDown = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "f" && search.current) {
      event.preventDefault();
      search.current.focus();
      return;
    }
    if (event.altKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      event.preventDefault();
      choose(chosenIndex + (event.key === "ArrowUp" ? 1 : -1));
      return;
    }
    const target = event.target as HTMLElement;
    if (target.closest("input, textarea, select, .diff-view, .history-timeline")) return;
    if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      const step = event.key === "ArrowLeft" ? -1 : 1;
      if (scope.kind === "card") choose(chosenIndex - step);
      else if (cards.length > 1) controller.setCardIndex(Math.max(0, Math.min(cards.length - 1, cardIndex + step)));
    }
  };

  const title =
    scopeKind === "card"
      ? uiText("historyTitleCard")
      : scopeKind === "selection"
        ? uiText("historyTitleSelection")
        : uiText("historyTitleProject");

  const emptyText = (): string => {
    if (scoped.length > 0) return filter.author !== null ? uiText("historyEmptyAuthor") : uiText("historyEmptyFilters");
    if (scope.kind === "card") return uiText("historyEmptyCard");
    if (scope.kind === "selection") return uiText("historyEmptySelection");
    return uiText("historyEmptyProject");
  };

  return (
    <Modal title={title} onClose={onClose} wide className="history-dialog">
      <div className="history" onKeyDown={onKeyDown}>
        {list.status === "loading" ? (
          <p className="loading" role="status">
            <Spinner />
            {uiText("historyLoading")}
          </p>
        ) : list.status === "failed" && list.entries === null ? (
          <div className="history-failure" role="alert">
            <p>{describeError(list.error)}</p>
            <button type="button" className="button" onClick={() => controller.loadList()}>
              {uiText("retry")}
            </button>
          </div>
        ) : (
          <>
            {list.status === "failed" && (
              <div className="history-failure" role="alert">
                <p>{uiText("historyRefreshFailed")}</p>
                <button type="button" className="button" onClick={() => controller.loadList()}>
                  {uiText("retry")}
                </button>
              </div>
            )}
            <HistoryControls
              selection={selection}
              openedFor={props.cardId}
              scopeKind={scopeKind}
              scopeCard={scopeCard}
              filter={filter}
              setFilter={(next) => controller.setFilter(next)}
              authors={authors}
              kinds={kinds}
              search={search}
              searchable={scoped.length >= SEARCH_FROM_GROUPS}
              onScope={(kind) => controller.setScope(kind)}
            />
            {shown.length === 0 ? (
              <p className="muted history-empty">{emptyText()}</p>
            ) : (
              <div className="history-body">
                <Timeline groups={shown} chosen={chosenIndex} narrow={narrow} nameOf={nameOf} onChoose={choose} />
                <ChangeDetail
                  chosenIndex={chosenIndex}
                  count={shown.length}
                  cards={cards}
                  cardId={cardId}
                  scopeKind={scopeKind}
                  names={names}
                  nameOf={nameOf}
                  change={change}
                  onChoose={choose}
                  onCardIndex={(index) => controller.setCardIndex(index)}
                  onCardHistory={(id) => controller.showCardHistory(id, chosen?.id ?? null)}
                  onRetry={() => controller.retryChange()}
                />
              </div>
            )}
          </>
        )}
      </div>
    </Modal>
  );
}
