// The map assistant's dialogs: its clarifying question, "Ask a question" over the diagram, and
// the changes one of its answers made.

import type { DialogRenderers } from "../app/DialogHost";
import type { DialogScreen } from "../app/dialogScreen";
import { lazyModule } from "../app/lazyModule";
import { ClarificationDialog, MapQuestionDialog } from "../app/lazyParts";
import { canEdit } from "../app/workspaceController";
import type { ChatStore } from "../chats/chatStore";
import { uiText } from "../i18n/uiText";
import type { AssistantScreen } from "./assistantHost";
import { activityKey, decideScope } from "./assistantRules";
import { messageFilesKey, type MessageFiles } from "./messageFiles";

export const MessageChangesDialog = lazyModule(
  () => uiText("reviewChanges"),
  () => import("../history/MessageChangesDialog"),
);

export interface AssistantDialogDeps {
  assistant: AssistantScreen;
  store: ChatStore;
  files: MessageFiles;
  // The card focused on the diagram, when it shows.
  canvasFocus: () => string | null;
  fail: (error: unknown) => void;
}

export function assistantDialogs(screen: DialogScreen, deps: AssistantDialogDeps): DialogRenderers {
  const { backend, busy, view, openId, focusedId, accountId, setDialog, closeDialog } = screen;
  const { assistant, store, files, fail } = deps;
  const session = assistant.session;
  return {
    "map-clarification": (request) => {
      const asked = request.request;
      const running = session.running;
      return (
        <ClarificationDialog
          question={asked.question}
          options={asked.options}
          status={running !== null ? uiText(activityKey(running.activity)) : null}
          onSend={(text) => {
            const owner = { accountId: asked.key.accountId, projectId: asked.key.projectId };
            session
              .send(asked.key.projectId, text, asked.card, store.chatMessages(owner, asked.key.chatId), asked.scope, {
                view: asked.view,
              })
              .then(() => setDialog((was) => (was === request ? null : was)), fail);
          }}
          onClose={closeDialog}
        />
      );
    },
    "map-question": (request) => (
      <MapQuestionDialog
        busy={busy}
        initialText={assistant.questionDrafts.get(openId ?? "") ?? ""}
        onDraftChange={(text) => assistant.questionDrafts.set(openId ?? "", text)}
        onSend={(text) => {
          const id = openId;
          if (id === null) return;
          assistant.questionDrafts.delete(id);
          const card = deps.canvasFocus() ?? focusedId;
          const scope = decideScope({
            viewOnly: view !== null && !canEdit(view),
            scope: session.rememberedScope(id),
            text,
          });
          setDialog((was) => (was === request ? null : was));
          session.send(id, text, card, undefined, scope, { view: "scheme" }).catch(fail);
        }}
        onClose={closeDialog}
      />
    ),
    "message-changes": (request) => {
      const message = request.message;
      const filesId = typeof message["fileChangesId"] === "string" ? message["fileChangesId"] : null;
      const title = message["titleChange"] as { before: string; after: string } | undefined;
      return view ? (
        <MessageChangesDialog.View
          backend={backend}
          project={view.project}
          changeId={typeof message["changeId"] === "string" ? message["changeId"] : null}
          titleChange={title && typeof title.before === "string" ? title : null}
          loadFiles={
            filesId === null ? null : () => files.load(messageFilesKey(accountId, view.project.projectId, filesId))
          }
          onClose={closeDialog}
        />
      ) : null;
    },
  };
}
