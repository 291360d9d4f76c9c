import { describe, expect, it } from "vitest";
import { BusyGuard } from "../app/busy";
import { NoticeCenter } from "../app/notices";
import type { AccountProfile } from "../backend/types";
import { AccountSession } from "./accountSession";

function fixture() {
  const log: string[] = [];
  let signIn: ((payload: { profile?: unknown; failed?: unknown }) => void) | null = null;
  const notices = new NoticeCenter();
  const session = new AccountSession({
    backend: {
      accountBrowserLogin: (handler: typeof signIn) => {
        signIn = handler;
        return () => (signIn = null);
      },
      accountLogout: async () => void log.push("logout"),
    } as never,
    guard: new BusyGuard(),
    notices,
    accountChanged: () => log.push(`library for ${session.accountId()}`),
    signedInOrOut: () => log.push("signed in or out"),
    fail: () => undefined,
  });
  return { session, log, notices, emit: (payload: { profile?: unknown; failed?: unknown }) => signIn?.(payload) };
}

const profile = (id: string) => ({ id, name: id }) as unknown as AccountProfile;

describe("the account session", () => {
  it("reads the library again only for another account, once the step that read it is through", async () => {
    const { session, log } = fixture();
    session.gotProfile(null);
    session.gotProfile(profile("u"));
    expect(log).toEqual([]);
    await Promise.resolve();
    expect(log).toEqual(["library for u"]);
    // A poll that reads the same account again changes nothing.
    session.gotProfile(profile("u"));
    await Promise.resolve();
    expect(log).toEqual(["library for u"]);
  });

  it("a sign-in or sign-out makes older profile polls stale", async () => {
    const { session, log, emit } = fixture();
    const stop = session.watchSignIn();
    const before = session.generationNow();
    emit({ profile: profile("u") });
    expect(session.generationNow()).not.toBe(before);
    expect(session.accountId()).toBe("u");
    await session.signOut();
    await Promise.resolve();
    expect(session.accountId()).toBeNull();
    expect(log).toEqual(["signed in or out", "logout", "library for u", "signed in or out", "library for null"]);
    stop();
  });

  it("a failed browser sign-in shows its notice and keeps the account", () => {
    const { session, notices, emit } = fixture();
    session.watchSignIn();
    emit({ failed: true });
    expect(session.accountId()).toBeNull();
    expect(notices.current).toMatchObject({ error: true });
  });
});
