// The chat view of a map with content: the cards along the route read as a conversation, each
// under the question that led to it, with a follow-up field that asks the map assistant to
// continue the thread. A thread entered after the reader came here opens beside the text.

import { memo, useEffect, useMemo, useRef, useState } from "react";
import type { Card, ProjectView } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";
import { Markdown, type Explanation } from "../markdown/markdown";
import { useLanguage } from "../ui/hooks";
import { Spinner } from "../ui/Modal";
import {
  buildThreads,
  FOLLOW_UP_LIMIT,
  indexMap,
  paneCards,
  readingPanes,
  relatedCards,
  routeSegments,
  routeToCard,
  sharedEntry,
  turnQuestion,
  type MapIndex,
  type Segment,
} from "./readingRules";
import "./reading.css";

export interface ReadingWorkspaceProps {
  view: ProjectView;
  route: string[];
  stale: ReadonlySet<string>;
  explanations: Map<string, Explanation[]>;
  readingQuestions: Record<string, string>;
  aiConnected: boolean;
  editable: boolean;
  onRoute: (route: string[]) => void;
  // Sends a follow-up question about the thread's last card to the map assistant.
  onAsk: (question: string, cardId: string) => Promise<void>;
  onOpenSource: (cardId: string, index: number) => void;
  openWebSource: (url: string) => Promise<unknown>;
  onConnectAi: () => void;
}

const NARROW = "(max-width: 560px)";
const RELATED_PAGE = 48;

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(NARROW).matches ?? false);
  useEffect(() => {
    const media = window.matchMedia?.(NARROW);
    if (!media) return;
    const changed = () => setNarrow(media.matches);
    media.addEventListener("change", changed);
    return () => media.removeEventListener("change", changed);
  }, []);
  return narrow;
}

// The entry route per project, as it stood when the reader came into this view.
const entryRoutes = new Map<string, string[]>();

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
  const narrow = useNarrow();
  const panes = readingPanes(segments, shared.length);
  if (!panes) return null;
  const common = { ...props, threads, index };
  return (
    <div className={panes.answer ? "reading reading-two" : "reading"}>
      {/* A narrow answer pane covers the text, which then takes no input. */}
      <Pane {...common} segment={panes.source} kind="source" inert={narrow && panes.answer !== null} />
      {panes.answer && (
        <Pane
          {...common}
          segment={panes.answer}
          kind="answer"
          inert={false}
          onReturn={() => props.onRoute(route.slice(0, panes.source.last + 1))}
        />
      )}
    </div>
  );
}

interface PaneProps extends ReadingWorkspaceProps {
  threads: ReturnType<typeof buildThreads>;
  index: MapIndex;
  segment: Segment;
  kind: "source" | "answer";
  inert: boolean;
  onReturn?: () => void;
}

function Pane(props: PaneProps) {
  const { segment, route, view } = props;
  const project = view.project;
  const byId = props.index.byId;
  const ids = paneCards(segment, route);
  const cards = ids.map((id) => byId.get(id)).filter((card): card is Card => card !== undefined);
  const last = cards.at(-1);
  const turns = useRef<HTMLDivElement>(null);

  const open = (turnId: string, target: string) => {
    if (ids.includes(target)) {
      const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
      turns.current
        ?.querySelector(`[data-turn="${CSS.escape(target)}"]`)
        ?.scrollIntoView({ behavior: reduced ? "auto" : "smooth", block: "start" });
      return;
    }
    if (!byId.has(target)) return;
    props.onRoute(routeToCard(route, segment, turnId, target));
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
      <div ref={turns} className="reading-turns">
        {cards.map((card) => (
          <Turn
            key={card.id}
            {...props}
            card={card}
            thread={segment.thread}
            onOpen={(target) => open(card.id, target)}
          />
        ))}
      </div>
      {last && (
        <FollowUp
          key={segment.thread[0]}
          aiConnected={props.aiConnected}
          editable={props.editable}
          onConnectAi={props.onConnectAi}
          onAsk={(question) => props.onAsk(question, last.id)}
        />
      )}
    </section>
  );
}

function Turn(props: PaneProps & { card: Card; thread: string[]; onOpen: (target: string) => void }) {
  const { card } = props;
  const question = turnQuestion(card, props.readingQuestions);
  const passage = card.origin?.selection ?? "";
  const related = relatedCards(props.index, card, props.thread);
  // A card with thousands of children lists them 48 at a time.
  const [relatedShown, setRelatedShown] = useState(RELATED_PAGE);
  return (
    <article className="reading-turn" data-turn={card.id}>
      {question && <p className="reading-question">{question}</p>}
      {props.stale.has(card.id) && <p className="reading-stale">{uiText("cardSourcesChanged")}</p>}
      {passage !== "" && <blockquote className="reading-passage">{passage}</blockquote>}
      <div className="reading-body">
        <h3 className="reading-title">{displayTitle(card)}</h3>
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
  aiConnected: boolean;
  editable: boolean;
  onConnectAi: () => void;
  onAsk: (question: string) => Promise<void>;
}) {
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!props.editable) return null;
  if (!props.aiConnected)
    return (
      <div className="reading-follow-up">
        <button type="button" className="button button-accent" onClick={props.onConnectAi}>
          {uiText("connectAi")}
        </button>
      </div>
    );
  const send = () => {
    const question = text.trim();
    if (question === "" || sending) return;
    setSending(true);
    setError(null);
    props
      .onAsk(text)
      .then(() => setText(""))
      .catch((failure: unknown) => setError(describeError(failure)))
      .finally(() => setSending(false));
  };
  return (
    <form
      className="reading-follow-up"
      onSubmit={(event) => {
        event.preventDefault();
        send();
      }}
    >
      {sending && (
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
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey) {
            event.preventDefault();
            send();
          }
        }}
      />
      {error && (
        <p className="form-error" role="alert">
          {error}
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
