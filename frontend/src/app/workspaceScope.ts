// What every part of the workspace reads: the controllers, what is open and how it is shown, the
// settings and the account, the stale cards, the explanations and the open chat, derived once
// per render of the workspace.

import { useCallback, useMemo } from "react";
import { profileId } from "../account/accountSession";
import type { ChatKey } from "../assistant/assistantSession";
import type { BackendClient } from "../backend";
import type { SettingsView } from "../backend/types";
import type { Owner } from "../chats/chatStore";
import { HistoryDialog } from "../map/cards/cardDialogTable";
import { explanationsByCard } from "../map/cards/cardLinksOf";
import type { Explanation } from "../markdown/markdown";
import { isEmptyMap } from "../project/emptyMap";
import type { HistoryScope } from "./dialogs";
import type { MainControllers } from "./mainControllers";
import type { ShownScreen } from "./shownWorkspace";
import { useCell } from "./stateCell";
import { useWorkspace, type Workspace } from "./workspace";

export interface WorkspaceScope {
  backend: BackendClient;
  c: MainControllers;
  shown: ShownScreen;
  // The workspace's mode, preset, selection, panels and the edited card.
  state: Workspace;
  settings: SettingsView | null;
  aiConnected: boolean;
  mobile: boolean;
  accountId: string | null;
  busyLabel: string;
  busy: boolean;
  // The cards written before their sources changed, as a set and as the diagram's list.
  stale: Set<string>;
  staleIds: string[];
  // Every card's explanations, for its body on the canvas and in the reading view.
  explanations: Map<string, Explanation[]>;
  chatOwner: Owner;
  // The open project's active chat.
  chatKey: ChatKey | null;
  // The map has cards to read.
  readingCards: boolean;
  // The chat view shows the conversation in place of the reading workspace.
  showConversation: boolean;
  openHistory: (cardId: string | null, selection: string[], scope: HistoryScope) => void;
}

export interface WorkspaceScopeInput {
  backend: BackendClient;
  controllers: MainControllers;
  shown: ShownScreen;
  busyLabel: string;
  // The cards whose sources changed since they were written.
  changedCards: readonly string[];
}

export function useWorkspaceScope({
  backend,
  controllers: c,
  shown,
  busyLabel,
  changedCards,
}: WorkspaceScopeInput): WorkspaceScope {
  const state = useWorkspace(c.workspace.store);
  const { settings } = useCell(c.settings.cell);
  const { account } = useCell(c.account.cell);
  const { conversationOpen } = useCell(c.assistant.cell);
  const accountId = profileId(account);
  const { view, project, openId } = shown;
  const stale = useMemo(() => new Set([...(view?.stale ?? []), ...changedCards]), [view, changedCards]);
  const staleIds = useMemo(() => [...stale], [stale]);
  const explanations = useMemo(
    () => (project ? explanationsByCard(project) : new Map<string, Explanation[]>()),
    [project],
  );
  // The history dialog opens once its module is here, so it shows no loading state in between.
  const openHistory = useCallback(
    (cardId: string | null, selection: string[], scope: HistoryScope) =>
      void HistoryDialog.ready().then(() => c.dialogs.open({ type: "history", cardId, selection, scope })),
    [c],
  );

  const chatOwner = { accountId, projectId: openId };
  const chatKey =
    openId !== null ? { accountId, projectId: openId, chatId: c.chatStore.chatIndex(chatOwner).active } : null;
  // The conversation shows when asked to, or when the map has no cards to read yet but the chat
  // has messages.
  const readingCards = view !== null && !isEmptyMap(view.project);
  const chatHasMessages = chatKey !== null && c.chatStore.chatMessages(chatOwner, chatKey.chatId).length > 0;
  const showConversation =
    view !== null && (conversationOpen || (!readingCards && (chatHasMessages || c.assistant.session.running !== null)));

  return {
    backend,
    c,
    shown,
    state,
    settings,
    aiConnected: settings?.aiConnected ?? false,
    mobile: settings?.mobile ?? false,
    accountId,
    busyLabel,
    busy: busyLabel !== "",
    stale,
    staleIds,
    explanations,
    chatOwner,
    chatKey,
    readingCards,
    showConversation,
    openHistory,
  };
}
