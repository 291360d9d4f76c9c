// The account's dialogs: the signed-in account, sharing a project by link, and the card
// conflicts a sync left in the open project.

import type { DialogRenderers } from "../app/DialogHost";
import type { DialogScreen } from "../app/dialogScreen";
import type { AccountProfile, ProjectSummary } from "../backend/types";
import { AccountDialog } from "./AccountControls";
import { ConflictsDialog } from "./ConflictsDialog";
import type { CardConflict } from "./mapSync";
import { ShareDialog } from "./ShareDialog";

export interface AccountDialogDeps {
  account: AccountProfile | null;
  library: ProjectSummary[] | null;
  conflicts: CardConflict[];
  signOut: () => Promise<void>;
  share: (projectId: string, canEdit: boolean) => Promise<string>;
  chooseVersion: (conflictId: string, alternative: boolean) => void;
}

export function accountDialogs(screen: DialogScreen, deps: AccountDialogDeps): DialogRenderers {
  const { backend, busy, view, project, accountId, closeDialog } = screen;
  const { account } = deps;
  return {
    account: () =>
      account ? (
        <AccountDialog
          profile={account}
          onSignOut={deps.signOut}
          onManage={async () => {
            await backend.accountOpenWeb();
          }}
          onClose={closeDialog}
        />
      ) : null,
    share: (request) => {
      const projectId = request.projectId;
      const summary = deps.library?.find((entry) => entry.id === projectId);
      return accountId !== null ? (
        <ShareDialog
          title={summary?.title ?? ""}
          onCreate={(canEditLink) => deps.share(projectId, canEditLink)}
          onClose={closeDialog}
        />
      ) : null;
    },
    conflicts: () =>
      project && view !== null ? (
        <ConflictsDialog
          project={project}
          conflicts={deps.conflicts}
          disabled={busy}
          onChoose={deps.chooseVersion}
          onClose={closeDialog}
        />
      ) : null,
  };
}
