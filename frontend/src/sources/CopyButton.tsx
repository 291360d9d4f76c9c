// A button that copies a text and says for a moment whether it worked.

import { Copy } from "lucide-react";
import { useEffect, useState } from "react";
import { uiText } from "../i18n/uiText";

const COPY_FEEDBACK_MS = 2_200;
export function CopyButton({ text, label }: { text: string; label: string }) {
  const [feedback, setFeedback] = useState<string | null>(null);
  useEffect(() => {
    if (feedback === null) return;
    const timer = setTimeout(() => setFeedback(null), COPY_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [feedback]);
  return (
    <button
      type="button"
      className="button button-quiet"
      onClick={() =>
        void navigator.clipboard
          .writeText(text)
          .then(() => setFeedback(uiText("copied")))
          .catch(() => setFeedback(uiText("copyFailed")))
      }
    >
      <Copy size={14} aria-hidden="true" />
      {feedback ?? label}
    </button>
  );
}
