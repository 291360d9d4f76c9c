// The MCP chat: a question to the configured model, which may answer it with the tools of the
// checked MCP servers; tool activity shows live under the answer.

import { Send } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend/client";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { Markdown } from "../markdown/markdown";
import type { McpServer } from "../settings/mcpForm";
import { Modal, Spinner } from "../ui/Modal";
import { ServerListStatus, type ServersLoaded } from "./ServerListStatus";
import {
  addEvent,
  historyToSend,
  initialSelection,
  MESSAGE_LIMIT,
  readEvent,
  type McpChatEntry,
  type McpChatEvent,
  type McpChatMemory,
} from "./mcpChat";

export interface McpChatProps {
  backend: BackendClient;
  memory: McpChatMemory;
  preferred: string | null;
  fromBrowser: boolean;
  aiConnected: boolean;
  onConnectAi: () => void;
  onBack: () => void;
  onConfigure: () => void;
  onClose: () => void;
}

// Within this distance of the end the log keeps following new text.
const FOLLOW_PX = 48;

function EventList({ events }: { events: readonly McpChatEvent[] }) {
  if (events.length === 0) return null;
  return (
    <ul className="mcp-events small">
      {events.map((event, i) =>
        event.type === "unavailable" ? (
          <li key={i} className="mcp-event mcp-event-error" data-state="unavailable">
            {[event.server, event.message ?? ""].join(" · ")}
          </li>
        ) : (
          <li
            key={i}
            className={
              event.type === "completed" && event.success === false ? "mcp-event mcp-event-error" : "mcp-event"
            }
            data-state={event.type === "calling" ? "calling" : event.success === false ? "failed" : "completed"}
          >
            {event.type === "calling" && <Spinner />}
            {[
              event.server,
              event.tool ?? "",
              uiText(
                event.type === "calling" ? "mcpToolCalling" : event.success === false ? "mcpToolFailed" : "mcpToolDone",
              ),
            ].join(" · ")}
          </li>
        ),
      )}
    </ul>
  );
}

