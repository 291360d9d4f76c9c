// The map assistant's conversation: a side panel beside the diagram or the whole body of the chat
// view. Messages, the live answer with its activity and tool journal, a failure with its retry,
// the queue and the composer; the approval prompt while the model waits for one.

import { ArrowDown, ChevronRight, FolderOpen, Pause, Play, Send, Sparkles, Square, X } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { ChatMessage } from "../chats/chatStore";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { Markdown } from "../markdown/markdown";
import { Modal } from "../ui/Modal";
import {
  activityKey,
  approvalLine,
  commandLine,
  environmentKey,
  readToolEvent,
  type AssistantView,
  type ToolEvent,
} from "./assistantRules";
import { sameChat, type AssistantSession, type ChatKey } from "./assistantSession";
import "./assistant.css";
import { NOTICE_AVOID } from "../notice/NoticeBar";

const NEAR_END_PX = 50;
const FIRST_SHOWN = 16;

export interface AssistantPanelProps {
  session: AssistantSession;
  chat: ChatKey;
  // Changes when something besides this session changed the stored chats (a sync).
  storeRevision?: number;
  view: AssistantView;
  aiConnected: boolean;
  editingCard: boolean;
  // The folders chip: the remembered scope's folder names, when the project has folders.
  folderNames: string[] | null;
  // The card the next message is about.
  focusedCard: () => string | null;
  onClose?: () => void;
  onBackToCards?: () => void;
  onOpenFolders?: () => void;
  onConnectAi: () => void;
  onReviewChanges: (message: ChatMessage) => void;
  onNotice: (text: string, error: boolean) => void;
  openWebSource: (url: string) => Promise<unknown>;
  draft: string;
  onDraft: (text: string) => void;
}

function useSession(session: AssistantSession): number {
  return useSyncExternalStore(
    (listener) => session.subscribe(listener),
    () => session.revision,
  );
}

function eventsOf(message: ChatMessage): ToolEvent[] {
  return (message.tools ?? []).map(readToolEvent).filter((e): e is ToolEvent => e !== null);
}

function ToolEntry({ event }: { event: ToolEvent }) {
  const [open, setOpen] = useState(false);
  const command = commandLine(event);
  const execution = command?.execution ?? event.execution;
  const environment = uiText(environmentKey(execution), execution?.distribution ?? "");
  const status = event.failed ? uiText("toolFailed") : event.result === undefined ? uiText("toolRunning") : null;
  return (
    <li className={event.failed ? "tool-entry tool-entry-failed" : "tool-entry"}>
      <button type="button" className="tool-entry-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronRight
          size={13}
          aria-hidden="true"
          className={open ? "tool-chevron tool-chevron-open" : "tool-chevron"}
        />
        <span className="tool-name">{event.name}</span>
        {status && <span className="tool-status">{status}</span>}
        <span className="tool-env">{environment}</span>
      </button>
      {open && (
        <div className="tool-detail">
          {command ? (
            <>
              <h4>{uiText("toolCommand")}</h4>
              <button
                type="button"
                className="tool-command"
                title={uiText("copyCommand")}
                onClick={() => void navigator.clipboard?.writeText(command.line).catch(() => undefined)}
              >
                <code>{command.line}</code>
              </button>
            </>
          ) : (
            <>
              <h4>{uiText("toolCall")}</h4>
              <pre className="tool-text">{`${event.name}(${event.arguments})`}</pre>
            </>
          )}
          {event.result !== undefined && (
            <>
              <h4>{uiText(event.failed ? "toolFailed" : "toolResult")}</h4>
              <pre className="tool-text">{event.result}</pre>
            </>
          )}
        </div>
      )}
    </li>
  );
}

export function ToolJournal({ events }: { events: readonly ToolEvent[] }) {
  if (events.length === 0) return null;
  return (
    <details className="tool-journal">
      <summary>
        {uiText("toolCalls")} <span className="tool-count">{events.length}</span>
      </summary>
      <ul>
        {events.map((event) => (
          <ToolEntry key={event.id} event={event} />
        ))}
      </ul>
    </details>
  );
}

// A streamed answer is drawn block by block: finished blocks keep their rendering and only the
// growing last one is rendered again, so a long answer costs the same per frame as a short one.
export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let start = 0;
  const lines = text.split("\n");
  let offset = 0;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (marker && (fence === null || (marker[0] === fence[0] && marker.length >= fence.length)))
      fence = fence === null ? marker : null;
    offset += line.length + 1;
    if (fence === null && line.trim() === "" && i + 1 < lines.length) {
      const block = text.slice(start, offset);
      if (block.trim() !== "") blocks.push(block);
      start = offset;
    }
  }
  blocks.push(text.slice(start));
  return blocks;
}

