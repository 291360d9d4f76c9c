// The tool bar under the map and its status line. The bar stays one row: when the labels do not
// fit, the tools from the last one back show their icons alone (keeping their names), and what
// still does not fit goes into a menu at the end of the row.

import { Expand, Info, Maximize, MessageSquare, MoreHorizontal, Plus, Search, Shrink } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { uiText } from "../../i18n/uiText";

export interface MapFooterProps {
  alwaysExpand: boolean;
  canCreate: boolean;
  status: string;
  selectionBar: ReactNode;
  onShowAll: () => void;
  onToggleExpand: () => void;
  onCreate: () => void;
  onSearch: () => void;
  onChat: () => void;
  onDetails: () => void;
}

interface Tool {
  key: string;
  icon: ReactNode;
  label: string;
  title?: string;
  pressed?: boolean;
  run: () => void;
}

// How much of the bar shows: how many tools (from the first) keep their labels, and how many
// stay in the row at all.
export interface FooterFit {
  labelled: number;
  shown: number;
}

// One step smaller while the row overflows: one label fewer, from the last tool back; with no
// labels left, one tool fewer in the row.
export function shrinkFit(fit: FooterFit): FooterFit {
  if (fit.labelled > 0) return { labelled: Math.min(fit.labelled, fit.shown) - 1, shown: fit.shown };
  return fit.shown > 1 ? { labelled: 0, shown: fit.shown - 1 } : fit;
}

export function MapFooter(props: MapFooterProps) {
  const tools: Tool[] = [
    {
      key: "all",
      icon: <Maximize size={15} aria-hidden="true" />,
      label: uiText("showEntireMap"),
      run: props.onShowAll,
    },
    {
      key: "expand",
      icon: props.alwaysExpand ? <Shrink size={15} aria-hidden="true" /> : <Expand size={15} aria-hidden="true" />,
      label: uiText("alwaysExpandCards"),
      title: uiText(props.alwaysExpand ? "restoreCardCollapsing" : "expandAllCards"),
      pressed: props.alwaysExpand,
      run: props.onToggleExpand,
    },
    ...(props.canCreate
      ? [
          {
            key: "create",
            icon: <Plus size={15} aria-hidden="true" />,
            label: uiText("createCard"),
            run: props.onCreate,
          },
        ]
      : []),
    {
      key: "search",
      icon: <Search size={15} aria-hidden="true" />,
      label: uiText("findCardShortcut"),
      run: props.onSearch,
    },
    { key: "chat", icon: <MessageSquare size={15} aria-hidden="true" />, label: uiText("mapChat"), run: props.onChat },
    { key: "details", icon: <Info size={15} aria-hidden="true" />, label: uiText("cardDetails"), run: props.onDetails },
  ];
  const labels = tools.map((tool) => tool.label).join("\u0000");
  const count = tools.length;
  // The whole bar, kept as one object so that the fit changes identity only when it changes.
  const whole = useMemo<FooterFit>(() => ({ labelled: count, shown: count }), [count]);
  const [width, setWidth] = useState(0);
  // The fit found for these texts in this much room; other texts or more room start again from
  // the whole bar.
  const [found, setFound] = useState({
    labels,
    width: 0,
    fit: whole,
  });
  const fit = found.labels === labels && found.width === width ? found.fit : whole;
  const [menuOpen, setMenuOpen] = useState(false);
  const row = useRef<HTMLDivElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);

  // While the row overflows, one step smaller; each step renders again before the bar is
  // painted. Only a change of the fit, the texts or the room can change the answer, so the
  // layout is not read on the renders that panning the map brings.
  useLayoutEffect(() => {
    const element = row.current;
    if (element && element.scrollWidth > element.clientWidth + 1) {
      const smaller = shrinkFit(fit);
      if (smaller !== fit) setFound({ labels, width, fit: smaller });
    }
  }, [fit, labels, width, props.status]);

  useEffect(() => {
    const element = row.current?.parentElement;
    if (!element || typeof ResizeObserver === "undefined") return;
    let last = element.clientWidth;
    const observer = new ResizeObserver(() => {
      const now = element.clientWidth;
      // Less room keeps the fit found and may shrink it further; more room starts again.
      if (now < last) setFound((was) => ({ ...was, width: now }));
      last = now;
      setWidth(now);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const shown = tools.slice(0, fit.shown);
  const hidden = tools.slice(fit.shown);
  return (
    <footer className="map-footer" onPointerDown={(event) => event.stopPropagation()}>
      {props.selectionBar}
      <div className="map-toolbar">
        <div className="map-tools" ref={row}>
          {shown.map((tool, index) => {
            const iconOnly = index >= fit.labelled;
            return (
              <button
                key={tool.key}
                type="button"
                className={tool.pressed ? "button button-quiet button-on" : "button button-quiet"}
                aria-pressed={tool.pressed}
                aria-label={iconOnly ? tool.label : undefined}
                title={tool.title ?? (iconOnly ? tool.label : undefined)}
                onClick={tool.run}
              >
                {tool.icon}
                {!iconOnly && tool.label}
              </button>
            );
          })}
          {hidden.length > 0 && (
            <button
              ref={moreButton}
              type="button"
              className="button button-quiet"
              aria-label={uiText("moreMapTools")}
              title={uiText("moreMapTools")}
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen(!menuOpen)}
            >
              <MoreHorizontal size={15} aria-hidden="true" />
            </button>
          )}
        </div>
        <p className="map-status" role="status">
          {props.status}
        </p>
      </div>
      {menuOpen && hidden.length > 0 && (
        <ToolsMenu
          tools={hidden}
          onClose={(returnFocus) => {
            setMenuOpen(false);
            if (returnFocus) moreButton.current?.focus();
          }}
        />
      )}
    </footer>
  );
}

function ToolsMenu({ tools, onClose }: { tools: Tool[]; onClose: (returnFocus: boolean) => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const outside = (event: Event) => {
      if (
        !menu.current?.contains(event.target as Node) &&
        !(event.target as Element).closest?.("[aria-haspopup='menu']")
      )
        onClose(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [onClose]);
  return (
    <div
      ref={menu}
      className="menu map-tools-menu"
      role="menu"
      aria-label={uiText("moreMapTools")}
      onKeyDown={(event) => {
        const items = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
        const index = items.indexOf(document.activeElement as HTMLElement);
        if (event.key === "Escape" || event.key === "Tab") {
          event.preventDefault();
          event.stopPropagation();
          onClose(true);
        } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          event.preventDefault();
          items[(index + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
        }
      }}
    >
      {tools.map((tool) => (
        <button
          key={tool.key}
          type="button"
          role="menuitem"
          className="menu-item"
          onClick={() => {
            onClose(true);
            tool.run();
          }}
        >
          <span aria-hidden="true" className="menu-icon">
            {tool.icon}
          </span>
          {tool.label}
        </button>
      ))}
    </div>
  );
}