export default function McpChat({
  backend,
  memory,
  preferred,
  fromBrowser,
  aiConnected,
  onConnectAi,
  onBack,
  onConfigure,
  onClose,
}: McpChatProps) {
  const [loaded, setLoaded] = useState<ServersLoaded>({ state: "loading" });
  const [entries, setEntries] = useState<McpChatEntry[]>(memory.entries);
  const draft = memory.draft(preferred);
  const [text, setText] = useState(draft?.text ?? "");
  const [selection, setSelection] = useState<string[]>(draft?.selection ?? []);
  const [running, setRunning] = useState(false);
  const [live, setLive] = useState<{ text: string; events: McpChatEvent[] } | null>(null);
  const log = useRef<HTMLDivElement>(null);
  const follow = useRef(true);

  const load = useCallback(async () => {
    setLoaded({ state: "loading" });
    try {
      const servers = await backend.mcpServers();
      setLoaded({ state: "ready", servers });
      setSelection((was) =>
        initialSelection(
          servers.map((s) => s.id),
          was.length > 0 ? was : memory.draft(preferred)?.selection,
          preferred,
        ),
      );
    } catch {
      setLoaded({ state: "failed" });
    }
  }, [backend, memory, preferred]);
  useEffect(() => {
    void load();
  }, [load]);

  // The text and the checked servers are remembered per preferred server.
  useEffect(() => memory.setDraft(preferred, { text, selection }), [memory, preferred, text, selection]);
  const commit = (next: McpChatEntry[]) => {
    memory.entries = next;
    setEntries(next);
  };

  useLayoutEffect(() => {
    if (follow.current && log.current) log.current.scrollTop = log.current.scrollHeight;
  }, [entries, live]);

  const servers = loaded.state === "ready" ? loaded.servers : [];
  const chosen = selection.filter((id) => servers.some((s) => s.id === id));
  const canSend = aiConnected && loaded.state === "ready" && chosen.length > 0 && text.trim() !== "" && !running;

  const send = async () => {
    if (!canSend) return;
    const typed = text;
    const question: McpChatEntry = { message: { role: "user", text: typed }, events: [] };
    const withQuestion = [...memory.entries, question];
    commit(withQuestion);
    setText("");
    setRunning(true);
    follow.current = true;
    // Live text and events are drawn at most once per frame.
    let latest = { text: "", events: [] as McpChatEvent[] };
    let frame: number | null = null;
    const publish = () => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        setLive({ ...latest });
      });
    };
    setLive(latest);
    try {
      const answer = await backend.mcpChat(
        chosen,
        historyToSend(withQuestion),
        (payload) => {
          const event = readEvent(payload);
          if (!event) return;
          latest = { ...latest, events: addEvent(latest.events, event) };
          publish();
        },
        (payload) => {
          const body = (payload as { body?: unknown } | null)?.body;
          if (typeof body !== "string") return;
          latest = { ...latest, text: body };
          publish();
        },
      );
      commit([
        ...withQuestion,
        {
          message: { role: "assistant", text: answer },
          events: latest.events,
        },
      ]);
    } catch (failure) {
      commit([
        ...withQuestion,
        { message: { role: "assistant", text: "" }, events: latest.events, error: describeError(failure) },
      ]);
      setText((now) => (now === "" ? typed : now));
    } finally {
      if (frame !== null) cancelAnimationFrame(frame);
      setLive(null);
      setRunning(false);
    }
  };

  return (
    <Modal title={uiText("mcpChat")} onClose={onClose} closable={!running} wide className="mcp-chat">
      <div className="mcp-chat-body">
        <div className="mcp-chat-head">
          <fieldset className="mcp-chat-servers">
            <legend className="small">{uiText("mcpServersForMessage")}</legend>
            <ServerListStatus loaded={loaded} failedText="mcpLoadFailed" onRetry={() => void load()} />
            {loaded.state === "ready" && servers.length === 0 && (
              <p className="muted small">{uiText("mcpNoServers")}</p>
            )}
            {servers.map((server) => (
              <label key={server.id} className="mcp-chat-server small">
                <input
                  type="checkbox"
                  checked={selection.includes(server.id)}
                  disabled={running}
                  onChange={(e) =>
                    setSelection((was) =>
                      e.target.checked
                        ? [...was.filter((id) => id !== server.id), server.id]
                        : was.filter((id) => id !== server.id),
                    )
                  }
                />
                {server.name}
              </label>
            ))}
          </fieldset>
          <div className="mcp-chat-links">
            {fromBrowser && (
              <button type="button" className="button" onClick={onBack} disabled={running}>
                {uiText("mcpBackToDirectory")}
              </button>
            )}
            <button type="button" className="button" onClick={onConfigure} disabled={running}>
              {uiText("mcpConfigure")}
            </button>
          </div>
        </div>
        <div
          ref={log}
          className="mcp-chat-log"
          aria-live="polite"
          onScroll={(e) => {
            const el = e.currentTarget;
            follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
          }}
        >
          {entries.map((entry, i) => (
            <div key={i} className={`mcp-chat-entry mcp-chat-${entry.message.role}`} data-role={entry.message.role}>
              {entry.message.role === "user" ? (
                <p className="mcp-chat-question">{entry.message.text}</p>
              ) : (
                <>
                  {entry.message.text !== "" && (
                    <Markdown text={entry.message.text} chat openWebSource={(url) => backend.openWebSource(url)} />
                  )}
                  <EventList events={entry.events} />
                  {entry.error !== undefined && (
                    <p className="dialog-error" role="alert">
                      {entry.error}
                    </p>
                  )}
                </>
              )}
            </div>
          ))}
          {live && (
            <div className="mcp-chat-entry mcp-chat-assistant mcp-chat-live" data-role="assistant">
              {live.text === "" ? (
                <p className="module-loading" role="status">
                  <Spinner />
                  {uiText("mcpWorking")}
                </p>
              ) : (
                <Markdown text={live.text} chat />
              )}
              <EventList events={live.events} />
            </div>
          )}
        </div>
        <form
          className="composer mcp-chat-composer"
          onSubmit={(event) => {
            event.preventDefault();
            void send();
          }}
        >
          <textarea
            className="composer-input"
            rows={2}
            maxLength={MESSAGE_LIMIT}
            value={text}
            placeholder={uiText("mcpComposer")}
            aria-label={uiText("mcpComposer")}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <div className="composer-bar">
            {aiConnected ? (
              <button type="submit" className="button button-accent" disabled={!canSend}>
                <Send size={14} aria-hidden="true" />
                {uiText("sendMessage")}
              </button>
            ) : (
              <button type="button" className="button button-accent" onClick={onConnectAi}>
                {uiText("connectAi")}
              </button>
            )}
          </div>
        </form>
      </div>
    </Modal>
  );
}
