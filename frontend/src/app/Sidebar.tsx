// The library sidebar: the product's name, the project list and its actions, and the footer with
// the model picker (or the way to connect an AI), the update, the settings, the map sync and the
// account.

import { ArrowUpCircle, Settings, Sparkles } from "lucide-react";
import { AccountBadge, SyncButton } from "../account/AccountControls";
import type { SyncStatus } from "../account/mapSync";
import type { BackendClient } from "../backend";
import type { AccountProfile, ProjectSummary, SettingsView } from "../backend/types";
import { uiText } from "../i18n/uiText";
import type { ProjectAction } from "../library/ProjectActionsMenu";
import { ProjectLibrary } from "../library/ProjectLibrary";
import { NOTICE_AVOID } from "../notice/NoticeBar";
import { ModelPicker } from "../settings/ModelPicker";
import type { DialogRequest } from "./dialogs";

export interface SidebarProps {
  backend: BackendClient;
  // The library as shown; null until it is read.
  library: ProjectSummary[] | null;
  openId: string | null;
  busy: boolean;
  settings: SettingsView | null;
  applySettings: (settings: SettingsView) => void;
  account: AccountProfile | null;
  accountId: string | null;
  updateVersion: string | null;
  syncRunning: boolean;
  syncStatus: SyncStatus;
  // A card is being edited: no sync now.
  editing: boolean;
  openDialog: (request: DialogRequest) => void;
  onOpenProject: (id: string) => void;
  onNewProject: () => void;
  onProjectAction: (action: ProjectAction, project: ProjectSummary) => void;
  onInstallUpdate: () => void;
  onSync: () => void;
  onSignIn: () => void;
}

export function Sidebar(props: SidebarProps) {
  const { busy, settings, accountId } = props;
  return (
    <aside className="sidebar" aria-label={uiText("library")}>
      <div className="sidebar-logo">
        <span className="logo-mark" aria-hidden="true" />
        <span className="logo-name">{uiText("productName")}</span>
      </div>
      <ProjectLibrary
        projects={props.library}
        openId={props.openId}
        rowsDisabled={busy}
        newProjectDisabled={props.library === null || busy || settings === null}
        signedIn={accountId !== null}
        onOpen={props.onOpenProject}
        onNewProject={props.onNewProject}
        onAction={props.onProjectAction}
      />
      <footer className="sidebar-footer">
        {settings !== null && settings.connectedProviders.length > 0 ? (
          <ModelPicker
            backend={props.backend}
            settings={settings}
            applySettings={props.applySettings}
            accountId={accountId}
          />
        ) : (
          <button
            type="button"
            className="button button-accent sidebar-button"
            {...NOTICE_AVOID}
            onClick={() => props.openDialog({ type: "connect-ai" })}
          >
            <Sparkles size={15} aria-hidden="true" />
            {uiText("connectAi")}
          </button>
        )}
        {props.updateVersion !== null && (
          <button
            type="button"
            className="button sidebar-button"
            title={uiText("updateAvailable", props.updateVersion)}
            onClick={props.onInstallUpdate}
            disabled={busy}
          >
            <ArrowUpCircle size={15} aria-hidden="true" />
            {uiText("updateApp")}
          </button>
        )}
        <button
          type="button"
          className="button button-quiet sidebar-button"
          onClick={() => props.openDialog({ type: "settings" })}
        >
          <Settings size={15} aria-hidden="true" />
          {uiText("settings")}
        </button>
        {accountId !== null && (
          <SyncButton
            running={props.syncRunning}
            status={props.syncStatus}
            disabled={props.editing}
            onSync={props.onSync}
          />
        )}
        <AccountBadge
          profile={props.account}
          disabled={busy}
          onSignIn={props.onSignIn}
          onOpen={() => props.openDialog({ type: "account" })}
        />
      </footer>
    </aside>
  );
}
