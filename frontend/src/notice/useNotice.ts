import { useCallback, useEffect, useRef, useState } from "react";

export interface Notice {
  text: string;
  error: boolean;
}

const ERROR_NOTICE_MS = 9_500;
const INFO_NOTICE_MS = 4_400;

// At most one notice at a time; a new one replaces the old and restarts its timer.
export function useNotice(): { notice: Notice | null; show: (text: string, error?: boolean) => void; dismiss: () => void } {
  const [notice, setNotice] = useState<Notice | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const dismiss = useCallback(() => {
    clearTimeout(timer.current);
    setNotice(null);
  }, []);

  const show = useCallback((text: string, error = false) => {
    clearTimeout(timer.current);
    setNotice({ text, error });
    timer.current = setTimeout(() => setNotice(null), error ? ERROR_NOTICE_MS : INFO_NOTICE_MS);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);
  return { notice, show, dismiss };
}
