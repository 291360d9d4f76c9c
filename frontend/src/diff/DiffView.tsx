// The line comparison as it is drawn in the sources panel and in the history dialog: the
// summary, the block picker, folded unchanged runs and, when paged, 120 display rows a page.

import { ChevronDown, ChevronUp } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { uiText } from "../i18n/uiText";
import "./diff.css";
import {
  displayItems,
  pageCount,
  pageOfRow,
  PAGE_ROWS,
  rangeText,
  type DiffRow,
  type DisplayItem,
  type LineDiff,
} from "./lineDiff";

export interface DiffViewProps {
  diff: LineDiff;
  // Pages of display rows (the history dialog); otherwise every row is drawn.
  paged?: boolean;
  wrap?: boolean;
  // Opens the current file at a line (the sources panel, when the folder is linked).
  onOpenLine?: (line: number) => void;
  // One name for both counts, where the screen gives them one.
  countsLabel?: string;
}

function RowText({ row }: { row: DiffRow }) {
  if (!row.mark) return <>{row.text === "" ? " " : row.text}</>;
  const { start, end } = row.mark;
  return (
    <>
      {row.text.slice(0, start)}
      <mark className={row.kind === "added" ? "diff-mark-added" : "diff-mark-removed"}>
        {row.text.slice(start, end)}
      </mark>
      {row.text.slice(end)}
    </>
  );
}

function Row({ row, chosen }: { row: DiffRow; chosen: boolean }) {
  const sign = row.kind === "added" ? "+" : row.kind === "removed" ? "−" : " ";
  const label =
    row.kind === "added"
      ? uiText("diffAddedLine", row.after ?? "")
      : row.kind === "removed"
        ? uiText("diffRemovedLine", row.before ?? "")
        : null;
  return (
    <div className={`diff-row diff-${row.kind}${chosen ? " diff-chosen" : ""}`}>
      <span className="diff-number" aria-hidden="true">
        {row.before ?? ""}
      </span>
      <span className="diff-number" aria-hidden="true">
        {row.after ?? ""}
      </span>
      <span className="diff-sign" aria-hidden="true">
        {sign}
      </span>
      {label && <span className="visually-hidden">{label}</span>}
      <code className="diff-text">
        <RowText row={row} />
      </code>
    </div>
  );
}

// The after line a block's editor button opens: its first after line, else the nearest one.
function openLineOf(diff: LineDiff, blockIndex: number): number | null {
  const block = diff.blocks[blockIndex];
  if (!block) return null;
  if (block.after) return block.after.first;
  for (let reach = 0; reach < diff.rows.length; reach++) {
    const later = diff.rows[block.lastRow + reach]?.after;
    if (later != null) return later;
    const earlier = diff.rows[block.firstRow - reach]?.after;
    if (earlier != null) return earlier;
  }
  return null;
}

