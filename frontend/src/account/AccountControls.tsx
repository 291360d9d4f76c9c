// The account's controls at the foot of the sidebar: the badge (sign in, or the profile), the
// account dialog, and the sync button while signed in.

import { ExternalLink, LogOut, RefreshCw, User } from "lucide-react";
import { useState } from "react";
import type { AccountProfile } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { currentLanguage } from "../i18n/language";
import { Modal } from "../ui/Modal";
import { avatarLetter, type SyncStatus } from "./mapSync";

const profileName = (profile: AccountProfile) => (typeof profile["name"] === "string" ? profile["name"] : "");
const profileEmail = (profile: AccountProfile) => (typeof profile["email"] === "string" ? profile["email"] : "");

// Addresses whose picture failed to load once are not asked again.
const failedAvatars = new Set<string>();

export function AccountAvatar({ profile }: { profile: AccountProfile }) {
  const url = typeof profile["avatarUrl"] === "string" && profile["avatarUrl"] !== "" ? profile["avatarUrl"] : null;
  const [, setFailed] = useState(0);
  if (url !== null && !failedAvatars.has(url)) {
    return (
      <img
        className="account-avatar"
        src={url}
        alt=""
        referrerPolicy="no-referrer"
        onError={() => {
          failedAvatars.add(url);
          setFailed((count) => count + 1);
        }}
      />
    );
  }
  return (
    <span className="account-avatar" aria-hidden="true">
      {avatarLetter(profileName(profile), currentLanguage())}
    </span>
  );
}

export function AccountBadge({
  profile,
  disabled,
  onSignIn,
  onOpen,
}: {
  profile: AccountProfile | null;
  disabled: boolean;
  onSignIn: () => void;
  onOpen: () => void;
}) {
  if (profile === null) {
    return (
      <button
        type="button"
        className="button button-quiet sidebar-button account-badge"
        aria-label={uiText("signInToMirrowlane")}
        onClick={onSignIn}
        disabled={disabled}
      >
        <User size={15} aria-hidden="true" />
        <span className="account-name">{uiText("signInToMirrowlane")}</span>
      </button>
    );
  }
  return (
    <button
      type="button"
      className="button button-quiet sidebar-button account-badge"
      aria-label={uiText("mirrowlaneProfile")}
      onClick={onOpen}
    >
      <AccountAvatar profile={profile} />
      <span className="account-name">{profileName(profile)}</span>
    </button>
  );
}

export function SyncButton({
  running,
  status,
  disabled,
  onSync,
}: {
  running: boolean;
  status: SyncStatus;
  disabled: boolean;
  onSync: () => void;
}) {
  const label = running
    ? uiText("syncing")
    : status === "synced"
      ? uiText("synced")
      : status === "syncUnavailable"
        ? uiText("syncUnavailable")
        : uiText("syncNow");
  return (
    <button
      type="button"
      className="button button-quiet sidebar-button sidebar-action sync-state"
      onClick={onSync}
      disabled={running || disabled}
    >
      <RefreshCw size={15} aria-hidden="true" className={running ? "spin" : undefined} />
      <span>{label}</span>
    </button>
  );
}

export function AccountDialog({
  profile,
  onSignOut,
  onManage,
  onClose,
}: {
  profile: AccountProfile;
  onSignOut: () => Promise<void>;
  onManage: () => Promise<void>;
  onClose: () => void;
}) {
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  const run = async (action: () => Promise<void>) => {
    setRunning(true);
    setFailed(false);
    try {
      await action();
    } catch {
      setFailed(true);
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal
      title={uiText("mirrowlaneProfile")}
      className="account-dialog"
      onClose={onClose}
      closable={!running}
      footer={
        <>
          <button type="button" className="button" disabled={running} onClick={() => void run(onManage)}>
            <ExternalLink size={15} aria-hidden="true" />
            {uiText("manageProfile")}
          </button>
          <button type="button" className="button button-accent" disabled={running} onClick={() => void run(onSignOut)}>
            <LogOut size={15} aria-hidden="true" />
            {uiText("signOutOfMirrowlane")}
          </button>
        </>
      }
    >
      <div className="account-card">
        <User size={16} aria-hidden="true" className="account-title-icon" />
        <AccountAvatar profile={profile} />
        <div>
          <strong>{profileName(profile)}</strong>
          <div className="account-email">{profileEmail(profile)}</div>
        </div>
      </div>
      {failed && (
        <p className="dialog-error" role="alert">
          {uiText("couldNotReachMirrowlane")}
        </p>
      )}
    </Modal>
  );
}
