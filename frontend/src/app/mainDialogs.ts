// The main screen's dialog table: every feature's renderers over one view of the screen.

import { accountDialogs, type AccountDialogDeps } from "../account/accountDialogTable";
import { assistantDialogs } from "../assistant/assistantDialogTable";
import type { AccountProfile, CardPrompt, ProjectSummary, SettingsView } from "../backend/types";
import { folderDialogs } from "../folders/folderDialogTable";
import type { ProjectLink } from "../account/links";
import { projectDialogs } from "../library/projectDialogTable";
import { cardDialogs } from "../map/cards/cardDialogTable";
import { runDialogs } from "../runs/runDialogTable";
import type { RunState } from "../runs/RunDialogs";
import { settingsDialogs } from "../settings/settingsDialogTable";
import type { DialogRenderers } from "./DialogHost";
import type { DialogScreen } from "./dialogScreen";
import type { MainControllers } from "./mainControllers";

export interface MainDialogState {
  storage: Storage | null;
  account: AccountProfile | null;
  // The library as read, and the form of it the sidebar shows.
  library: ProjectSummary[] | null;
  shown: (list: readonly ProjectSummary[]) => ProjectSummary[];
  links: readonly ProjectLink[];
  share: AccountDialogDeps["share"];
  conflicts: AccountDialogDeps["conflicts"];
  run: RunState | null;
  prompts: CardPrompt[] | null;
  applySettings: (settings: SettingsView) => void;
  reloadSettings: () => Promise<void>;
}

export function mainDialogs(screen: DialogScreen, c: MainControllers, state: MainDialogState): DialogRenderers {
  const { actions, assistant } = c;
  return {
    ...settingsDialogs(screen, {
      storage: state.storage,
      account: state.account,
      applySettings: state.applySettings,
      reloadSettings: state.reloadSettings,
    }),
    ...projectDialogs(screen, {
      library: state.library,
      drafts: c.documentDrafts,
      rename: actions.rename,
      remove: (id) =>
        actions.remove(id, { link: state.links.find((link) => link.projectId === id), shown: state.shown }),
      exportMap: actions.exportMap,
      openDocument: actions.openDocument,
    }),
    ...accountDialogs(screen, {
      account: state.account,
      library: state.library,
      conflicts: state.conflicts,
      signOut: c.account.signOut,
      share: state.share,
      chooseVersion: actions.chooseVersion,
    }),
    ...assistantDialogs(screen, {
      assistant,
      store: c.chatStore,
      files: c.messageFiles,
      canvasFocus: () => c.canvas.current?.focusedCard() ?? null,
      fail: c.fail,
    }),
    ...runDialogs(screen, c.runs, state.run),
    ...cardDialogs(screen, {
      openCard: c.workspace.openCard,
      saveSequence: actions.saveSequence,
      prompts: state.prompts,
    }),
    ...folderDialogs(screen, c.folders, assistant),
  };
}
