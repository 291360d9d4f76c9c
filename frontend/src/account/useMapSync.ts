// The map sync loop while signed in: once at start (and after an account change), a tick every
// 5 s, and on the window's "online" event. The host is read through a ref, so the loop keeps
// running across renders.

import { useEffect, useMemo, useRef } from "react";
import { Poller, POLLS } from "../app/polling";
import { MapSync, type MapSyncHost } from "./mapSync";

export function useMapSync(accountId: string | null, host: MapSyncHost): MapSync {
  const hostRef = useRef(host);
  hostRef.current = host;
  const sync = useMemo(
    () =>
      new MapSync({
        sync: () => hostRef.current.sync(),
        pending: () => hostRef.current.pending(),
        afterSync: (changed) => hostRef.current.afterSync(changed),
        exclusiveRunning: () => hostRef.current.exclusiveRunning(),
        editing: () => hostRef.current.editing(),
        setStatus: (status) => hostRef.current.setStatus(status),
        setRunning: (running) => hostRef.current.setRunning(running),
        synced: () => hostRef.current.synced(),
        failed: (error) => hostRef.current.failed(error),
      }),
    [],
  );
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
  return sync;
}
