// The open project's chat with the assistant: the conversation of the reading view, or the
// panel beside the diagram.

import { MessageChangesDialog } from "../assistant/assistantDialogTable";
import type { ViewMode } from "../project/projectViewMemory";
import { AssistantPanel } from "./lazyParts";
import { useCell } from "./stateCell";
import type { WorkspaceScope } from "./workspaceScope";

export function WorkspaceAssistant({ scope, target }: { scope: WorkspaceScope; target: ViewMode }) {
  const { backend, c, chatKey, chatOwner } = scope;
  const { view, folders, editable, focusedId } = scope.shown;
  const { assistant, chatStore } = c;
  const { syncedChats } = useCell(assistant.cell);
  const session = assistant.session;
  const setDialog = c.dialogs.open;
  if (!chatKey || !view) return null;
  return (
    <AssistantPanel
      key={target}
      session={session}
      chat={chatKey}
      storeRevision={syncedChats}
      view={target}
      aiConnected={scope.aiConnected}
      editingCard={scope.state.editingCard !== null}
      folderNames={
        editable && folders.length > 0 && !scope.mobile
          ? (session.rememberedScope(view.project.projectId).folderIds ?? [])
              .map((id) => folders.find((folder) => folder.id === id)?.name)
              .filter((name): name is string => name !== undefined)
          : null
      }
      focusedCard={() => (target === "scheme" ? (c.canvas.current?.focusedCard() ?? null) : focusedId)}
      onClose={target === "scheme" ? assistant.closeChatPanel : undefined}
      onBackToCards={
        target === "reading" && scope.readingCards ? () => assistant.setConversationOpen(false) : undefined
      }
      onOpenFolders={() => setDialog({ type: "bind", scopeOnly: true, branches: [] })}
      onConnectAi={() => setDialog({ type: "connect-ai" })}
      onReviewChanges={(message) =>
        void MessageChangesDialog.ready().then(() => setDialog({ type: "message-changes", message }))
      }
      onNotice={(text, error) => c.notices.show(text, error)}
      openWebSource={(url) => backend.openWebSource(url)}
      draft={chatStore.chatDraft(chatOwner, chatKey.chatId)}
      onDraft={(text) => chatStore.setChatDraft(chatOwner, chatKey.chatId, text)}
    />
  );
}
