// The main screen's periodic work: the account profile and the program's update check, the
// open project's cards whose sources changed, and the sync while signed in.

import { useEffect, useState } from "react";
import type { BackendClient } from "../backend";
import type { AccountProfile, ProjectView } from "../backend/types";
import { projectFolders } from "../folders/folderTasks";
import { Poller, POLLS, SourceCheckSchedule } from "./polling";
import type { WorkspaceStore } from "./workspace";

// A profile poll's reply is applied only when no sign-in or sign-out came while it ran; a failed
// poll keeps the last profile.
export function useAccountPolls(
  backend: BackendClient,
  generation: () => number,
  setAccount: (profile: AccountProfile | null) => void,
  setUpdateVersion: (version: string | null) => void,
) {
  useEffect(() => {
    const polls = [
      new Poller(async () => {
        const before = generation();
        const profile = await backend.accountProfile();
        if (generation() === before) setAccount(profile ?? null);
      }, POLLS.accountProfile),
    ];
    if (backend.desktop) {
      polls.push(
        new Poller(async () => {
          try {
            setUpdateVersion(await backend.checkNativeUpdate());
          } catch {
            // A failed check changes nothing.
          }
        }, POLLS.updateCheck),
      );
    }
    polls.forEach((poll) => poll.start());
    return () => polls.forEach((poll) => poll.stop());
  }, [backend, generation, setAccount, setUpdateVersion]);
}

// Only a project with folders and some source carrying a file digest can have changed sources.
export function watchesSources(view: ProjectView): boolean {
  return (
    projectFolders(view).length > 0 &&
    view.project.cards.some((card) => (card.sources ?? []).some((source) => !!source.sha256))
  );
}

function sameIds(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, index) => id === b[index]);
}

// The open project's cards whose sources changed since they were written; an answer for a
// project that is no longer open is dropped.
export function useChangedSources(
  backend: BackendClient,
  workspace: WorkspaceStore,
  openId: string | null,
): readonly string[] {
  const [changedCards, setChangedCards] = useState<readonly string[]>([]);
  useEffect(() => {
    if (openId === null) return;
    setChangedCards([]);
    const schedule = new SourceCheckSchedule();
    const poll = new Poller(async (reason) => {
      if (typeof document !== "undefined" && document.visibilityState === "hidden") return;
      const before = workspace.state.open;
      if (before.kind !== "project" || !watchesSources(before.view)) return;
      const changed = await backend.changedSourceCards(openId, schedule.recheck(reason));
      const current = workspace.state.open;
      if (current.kind !== "project" || current.view.project.projectId !== openId) return;
      // The same ids keep the same list, so nothing downstream redraws.
      setChangedCards((was) => (sameIds(was, changed) ? was : changed));
    }, POLLS.changedSources);
    poll.start();
    return () => poll.stop();
  }, [backend, workspace, openId]);
  return changedCards;
}
