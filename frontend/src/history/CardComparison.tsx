// Two versions of one card side by side in three tabs: what changed (fields, the body's lines,
// the sources), the version before and the version after.

import { useMemo, useState } from "react";
import type { Card } from "../backend/types";
import { DiffView } from "../diff/DiffView";
import { lineDiff } from "../diff/lineDiff";
import { uiText, type TextKey } from "../i18n/uiText";
import { LayerIcon } from "../icons/layerIcons";
import { Markdown } from "../markdown/markdown";
import { fieldChanges, sourcesDiffer, sourceText, type CardChange } from "./historyRules";

type Tab = "changes" | "before" | "after";

export interface CardComparisonProps {
  change: CardChange;
  nameOf: (id: string) => string;
  relationKind: (kind: string) => string;
}

function Version({ card, missing }: { card: Card | null; missing: TextKey }) {
  if (!card) return <p className="muted">{uiText(missing)}</p>;
  if (card.body.trim() === "")
    return (
      <p className="history-version-title">
        {card.layerIcon && <LayerIcon name={card.layerIcon} size={16} />}
        {card.title}
      </p>
    );
  return (
    <div className="history-version markdown-body">
      <Markdown text={card.body} />
    </div>
  );
}

export function CardComparison({ change, nameOf, relationKind }: CardComparisonProps) {
  const [tab, setTab] = useState<Tab>("changes");
  const { before, after } = change;
  const heading = after?.title ?? before?.title ?? "";
  const fields = useMemo(
    () => (before && after ? fieldChanges(before, after, { name: nameOf, relationKind }) : []),
    [before, after, nameOf, relationKind],
  );
  const diff = useMemo(() => (before && after ? lineDiff(before.body, after.body) : null), [before, after]);
  const bodyChanged = diff !== null && diff.added + diff.removed > 0;
  const sourcesChanged = before !== null && after !== null && sourcesDiffer(before, after);
  const tabs: [Tab, TextKey][] = [
    ["changes", "historyTabChanges"],
    ["before", "historyTabBefore"],
    ["after", "historyTabAfter"],
  ];

  return (
    <section className="card-comparison" aria-label={uiText("historyCardChanges")}>
      <h3 className="card-comparison-title">
        <span className="muted small">{uiText("historyCardChanges")}</span> {heading}
      </h3>
      <div className="segmented" role="tablist" aria-label={uiText("historyCompare")}>
        {tabs.map(([key, text]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={tab === key}
            className={tab === key ? "segment segment-on" : "segment"}
            onClick={() => setTab(key)}
          >
            {uiText(text)}
          </button>
        ))}
      </div>
      {tab === "before" ? (
        <Version card={before} missing="historyNoCardYet" />
      ) : tab === "after" ? (
        <Version card={after} missing="historyCardRemoved" />
      ) : !before ? (
        <p className="history-status">{uiText("historyCardAdded")}</p>
      ) : !after ? (
        <p className="history-status">{uiText("historyCardRemoved")}</p>
      ) : (
        <div className="history-changes">
          {fields.length > 0 && (
            <dl className="history-fields">
              {fields.map((field) => (
                <div key={field.field} className="history-field">
                  <dt>{uiText(field.field)}</dt>
                  <dd>
                    <del>{field.before === "" ? "—" : field.before}</del>
                    <ins>{field.after === "" ? "—" : field.after}</ins>
                  </dd>
                </div>
              ))}
            </dl>
          )}
          {bodyChanged && diff && (
            <section className="history-text-changes">
              <h4>{uiText("historyTextChanges")}</h4>
              <DiffView diff={diff} paged />
            </section>
          )}
          {sourcesChanged && (
            <details className="history-sources">
              <summary>{uiText("historySourceChanges")}</summary>
              <div className="history-sources-sides">
                {[before, after].map((card, side) => (
                  <ul key={side} aria-label={uiText(side === 0 ? "historyTabBefore" : "historyTabAfter")}>
                    {(card.sources ?? []).map((source, index) => (
                      <li key={index}>
                        <span className="mono">{sourceText(source)}</span>
                        {source.excerpt && <pre className="source-excerpt">{source.excerpt}</pre>}
                      </li>
                    ))}
                  </ul>
                ))}
              </div>
            </details>
          )}
          {fields.length === 0 && !bodyChanged && !sourcesChanged && (
            <p className="muted">
              {JSON.stringify(before) === JSON.stringify(after)
                ? uiText("historySameVersion")
                : uiText("historyMetadataChanged")}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
