import { uiText } from "../i18n/uiText";
import type { Notice } from "./useNotice";

export function NoticeBar({ notice, onDismiss }: { notice: Notice | null; onDismiss: () => void }) {
  if (notice === null) return null;
  return (
    <div className={notice.error ? "notice notice-error" : "notice"} role={notice.error ? "alert" : "status"}>
      <span className="notice-text">{notice.text}</span>
      <button type="button" className="notice-close" aria-label={uiText("dismissNotice")} title={uiText("dismissNotice")} onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
