// The change history of a project, a card or the selected cards: a timeline of grouped edits,
// filters over it, and the comparison of a card's versions across the chosen group. Loaded as a
// module of its own on first use.

import { ChevronDown, ChevronLeft, ChevronRight, ChevronUp, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { BackendClient } from "../backend";
import type { ProjectView, RelationKind } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { currentLanguage } from "../i18n/language";
import { formatDateTime, uiText, type TextKey } from "../i18n/uiText";
import { KIND_KEYS } from "../map/canvas/DiagramTools";
import { Modal, Spinner } from "../ui/Modal";
import { CardComparison } from "./CardComparison";
import { loadHistory } from "./historyCache";
import {
  authorKey,
  authorLabel,
  cardNames,
  combineChanges,
  entriesForCard,
  filterGroups,
  groupCards,
  groupEntries,
  inScope,
  KIND_LABELS,
  needsMiddle,
  SEARCH_FROM_GROUPS,
  SEARCH_LIMIT,
  type CardChange,
  type HistoryEntry,
  type HistoryFilter,
  type HistoryGroup,
  type HistoryOperation,
  type HistoryScope,
  type OperationKind,
} from "./historyRules";
import "./history.css";

export interface HistoryDialogProps {
  backend: BackendClient;
  view: ProjectView;
  // The card and the selection the dialog was opened for, if any.
  cardId: string | null;
  selection: string[];
  initialScope: HistoryScope["kind"];
  onClose: () => void;
}

export const ROW_HEIGHT = 68;
const OVERSCAN = 5;
const NARROW_WIDTH = 660;
const CHANGE_CACHE = 12;
const PREFETCH_AFTER_MS = 40;

type ListState =
  | { status: "loading" }
  | { status: "ready"; entries: HistoryEntry[] }
  | { status: "failed"; error: unknown; entries: HistoryEntry[] | null };

type ChangeState =
  { status: "loading" } | { status: "ready"; change: CardChange | null } | { status: "failed"; error: unknown };

function authorText(entry: HistoryEntry): string {
  const label = authorLabel(entry);
  return "name" in label ? label.name : uiText(label.key);
}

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

// Changes of one card in one group, kept for the last 12 pairs asked for.
class ChangeCache {
  private readonly kept = new Map<string, Promise<CardChange | null>>();

  get(key: string, load: () => Promise<CardChange | null>): Promise<CardChange | null> {
    let found = this.kept.get(key);
    if (found) {
      this.kept.delete(key);
      this.kept.set(key, found);
      return found;
    }
    found = load();
    // A failure is not kept: the next try reads again.
    found.catch(() => this.kept.delete(key));
    this.kept.set(key, found);
    while (this.kept.size > CHANGE_CACHE) this.kept.delete(this.kept.keys().next().value!);
    return found;
  }
}

export default function HistoryDialog(props: HistoryDialogProps) {
  const { backend, view, onClose } = props;
  const project = view.project;
  const projectId = project.projectId;
  const [list, setList] = useState<ListState>({ status: "loading" });
  const [attempt, setAttempt] = useState(0);
  const [scopeKind, setScopeKind] = useState<HistoryScope["kind"]>(props.initialScope);
  const [scopeCard, setScopeCard] = useState<string | null>(props.cardId);
  const [filter, setFilter] = useState<HistoryFilter>({ author: null, kind: null, query: "" });
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [cardIndex, setCardIndex] = useState(0);
  const search = useRef<HTMLInputElement>(null);
  const narrow = useNarrow();
  const [changes] = useState(() => new ChangeCache());

  useEffect(() => {
    let live = true;
    const previous = list.status === "loading" ? null : list.entries;
    loadHistory(backend, projectId, attempt > 0)
      .then((entries) => live && setList({ status: "ready", entries }))
      .catch((error: unknown) => live && setList({ status: "failed", error, entries: previous }));
    return () => {
      live = false;
    };
    // A retry reads again; the list itself is not an input.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backend, projectId, attempt]);

  const entries = list.status === "loading" ? null : list.entries;
  const names = useMemo(() => cardNames(project), [project]);
  const nameOf = useCallback((id: string) => names.get(id) ?? uiText("historyCardN", id), [names]);
  const scope: HistoryScope = useMemo(
    () =>
      scopeKind === "card" && scopeCard !== null
        ? { kind: "card", cardId: scopeCard }
        : scopeKind === "selection"
          ? { kind: "selection", cardIds: props.selection }
          : { kind: "project" },
    [scopeKind, scopeCard, props.selection],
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

  const choose = (index: number) => {
    const next = shown[Math.max(0, Math.min(shown.length - 1, index))];
    if (next) {
      setChosenId(next.id);
      setCardIndex(0);
    }
  };

  // The card's change in a group: the ends, and the entries between when an end gave nothing.
  const changeOf = useCallback(
    (group: HistoryGroup, id: string) =>
      changes.get(`${group.id}|${id}`, async () => {
        const touching = entriesForCard(group, id);
        const fetchOne = async (entry: HistoryEntry) => {
          const operation = (await backend.historyOperation(projectId, entry.id, id)) as HistoryOperation;
          return operation.cards?.[id] ?? null;
        };
        const ends = touching.length > 1 ? [touching[0]!, touching.at(-1)!] : touching;
        const endChanges = await Promise.all(ends.map(fetchOne));
        if (!needsMiddle(endChanges)) return combineChanges(endChanges);
        const middle = await Promise.all(touching.slice(1, -1).map(fetchOne));
        return combineChanges([endChanges[0]!, ...middle, endChanges.at(-1)!]);
      }),
    [changes, backend, projectId],
  );

  const [change, setChange] = useState<ChangeState>({ status: "loading" });
  const [changeAttempt, setChangeAttempt] = useState(0);
  useEffect(() => {
    if (!chosen || cardId === null) return;
    let live = true;
    setChange({ status: "loading" });
    changeOf(chosen, cardId)
      .then((found) => live && setChange({ status: "ready", change: found }))
      .catch((error: unknown) => live && setChange({ status: "failed", error }));
    // The neighbours are read ahead: groups in the card scope, cards otherwise.
    const timer = setTimeout(() => {
      const ahead: [HistoryGroup, string][] =
        scope.kind === "card"
          ? [shown[chosenIndex - 1], shown[chosenIndex + 1]]
              .filter((g): g is HistoryGroup => !!g)
              .map((g) => [g, cardId])
          : [cards[cards.indexOf(cardId) - 1], cards[cards.indexOf(cardId) + 1]]
              .filter((id): id is string => !!id)
              .map((id) => [chosen, id]);
      for (const [group, id] of ahead) changeOf(group, id).catch(() => undefined);
    }, PREFETCH_AFTER_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // Read again when the pair changes or on retry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chosen?.id, cardId, changeAttempt, changeOf]);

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
      else if (cards.length > 1) setCardIndex(Math.max(0, Math.min(cards.length - 1, cardIndex + step)));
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
            <button type="button" className="button" onClick={() => setAttempt((n) => n + 1)}>
              {uiText("retry")}
            </button>
          </div>
        ) : (
          <>
            {list.status === "failed" && (
              <div className="history-failure" role="alert">
                <p>{uiText("historyRefreshFailed")}</p>
                <button type="button" className="button" onClick={() => setAttempt((n) => n + 1)}>
                  {uiText("retry")}
                </button>
              </div>
            )}
            <HistoryControls
              {...{ props, scopeKind, setScopeKind, scopeCard, filter, setFilter, authors, kinds, search }}
              searchable={scoped.length >= SEARCH_FROM_GROUPS}
              onScope={(kind) => {
                setScopeKind(kind);
                if (kind === "card") setScopeCard(props.cardId);
                setChosenId(null);
              }}
            />
            {shown.length === 0 ? (
              <p className="muted history-empty">{emptyText()}</p>
            ) : (
              <div className="history-body">
                <Timeline groups={shown} chosen={chosenIndex} narrow={narrow} nameOf={nameOf} onChoose={choose} />
                <section className="history-detail" aria-live="polite">
                  <div className="history-nav">
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={uiText("historyOlder")}
                      title={uiText("historyOlder")}
                      disabled={chosenIndex >= shown.length - 1}
                      onClick={() => choose(chosenIndex + 1)}
                    >
                      <ChevronDown size={15} aria-hidden="true" />
                    </button>
                    <span>{uiText("historyChangeOf", chosenIndex + 1, shown.length)}</span>
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={uiText("historyNewer")}
                      title={uiText("historyNewer")}
                      disabled={chosenIndex === 0}
                      onClick={() => choose(chosenIndex - 1)}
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
                        onClick={() => setCardIndex(cards.indexOf(cardId) - 1)}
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
                        onClick={() => setCardIndex(cards.indexOf(cardId) + 1)}
                      >
                        <ChevronRight size={15} aria-hidden="true" />
                      </button>
                      <select
                        className="select"
                        aria-label={uiText("historyCardsInChange")}
                        value={cardId}
                        onChange={(event) => setCardIndex(cards.indexOf(event.target.value))}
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
                    <button
                      type="button"
                      className="button button-quiet"
                      onClick={() => {
                        setScopeCard(cardId);
                        setScopeKind("card");
                        setChosenId(chosen?.id ?? null);
                      }}
                    >
                      {uiText("cardHistory")}
                    </button>
                  )}
                  {change.status === "loading" ? (
                    <Spinner />
                  ) : change.status === "failed" ? (
                    <div className="history-failure" role="alert">
                      <p>{describeError(change.error)}</p>
                      <button type="button" className="button" onClick={() => setChangeAttempt((n) => n + 1)}>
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
              </div>
            )}
          </>
        )}
      </div>
    </Modal>
  );
}

interface ControlsProps {
  props: HistoryDialogProps;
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

function HistoryControls({
  props,
  scopeKind,
  filter,
  setFilter,
  authors,
  kinds,
  search,
  searchable,
  onScope,
}: ControlsProps) {
  const scopes: [HistoryScope["kind"], TextKey][] = [["project", "historyScopeProject"]];
  if (props.selection.length > 0) scopes.push(["selection", "selectedCards"]);
  if (props.cardId !== null) scopes.push(["card", "historyScopeCard"]);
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

interface TimelineProps {
  groups: HistoryGroup[];
  chosen: number;
  narrow: boolean;
  nameOf: (id: string) => string;
  onChoose: (index: number) => void;
}

function rowTexts(group: HistoryGroup) {
  const first = group.entries[0]!;
  return {
    kind: uiText(KIND_LABELS[first.kind]),
    author: authorText(first),
    time: formatDateTime(currentLanguage(), first.at),
  };
}

function Timeline({ groups, chosen, narrow, onChoose }: TimelineProps) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(480);

  useEffect(() => {
    const node = box.current;
    if (!node) return;
    setHeight(node.clientHeight || 480);
    const observer =
      typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => setHeight(node.clientHeight || 480));
    observer?.observe(node);
    return () => observer?.disconnect();
  }, [narrow]);

  // The chosen row stays in view.
  useEffect(() => {
    const node = box.current;
    if (!node) return;
    const top = chosen * ROW_HEIGHT;
    if (top < node.scrollTop) node.scrollTop = top;
    else if (top + ROW_HEIGHT > node.scrollTop + node.clientHeight)
      node.scrollTop = top + ROW_HEIGHT - node.clientHeight;
  }, [chosen]);

  if (narrow) {
    return (
      <select
        className="select history-picker"
        aria-label={uiText("historyTimeline")}
        value={chosen}
        onChange={(event) => onChoose(Number(event.target.value))}
      >
        {groups.map((group, index) => {
          const texts = rowTexts(group);
          return (
            <option key={group.id} value={index}>
              {`${texts.kind} · ${texts.author} · ${texts.time}`}
            </option>
          );
        })}
      </select>
    );
  }

  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(groups.length - 1, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
  const page = Math.max(1, Math.floor(height / ROW_HEIGHT));
  const onKeyDown = (event: KeyboardEvent) => {
    const moves: Record<string, number> = {
      ArrowDown: chosen + 1,
      ArrowUp: chosen - 1,
      PageDown: chosen + page,
      PageUp: chosen - page,
      Home: 0,
      End: groups.length - 1,
    };
    const next = moves[event.key];
    if (next === undefined || event.altKey) return;
    event.preventDefault();
    const clamped = Math.max(0, Math.min(groups.length - 1, next));
    onChoose(clamped);
    requestAnimationFrame(() => box.current?.querySelector<HTMLElement>(`[data-row="${clamped}"]`)?.focus());
  };

  const rows = [];
  for (let index = first; index <= last; index++) {
    const group = groups[index]!;
    const texts = rowTexts(group);
    rows.push(
      <button
        key={group.id}
        type="button"
        role="option"
        aria-selected={index === chosen}
        data-row={index}
        tabIndex={index === chosen ? 0 : -1}
        className={index === chosen ? "history-row history-row-on" : "history-row"}
        style={{ top: index * ROW_HEIGHT }}
        onClick={() => onChoose(index)}
      >
        <span className="history-row-kind">{texts.kind}</span>
        <span className="history-row-meta muted small">
          {texts.author} · {texts.time}
        </span>
        {group.entries.length > 1 && (
          <span className="history-row-count muted small">{uiText("historyGroupEdits", group.entries.length)}</span>
        )}
      </button>,
    );
  }
  return (
    <div
      ref={box}
      className="history-timeline"
      role="listbox"
      aria-label={uiText("historyTimeline")}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
    >
      <div className="history-plane" style={{ height: groups.length * ROW_HEIGHT }}>
        {rows}
      </div>
    </div>
  );
}
