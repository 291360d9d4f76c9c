// The timeline of grouped edits, newest first: a list drawn as a window of its rows, or a
// picker on a narrow window.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { currentLanguage } from "../i18n/language";
import { formatDateTime, uiText } from "../i18n/uiText";
import { authorText } from "./historyText";
import { KIND_LABELS, type HistoryGroup } from "./historyRules";

export const ROW_HEIGHT = 68;
const OVERSCAN = 5;

export interface TimelineProps {
  groups: HistoryGroup[];
  chosen: number;
  narrow: boolean;
  nameOf: (id: string) => string;
  onChoose: (index: number) => void;
}

function rowTexts(group: HistoryGroup) {
  const first = group.entries[0]!;
  return {
    kind: uiText(KIND_LABELS[first.kind]),
    author: authorText(first),
    time: formatDateTime(currentLanguage(), first.at),
  };
}

export function Timeline({ groups, chosen, narrow, onChoose }: TimelineProps) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(480);

  useEffect(() => {
    const node = box.current;
    if (!node) return;
    setHeight(node.clientHeight || 480);
    const observer =
      typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => setHeight(node.clientHeight || 480));
    observer?.observe(node);
    return () => observer?.disconnect();
  }, [narrow]);

  // The chosen row stays in view.
  useEffect(() => {
    const node = box.current;
    if (!node) return;
    const top = chosen * ROW_HEIGHT;
    if (top < node.scrollTop) node.scrollTop = top;
    else if (top + ROW_HEIGHT > node.scrollTop + node.clientHeight)
      node.scrollTop = top + ROW_HEIGHT - node.clientHeight;
  }, [chosen]);

  if (narrow) {
    return (
      <select
        className="select history-picker"
        aria-label={uiText("historyTimeline")}
        value={chosen}
        onChange={(event) => onChoose(Number(event.target.value))}
      >
        {groups.map((group, index) => {
          const texts = rowTexts(group);
          return (
            <option key={group.id} value={index}>
              {`${texts.kind} · ${texts.author} · ${texts.time}`}
            </option>
          );
        })}
      </select>
    );
  }

  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(groups.length - 1, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
  const page = Math.max(1, Math.floor(height / ROW_HEIGHT));
  const onKeyDown = (event: KeyboardEvent) => {
    const moves: Record<string, number> = {
      ArrowDown: chosen + 1,
      ArrowUp: chosen - 1,
      PageDown: chosen + page,
      PageUp: chosen - page,
      Home: 0,
      End: groups.length - 1,
    };
    const next = moves[event.key];
    if (next === undefined || event.altKey) return;
    event.preventDefault();
    const clamped = Math.max(0, Math.min(groups.length - 1, next));
    onChoose(clamped);
    requestAnimationFrame(() => box.current?.querySelector<HTMLElement>(`[data-row="${clamped}"]`)?.focus());
  };

  const rows = [];
  for (let index = first; index <= last; index++) {
    const group = groups[index]!;
    const texts = rowTexts(group);
    rows.push(
      <button
        key={group.id}
        type="button"
        role="option"
        aria-selected={index === chosen}
        data-row={index}
        tabIndex={index === chosen ? 0 : -1}
        className={index === chosen ? "history-row history-row-on" : "history-row"}
        style={{ top: index * ROW_HEIGHT }}
        onClick={() => onChoose(index)}
      >
        <span className="history-row-kind">{texts.kind}</span>
        <span className="history-row-meta muted small">
          {texts.author} · {texts.time}
        </span>
        {group.entries.length > 1 && (
          <span className="history-row-count muted small">{uiText("historyGroupEdits", group.entries.length)}</span>
        )}
      </button>,
    );
  }
  return (
    <div
      ref={box}
      className="history-timeline"
      role="listbox"
      aria-label={uiText("historyTimeline")}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
    >
      <div className="history-plane" style={{ height: groups.length * ROW_HEIGHT }}>
        {rows}
      </div>
    </div>
  );
}
