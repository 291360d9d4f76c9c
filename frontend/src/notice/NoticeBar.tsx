import { CircleAlert, Info, X } from "lucide-react";
import { useLayoutEffect, useRef, type RefObject } from "react";
import type { Notice } from "../app/notices";
import { uiText } from "../i18n/uiText";
import { noticeBottom } from "./placement";

// What a notice must never cover carries this attribute.
export const NOTICE_AVOID = { "data-notice-avoid": "" } as const;

export function NoticeBar({ notice, onDismiss }: { notice: Notice | null; onDismiss: () => void }) {
  const bar = useRef<HTMLDivElement>(null);
  useNoticePlacement(bar, notice);
  if (notice === null) return null;
  return (
    <div ref={bar} className={notice.error ? "notice notice-error" : "notice"} role={notice.error ? "alert" : "status"}>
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

// Raises the shown notice above the inputs it would cover, again whenever they or the page change
// while it shows (a composer growing, the view switched).
function useNoticePlacement(bar: RefObject<HTMLDivElement | null>, notice: Notice | null) {
  useLayoutEffect(() => {
    const element = bar.current;
    if (!element) return;
    const observed = new Set<Element>();
    let frame = 0;
    const schedule = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(place);
    };
    const sizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    const place = () => {
      element.style.removeProperty("bottom");
      const base = parseFloat(getComputedStyle(element).bottom) || 0;
      const box = element.getBoundingClientRect();
      const avoided = [...document.querySelectorAll("[data-notice-avoid]")];
      for (const other of avoided)
        if (!observed.has(other)) {
          observed.add(other);
          sizes?.observe(other);
        }
      const bottom = noticeBottom(
        { left: box.left, right: box.right, height: box.height },
        avoided.map((other) => other.getBoundingClientRect()),
        window.innerHeight,
        base,
      );
      if (bottom !== base) element.style.bottom = `${bottom}px`;
    };
    place();
    const pageChanges = new MutationObserver(schedule);
    pageChanges.observe(document.body, { childList: true, subtree: true });
    window.addEventListener("resize", schedule);
    return () => {
      cancelAnimationFrame(frame);
      sizes?.disconnect();
      pageChanges.disconnect();
      window.removeEventListener("resize", schedule);
    };
  }, [bar, notice]);
}
