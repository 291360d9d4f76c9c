import { CircleAlert, Info, X } from "lucide-react";
import type { Notice } from "../app/notices";
import { uiText } from "../i18n/uiText";

export function NoticeBar({ notice, onDismiss }: { notice: Notice | null; onDismiss: () => void }) {
  if (notice === null) return null;
  return (
    <div className={notice.error ? "notice notice-error" : "notice"} role={notice.error ? "alert" : "status"}>
      <span className="notice-icon" aria-hidden="true">
        {notice.error ? <CircleAlert size={17} /> : <Info size={17} />}
      </span>
      <span className="notice-text">{notice.text}</span>
      <button
        type="button"
        className="notice-close icon-button"
        aria-label={uiText("dismissNotice")}
        title={uiText("dismissNotice")}
        onClick={onDismiss}
      >
        <X size={15} aria-hidden="true" />
      </button>
    </div>
  );
}
