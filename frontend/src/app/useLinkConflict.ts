// The shared link's conflict: the top bar offers it while it waits to be settled, and the modal
// asks which version to keep once the user opens it.

import { useState } from "react";
import { uiText } from "../i18n/uiText";
import type { LinkConflictModal } from "./ModalHost";
import type { MainControllers } from "./mainControllers";
import type { MainLibrary } from "./useMainLibrary";

export interface LinkConflict {
  // The conflict waits to be settled.
  waiting: boolean;
  ask: () => void;
  // The modal's part, while it is open.
  modal: LinkConflictModal | null;
}

export function useLinkConflict(
  c: MainControllers,
  library: MainLibrary,
  accountId: string | null,
  busy: boolean,
): LinkConflict {
  const [asked, setAsked] = useState(false);
  const waiting = library.conflicting !== null && accountId !== null;
  return {
    waiting,
    ask: () => setAsked(true),
    modal:
      asked && waiting
        ? {
            busy,
            onChoose: (mode) =>
              c.actions.exclusive(uiText(mode === "shared" ? "useSharedVersion" : "publishMyVersion"), async () => {
                await library.settle(mode);
                setAsked(false);
              }),
            onClose: () => setAsked(false),
          }
        : null,
  };
}
