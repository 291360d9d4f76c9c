// One catalog entry opened: its address and actions, the stepper through the shown entries, the
// fragments of a file with the open one's excerpt, and the cards citing it.

import { ArrowLeft, ChevronLeft, ChevronRight, ExternalLink } from "lucide-react";
import { useMemo, type KeyboardEvent } from "react";
import type { ProjectView } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { fragmentsOf, shownCitation, type CatalogEntry } from "./catalog";
import { CopyButton } from "./CopyButton";
import { FragmentView } from "./FragmentView";
import { neighbourCitations, type OpenCard, type PanelView, type SourcesPanelController } from "./panelController";
import { References } from "./References";
import { rangeText } from "./sourcesPage";

// What the panel hands its detail views.
export interface PanelInputs {
  controller: SourcesPanelController;
  view: ProjectView;
  focusedId: string | null;
  stale: ReadonlySet<string>;
  onOpenCard: OpenCard;
  onOpenFolders: () => void;
  onNotice: (text: string, error?: boolean) => void;
}

export interface EntryDetailProps {
  panel: PanelInputs;
  state: PanelView;
  catalog: readonly CatalogEntry[];
  entry: CatalogEntry;
  // The entry's place among the shown ones, -1 when the filters hide it.
  position: number;
  count: number;
  onStep: (step: number) => void;
}

export function EntryDetail(props: EntryDetailProps) {
  const { entry, panel, state } = props;
  const { controller } = panel;
  const fragments = useMemo(() => (entry.kind === "file" ? fragmentsOf(entry) : []), [entry]);
  const fragmentIndex = Math.max(
    0,
    fragments.findIndex((fragment) => fragment.key === state.fragmentKey),
  );
  const fragment = fragments[fragmentIndex] ?? null;
  const folderLinked = entry.kind === "file" && panel.view.folders.some((folder) => folder.id === entry.folderId);

  const onKeyDown = (event: KeyboardEvent) => {
    if (!event.altKey) return;
    const steps: Record<string, () => void> = {
      ArrowUp: () => props.onStep(-1),
      ArrowDown: () => props.onStep(1),
      ArrowLeft: () => fragments[fragmentIndex - 1] && controller.chooseFragment(fragments[fragmentIndex - 1]!.key),
      ArrowRight: () => fragments[fragmentIndex + 1] && controller.chooseFragment(fragments[fragmentIndex + 1]!.key),
    };
    const step = steps[event.key];
    if (!step || event.defaultPrevented) return;
    // Inside the diff the vertical keys move between change blocks.
    if ((event.key === "ArrowUp" || event.key === "ArrowDown") && (event.target as HTMLElement).closest(".diff-view"))
      return;
    event.preventDefault();
    step();
  };

  return (
    <div className="sources-detail" onKeyDown={onKeyDown}>
      <div className="sources-detail-bar">
        <button type="button" className="button button-quiet" onClick={() => controller.backToList()}>
          <ArrowLeft size={14} aria-hidden="true" />
          {uiText("sourcesBackToList")}
        </button>
        {props.position >= 0 && (
          <span className="sources-stepper">
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("sourcesPrevious")}
              title={uiText("sourcesPrevious")}
              disabled={props.position <= 0}
              onClick={() => props.onStep(-1)}
            >
              <ChevronLeft size={15} aria-hidden="true" />
            </button>
            <span className="muted small">{`${props.position + 1} / ${props.count}`}</span>
            <button
              type="button"
              className="icon-button"
              aria-label={uiText("sourcesNext")}
              title={uiText("sourcesNext")}
              disabled={props.position >= props.count - 1}
              onClick={() => props.onStep(1)}
            >
              <ChevronRight size={15} aria-hidden="true" />
            </button>
          </span>
        )}
      </div>
      <h3 className="sources-detail-title">{entry.label}</h3>
      <p className="sources-detail-address mono">{entry.address}</p>
      <div className="sources-actions">
        <CopyButton
          text={entry.address}
          label={entry.kind === "file" ? uiText("sourcesCopyPath") : uiText("sourcesCopyLink")}
        />
        {entry.kind === "web" && (
          <button
            type="button"
            className="button button-quiet"
            onClick={() => controller.openWebSource(entry.address, panel.onNotice)}
          >
            <ExternalLink size={14} aria-hidden="true" />
            {uiText("sourcesOpenSite")}
          </button>
        )}
        {entry.kind === "file" && folderLinked && fragment && (
          <button
            type="button"
            className="button button-quiet"
            onClick={() => {
              const citation = shownCitation(fragment, state.citationCard ?? panel.focusedId);
              controller.openInEditor(citation, citation.source.startLine ?? null, panel.onNotice);
            }}
          >
            <ExternalLink size={14} aria-hidden="true" />
            {uiText("sourcesOpenEditor")}
          </button>
        )}
      </div>
      {entry.kind === "file" && fragments.length > 1 && (
        <div className="sources-fragments">
          <label className="field-inline">
            <span>{uiText("sourcesFragment")}</span>
            <select
              className="select"
              value={fragment?.key ?? ""}
              onChange={(event) => controller.chooseFragment(event.target.value)}
            >
              {fragments.map((candidate) => (
                <option key={candidate.key} value={candidate.key}>
                  {rangeText(candidate.startLine, candidate.endLine)}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("sourcesPreviousFragment")}
            title={uiText("sourcesPreviousFragment")}
            disabled={fragmentIndex === 0}
            onClick={() => controller.chooseFragment(fragments[fragmentIndex - 1]!.key)}
          >
            <ChevronLeft size={15} aria-hidden="true" />
          </button>
          <span className="muted small">{`${fragmentIndex + 1} / ${fragments.length}`}</span>
          <button
            type="button"
            className="icon-button"
            aria-label={uiText("sourcesNextFragment")}
            title={uiText("sourcesNextFragment")}
            disabled={fragmentIndex >= fragments.length - 1}
            onClick={() => controller.chooseFragment(fragments[fragmentIndex + 1]!.key)}
          >
            <ChevronRight size={15} aria-hidden="true" />
          </button>
        </div>
      )}
      {entry.kind === "file" && fragment && (
        <FragmentView
          key={`${entry.key}|${fragment.key}`}
          panel={panel}
          state={state}
          entry={entry}
          fragment={fragment}
          folderLinked={folderLinked}
          neighbours={neighbourCitations(
            props.catalog,
            panel.view.folders,
            entry,
            fragments,
            fragmentIndex,
            state.citationCard ?? panel.focusedId,
          )}
        />
      )}
      <References
        entry={entry}
        project={panel.view.project}
        fragment={fragment}
        focusedId={panel.focusedId}
        stale={panel.stale}
        onOpenCard={panel.onOpenCard}
      />
    </div>
  );
}
