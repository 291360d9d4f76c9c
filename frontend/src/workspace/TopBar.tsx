import {
  ChevronLeft,
  ChevronRight,
  FileCode2,
  FolderOpen,
  GitFork,
  History,
  MessageCircleQuestion,
  MessagesSquare,
  Network,
  RefreshCw,
  Sparkles,
} from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Card } from "../backend/types";
import type { ViewMode } from "../project/projectViewMemory";
import { uiText } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";
import { Spinner } from "../ui/Modal";

export interface TopBarProps {
  mode: ViewMode;
  // The cards of the route, first to last, when a map is shown.
  trail: Card[];
  // The study branch of the reading workspace, in the chat view.
  studyTrail?: { steps: { id: string; title: string }[]; choose: (index: number) => void } | null;
  canBack: boolean;
  canForward: boolean;
  folderCount: number;
  showFolders: boolean;
  sourcesOpen: boolean;
  busyLabel: string;
  onBack: () => void;
  onForward: () => void;
  onStep: (index: number) => void;
  onMode: (mode: ViewMode) => void;
  onFolders: () => void;
  onSources: () => void;
  onPreloadSources: () => void;
  // The project's change history, when a project is open.
  onHistory?: () => void;
  onPreloadHistory?: () => void;
  // The long AI runs, when the project allows them.
  onResearch?: () => void;
  onRefresh?: () => void;
  // "Задать вопрос": a question to the map assistant about the focused card.
  onAsk?: () => void;
  // The card conflicts a sync left in the open project.
  conflictCount?: number;
  conflictsDisabled?: boolean;
  onConflicts?: () => void;
  // A shared scheme changed both here and on the service.
  linkConflict?: boolean;
  linkConflictDisabled?: boolean;
  onLinkConflict?: () => void;
}

export function TopBar(props: TopBarProps) {
  const busy = props.busyLabel !== "";
  return (
    <header className="topbar">
      <div className="topbar-context">
        {props.mode === "scheme" && props.trail.length > 0 && (
          <>
            <button
              type="button"
              className="icon-button"
              onClick={props.onBack}
              disabled={!props.canBack}
              aria-label={uiText("routeBack")}
              title={uiText("routeBack")}
            >
              <ChevronLeft size={17} aria-hidden="true" />
            </button>
            <button
              type="button"
              className="icon-button"
              onClick={props.onForward}
              disabled={!props.canForward}
              aria-label={uiText("routeForward")}
              title={uiText("routeForward")}
            >
              <ChevronRight size={17} aria-hidden="true" />
            </button>
            <Trail
              label={uiText("cardTrail")}
              steps={props.trail.map((card) => ({ id: card.id, title: displayTitle(card) }))}
              onStep={props.onStep}
            />
          </>
        )}
        {props.mode === "reading" && props.studyTrail && props.studyTrail.steps.length > 0 && (
          <Trail label={uiText("readingTrail")} steps={props.studyTrail.steps} onStep={props.studyTrail.choose} />
        )}
      </div>
      {busy && (
        <div className="topbar-status" role="status">
          <Spinner />
          <span>{props.busyLabel}</span>
        </div>
      )}
      <div className="topbar-actions">
        {(props.conflictCount ?? 0) > 0 && (
          <button
            type="button"
            className="button button-quiet conflict-button"
            onClick={props.onConflicts}
            disabled={props.conflictsDisabled}
            aria-label={uiText("cardVersions")}
            title={uiText("cardVersions")}
          >
            <GitFork size={15} aria-hidden="true" />
            <span>{props.conflictCount}</span>
          </button>
        )}
        {props.linkConflict && (
          <button
            type="button"
            className="button button-quiet conflict-button link-conflict"
            onClick={props.onLinkConflict}
            disabled={props.linkConflictDisabled}
            aria-label={uiText("sharedSchemeConflict")}
            title={uiText("sharedSchemeConflict")}
          >
            <GitFork size={15} aria-hidden="true" />
          </button>
        )}
        {props.showFolders && (
          <button type="button" className="button button-quiet" onClick={props.onFolders} disabled={busy}>
            <FolderOpen size={15} aria-hidden="true" />
            <span className="topbar-label">
              {props.folderCount > 0 ? uiText("projectFoldersCount", props.folderCount) : uiText("projectFolders")}
            </span>
          </button>
        )}
        <div className="segmented mode-switch" role="radiogroup" aria-label={uiText("viewSwitch")}>
          <button
            type="button"
            role="radio"
            aria-checked={props.mode === "reading"}
            className={props.mode === "reading" ? "segment segment-on" : "segment"}
            onClick={() => props.onMode("reading")}
            disabled={busy && props.mode !== "reading"}
          >
            <MessagesSquare size={15} aria-hidden="true" />
            <span className="topbar-label topbar-mode-label">{uiText("viewReading")}</span>
          </button>
          <button
            type="button"
            role="radio"
            aria-checked={props.mode === "scheme"}
            className={props.mode === "scheme" ? "segment segment-on" : "segment"}
            onClick={() => props.onMode("scheme")}
            disabled={busy && props.mode !== "scheme"}
          >
            <Network size={15} aria-hidden="true" />
            <span className="topbar-label topbar-mode-label">{uiText("viewScheme")}</span>
          </button>
        </div>
        {props.onAsk && (
          <button type="button" className="button button-quiet" disabled={busy} onClick={props.onAsk}>
            <MessageCircleQuestion size={15} aria-hidden="true" />
            <span className="topbar-label">{uiText("askQuestion")}</span>
          </button>
        )}
        {props.onResearch && (
          <button type="button" className="button button-quiet" disabled={busy} onClick={props.onResearch}>
            <Sparkles size={15} aria-hidden="true" />
            <span className="topbar-label">{uiText("researchSubmit")}</span>
          </button>
        )}
        {props.onRefresh && (
          <button
            type="button"
            className="button button-quiet"
            disabled={busy}
            title={uiText("refreshButtonTitle")}
            onClick={props.onRefresh}
          >
            <RefreshCw size={15} aria-hidden="true" />
            <span className="topbar-label">{uiText("refreshButton")}</span>
          </button>
        )}
        <button
          type="button"
          className={props.sourcesOpen ? "button button-quiet button-on" : "button button-quiet"}
          aria-pressed={props.sourcesOpen}
          onClick={props.onSources}
          onPointerEnter={props.onPreloadSources}
          onFocus={props.onPreloadSources}
        >
          <FileCode2 size={15} aria-hidden="true" />
          <span className="topbar-label">{uiText("sourcesPanel")}</span>
        </button>
        {props.onHistory && (
          <button
            type="button"
            className="icon-button"
            onClick={props.onHistory}
            onPointerEnter={props.onPreloadHistory}
            onFocus={props.onPreloadHistory}
            aria-label={uiText("projectHistory")}
            title={uiText("historyTitleProject")}
          >
            <History size={16} aria-hidden="true" />
          </button>
        )}
      </div>
    </header>
  );
}

