import { History, MessageSquare, Plus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { LayerIcon } from "../icons/layerIcons";
import { uiText } from "../i18n/uiText";
import type { ChatEntry, ChatIndex, ChatStore, Owner } from "./chatStore";
import type { CloseChatQuestion } from "./CloseChatDialog";

const WHEEL_LINE_PX = 16;

export interface ChatTabsProps {
  store: ChatStore;
  owner: Owner;
  projectTitle: string;
  // Told whenever the active chat changes.
  onActive?: (id: string) => void;
  // Told when a chat was closed (its running request ends with it).
  onClosed?: (id: string) => void;
  // Asks whether to close a chat that would lose its conversation or draft.
  onAskClose: (question: CloseChatQuestion) => void;
}

function tabOf(strip: HTMLElement | null, id: string): HTMLElement | undefined {
  return [...(strip?.children ?? [])].find((tab): tab is HTMLElement => (tab as HTMLElement).dataset["chat"] === id);
}

function tabTitle(entry: ChatEntry): string {
  return entry.title !== "" ? entry.title : uiText("newChat");
}

// The project's open chats as tabs, with a new chat, closing (asking first when something would
// be lost) and the recently closed chats; Ctrl+Shift+T reopens the most recently closed one.
export function ChatTabs({ store, owner, projectTitle, onActive, onClosed, onAskClose }: ChatTabsProps) {
  const [index, setIndex] = useState<ChatIndex>(() => store.chatIndex(owner));
  const [menu, setMenu] = useState(false);
  const strip = useRef<HTMLDivElement>(null);
  // The effects follow the owner's ids, not the object the parent makes anew on each render.
  const { accountId, projectId } = owner;

  useEffect(() => setIndex(store.chatIndex({ accountId, projectId })), [store, accountId, projectId]);
  // What a sync brought shows at once.
  useEffect(
    () => store.subscribe((local) => !local && setIndex(store.chatIndex({ accountId, projectId }))),
    [store, accountId, projectId],
  );
  useEffect(() => onActive?.(index.active), [index.active, onActive]);
  // The active tab stays in view.
  useEffect(() => {
    tabOf(strip.current, index.active)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [index.active]);

  const open = index.entries.filter((e) => e.closedAt === undefined);
  const closed = store.recentlyClosed(owner);

  const select = (id?: string) => {
    store.selectChat(owner, id);
    setIndex(store.chatIndex(owner));
  };
  const close = (entry: ChatEntry, confirmed = false) => {
    const asks = store.closeNeedsConfirmation(owner, entry.id);
    if (asks && !confirmed) {
      onAskClose({ title: tabTitle(entry), ...asks, confirm: () => close(entry, true) });
      return;
    }
    setIndex(store.closeChat(owner, entry.id));
    onClosed?.(entry.id);
  };
  const restore = (id: string) => {
    setMenu(false);
    setIndex(store.restoreChat(owner, id));
  };

  // Ctrl+Shift+T outside dialogs reopens the most recently closed chat.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey && event.shiftKey && event.key.toLowerCase() === "t")) return;
      if (document.querySelector('[role="dialog"][aria-modal="true"]')) return;
      const latest = store.recentlyClosed({ accountId, projectId })[0];
      if (!latest) return;
      event.preventDefault();
      setIndex(store.restoreChat({ accountId, projectId }, latest.id));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store, accountId, projectId]);

  const onTabKey = (event: React.KeyboardEvent, at: number) => {
    const move = (to: number) => {
      const target = open[(to + open.length) % open.length];
      if (!target) return;
      event.preventDefault();
      select(target.id);
      tabOf(strip.current, target.id)?.querySelector<HTMLElement>(".chat-tab-select")?.focus();
    };
    if (event.key === "ArrowRight") move(at + 1);
    else if (event.key === "ArrowLeft") move(at - 1);
    else if (event.key === "Home") move(0);
    else if (event.key === "End") move(open.length - 1);
    else if (event.key === "Delete") {
      event.preventDefault();
      close(open[at]!);
    }
  };

  return (
    <div className="chat-tabs">
      <div
        className="chat-tab-strip"
        role="tablist"
        aria-label={uiText("projectChats", projectTitle)}
        ref={strip}
        onWheel={(event) => {
          if (event.deltaY === 0 || Math.abs(event.deltaX) > Math.abs(event.deltaY)) return;
          const unit =
            event.deltaMode === 1 ? WHEEL_LINE_PX : event.deltaMode === 2 ? event.currentTarget.clientWidth : 1;
          event.currentTarget.scrollLeft += event.deltaY * unit;
        }}
      >
        {open.map((entry, at) => {
          const active = entry.id === index.active;
          return (
            <div key={entry.id} className={active ? "chat-tab chat-tab-on" : "chat-tab"} data-chat={entry.id}>
              <button
                type="button"
                role="tab"
                className="chat-tab-select"
                aria-selected={active}
                tabIndex={active ? 0 : -1}
                title={tabTitle(entry)}
                onClick={() => select(entry.id)}
                onKeyDown={(event) => onTabKey(event, at)}
              >
                {entry.icon ? (
                  <LayerIcon name={entry.icon} size={14} />
                ) : (
                  <MessageSquare size={14} aria-hidden="true" />
                )}
                <span className="chat-tab-title">{tabTitle(entry)}</span>
              </button>
              <button
                type="button"
                className="chat-tab-close"
                aria-label={uiText("closeChatNamed", tabTitle(entry))}
                title={uiText("closeChatNamed", tabTitle(entry))}
                onClick={() => close(entry)}
              >
                <X size={13} aria-hidden="true" />
              </button>
            </div>
          );
        })}
      </div>
      <button type="button" className="button button-quiet chat-tab-new" onClick={() => select()}>
        <Plus size={14} aria-hidden="true" />
        {uiText("newChat")}
      </button>
      {closed.length > 0 && (
        <div className="chat-closed">
          <button
            type="button"
            className="button button-quiet"
            aria-label={uiText("recentlyClosedChats")}
            title={uiText("recentlyClosedChatsKeys")}
            aria-expanded={menu}
            onClick={() => setMenu((was) => !was)}
          >
            <History size={14} aria-hidden="true" />
          </button>
          {menu && (
            <div className="chat-closed-menu" role="menu" aria-label={uiText("recentlyClosedChats")}>
              {closed.map((entry) => (
                <button key={entry.id} type="button" role="menuitem" onClick={() => restore(entry.id)}>
                  {tabTitle(entry)}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
