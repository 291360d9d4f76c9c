// The chat view of a map with content: the cards along the route read as a conversation, each
// under the question that led to it, with a follow-up field that asks the map assistant to
// continue the thread. A thread entered after the reader came here opens beside the text.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { Card, ProjectView } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { projectTitle, uiText } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";
import { passageMessage, QuestionPopup, type SelectionQuestion } from "../map/cards/QuestionPopup";
import { Markdown, type Explanation } from "../markdown/markdown";
import { nthIndexOf } from "../markdown/marks";
import { useLanguage } from "../ui/hooks";
import { Spinner } from "../ui/Modal";
import {
  buildThreads,
  draftName,
  FOLLOW_UP_LIMIT,
  indexMap,
  paneCards,
  isNarrowWorkspace,
  readingPanes,
  relatedCards,
  routeSegments,
  ReadingMemory,
  restoredScroll,
  routeToCard,
  sharedEntry,
  studyTrail,
  turnQuestion,
  visibleTurnIndex,
  type MapIndex,
  type Segment,
} from "./readingRules";
import "./reading.css";
import { NOTICE_AVOID } from "../notice/NoticeBar";

export interface ReadingWorkspaceProps {
  view: ProjectView;
  route: string[];
  stale: ReadonlySet<string>;
  explanations: Map<string, Explanation[]>;
  readingQuestions: Record<string, string>;
  aiConnected: boolean;
  editable: boolean;
  onRoute: (route: string[]) => void;
  // Sends a question about a card to the map assistant, that card in focus: a follow-up about the
  // thread's last card, or a question about a passage of a turn.
  onAsk: (question: string, cardId: string) => Promise<void>;
  // The chat's draft of a text field, by the field's name, and its change.
  draft: (field: string) => string;
  onDraft: (field: string, text: string) => void;
  // The study branch for the top bar, or null when the workspace is gone.
  onTrail: (trail: ReadingTrail | null) => void;
  onOpenSource: (cardId: string, index: number) => void;
  openWebSource: (url: string) => Promise<unknown>;
  onConnectAi: () => void;
}

export interface ReadingTrail {
  steps: { id: string; title: string }[];
  choose: (index: number) => void;
}

const RELATED_PAGE = 48;

// Narrow by the workspace's own width, not the window's: the sidebar and the side panels take
// their share of a wide window too.
function useNarrow(): [(element: HTMLDivElement | null) => void, boolean] {
  const [element, setElement] = useState<HTMLDivElement | null>(null);
  const [narrow, setNarrow] = useState(false);
  useLayoutEffect(() => {
    if (!element) return;
    const measure = () => setNarrow(isNarrowWorkspace(element.getBoundingClientRect().width));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);
  return [setElement, narrow];
}

// The entry route per project, as it stood when the reader came into this view.
const entryRoutes = new Map<string, string[]>();
// Where the reader was in each card, per project, for the page's lifetime.
const memory = new ReadingMemory();

const reducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

// The top of the `occurrence`-th `passage` in the text of `element`, in the view's coordinates;
// null when the text no longer holds it.
function passageTop(element: Element, passage: string, occurrence: number): number | null {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  let text = "";
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    nodes.push(node as Text);
    text += node.textContent ?? "";
  }
  const start = nthIndexOf(text, passage, occurrence);
  if (start < 0) return null;
  let at = 0;
  for (const node of nodes) {
    const length = node.textContent?.length ?? 0;
    if (start < at + length) {
      const range = document.createRange();
      range.setStart(node, start - at);
      range.setEnd(node, Math.min(length, start - at + passage.length));
      return range.getBoundingClientRect().top;
    }
    at += length;
  }
  return null;
}

function turnElement(pane: HTMLElement, id: string): HTMLElement | null {
  for (const turn of pane.querySelectorAll<HTMLElement>("[data-turn]")) if (turn.dataset["turn"] === id) return turn;
  return null;
}

// A turn's top in the pane's scroll coordinates.
function turnTop(pane: HTMLElement, id: string): number {
  const turn = turnElement(pane, id);
  if (!turn) return 0;
  return turn.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop;
}