const Block = memo(function Block({ text }: { text: string }) {
  return <Markdown text={text} chat />;
});

function StreamedAnswer({ text }: { text: string }) {
  const blocks = splitBlocks(text);
  return (
    <div className="streamed-answer">
      {blocks.map((block, i) => (
        <Block key={i} text={block} />
      ))}
    </div>
  );
}

interface MessageViewProps {
  message: ChatMessage;
  openWebSource: (url: string) => Promise<unknown>;
  onReviewChanges: (message: ChatMessage) => void;
}

const MessageView = memo(function MessageView({ message, openWebSource, onReviewChanges }: MessageViewProps) {
  const tools = useMemo(() => eventsOf(message), [message]);
  const hasChanges =
    message.role === "assistant" &&
    (typeof message["changeId"] === "string" ||
      typeof message["fileChangesId"] === "string" ||
      (typeof message["titleChange"] === "object" && message["titleChange"] !== null));
  if (message.role === "user")
    return (
      <article className="chat-message chat-message-user">
        <p className="chat-user-text">{message.text}</p>
      </article>
    );
  return (
    <article className="chat-message chat-message-assistant">
      {typeof message["progress"] === "string" && message["progress"] !== "" && (
        <p className="chat-progress">{message["progress"]}</p>
      )}
      {message["interrupted"] === true && <p className="chat-status chat-stopped">{uiText("workStopped")}</p>}
      <ToolJournal events={tools} />
      {message.text !== "" && <Markdown text={message.text} chat openWebSource={openWebSource} />}
      {hasChanges && (
        <button type="button" className="button button-quiet chat-review" onClick={() => onReviewChanges(message)}>
          {uiText("reviewChanges")}
        </button>
      )}
    </article>
  );
});

export function ApprovalPrompt({ session }: { session: AssistantSession }) {
  useSession(session);
  const request = session.running;
  const approval = request?.approval;
  if (!request || !approval || request.phase !== "running") return null;
  const line = approvalLine(approval.request.name as string);
  const name = typeof approval.request["name"] === "string" ? approval.request["name"] : "";
  const args = typeof approval.request["arguments"] === "string" ? approval.request["arguments"] : "";
  return (
    <Modal
      title={uiText("approvalTitle")}
      onClose={() => void session.answerApproval(false)}
      className="approval-dialog"
      footer={
        <>
          <button
            type="button"
            className="button"
            disabled={approval.sending}
            onClick={() => void session.answerApproval(false)}
          >
            {uiText("approvalDecline")}
          </button>
          <button
            type="button"
            className="button button-accent"
            data-autofocus
            disabled={approval.sending}
            onClick={() => void session.answerApproval(true)}
          >
            {uiText("approvalAllowOnce")}
          </button>
        </>
      }
    >
      {line && <p>{uiText(line)}</p>}
      <p className="approval-tool">
        <code>{name}</code>
      </p>
      {args !== "" && <pre className="tool-text approval-arguments">{args}</pre>}
      {approval.error && (
        <p className="form-error" role="alert">
          {approval.error}
        </p>
      )}
    </Modal>
  );
}

