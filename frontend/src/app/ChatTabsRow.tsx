// The reading view's chat tabs over the open project (or the draft), and the way from the cards
// to the conversation.

import { projectTitle, uiText } from "../i18n/uiText";
import { ChatTabs } from "./lazyParts";
import type { WorkspaceScope } from "./workspaceScope";

export function ChatTabsRow({ scope, onActive }: { scope: WorkspaceScope; onActive: (chatId: string) => void }) {
  const { c, accountId } = scope;
  const { open, openId } = scope.shown;
  return (
    <div className="chat-tabs-row">
      <ChatTabs
        store={c.chatStore}
        owner={{ accountId, projectId: open.kind === "project" ? open.view.project.projectId : null }}
        projectTitle={open.kind === "project" ? projectTitle(open.view.project.title) : uiText("newProject")}
        onActive={onActive}
        onClosed={(chatId) =>
          openId !== null && c.assistant.session.cancelChat({ accountId, projectId: openId, chatId })
        }
        onAskClose={(question) => c.dialogs.open({ type: "close-chat", ...question })}
      />
      {scope.readingCards && !scope.showConversation && (
        <button type="button" className="button button-quiet" onClick={() => c.assistant.setConversationOpen(true)}>
          {uiText("openConversation")}
        </button>
      )}
    </div>
  );
}