function Workspace(props: ReadingWorkspaceProps) {
  // Drawn only when its props change, so it follows the interface language itself.
  useLanguage();
  const { view, route } = props;
  const project = view.project;
  const projectId = project.projectId;
  const threads = useMemo(() => buildThreads(project), [project]);
  const index = useMemo(() => indexMap(project), [project]);
  const segments = useMemo(() => routeSegments(route, threads), [route, threads]);
  const [entry] = useState(() => {
    const kept = sharedEntry(entryRoutes.get(projectId) ?? route, route);
    return kept.length > 0 ? kept : route;
  });
  const shared = sharedEntry(entry, route);
  useEffect(() => {
    entryRoutes.set(projectId, shared);
  });
  const [measured, narrow] = useNarrow();
  const panes = readingPanes(segments, shared.length);

  // One question at a time, from either pane; a failure shows under the field of its pane.
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<{ pane: PaneKind; text: string } | null>(null);
  const sendingRef = useRef(false);
  // The newest onAsk, which reads the newest state itself.
  const onAsk = useRef(props.onAsk);
  onAsk.current = props.onAsk;
  const send = useCallback(async (pane: PaneKind, question: string, cardId: string): Promise<boolean> => {
    if (sendingRef.current) return false;
    sendingRef.current = true;
    setSending(true);
    setFailure(null);
    try {
      await onAsk.current(question, cardId);
      return true;
    } catch (error) {
      setFailure({ pane, text: describeError(error) });
      return false;
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  }, []);

  const shownCards = (segment: Segment) => paneCards(segment, route, memory.reached(project.projectId, segment.thread));
  // The study branch follows the pane the reader works in: the answer pane when it is open.
  const active = panes ? (panes.answer ?? panes.source) : null;
  const activeKind: PaneKind = panes?.answer ? "answer" : "source";
  const [visible, setVisible] = useState<{ pane: PaneKind; id: string | null }>({ pane: "source", id: null });
  const scrollers = useRef(new Map<PaneKind, (id: string) => void>());
  const onTrail = props.onTrail;
  const trailKey = active
    ? studyTrail(route, active, shownCards(active), visible.pane === activeKind ? visible.id : null)
        .map((step) => `${step.kind}:${step.at}:${step.id}`)
        .join("\u0000")
    : "";
  // Told again when the trail's steps or titles change (trailKey holds them); it reads the
  // newest route and panes.
  const publishTrail = useRef<() => void>(() => undefined);
  publishTrail.current = () => {
    if (!active) return onTrail(null);
    const steps = studyTrail(route, active, shownCards(active), visible.pane === activeKind ? visible.id : null);
    const byId = index.byId;
    onTrail({
      steps: steps.map((step) => {
        const card = byId.get(step.id);
        const title =
          step.id === project.rootCardId ? projectTitle(project.title) : card ? displayTitle(card) : step.id;
        return { id: step.id, title };
      }),
      choose: (at) => {
        const step = steps[at];
        if (!step) return;
        if (step.kind === "route") props.onRoute(route.slice(0, step.at + 1));
        else scrollers.current.get(activeKind)?.(step.id);
      },
    });
  };
  useEffect(() => publishTrail.current(), [trailKey, project.title, index, onTrail]);
  useEffect(() => () => onTrail(null), [onTrail]);

  if (!panes) return null;
  const common = {
    ...props,
    threads,
    index,
    sending,
    send,
    layout: `${narrow}:${panes.answer !== null}`,
    onVisible: (pane: PaneKind, id: string | null) =>
      setVisible((was) => (was.pane === pane && was.id === id ? was : { pane, id })),
    registerScroller: (pane: PaneKind, scroll: ((id: string) => void) | null) => {
      if (scroll) scrollers.current.set(pane, scroll);
      else scrollers.current.delete(pane);
    },
  };
  return (
    <div
      ref={measured}
      className={["reading", panes.answer ? "reading-two" : "", narrow ? "reading-narrow" : ""].join(" ").trim()}
    >
      {/* A narrow answer pane covers the text, which then takes no input. */}
      <Pane
        {...common}
        segment={panes.source}
        kind="source"
        inert={narrow && panes.answer !== null}
        failure={failure?.pane === "source" ? failure.text : null}
      />
      {panes.answer && (
        <Pane
          {...common}
          segment={panes.answer}
          kind="answer"
          inert={false}
          failure={failure?.pane === "answer" ? failure.text : null}
          onReturn={() => props.onRoute(route.slice(0, panes.source.last + 1))}
        />
      )}
    </div>
  );
}

type PaneKind = "source" | "answer";

interface PaneProps extends ReadingWorkspaceProps {
  threads: ReturnType<typeof buildThreads>;
  index: MapIndex;
  segment: Segment;
  kind: PaneKind;
  inert: boolean;
  layout: string;
  sending: boolean;
  failure: string | null;
  send: (pane: PaneKind, question: string, cardId: string) => Promise<boolean>;
  onVisible: (pane: PaneKind, id: string | null) => void;
  registerScroller: (pane: PaneKind, scroll: ((id: string) => void) | null) => void;
  onReturn?: () => void;
}

function Pane(props: PaneProps) {
  const { segment, route, view, kind } = props;
  const project = view.project;
  const projectId = project.projectId;
  const byId = props.index.byId;
  // The thread as far as the route goes, or as far as the reader scrolled when that is further.
  const ids = paneCards(segment, route, memory.reached(projectId, segment.thread));
  const cards = ids.map((id) => byId.get(id)).filter((card): card is Card => card !== undefined);
  const last = cards.at(-1);
  // The card the route points at in this pane: its reading place is kept and restored.
  const shown = paneCards(segment, route).at(-1) ?? null;
  const turns = useRef<HTMLDivElement>(null);
  const visible = useRef<string | null>(null);
  const { onVisible, registerScroller } = props;
  // Where putting the reading place back left the pane, until the reader scrolls.
  const restoredTop = useRef<number | null>(null);

  const scrollTo = useCallback((target: string) => {
    const pane = turns.current;
    const turn = pane && turnElement(pane, target);
    turn?.scrollIntoView({ behavior: reducedMotion() ? "auto" : "smooth", block: "start" });
  }, []);
  useEffect(() => {
    registerScroller(kind, scrollTo);
    return () => registerScroller(kind, null);
  }, [registerScroller, kind, scrollTo]);

  // Reports the turn in view when it changes (it moves the study branch's current step).
  const reportVisible = useCallback(() => {
    const pane = turns.current;
    if (!pane) return;
    const paneTop = pane.getBoundingClientRect().top;
    const all = [...pane.querySelectorAll<HTMLElement>("[data-turn]")];
    const at = visibleTurnIndex(
      all.map((turn) => turn.getBoundingClientRect().top - paneTop),
      pane.clientHeight,
    );
    const id = all[at]?.dataset["turn"] ?? null;
    if (id !== visible.current) {
      visible.current = id;
      onVisible(kind, id);
    }
  }, [onVisible, kind]);

  // The shown card's place comes back when the card, the layout or the questions change; a card
  // not read before opens at its own turn.
  useLayoutEffect(() => {
    const pane = turns.current;
    if (!pane || shown === null) return;
    const place = memory.place(projectId, shown);
    const cardTop = turnTop(pane, shown);
    if (!place) pane.scrollTop = ids.length > 1 ? cardTop : 0;
    else {
      const anchor = place.anchor;
      const host = anchor && turnElement(pane, anchor.turnId)?.querySelector(".reading-text");
      const found = anchor && host ? passageTop(host, anchor.passage, anchor.occurrence) : null;
      const anchorTop = found === null ? null : found - pane.getBoundingClientRect().top;
      pane.scrollTop = restoredScroll(place, pane.scrollTop, cardTop, anchorTop);
      // The anchor stays the place; the offset is where it put the card.
      if (anchor) memory.keep(projectId, shown, { offset: pane.scrollTop - cardTop, anchor });
    }
    restoredTop.current = pane.scrollTop;
    reportVisible();
    // ids.length: a longer thread moves the shown card's turn.
  }, [projectId, shown, ids.length, props.layout, props.readingQuestions, reportVisible]);

  const onScroll = () => {
    const pane = turns.current;
    if (!pane || shown === null) return;
    memory.scrolled(projectId, shown, pane.scrollTop - turnTop(pane, shown));
    reportVisible();
    // The turn the reader scrolled to; the scroll that putting the place back caused is not theirs.
    if (restoredTop.current !== null && Math.abs(pane.scrollTop - restoredTop.current) <= 1) return;
    restoredTop.current = null;
    if (visible.current !== null) memory.reach(projectId, segment.thread, visible.current);
  };

  const open = (turnId: string, target: string) => {
    if (ids.includes(target)) return scrollTo(target);
    if (!byId.has(target)) return;
    props.onRoute(routeToCard(route, segment, turnId, target));
  };

  // Before a question goes out, the place is kept: for a passage, the passage is the anchor.
  const remember = (anchor?: { turnId: string; passage: string; occurrence: number }) => {
    const pane = turns.current;
    if (!pane || shown === null) return;
    const offset = pane.scrollTop - turnTop(pane, shown);
    const host = anchor && turnElement(pane, anchor.turnId)?.querySelector(".reading-text");
    const top = anchor && host ? passageTop(host, anchor.passage, anchor.occurrence) : null;
    const distance = top === null ? null : top - pane.getBoundingClientRect().top;
    memory.keep(projectId, shown, {
      offset,
      anchor: anchor && distance !== null ? { ...anchor, distance } : null,
    });
  };

  const askAbout = (cardId: string, asked: SelectionQuestion) => {
    if (props.sending) return;
    remember({ turnId: cardId, passage: asked.passage, occurrence: asked.occurrence });
    void props.send(kind, passageMessage(asked), cardId);
  };

  return (
    <section
      className={`reading-pane reading-${props.kind}`}
      inert={props.inert}
      aria-label={uiText(props.kind === "source" ? "readingMainText" : "readingExplanations")}
    >
      <header className="reading-pane-header">
        <h2>{uiText(props.kind === "source" ? "readingMainText" : "readingExplanations")}</h2>
        {props.onReturn && (
          <button type="button" className="button button-quiet" onClick={props.onReturn}>
            {uiText("readingReturn")}
          </button>
        )}
      </header>
      <div ref={turns} className="reading-turns" onScroll={onScroll}>
        {cards.map((card) => (
          <Turn
            key={card.id}
            {...props}
            card={card}
            thread={segment.thread}
            onOpen={(target) => open(card.id, target)}
            onAskAbout={props.aiConnected && props.editable ? (asked) => askAbout(card.id, asked) : undefined}
          />
        ))}
      </div>
      {last && (
        <FollowUp
          key={segment.thread[0]}
          field={draftName(segment.thread[0]!)}
          draft={props.draft}
          onDraft={props.onDraft}
          aiConnected={props.aiConnected}
          editable={props.editable}
          sending={props.sending}
          failure={props.failure}
          onConnectAi={props.onConnectAi}
          onAsk={(question) => {
            remember();
            return props.send(kind, question, last.id);
          }}
        />
      )}
    </section>
  );
}

function Turn(
  props: PaneProps & {
    card: Card;
    thread: string[];
    onOpen: (target: string) => void;
    onAskAbout: ((asked: SelectionQuestion) => void) | undefined;
  },
) {
  const { card } = props;
  const question = turnQuestion(card, props.readingQuestions);
  const passage = card.origin?.selection ?? "";
  const related = relatedCards(props.index, card, props.thread);
  // A card with thousands of children lists them 48 at a time.
  const [relatedShown, setRelatedShown] = useState(RELATED_PAGE);
  const body = (
    <Markdown
      text={card.body}
      chat
      idPrefix={`turn-${card.id}-`}
      explanations={props.explanations.get(card.id)}
      sources={card.sources}
      onCardLink={props.onOpen}
      onOpenSource={(index) => props.onOpenSource(card.id, index)}
      openWebSource={props.openWebSource}
    />
  );
  return (
    <article className="reading-turn" data-turn={card.id}>
      {question && <p className="reading-question">{question}</p>}
      {props.stale.has(card.id) && <p className="reading-stale">{uiText("cardSourcesChanged")}</p>}
      {passage !== "" && <blockquote className="reading-passage">{passage}</blockquote>}
      <div className="reading-body">
        <h3 className="reading-title">{displayTitle(card)}</h3>
        {props.onAskAbout ? (
          <QuestionPopup onAsk={props.onAskAbout}>
            <div className="reading-text">{body}</div>
          </QuestionPopup>
        ) : (
          <div className="reading-text">{body}</div>
        )}
      </div>
      {related.length > 0 && (
        <nav className="reading-related" aria-label={uiText("readingRelated")}>
          <h4>{uiText("readingRelated")}</h4>
          <ul>
            {related.slice(0, relatedShown).map((other) => (
              <li key={other.id}>
                <button type="button" className="link-button" onClick={() => props.onOpen(other.id)}>
                  {displayTitle(other)}
                </button>
              </li>
            ))}
          </ul>
          {related.length > relatedShown && (
            <button
              type="button"
              className="button button-quiet"
              onClick={() => setRelatedShown((shown) => shown + RELATED_PAGE)}
            >
              {uiText("showMoreCards")}
            </button>
          )}
        </nav>
      )}
    </article>
  );
}

function FollowUp(props: {
  field: string;
  draft: (field: string) => string;
  onDraft: (field: string, text: string) => void;
  aiConnected: boolean;
  editable: boolean;
  sending: boolean;
  failure: string | null;
  onConnectAi: () => void;
  onAsk: (question: string) => Promise<boolean>;
}) {
  // The typed text is the chat's draft of this thread's field: it comes back with the thread.
  const [text, setText] = useState(() => props.draft(props.field));
  const typed = useRef(text);
  typed.current = text;
  if (!props.editable) return null;
  if (!props.aiConnected)
    return (
      <div className="reading-follow-up" {...NOTICE_AVOID}>
        <button type="button" className="button button-accent" onClick={props.onConnectAi}>
          {uiText("connectAi")}
        </button>
      </div>
    );
  const change = (next: string) => {
    setText(next);
    props.onDraft(props.field, next);
  };
  const send = () => {
    if (text.trim() === "" || props.sending) return;
    const sent = text;
    void props.onAsk(sent.trim()).then((done) => {
      // A failed send keeps the text; so does one typed over while it went out.
      if (done && typed.current === sent) change("");
    });
  };
  return (
    <form
      className="reading-follow-up"
      {...NOTICE_AVOID}
      onSubmit={(event) => {
        event.preventDefault();
        send();
      }}
    >
      {props.sending && (
        <p className="reading-sending" role="status">
          <Spinner />
          {uiText("readingGenerating")}
        </p>
      )}
      <textarea
        className="input"
        rows={2}
        maxLength={FOLLOW_UP_LIMIT}
        value={text}
        placeholder={uiText("readingContinue")}
        aria-label={uiText("readingContinue")}
        onChange={(event) => change(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey) {
            event.preventDefault();
            send();
          }
        }}
      />
      {props.failure && (
        <p className="form-error" role="alert">
          {props.failure}
        </p>
      )}
    </form>
  );
}

// The main screen redraws often (busy labels, notices, panels) and hands new callbacks each
// time; a long map's turns are drawn again only when what they show changes. The callbacks
// read the newest state themselves.
export const ReadingWorkspace = memo(Workspace, (before, after) =>
  (Object.keys(after) as (keyof ReadingWorkspaceProps)[]).every(
    (key) => typeof after[key] === "function" || before[key] === after[key],
  ),
);

export default ReadingWorkspace;
