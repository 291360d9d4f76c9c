// The library sidebar: the product's name, the project list and its actions, and the footer with
// the model picker (or the way to connect an AI), the update, the settings, the map sync and the
// account.

import { ArrowUpCircle, Settings, Sparkles } from "lucide-react";
import { useState } from "react";
import { AccountBadge, SyncButton } from "../account/AccountControls";
import { profileId } from "../account/accountSession";
import type { BackendClient } from "../backend";
import type { ProjectSummary } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { ProjectLibrary } from "../library/ProjectLibrary";
import { SidebarResizer } from "../library/SidebarResizer";
import { readSidebarWidth, storeSidebarWidth } from "../library/sidebarWidth";
import { NOTICE_AVOID } from "../notice/NoticeBar";
import { ModelPicker } from "../settings/ModelPicker";
import type { MainControllers } from "./mainControllers";
import { useCell } from "./stateCell";
import { useWorkspace } from "./workspace";

export interface SidebarProps {
  backend: BackendClient;
  controllers: MainControllers;
  // The library as shown; null until it is read.
  library: ProjectSummary[] | null;
  openId: string | null;
  busy: boolean;
}

export function Sidebar({ backend, controllers: c, library, openId, busy }: SidebarProps) {
  const { settings } = useCell(c.settings.cell);
  const { account, updateVersion } = useCell(c.account.cell);
  const { status: syncStatus, running: syncRunning } = useCell(c.sync.cell);
  const { editingCard } = useWorkspace(c.workspace.store);
  const accountId = profileId(account);
  const openDialog = c.dialogs.open;
  return (
    <aside className="sidebar" aria-label={uiText("library")}>
      <div className="sidebar-logo">
        <span className="logo-mark" aria-hidden="true" />
        <span className="logo-name">{uiText("productName")}</span>
      </div>
      <ProjectLibrary
        projects={library}
        openId={openId}
        rowsDisabled={busy}
        newProjectDisabled={library === null || busy || settings === null}
        signedIn={accountId !== null}
        onOpen={c.actions.openProject}
        onNewProject={c.workspace.newProject}
        onAction={c.actions.onLibraryAction}
      />
      <footer className="sidebar-footer">
        {settings !== null && settings.connectedProviders.length > 0 ? (
          <ModelPicker backend={backend} settings={settings} applySettings={c.settings.apply} accountId={accountId} />
        ) : (
          <button
            type="button"
            className="button button-accent sidebar-button"
            {...NOTICE_AVOID}
            onClick={() => openDialog({ type: "connect-ai" })}
          >
            <Sparkles size={15} aria-hidden="true" />
            {uiText("connectAi")}
          </button>
        )}
        {updateVersion !== null && (
          <button
            type="button"
            className="button sidebar-button"
            title={uiText("updateAvailable", updateVersion)}
            onClick={c.account.installUpdate}
            disabled={busy}
          >
            <ArrowUpCircle size={15} aria-hidden="true" />
            {uiText("updateApp")}
          </button>
        )}
        <button
          type="button"
          className="button button-quiet sidebar-button"
          onClick={() => openDialog({ type: "settings" })}
        >
          <Settings size={15} aria-hidden="true" />
          {uiText("settings")}
        </button>
        {accountId !== null && (
          <SyncButton
            running={syncRunning}
            status={syncStatus}
            disabled={editingCard !== null}
            onSync={c.sync.syncNow}
          />
        )}
        <AccountBadge
          profile={account}
          disabled={busy}
          onSignIn={c.account.signIn}
          onOpen={() => openDialog({ type: "account" })}
        />
      </footer>
    </aside>
  );
}

// The sidebar's width, as stored, and the separator that changes it.
export function useSidebarWidth(storage: Storage | null) {
  const [width, setWidth] = useState(() => readSidebarWidth(storage));
  const resizer = (
    <SidebarResizer width={width} onResize={setWidth} onCommit={(next) => storeSidebarWidth(storage, next)} />
  );
  return { width, resizer };
}
