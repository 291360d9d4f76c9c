// One card as the map shows it: the heading with its layer icon, display title and stale
// warning, the body as Markdown, the actions under the focused card, and in-place editing.
// It holds no map data: the card comes from the open project, and every change goes out through
// the operations it is handed.

import { ChevronDown, ChevronLeft, ChevronRight, TriangleAlert } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent } from "react";
import type { CardChanges } from "../../backend/client";
import type { Card, Project } from "../../backend/types";
import { describeError } from "../../i18n/describeError";
import { uiText } from "../../i18n/uiText";
import { LayerIcon } from "../../icons/layerIcons";
import { Markdown } from "../../markdown/markdown";
import { displayTitle } from "../cardText";
import { cardChanges, editedBody, snapshotBody, type BodySnapshot } from "./cardEditing";
import { explanationsOf } from "./cardLinksOf";
import { IconPicker } from "./IconPicker";
import { QuestionPopup, type SelectionQuestion } from "./QuestionPopup";

// What a card can ask of the screen around it.
export interface CardOperations {
  // Focuses the card and extends the route to it; ids not on the map are ignored.
  open(cardId: string): void;
  research?(cardId: string): void;
  question?(cardId: string, question: SelectionQuestion): void;
  regenerate?(cardId: string, withOptions: boolean): void;
  edit(cardId: string): void;
  history?(cardId: string): void;
  // Rejects with the failure, which the card shows; the editing stays open then.
  save(cardId: string, changes: CardChanges): Promise<void>;
  cancelEdit(): void;
  openSource(cardId: string, index: number): void;
  // The sources panel's web view, when the screen has one.
  openWebLink?(url: string): void;
  openWebSource(url: string): Promise<unknown>;
  connectAi(): void;
  previous?(): void;
  next?(): void;
}

export interface CardViewProps {
  project: Project;
  card: Card;
  operations: CardOperations;
  focused: boolean;
  // Whether the body is shown, and how far it is opened (0 to 1).
  showBody: boolean;
  reveal?: number;
  stale: boolean;
  editing: boolean;
  // The map may be edited.
  editable: boolean;
  aiConnected: boolean;
  // An operation runs: nothing new may start.
  busy: boolean;
  hasPrevious?: boolean;
  hasNext?: boolean;
  // An id for the title heading, for a page that points at it.
  headingId?: string;
  // Measured heights of the heading and of the whole card, reported whenever they change.
  onMeasure?(cardId: string, heading: number, full: number): void;
}

// The actions show once the focused card is opened this far.
const ACTIONS_REVEAL = 0.82;

function insertPlainText(event: ClipboardEvent) {
  event.preventDefault();
  document.execCommand("insertText", false, event.clipboardData.getData("text/plain"));
}