export function DiffView({ diff, paged = false, wrap = true, onOpenLine, countsLabel }: DiffViewProps) {
  const [open, setOpen] = useState<ReadonlySet<number>>(() => new Set());
  const [block, setBlock] = useState(0);
  const [page, setPage] = useState(0);
  const body = useRef<HTMLDivElement>(null);
  const scrollPending = useRef(false);
  const items = useMemo(() => displayItems(diff.rows, open), [diff, open]);
  const pages = paged ? pageCount(items) : 1;
  const shown: DisplayItem[] = paged ? items.slice(page * PAGE_ROWS, (page + 1) * PAGE_ROWS) : items;
  const chosen = diff.blocks[block];

  useEffect(() => {
    setOpen(new Set());
    setBlock(0);
    setPage(0);
  }, [diff]);

  // The chosen block sits 20 pixels below the top of the comparison.
  useEffect(() => {
    if (!scrollPending.current || !body.current) return;
    scrollPending.current = false;
    const target = body.current.querySelector<HTMLElement>(".diff-chosen");
    if (!target) return;
    const scroller = body.current;
    scroller.scrollTop += target.getBoundingClientRect().top - scroller.getBoundingClientRect().top - 20;
    target.scrollIntoView?.({ block: "nearest" });
  });

  const chooseBlock = (next: number) => {
    const clamped = Math.max(0, Math.min(diff.blocks.length - 1, next));
    setBlock(clamped);
    const target = diff.blocks[clamped];
    if (target && paged) setPage(pageOfRow(items, target.firstRow));
    scrollPending.current = true;
  };
  // A paged move selects the first block at or after the page's first line.
  const choosePage = (next: number) => {
    const clamped = Math.max(0, Math.min(pages - 1, next));
    setPage(clamped);
    const first = items[clamped * PAGE_ROWS];
    const firstRow = first ? (first.type === "row" ? first.index : first.id) : 0;
    const at = diff.blocks.findIndex((candidate) => candidate.lastRow >= firstRow);
    if (at >= 0) setBlock(at);
  };
  const jumpToRow = (rowIndex: number) => {
    setPage(pageOfRow(items, rowIndex));
    const at = diff.blocks.findIndex((candidate) => candidate.firstRow <= rowIndex && candidate.lastRow >= rowIndex);
    if (at >= 0) setBlock(at);
    scrollPending.current = true;
  };
  const toggle = (id: number) =>
    setOpen((was) => {
      const next = new Set(was);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const onKeyDown = (event: KeyboardEvent) => {
    if (!event.altKey || diff.blocks.length < 2) return;
    if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      chooseBlock(block + (event.key === "ArrowUp" ? -1 : 1));
    }
  };

  const firstRemoved = diff.rows.findIndex((row) => row.kind === "removed");
  const firstAdded = diff.rows.findIndex((row) => row.kind === "added");
  const jumps =
    paged && firstRemoved >= 0 && firstAdded >= 0 && pageOfRow(items, firstRemoved) !== pageOfRow(items, firstAdded);
  const openLine = onOpenLine ? openLineOf(diff, block) : null;

  return (
    <div className="diff-view" onKeyDown={onKeyDown}>
      <div className="diff-summary">
        <span className="diff-counts" role="group" aria-label={countsLabel}>
          <span className="diff-count-added" title={uiText("diffAddedCount", diff.added)}>
            <span aria-hidden="true">+{diff.added}</span>
            <span className="visually-hidden">{uiText("diffAddedCount", diff.added)}</span>
          </span>{" "}
          <span className="diff-count-removed" title={uiText("diffRemovedCount", diff.removed)}>
            <span aria-hidden="true">−{diff.removed}</span>
            <span className="visually-hidden">{uiText("diffRemovedCount", diff.removed)}</span>
          </span>
        </span>
        {diff.blocks.length > 1 && (
          <span className="diff-blocks">
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("diffPreviousChange")}
              title={uiText("diffPreviousChange")}
              disabled={block === 0}
              onClick={() => chooseBlock(block - 1)}
            >
              <ChevronUp size={15} aria-hidden="true" />
            </button>
            <select
              className="select diff-block-picker"
              aria-label={uiText("diffChooseBlock")}
              value={block}
              onChange={(event) => chooseBlock(Number(event.target.value))}
            >
              {diff.blocks.map((candidate, index) => (
                <option key={candidate.firstRow} value={index}>
                  {`${uiText("diffBlockOf", index + 1, diff.blocks.length)} · ${rangeText(candidate.before)} → ${rangeText(candidate.after)}`}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("diffNextChange")}
              title={uiText("diffNextChange")}
              disabled={block >= diff.blocks.length - 1}
              onClick={() => chooseBlock(block + 1)}
            >
              <ChevronDown size={15} aria-hidden="true" />
            </button>
          </span>
        )}
        {jumps && (
          <span className="diff-jumps">
            <button type="button" className="button button-quiet" onClick={() => jumpToRow(firstRemoved)}>
              {uiText("diffJumpRemovals")}
            </button>
            <button type="button" className="button button-quiet" onClick={() => jumpToRow(firstAdded)}>
              {uiText("diffJumpAdditions")}
            </button>
          </span>
        )}
        {openLine !== null && onOpenLine && (
          <button type="button" className="button button-quiet" onClick={() => onOpenLine(openLine)}>
            {uiText("diffOpenLine", openLine)}
          </button>
        )}
      </div>
      {diff.coarse && <p className="muted small">{uiText("diffCoarse")}</p>}
      <div
        ref={body}
        className={wrap ? "diff-body diff-wrap" : "diff-body"}
        role="group"
        aria-label={uiText("diffLineNumbers")}
        tabIndex={0}
      >
        {shown.map((item) =>
          item.type === "row" ? (
            <Row
              key={`r${item.index}`}
              row={diff.rows[item.index]!}
              chosen={chosen !== undefined && item.index >= chosen.firstRow && item.index <= chosen.lastRow}
            />
          ) : (
            <button key={`f${item.id}`} type="button" className="diff-fold" onClick={() => toggle(item.id)}>
              {item.open ? uiText("diffHideUnchanged") : uiText("diffShowUnchanged", item.hidden)}
            </button>
          ),
        )}
      </div>
      {pages > 1 && (
        <div className="diff-pages">
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("diffPreviousPage")}
            title={uiText("diffPreviousPage")}
            disabled={page === 0}
            onClick={() => choosePage(page - 1)}
          >
            <ChevronUp size={15} aria-hidden="true" />
          </button>
          <span>{uiText("diffPageOf", page + 1, pages)}</span>
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("diffNextPage")}
            title={uiText("diffNextPage")}
            disabled={page >= pages - 1}
            onClick={() => choosePage(page + 1)}
          >
            <ChevronDown size={15} aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
}
