import { useRef } from "react";
import { uiText } from "../i18n/uiText";
import { clampSidebarWidth, SIDEBAR_MAX, SIDEBAR_MIN, sidebarWidthForKey } from "./sidebarWidth";

// The separator between the sidebar and the workspace. Dragging with the primary pointer sets
// the width, stored when the drag ends; keys change it and store it at once.
export function SidebarResizer({
  width,
  onResize,
  onCommit,
}: {
  width: number;
  onResize: (width: number) => void;
  onCommit: (width: number) => void;
}) {
  const drag = useRef<{ startX: number; startWidth: number; pointer: number; last: number } | null>(null);
  return (
    <div
      className="sidebar-resizer"
      role="separator"
      aria-orientation="vertical"
      aria-label={uiText("sidebarWidth")}
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={(event) => {
        if (event.button !== 0 || !event.isPrimary) return;
        event.preventDefault();
        event.currentTarget.setPointerCapture?.(event.pointerId);
        drag.current = { startX: event.clientX, startWidth: width, pointer: event.pointerId, last: width };
      }}
      onPointerMove={(event) => {
        const state = drag.current;
        if (!state || state.pointer !== event.pointerId) return;
        state.last = clampSidebarWidth(state.startWidth + event.clientX - state.startX);
        onResize(state.last);
      }}
      onPointerUp={(event) => {
        const state = drag.current;
        if (!state || state.pointer !== event.pointerId) return;
        drag.current = null;
        onCommit(state.last);
      }}
      onPointerCancel={() => {
        const state = drag.current;
        drag.current = null;
        if (state) onCommit(state.last);
      }}
      onKeyDown={(event) => {
        const next = sidebarWidthForKey(width, event.key);
        if (next === null) return;
        event.preventDefault();
        onResize(next);
        onCommit(next);
      }}
    />
  );
}
