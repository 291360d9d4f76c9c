// The excerpt as it is now against the snapshot on the card: the same, moved, not found, or the
// line differences.

import { useMemo } from "react";
import type { SourceReadView } from "../backend/types";
import { DiffView } from "../diff/DiffView";
import { uiText } from "../i18n/uiText";
import type { FileCitation } from "./catalog";
import { compareExcerpt } from "./excerptComparison";

export function ComparisonView(props: {
  snapshot: FileCitation["source"];
  current: SourceReadView;
  wrap: boolean;
  onOpenLine: (line: number) => void;
}) {
  const { snapshot, current } = props;
  const compared = useMemo(() => compareExcerpt(snapshot, current), [snapshot, current]);
  switch (compared.kind) {
    case "unresolved":
      return <p className="muted">{uiText("sourcesRangeUnresolved")}</p>;
    case "moved":
      return <p className="muted">{uiText("sourcesMoved", compared.from, compared.to)}</p>;
    case "same":
      return <p className="muted">{uiText(compared.partial ? "sourcesPartMatches" : "sourcesMatches")}</p>;
    case "diff":
      return (
        <div className="sources-diff">
          {compared.partial && <p className="muted small">{uiText("sourcesPartDiff")}</p>}
          <DiffView diff={compared.diff} wrap={props.wrap} onOpenLine={props.onOpenLine} />
        </div>
      );
  }
}