export function AssistantPanel(props: AssistantPanelProps) {
  const { session, chat, view } = props;
  const revision = useSession(session);
  const running = session.running;
  const here = running !== null && sameChat(running.key, chat);
  const storedRevision = session.storedRevision;
  const chatId = JSON.stringify(chat);
  // The chat by what it names, not by the object a parent hands on each render.
  const key = useMemo(() => JSON.parse(chatId) as ChatKey, [chatId]);
  // The stored chats as they are now: a new one whenever this session or a sync wrote them, so
  // that the messages are read again only when something was stored, never per streamed piece.
  const stored = useMemo(
    () => ({ session, storedRevision, synced: props.storeRevision }),
    [session, storedRevision, props.storeRevision],
  );
  const messages = useMemo(() => stored.session.messages(key), [stored, key]);
  const queue = useMemo(() => stored.session.queue(key).filter((m) => m.view === view), [stored, key, view]);
  // A long chat opens with its newest messages; the older ones follow right after the first paint.
  const [olderShown, setOlderShown] = useState(false);
  useEffect(() => {
    setOlderShown(false);
    const timer = setTimeout(() => setOlderShown(true), 0);
    return () => clearTimeout(timer);
  }, [chatId]);
  const firstShown = olderShown ? 0 : Math.max(0, messages.length - FIRST_SHOWN);
  const failure = session.failure(chat, view);
  const [text, setText] = useState(props.draft);
  const [error, setError] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const [nearEnd, setNearEnd] = useState(true);
  const nearEndRef = useRef(true);

  // Another chat brings its own draft; the draft stored for this one follows the field, not the
  // other way round.
  const draft = useRef(props.draft);
  draft.current = props.draft;
  useEffect(() => setText(draft.current), [chatId]);

  // The view follows the conversation while the user is at its end.
  useLayoutEffect(() => {
    const element = list.current;
    if (element && nearEndRef.current) element.scrollTop = element.scrollHeight;
  }, [revision, messages, olderShown]);

  const onScroll = () => {
    const element = list.current;
    if (!element) return;
    const near = element.scrollHeight - element.scrollTop - element.clientHeight <= NEAR_END_PX;
    nearEndRef.current = near;
    if (near !== nearEnd) setNearEnd(near);
  };

  const empty = text.trim() === "";
  const paused = here && running.phase === "paused";
  const retry = !here && running === null && empty && session.canRetry(chat);

  const submit = () => {
    if (empty) return;
    try {
      session.submit(chat, text.trim(), view, props.focusedCard(), {
        aiConnected: props.aiConnected,
        editingCard: props.editingCard,
      });
      setText("");
      props.onDraft("");
      setError(null);
    } catch (caught) {
      setError(describeError(caught));
    }
  };

  const primary = (): { label: string; icon: React.ReactNode; run: () => void; accent: boolean } => {
    if (!props.aiConnected)
      return { label: uiText("connectAi"), icon: <Sparkles size={15} />, run: props.onConnectAi, accent: true };
    if (here && empty && running.phase === "running")
      return { label: uiText("stopWork"), icon: <Pause size={15} />, run: () => session.pause(), accent: false };
    if (paused && empty)
      return { label: uiText("resumeWork"), icon: <Play size={15} />, run: () => session.resume(), accent: true };
    if (retry)
      return {
        label: uiText("resumeWork"),
        icon: <Play size={15} />,
        run: () => void session.retry(chat, view).catch((e: unknown) => props.onNotice(describeError(e), true)),
        accent: true,
      };
    return { label: uiText("sendQuestion"), icon: <Send size={15} />, run: submit, accent: true };
  };
  const button = primary();

  const header =
    view === "scheme" ? (
      <header className="assistant-header">
        <h2>{uiText("mapChat")}</h2>
        {props.onClose && (
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("closeMapChat")}
            title={uiText("closeMapChat")}
            onClick={props.onClose}
          >
            <X size={16} aria-hidden="true" />
          </button>
        )}
      </header>
    ) : (
      <header className="assistant-header">
        <h2>{uiText("chatPanelHeader")}</h2>
        {props.onBackToCards && (
          <button type="button" className="button button-quiet" onClick={props.onBackToCards}>
            {uiText("backToCards")}
          </button>
        )}
      </header>
    );

  return (
    <section
      className={view === "scheme" ? "assistant-panel assistant-side" : "assistant-panel assistant-body"}
      aria-label={view === "scheme" ? uiText("mapChat") : uiText("chatPanelHeader")}
    >
      {header}
      {props.folderNames && props.onOpenFolders && (
        <button
          type="button"
          className="chip assistant-folders"
          aria-label={uiText("foldersForAi")}
          title={uiText("foldersForAi")}
          onClick={props.onOpenFolders}
        >
          <FolderOpen size={13} aria-hidden="true" />
          {props.folderNames.length > 0 ? props.folderNames.join(", ") : uiText("mapOnly")}
        </button>
      )}
      <div className="assistant-messages" ref={list} onScroll={onScroll}>
        {messages.slice(firstShown).map((message, i) => (
          <MessageView
            key={message.id ?? `at-${firstShown + i}`}
            message={message}
            openWebSource={props.openWebSource}
            onReviewChanges={props.onReviewChanges}
          />
        ))}
        {here && (
          <article className="chat-message chat-message-assistant chat-pending" aria-live="polite">
            {running.progress !== "" && <p className="chat-progress">{running.progress}</p>}
            <p className="chat-status" role="status">
              {running.phase === "paused" ? uiText("workPaused") : uiText(activityKey(running.activity))}
            </p>
            <ToolJournal events={running.tools} />
            {running.preview !== "" && <StreamedAnswer text={running.preview} />}
          </article>
        )}
        {!here && failure && (
          <div className="chat-failure">
            <ToolJournal events={failure.tools} />
            <p className="form-error" role="alert">
              {failure.error}
            </p>
            <button
              type="button"
              className="button"
              onClick={() =>
                void session.retry(chat, view).catch((e: unknown) => props.onNotice(describeError(e), true))
              }
            >
              {uiText("retry")}
            </button>
          </div>
        )}
      </div>
      {!nearEnd && (
        <button
          type="button"
          className="button assistant-latest"
          onClick={() => {
            const element = list.current;
            if (element) element.scrollTop = element.scrollHeight;
            nearEndRef.current = true;
            setNearEnd(true);
          }}
        >
          <ArrowDown size={14} aria-hidden="true" />
          {uiText("goToLatest")}
        </button>
      )}
      {queue.length > 0 && (
        <section className="assistant-queue" aria-label={uiText("queuedMessages")}>
          <h3>{uiText("queuedMessages")}</h3>
          <ul>
            {queue.map((message) => (
              <li key={message.id}>
                <span className="queue-text">{message.text}</span>
                <button type="button" className="button button-quiet" onClick={() => session.sendNow(chat, message.id)}>
                  {uiText(running !== null ? "steerMessage" : "sendNowMessage")}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <form
        className="assistant-composer"
        {...NOTICE_AVOID}
        onSubmit={(event) => {
          event.preventDefault();
          button.run();
        }}
      >
        <textarea
          value={text}
          aria-label={uiText(view === "reading" ? "readingContinue" : "mapComposer")}
          placeholder={uiText(view === "reading" ? "readingContinue" : "mapComposer")}
          rows={2}
          onChange={(event) => {
            setText(event.target.value);
            props.onDraft(event.target.value);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey) {
              event.preventDefault();
              button.run();
            }
          }}
        />
        {error && (
          <p className="form-error" role="alert">
            {error}
          </p>
        )}
        <div className="assistant-actions">
          {here && !empty && running.phase === "running" && (
            <button type="button" className="button" onClick={() => session.pause()}>
              <Square size={14} aria-hidden="true" />
              {uiText("stopWork")}
            </button>
          )}
          <button type="submit" className={button.accent ? "button button-accent" : "button"}>
            {button.icon}
            {button.label}
          </button>
        </div>
      </form>
    </section>
  );
}

export interface ClarificationDialogProps {
  question: string;
  options: string[];
  status: string | null;
  onSend: (text: string) => void;
  onClose: () => void;
}

export function ClarificationDialog({ question, options, status, onSend, onClose }: ClarificationDialogProps) {
  const [choice, setChoice] = useState<number | "own" | null>(null);
  const [own, setOwn] = useState("");
  const chosen = typeof choice === "number" ? options[choice] : undefined;
  const reply = [chosen, own.trim()].filter((part): part is string => part !== undefined && part !== "").join("\n");
  return (
    <Modal
      title={uiText("clarifyTitle")}
      onClose={onClose}
      className="clarify-dialog"
      footer={
        <button
          type="button"
          className="button button-accent"
          disabled={reply === "" || status !== null}
          onClick={() => onSend(reply)}
        >
          {uiText("sendQuestion")}
        </button>
      }
    >
      <p className="clarify-question">{question}</p>
      <div className="clarify-options" role="radiogroup" aria-label={question}>
        {options.map((option, i) => (
          <label key={i} className="clarify-option">
            <input type="radio" name="clarify" checked={choice === i} onChange={() => setChoice(i)} />
            {option}
          </label>
        ))}
        <label className="clarify-option">
          <input type="radio" name="clarify" checked={choice === "own"} onChange={() => setChoice("own")} />
          {uiText("clarifyOwn")}
        </label>
      </div>
      <label className="field">
        <span className="field-label">{uiText("clarifyOwnField")}</span>
        <textarea
          value={own}
          maxLength={4000}
          rows={3}
          {...(options.length === 0 ? { "data-autofocus": true } : {})}
          onChange={(event) => {
            setOwn(event.target.value);
            if (event.target.value !== "" && choice === null) setChoice("own");
          }}
        />
      </label>
      {status && (
        <p className="chat-status" role="status">
          {status}
        </p>
      )}
    </Modal>
  );
}

// "Задать вопрос" in the diagram's top bar: one question about the focused card.
export function MapQuestionDialog({
  busy,
  initialText = "",
  onDraftChange,
  onSend,
  onClose,
}: {
  busy: boolean;
  initialText?: string;
  onDraftChange?: (text: string) => void;
  onSend: (text: string) => void;
  onClose: () => void;
}) {
  const [text, setText] = useState(initialText);
  const ready = text.trim() !== "" && !busy;
  return (
    <Modal
      title={uiText("askQuestion")}
      onClose={onClose}
      footer={
        <button type="button" className="button button-accent" disabled={!ready} onClick={() => onSend(text.trim())}>
          {uiText("sendQuestion")}
        </button>
      }
    >
      <label className="field">
        <span className="field-label">{uiText("mapComposer")}</span>
        <textarea
          value={text}
          rows={3}
          onChange={(event) => {
            setText(event.target.value);
            onDraftChange?.(event.target.value);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && ready) {
              event.preventDefault();
              onSend(text.trim());
            }
          }}
        />
      </label>
    </Modal>
  );
}
