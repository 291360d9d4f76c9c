// The map sync loop while signed in: once at start (and after an account change), a tick every
// 5 s, and on the window's "online" event.

import { useEffect } from "react";
import { Poller, POLLS } from "../app/polling";
import type { MapSync } from "./mapSync";

export function useMapSync(sync: MapSync, accountId: string | null): void {
  useEffect(() => {
    if (accountId === null) return;
    void sync.syncMaps(false);
    const poll = new Poller(() => sync.tick(), { intervalMs: POLLS.projectSync.intervalMs });
    poll.start();
    const online = () => void sync.syncMaps(false);
    window.addEventListener("online", online);
    return () => {
      poll.stop();
      window.removeEventListener("online", online);
    };
  }, [sync, accountId]);
}
