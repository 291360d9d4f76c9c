// When to sync the project chats: 350 ms after a local change, every 15 s, when the window gets
// the focus and when another project opens, while signed in; one run at a time (a trigger during
// a run asks for one more).

import { useEffect, useRef } from "react";
import type { ChatStore } from "./chatStore";
import { syncProjectChats, type ProjectChatRequest } from "./chatSync";

export const CHANGE_DELAY_MS = 350;
export const SYNC_EVERY_MS = 15_000;

export interface ChatSyncSetup {
  store: ChatStore;
  accountId: string | null;
  request: ProjectChatRequest;
  // The projects a run covers, asked at the start of each run.
  projects: () => string[];
  openProject: string | null;
  // After a run that changed something.
  onChanged: () => void;
}

export function useChatSync(setup: ChatSyncSetup): void {
  const latest = useRef(setup);
  latest.current = setup;
  const { store, accountId, openProject } = setup;
  const runNow = useRef<(() => void) | null>(null);
  useEffect(() => {
    if (accountId === null) return;
    let running = false;
    let again = false;
    let stopped = false;
    let delay: ReturnType<typeof setTimeout> | null = null;
    const run = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        do {
          again = false;
          let changed = false;
          for (const projectId of new Set(latest.current.projects())) {
            if (stopped) return;
            const owner = { accountId, projectId };
            if (await syncProjectChats(store, owner, (r) => latest.current.request(r)).catch(() => false))
              changed = true;
          }
          if (changed && !stopped) latest.current.onChanged();
        } while (again && !stopped);
      } finally {
        running = false;
      }
    };
    const soon = (local: boolean) => {
      if (!local) return;
      if (delay !== null) clearTimeout(delay);
      delay = setTimeout(() => void run(), CHANGE_DELAY_MS);
    };
    const unsubscribe = store.subscribe(soon);
    const timer = setInterval(() => void run(), SYNC_EVERY_MS);
    const onFocus = () => void run();
    window.addEventListener("focus", onFocus);
    runNow.current = onFocus;
    void run();
    return () => {
      stopped = true;
      runNow.current = null;
      unsubscribe();
      clearInterval(timer);
      if (delay !== null) clearTimeout(delay);
      window.removeEventListener("focus", onFocus);
    };
  }, [store, accountId]);
  // The first run starts with the loop above; later project changes each ask for one.
  const seenProject = useRef(openProject);
  useEffect(() => {
    if (seenProject.current === openProject) return;
    seenProject.current = openProject;
    runNow.current?.();
  }, [openProject]);
}