// A trail of cards in one line, the last one current: when it does not fit, it is shortened from
// its start ("…" in place of the first steps), and the current card is shortened last.
function Trail({
  label,
  steps: trail,
  onStep,
}: {
  label: string;
  steps: { id: string; title: string }[];
  onStep: (index: number) => void;
}) {
  const list = useRef<HTMLOListElement>(null);
  const key = trail.map((step) => `${step.id}\u0000${step.title}`).join("\u0000");
  // How many first steps are hidden, for this trail and this much room; another trail or more
  // room starts again from none.
  const [fit, setFit] = useState({ key, width: 0, hidden: 0 });
  const [width, setWidth] = useState(0);
  const hidden = fit.key === key && fit.width === width ? fit.hidden : 0;

  // One step shorter while the trail overflows; only the trail, the room and the step change that.
  useLayoutEffect(() => {
    const element = list.current;
    if (element && element.scrollWidth > element.clientWidth + 1 && hidden < trail.length - 1)
      setFit({ key, width, hidden: hidden + 1 });
  }, [hidden, key, width, trail.length]);
  useEffect(() => {
    const element = list.current?.closest<HTMLElement>(".topbar-context");
    if (!element || typeof ResizeObserver === "undefined") return;
    let last = element.clientWidth;
    const observer = new ResizeObserver(() => {
      // Less room keeps what is hidden and may hide more; more room starts again.
      if (element.clientWidth < last) setFit((was) => ({ ...was, width: element.clientWidth }));
      last = element.clientWidth;
      setWidth(last);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const shown = Math.min(hidden, trail.length - 1);
  return (
    <nav className="trail" aria-label={label}>
      <ol ref={list} className={shown === trail.length - 1 && trail.length > 1 ? "trail-tight" : undefined}>
        {shown > 0 && (
          <li
            className="trail-more"
            title={trail
              .slice(0, shown)
              .map((step) => step.title)
              .join(" / ")}
            aria-label={uiText("trailHidden")}
          >
            …
          </li>
        )}
        {trail.map((step, index) =>
          index < shown ? null : (
            <li key={`${index}:${step.id}`}>
              {index < trail.length - 1 ? (
                <button type="button" className="trail-step" onClick={() => onStep(index)} title={step.title}>
                  {step.title}
                </button>
              ) : (
                <span className="trail-step trail-current" aria-current="location" title={step.title}>
                  {step.title}
                </span>
              )}
            </li>
          ),
        )}
      </ol>
    </nav>
  );
}
