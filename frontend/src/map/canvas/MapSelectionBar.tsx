// The selection bar wired to the map: showing, deselecting and clearing cards, laying out the
// selected branch, and the actions the screen serves on the selection.

import { useMemo } from "react";
import type { Card, DiagramEdit, Project } from "../../backend/types";
import { describeError } from "../../i18n/describeError";
import { uiText } from "../../i18n/uiText";
import { layoutBranch, type CardHierarchy, type Point } from "../layout";
import { SelectionBar } from "./SelectionBar";
import { EMPTY_SELECTION, toggleCard, type Selection } from "./selection";

// The diagram edit that stores a branch's new layout: only the cards that move, or whose
// position is still a suggestion, each with the position it is expected to have now. Null
// when nothing would change.
export function branchLayoutEdit(
  next: ReadonlyMap<string, Point>,
  positions: ReadonlyMap<string, Point>,
  cardsById: ReadonlyMap<string, Card>,
): DiagramEdit | null {
  const changed: Record<string, Point> = {};
  const expected: Record<string, unknown> = {};
  for (const [id, point] of next) {
    const current = positions.get(id);
    const stored = cardsById.get(id)?.position ?? null;
    if (current && current.x === point.x && current.y === point.y && !stored?.suggested) continue;
    changed[id] = { x: point.x, y: point.y };
    expected[id] = stored;
  }
  return Object.keys(changed).length === 0 ? null : { positions: changed, expectedPositions: expected };
}

export interface MapSelectionBarProps {
  project: Project;
  cardsById: ReadonlyMap<string, Card>;
  hierarchy: CardHierarchy;
  positions: Map<string, Point>;
  heights: Map<string, number>;
  selection: Selection;
  canLayout: boolean;
  busy: boolean;
  onChange: (selection: Selection) => void;
  onShow: (id: string) => void;
  onFit: (ids: string[]) => void;
  onEditDiagram: (edit: DiagramEdit) => Promise<void>;
  onNotice: (text: string, error: boolean) => void;
  // Absent where the screen does not serve the action yet.
  onSources?: (cardIds: string[]) => void;
  onHistory?: (cardIds: string[]) => void;
  onCreateDocument?: (cardIds: string[]) => void;
  onConnectBranches?: (rootIds: string[]) => void;
}

export function MapSelectionBar(props: MapSelectionBarProps) {
  const { selection, cardsById, hierarchy, onNotice } = props;
  const cards = useMemo(
    () => selection.ids.map((id) => cardsById.get(id)).filter((card): card is Card => card !== undefined),
    [selection.ids, cardsById],
  );

  const missing = () => onNotice(uiText("featureUnavailable"), true);
  const serve = <T,>(action: ((value: T) => void) | undefined, value: T) => (action ? action(value) : missing());

  const layoutSelectedBranch = (chosen: number) => {
    const root = selection.roots[0];
    if (!root) return;
    const branch = hierarchy.branch(root).map((entry) => entry.id);
    const next = layoutBranch(props.project, hierarchy.edges, props.positions, props.heights, root, branch, chosen);
    if (!next) {
      onNotice(uiText("layoutNoRoom"), true);
      return;
    }
    const edit = branchLayoutEdit(next, props.positions, cardsById);
    const fit = () => requestAnimationFrame(() => props.onFit(branch));
    if (!edit) {
      fit();
      return;
    }
    props
      .onEditDiagram(edit)
      .then(() => {
        onNotice(uiText("branchLayoutUpdated"), false);
        fit();
      })
      .catch((error: unknown) => onNotice(describeError(error), true));
  };

  return (
    <SelectionBar
      cards={cards}
      branchRoots={selection.roots}
      canLayout={props.canLayout}
      disabled={props.busy}
      onShow={props.onShow}
      onDeselect={(id) => props.onChange(toggleCard(selection, id, hierarchy))}
      onClear={() => props.onChange(EMPTY_SELECTION)}
      onSources={() => serve(props.onSources, selection.ids)}
      onHistory={() => serve(props.onHistory, selection.ids)}
      onLayout={layoutSelectedBranch}
      onConnectBranches={() => serve(props.onConnectBranches, selection.roots)}
      onCreateDocument={() => serve(props.onCreateDocument, selection.ids)}
    />
  );
}
