// The main screen's dialog table: every feature's renderers over one view of the screen.

import { profileId } from "../account/accountSession";
import { accountDialogs } from "../account/accountDialogTable";
import { assistantDialogs } from "../assistant/assistantDialogTable";
import type { BackendClient } from "../backend";
import type { CardPrompt } from "../backend/types";
import { chatDialogs } from "../chats/chatDialogTable";
import { folderDialogs } from "../folders/folderDialogTable";
import { projectDialogs } from "../library/projectDialogTable";
import { cardDialogs } from "../map/cards/cardDialogTable";
import { runDialogs } from "../runs/runDialogTable";
import { settingsDialogs } from "../settings/settingsDialogTable";
import type { DialogRenderers } from "./DialogHost";
import type { DialogScreen } from "./dialogScreen";
import type { MainControllers } from "./mainControllers";
import type { ShownScreen } from "./shownWorkspace";
import { useCell } from "./stateCell";
import type { MainLibrary } from "./useMainLibrary";

export interface MainDialogState {
  storage: Storage | null;
  busy: boolean;
  shown: ShownScreen;
  library: MainLibrary;
  prompts: CardPrompt[] | null;
}

// The renderers over this render's state of the screen and of the controllers.
export function useMainDialogs(backend: BackendClient, c: MainControllers, state: MainDialogState): DialogRenderers {
  const { settings } = useCell(c.settings.cell);
  const { account } = useCell(c.account.cell);
  const { conflicts } = useCell(c.sync.cell);
  const { run } = useCell(c.runs.cell);
  const { actions, assistant } = c;
  const { shown, library } = state;
  const screen: DialogScreen = {
    backend,
    guard: c.guard,
    busy: state.busy,
    settings,
    aiConnected: settings?.aiConnected ?? false,
    accountId: profileId(account),
    view: shown.view,
    linkedView: shown.linkedView,
    project: shown.project,
    cardsById: shown.cardsById,
    openId: shown.openId,
    focusedId: shown.focusedId,
    folders: shown.folders,
    editable: shown.editable,
    setDialog: c.dialogs.set,
    closeDialog: c.dialogs.close,
  };
  return {
    ...settingsDialogs(screen, {
      storage: state.storage,
      account,
      applySettings: c.settings.apply,
      reloadSettings: c.settings.reload,
    }),
    ...projectDialogs(screen, {
      library: library.read,
      drafts: c.documentDrafts,
      rename: actions.rename,
      remove: (id) =>
        actions.remove(id, { link: library.links.find((link) => link.projectId === id), shown: library.filter }),
      exportMap: actions.exportMap,
      openDocument: actions.openDocument,
    }),
    ...accountDialogs(screen, {
      account,
      library: library.read,
      conflicts,
      signOut: c.account.signOut,
      share: library.share,
      chooseVersion: actions.chooseVersion,
    }),
    ...assistantDialogs(screen, {
      assistant,
      store: c.chatStore,
      files: c.messageFiles,
      canvasFocus: () => c.canvas.current?.focusedCard() ?? null,
      fail: c.fail,
    }),
    ...chatDialogs(screen),
    ...runDialogs(screen, c.runs, run),
    ...cardDialogs(screen, {
      openCard: c.workspace.openCard,
      saveSequence: actions.saveSequence,
      prompts: state.prompts,
    }),
    ...folderDialogs(screen, c.folders, assistant),
  };
}
