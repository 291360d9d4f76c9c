import { useSyncExternalStore } from "react";
import type { BusyGuard } from "../app/busy";
import type { NoticeCenter } from "../app/notices";
import { currentLanguage, subscribeLanguage, type Language } from "../i18n/language";

// Re-renders the caller after every change of the interface language.
export function useLanguage(): Language {
  return useSyncExternalStore(subscribeLanguage, currentLanguage);
}

export function useBusyLabel(guard: BusyGuard): string {
  return useSyncExternalStore(
    (listener) => guard.subscribe(listener),
    () => guard.label,
  );
}

export function useNotice(center: NoticeCenter) {
  return useSyncExternalStore(
    (listener) => center.subscribe(listener),
    () => center.current,
  );
}
