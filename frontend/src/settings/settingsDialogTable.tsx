// The settings dialog, opened as itself or to connect an AI; opened from another dialog, it
// leads back there.

import type { DialogRenderers } from "../app/DialogHost";
import type { DialogScreen } from "../app/dialogScreen";
import { resumeLabel, type DialogOf } from "../app/dialogs";
import type { AccountProfile, SettingsView } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { SettingsDialog } from "./SettingsDialog";

export interface SettingsDialogDeps {
  storage: Storage | null;
  account: AccountProfile | null;
  applySettings: (settings: SettingsView) => void;
  reloadSettings: () => Promise<void>;
}

export function settingsDialogs(screen: DialogScreen, deps: SettingsDialogDeps): DialogRenderers {
  const { backend, settings, accountId, setDialog, closeDialog } = screen;
  const settingsDialog = (request: DialogOf<"settings" | "connect-ai">) => {
    const backLabel = resumeLabel(request);
    return (
      <SettingsDialog
        connect={request.type === "connect-ai"}
        back={backLabel ? { label: uiText(backLabel), onBack: closeDialog } : null}
        settings={settings}
        setToolAccess={async (access) => {
          try {
            return await backend.setToolAccess(access);
          } finally {
            void deps.reloadSettings();
          }
        }}
        backend={backend}
        applySettings={deps.applySettings}
        reloadSettings={deps.reloadSettings}
        storage={deps.storage}
        signedIn={accountId !== null}
        profileBackground={deps.account?.["chatBackground"] ?? null}
        onClose={closeDialog}
        onBrowseMcp={() => setDialog({ type: "mcp-browser" })}
        onOpenMcpChat={(serverId) => setDialog({ type: "mcp-chat", serverId })}
      />
    );
  };
  return { settings: settingsDialog, "connect-ai": settingsDialog };
}
