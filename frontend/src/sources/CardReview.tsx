// The cards worth re-checking once a cited excerpt changed: those citing the snapshot and those
// depending on them, each checked off per version of the excerpt.

import { useEffect, useMemo, useState } from "react";
import type { Project } from "../backend/types";
import { uiText } from "../i18n/uiText";
import {
  citingTitle,
  dependencyPath,
  reviewItemKey,
  reviewItems,
  type FileCitation,
  type Fragment,
  type ReviewItem,
  type ReviewVersion,
} from "./catalog";
import type { OpenCard, SourcesPanelController } from "./panelController";

export interface CardReviewProps {
  controller: SourcesPanelController;
  project: Project;
  fragment: Fragment;
  snapshot: FileCitation["source"];
  version: ReviewVersion;
  onOpenCard: OpenCard;
}

export function CardReview(props: CardReviewProps) {
  const { project, version } = props;
  const items = useMemo(
    () => reviewItems(project, props.fragment, props.snapshot),
    [project, props.fragment, props.snapshot],
  );
  const [checks] = useState(() => props.controller.reviewChecks());
  const [checked, setChecked] = useState(() => checks.checked(version));
  const [openChains, setOpenChains] = useState<ReadonlySet<string>>(new Set());
  const { scope: versionScope, revision } = version;
  useEffect(
    () => setChecked(checks.checked({ projectId: version.projectId, scope: versionScope, revision })),
    [checks, version.projectId, versionScope, revision],
  );
  if (items.length === 0) return null;
  const done = items.filter((item) => checked.has(reviewItemKey(item))).length;
  const nextOpen = items.find((item) => !checked.has(reviewItemKey(item)));
  const title = (cardId: string) => citingTitle(project, cardId);
  const toggle = (item: ReviewItem, value: boolean) =>
    setChecked(new Set(checks.set(version, reviewItemKey(item), value)));
  return (
    <section className="sources-review" aria-labelledby="sources-review-title">
      <h4 id="sources-review-title">{uiText("sourcesRecheck")}</h4>
      <p className="small">
        {done === items.length ? uiText("sourcesAllReviewed") : uiText("sourcesReviewedOf", done, items.length)}
      </p>
      <progress max={items.length} value={done} aria-label={uiText("sourcesReviewProgress")} />
      {nextOpen && (
        <button
          type="button"
          className="button"
          onClick={() =>
            props.onOpenCard(nextOpen.cardId, { version, itemKey: reviewItemKey(nextOpen), checked: false })
          }
        >
          {uiText("sourcesOpenNext")}
        </button>
      )}
      <ul className="sources-review-list">
        {items.map((item) => {
          const key = reviewItemKey(item);
          const chainOpen = openChains.has(key);
          return (
            <li key={key}>
              <label className="check">
                <input
                  type="checkbox"
                  checked={checked.has(key)}
                  aria-label={uiText("sourcesCardReviewed", title(item.cardId))}
                  onChange={(event) => toggle(item, event.target.checked)}
                />
              </label>
              <button
                type="button"
                className="button button-quiet"
                aria-label={`${uiText("openInChat")}: ${title(item.cardId)}`}
                onClick={() => props.onOpenCard(item.cardId, { version, itemKey: key, checked: checked.has(key) })}
              >
                <span>{title(item.cardId)}</span>
                <span className="muted small">
                  {item.via === null ? uiText("sourcesCitesSnapshot") : uiText("sourcesDependsOn", title(item.via))}
                </span>
              </button>
              {item.distance !== null && (
                <button
                  type="button"
                  className="button button-quiet small"
                  aria-expanded={chainOpen}
                  onClick={() =>
                    setOpenChains((was) => {
                      const next = new Set(was);
                      if (!next.delete(key)) next.add(key);
                      return next;
                    })
                  }
                >
                  {item.distance === 1 ? uiText("sourcesDirect") : uiText("sourcesSteps", item.distance)}
                </button>
              )}
              {chainOpen && (
                <ol className="sources-chain" aria-label={uiText("sourcesChain", title(item.cardId))}>
                  {dependencyPath(items, item.cardId).map((cardId) => (
                    <li key={cardId}>
                      <button type="button" className="link-button" onClick={() => props.onOpenCard(cardId)}>
                        {title(cardId)}
                      </button>
                    </li>
                  ))}
                </ol>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
