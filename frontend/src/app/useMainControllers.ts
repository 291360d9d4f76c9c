// The main screen's controllers over the page's own storage, made once for the page's life.

import { useState } from "react";
import type { BackendClient } from "../backend";
import { createMainControllers, type MainControllers } from "./mainControllers";
import { SourcesPanel } from "./lazyParts";

// The page's storage, null where the page may not use it.
export function pageStore(name: "localStorage" | "sessionStorage"): Storage | null {
  try {
    return window[name];
  } catch {
    return null;
  }
}

function pageDatabase(): IDBFactory | null {
  try {
    return window.indexedDB ?? null;
  } catch {
    return null;
  }
}

export function useMainControllers(backend: BackendClient, storage: Storage | null): MainControllers {
  const [controllers] = useState(() =>
    createMainControllers({
      backend,
      storage,
      sessionStorage: () => pageStore("sessionStorage"),
      database: pageDatabase,
      reviewStorage: () => pageStore("localStorage"),
      sourcesReady: () => SourcesPanel.ready(),
    }),
  );
  return controllers;
}
