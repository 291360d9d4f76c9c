// The account the page is signed in to, as the main screen holds it: the profile from start-up,
// the polls and the browser sign-in, signing in and out, and the program's update on offer. A
// change of account reads the library again, for that account's projects.

import type { BusyGuard } from "../app/busy";
import type { NoticeCenter } from "../app/notices";
import { StateCell } from "../app/stateCell";
import type { BackendClient } from "../backend/client";
import type { AccountProfile } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { ProfileGeneration } from "./mapSync";

export interface AccountHost {
  backend: Pick<
    BackendClient,
    "accountBrowserLogin" | "accountStartBrowserLogin" | "accountLogout" | "installNativeUpdate"
  >;
  guard: BusyGuard;
  notices: NoticeCenter;
  // Another account, or none, than the library was last read for.
  accountChanged(): void;
  // The user signed in or out: what belonged to the last account goes.
  signedInOrOut(): void;
  fail(error: unknown): void;
}

export interface AccountView {
  account: AccountProfile | null;
  // A newer version of the program on offer.
  updateVersion: string | null;
}

export const profileId = (profile: AccountProfile | null): string | null =>
  typeof profile?.id === "string" ? profile.id : null;

export class AccountSession {
  readonly cell = new StateCell<AccountView>({ account: null, updateVersion: null });
  // A profile poll's reply applies only when no sign-in or sign-out came while it ran.
  readonly generation = new ProfileGeneration();
  private seen: string | null = null;

  constructor(private readonly host: AccountHost) {}

  accountId = (): string | null => profileId(this.cell.get().account);

  generationNow = (): number => this.generation.current();

  // A profile read at start-up or by a poll.
  gotProfile = (profile: AccountProfile | null): void => {
    this.cell.set({ account: profile });
    const id = profileId(profile);
    if (id === this.seen) return;
    this.seen = id;
    // After the step that read the profile is through (start-up shows its own library first).
    queueMicrotask(() => this.host.accountChanged());
  };

  // The sign-in event and signing out.
  apply(profile: AccountProfile | null): void {
    this.generation.raise();
    this.gotProfile(profile);
    this.host.signedInOrOut();
  }

  setUpdateVersion = (version: string | null): void => this.cell.set({ updateVersion: version });

  // Listens for the browser sign-in's outcome; answers the way to stop.
  watchSignIn(): () => void {
    return this.host.backend.accountBrowserLogin((payload) => {
      if (payload.profile && typeof payload.profile === "object") {
        this.apply(payload.profile as AccountProfile);
        this.host.notices.dismiss();
      } else if (payload.failed) this.host.notices.show(uiText("signInFailed"), true);
    });
  }

  signIn = (): void => {
    this.host.guard
      .runExclusive(uiText("openingBrowserSignIn"), async () => {
        await this.host.backend.accountStartBrowserLogin();
        this.host.notices.show(uiText("signInInBrowser"));
      })
      .catch(this.host.fail);
  };

  signOut = async (): Promise<void> => {
    await this.host.backend.accountLogout();
    this.apply(null);
  };

  installUpdate = (): void => {
    const { guard, backend, notices } = this.host;
    guard
      .runExclusive(uiText("updating"), async () => {
        await backend.installNativeUpdate((percent) =>
          guard.relabel(percent > 0 && percent < 100 ? uiText("downloadingUpdate", percent) : uiText("updating")),
        );
        this.setUpdateVersion(null);
      })
      .catch(() => notices.show(uiText("updateFailed"), true));
  };
}