export function CardView(props: CardViewProps) {
  const { project, card, operations, focused, showBody, stale, editing, editable, aiConnected, busy, onMeasure } =
    props;
  const reveal = props.reveal ?? 1;
  const title = displayTitle(card);
  const root = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLElement>(null);
  const bodyBox = useRef<HTMLDivElement>(null);
  const titleField = useRef<HTMLHeadingElement>(null);
  const bodyField = useRef<HTMLDivElement>(null);
  const [bodyHeight, setBodyHeight] = useState<number | null>(null);
  const [icon, setIcon] = useState(card.layerIcon ?? "");
  const [bodyTouched, setBodyTouched] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const snapshot = useRef<BodySnapshot>(new Map());

  useEffect(() => {
    if (!editing) return;
    setIcon(card.layerIcon ?? "");
    setBodyTouched(false);
    setError(null);
    titleField.current?.focus();
  }, [editing, card.layerIcon]);

  // What the body reads as before the first keystroke, so that saving keeps untouched blocks.
  useLayoutEffect(() => {
    const markdown = bodyField.current?.querySelector<HTMLElement>(".markdown");
    if (editing && markdown) snapshot.current = snapshotBody(markdown);
  }, [editing]);

  useLayoutEffect(() => {
    const element = root.current;
    if (!element) return;
    const measure = () => {
      setBodyHeight(bodyBox.current?.scrollHeight ?? null);
      onMeasure?.(
        card.id,
        heading.current?.offsetHeight ?? 0,
        (heading.current?.offsetHeight ?? 0) + (bodyBox.current?.scrollHeight ?? 0),
      );
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    if (bodyBox.current?.firstElementChild) observer.observe(bodyBox.current.firstElementChild);
    return () => observer.disconnect();
  }, [card.id, onMeasure, showBody]);

  const explanations = useMemo(() => explanationsOf(project, card.id), [project, card.id]);
  const sources = card.sources;
  const onOpenSource = useMemo(() => (index: number) => operations.openSource(card.id, index), [operations, card.id]);
  // While the body is edited its links are text to place the caret in, not ways off the card
  // (following one would end the editing and drop what was typed).
  const body = editing ? (
    <Markdown text={card.body} explanations={explanations} sources={sources} />
  ) : (
    <Markdown
      text={card.body}
      onCardLink={operations.open}
      explanations={explanations}
      sources={sources}
      onOpenSource={onOpenSource}
      onWebSource={operations.openWebLink}
      openWebSource={operations.openWebSource}
    />
  );

  const save = async () => {
    const markdown = bodyField.current?.querySelector<HTMLElement>(".markdown") ?? bodyField.current;
    const changes = cardChanges(
      card,
      titleField.current?.textContent ?? "",
      bodyTouched && markdown ? editedBody(card.body, snapshot.current, markdown) : null,
      icon,
    );
    if (changes === null) {
      setError(uiText("cardLimits"));
      return;
    }
    setError(null);
    try {
      await operations.save(card.id, changes);
    } catch (failure) {
      setError(describeError(failure));
    }
  };

  const showActions = focused && reveal > ACTIONS_REVEAL;
  const open = showBody && reveal > 0;

  return (
    <div ref={root} className={`card-view${editing ? " is-editing" : ""}`}>
      <header ref={heading} className="map-card-header">
        {editing ? (
          <IconPicker value={icon} onChange={setIcon} />
        ) : (
          <span className="map-card-icon">
            <LayerIcon name={card.layerIcon} size={18} />
          </span>
        )}
        {editing ? (
          <h2
            ref={titleField}
            id={props.headingId}
            className="map-card-title map-card-title-editing"
            contentEditable="plaintext-only"
            suppressContentEditableWarning
            role="textbox"
            aria-label={uiText("cardTitle")}
            onKeyDown={(event) => event.key === "Enter" && event.preventDefault()}
            onPaste={insertPlainText}
            onDrop={(event) => event.preventDefault()}
          >
            {title}
          </h2>
        ) : (
          <h2 id={props.headingId} className="map-card-title">
            {title}
          </h2>
        )}
        {stale && (
          <span
            className="map-card-stale"
            role="img"
            aria-label={uiText("staleCardName")}
            title={uiText("staleCardTitle")}
          >
            <TriangleAlert size={16} aria-hidden="true" />
          </span>
        )}
      </header>
      {(open || editing) && (
        <div
          ref={bodyBox}
          className="map-card-body"
          style={
            editing
              ? undefined
              : {
                  maxHeight: bodyHeight === null || reveal >= 1 ? undefined : bodyHeight * reveal,
                  opacity: Math.min(1, 5 * reveal),
                }
          }
        >
          {editing ? (
            <div
              ref={bodyField}
              className="map-card-body-editing"
              contentEditable
              suppressContentEditableWarning
              role="textbox"
              aria-multiline="true"
              aria-label={uiText("cardText")}
              onInput={() => setBodyTouched(true)}
              onPaste={insertPlainText}
              onDrop={(event) => event.preventDefault()}
            >
              {body}
            </div>
          ) : aiConnected && !busy && operations.question ? (
            <QuestionPopup onAsk={(question) => operations.question?.(card.id, question)}>{body}</QuestionPopup>
          ) : (
            body
          )}
        </div>
      )}
      {error !== null && (
        <p className="map-card-error" role="alert">
          {error}
        </p>
      )}
      {showActions && <CardActions {...props} onSave={() => void save()} />}
    </div>
  );
}

function CardActions({
  card,
  operations,
  editable,
  aiConnected,
  busy,
  editing,
  hasPrevious,
  hasNext,
  onSave,
}: CardViewProps & { onSave: () => void }) {
  return (
    <div className="map-card-actions">
      {editing ? (
        <>
          <button type="button" className="button button-accent" disabled={busy} onClick={onSave}>
            {uiText("saveCard")}
          </button>
          <button type="button" className="button" disabled={busy} onClick={operations.cancelEdit}>
            {uiText("discardChanges")}
          </button>
        </>
      ) : (
        <>
          {editable && aiConnected && operations.research && (
            <button type="button" className="button" disabled={busy} onClick={() => operations.research?.(card.id)}>
              {uiText("researchCard")}
            </button>
          )}
          {editable && aiConnected && operations.regenerate && (
            <span className="button-group">
              <button
                type="button"
                className="button"
                disabled={busy}
                onClick={() => operations.regenerate?.(card.id, false)}
                onContextMenu={(event) => {
                  event.preventDefault();
                  if (!busy) operations.regenerate?.(card.id, true);
                }}
              >
                {uiText("regenerateCard")}
              </button>
              <button
                type="button"
                className="button icon-button"
                disabled={busy}
                aria-label={uiText("regenerationOptions")}
                title={uiText("regenerationOptions")}
                onClick={() => operations.regenerate?.(card.id, true)}
              >
                <ChevronDown size={14} aria-hidden="true" />
              </button>
            </span>
          )}
          {!aiConnected && (
            <button type="button" className="button button-accent" onClick={operations.connectAi}>
              {uiText("connectAi")}
            </button>
          )}
          {editable && (
            <button type="button" className="button" disabled={busy} onClick={() => operations.edit(card.id)}>
              {uiText("editCard")}
            </button>
          )}
          {operations.history && (
            <button type="button" className="button" disabled={busy} onClick={() => operations.history?.(card.id)}>
              {uiText("cardHistory")}
            </button>
          )}
        </>
      )}
      {hasPrevious && (
        <button
          type="button"
          className="button button-quiet"
          title={uiText("previousCardTitle")}
          onClick={operations.previous}
        >
          <ChevronLeft size={14} aria-hidden="true" />
          {uiText("previousCard")}
        </button>
      )}
      {hasNext && (
        <button type="button" className="button button-quiet" title={uiText("nextCardTitle")} onClick={operations.next}>
          {uiText("nextCard")}
          <ChevronRight size={14} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}
