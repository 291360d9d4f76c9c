// The folders dialog: the folders of what is open, bound, detached and checked for the map
// assistant's next message, with its draft kept per project and branch.

import type { DialogRenderers } from "../app/DialogHost";
import type { DialogScreen } from "../app/dialogScreen";
import type { AssistantScreen } from "../assistant/assistantHost";
import type { FolderBinding } from "./folderBinding";
import { FoldersDialog } from "./FoldersDialog";
import { FolderDrafts, initiallyChecked } from "./folderTasks";

export function folderDialogs(
  screen: DialogScreen,
  binding: FolderBinding,
  assistant: AssistantScreen,
): DialogRenderers {
  const { folders, openId, editable, settings, aiConnected, busy, setDialog, closeDialog } = screen;
  const session = assistant.session;
  return {
    bind: (request) => {
      const draftKey = FolderDrafts.key(
        openId,
        request.branches.map((branch) => branch.id),
      );
      const draft = binding.drafts.get(draftKey);
      return (
        <FoldersDialog
          folders={folders}
          scopeOnly={request.scopeOnly}
          branches={request.branches}
          editable={editable}
          canAttach={editable && !(settings?.mobile ?? false)}
          aiConnected={aiConnected}
          busy={busy}
          initialChecked={initiallyChecked({
            folders,
            scopeOnly: request.scopeOnly,
            chatScope: openId !== null ? (session.rememberedScope(openId).folderIds ?? null) : null,
            draftFolderIds: draft?.folderIds ?? null,
            branchFolders: null,
          })}
          initialDraft={draft}
          onAttach={binding.attach}
          onDetach={binding.detach}
          onSubmit={async (message, scope) => {
            await assistant.send(message, scope);
          }}
          onApplyScope={(folderIds) => {
            if (openId !== null) session.setRememberedScope(openId, { ...session.rememberedScope(openId), folderIds });
            setDialog(null);
          }}
          onDraftChange={(next) => binding.drafts.set(draftKey, next)}
          onConnectAi={() => setDialog({ type: "connect-ai", resume: request })}
          onClose={closeDialog}
        />
      );
    },
  };
}
