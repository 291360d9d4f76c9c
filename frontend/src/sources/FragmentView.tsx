// The open fragment's excerpt: the text as it is now, the snapshot on the card and the line
// differences between them, with the cards worth re-checking when they differ.

import { useMemo, useRef } from "react";
import { uiText, type TextKey } from "../i18n/uiText";
import { citingTitle, reviewVersion, shownCitation, type FileEntry, type Fragment } from "./catalog";
import { CardReview } from "./CardReview";
import { ComparisonView } from "./ComparisonView";
import type { PanelInputs } from "./EntryDetail";
import { ExcerptLines } from "./ExcerptLines";
import { isPartialRead, differsFromSnapshot } from "./excerptComparison";
import type { PanelTab } from "./panelState";
import type { PanelView } from "./panelController";
import { ReadFailure } from "./ReadFailure";
import type { CitationRef } from "./sourceReads";
import { rangeText } from "./sourcesPage";
import { useSourceRead } from "./useSourceRead";

export interface FragmentViewProps {
  panel: PanelInputs;
  state: PanelView;
  entry: FileEntry;
  fragment: Fragment;
  folderLinked: boolean;
  neighbours: CitationRef[];
}

export function FragmentView(props: FragmentViewProps) {
  const { fragment, panel, state } = props;
  const { controller } = panel;
  const project = panel.view.project;
  const projectId = project.projectId;
  const focus = state.citationCard ?? panel.focusedId;
  const citation = shownCitation(fragment, focus);
  const snapshot = citation.source;
  const hasSnapshot = snapshot.excerpt != null;
  // Without a snapshot there is only the current text to show.
  const tab: PanelTab = hasSnapshot ? (state.tab ?? (props.folderLinked ? "changes" : "current")) : "current";
  const wrap = state.wrap;
  const reviewRef = useRef<HTMLDivElement>(null);

  // Different stored excerpts of one fragment: the user picks whose snapshot is shown.
  const snapshotCards = useMemo(() => {
    const seen = new Map<string, string>();
    for (const candidate of fragment.citations)
      if (candidate.source.excerpt != null && !seen.has(candidate.source.excerpt))
        seen.set(candidate.source.excerpt, candidate.cardId);
    return [...seen.values()];
  }, [fragment]);

  const { read, reload } = useSourceRead(
    controller,
    props.folderLinked ? { cardId: citation.cardId, index: citation.index } : null,
    props.neighbours,
  );

  const range = rangeText(fragment.startLine, fragment.endLine);

  if (!props.folderLinked) {
    return (
      <section className="sources-excerpt">
        {hasSnapshot ? (
          <>
            <p className="muted small">{uiText("sourcesLinkToCompare")}</p>
            <ExcerptLines
              text={snapshot.excerpt!}
              start={snapshot.startLine ?? 1}
              wrap={wrap}
              caption={`${range} · ${uiText("sourcesSnapshot")}`}
            />
          </>
        ) : (
          <p className="muted">{uiText("sourcesNoSnapshot")}</p>
        )}
        <button type="button" className="button" onClick={panel.onOpenFolders}>
          {uiText("sourcesLinkFolder")}
        </button>
      </section>
    );
  }

  const current = read.status === "read" ? read.view : null;
  const differs = current !== null && hasSnapshot && differsFromSnapshot(snapshot, current);
  const tabs: [PanelTab, TextKey][] = [
    ["current", "sourcesTabCurrent"],
    ["snapshot", "sourcesTabSnapshot"],
    ["changes", "sourcesTabChanges"],
  ];

  const version =
    current !== null && hasSnapshot
      ? reviewVersion(
          projectId,
          panel.view.folders.find((folder) => folder.id === props.entry.folderId)?.path ?? "",
          snapshot,
          {
            text: current.content,
            startLine: current.source.startLine ?? null,
            endLine: current.source.endLine ?? null,
            wholeExcerpt: !isPartialRead(current),
          },
        )
      : null;

  return (
    <section className="sources-excerpt">
      {snapshotCards.length > 1 && (
        <label className="field-inline">
          <span>{uiText("sourcesSnapshotFrom")}</span>
          <select
            className="select"
            value={citation.cardId}
            onChange={(event) => controller.chooseCitationCard(event.target.value)}
          >
            {snapshotCards.map((cardId) => (
              <option key={cardId} value={cardId}>
                {citingTitle(project, cardId)}
              </option>
            ))}
          </select>
        </label>
      )}
      {hasSnapshot && (
        <div className="segmented" role="tablist" aria-label={uiText("sourcesExcerptVersion")}>
          {tabs.map(([key, text]) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={tab === key}
              className={tab === key ? "segment segment-on" : "segment"}
              onClick={() => controller.setTab(key)}
            >
              {uiText(text)}
              {key === "changes" && differs && (
                <span
                  className="diff-dot"
                  role="img"
                  aria-label={uiText("sourcesDiffFound")}
                  title={uiText("sourcesDiffFound")}
                />
              )}
            </button>
          ))}
        </div>
      )}
      <div className="sources-excerpt-tools">
        <label className="check">
          <input type="checkbox" checked={wrap} onChange={(event) => controller.setWrap(event.target.checked)} />
          {uiText("sourcesWrap")}
        </label>
        <button type="button" className="button button-quiet" onClick={reload}>
          {uiText("sourcesReload")}
        </button>
        {version && (
          <button
            type="button"
            className="button button-quiet"
            onClick={() => reviewRef.current?.scrollIntoView({ block: "start" })}
          >
            {uiText("sourcesJumpToReview")}
          </button>
        )}
      </div>
      {read.status === "loading" && (
        <p className="visually-hidden" role="status">
          {uiText("sourcesLoadingExcerpt")}
        </p>
      )}
      {tab === "snapshot" || (tab === "current" && current === null) ? (
        hasSnapshot ? (
          <ExcerptLines
            text={snapshot.excerpt!}
            start={snapshot.startLine ?? 1}
            wrap={wrap}
            caption={`${range} · ${uiText("sourcesSnapshot")}`}
          />
        ) : read.status === "failed" ? (
          <ReadFailure error={read.error} hasSnapshot={false} changesTab={false} onRetry={reload} />
        ) : null
      ) : tab === "current" && current !== null ? (
        <ExcerptLines
          text={current.content}
          start={current.source.startLine ?? 1}
          wrap={wrap}
          caption={rangeText(current.source.startLine, current.source.endLine)}
        />
      ) : read.status === "failed" ? (
        <ReadFailure error={read.error} hasSnapshot={hasSnapshot} changesTab onRetry={reload} />
      ) : current !== null ? (
        <ComparisonView
          snapshot={snapshot}
          current={current}
          wrap={wrap}
          onOpenLine={(line) => controller.openInEditor(citation, line, panel.onNotice)}
        />
      ) : (
        <ExcerptLines
          text={snapshot.excerpt ?? ""}
          start={snapshot.startLine ?? 1}
          wrap={wrap}
          caption={`${range} · ${uiText("sourcesSnapshot")}`}
        />
      )}
      {version && (
        <div ref={reviewRef}>
          <CardReview
            controller={controller}
            project={project}
            fragment={fragment}
            snapshot={snapshot}
            version={version}
            onOpenCard={panel.onOpenCard}
          />
        </div>
      )}
    </section>
  );
}
