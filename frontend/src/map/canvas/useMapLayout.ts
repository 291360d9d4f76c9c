// The map's layout for the view: the hierarchy, each card's height (measured where known, else
// estimated; with the body when bodies are open), the placed cards and what is drawn between
// them. A card being dragged stands at its preview.

import { useMemo } from "react";
import type { Project } from "../../backend/types";
import { buildHierarchy, estimateCardHeight, layoutMap, type Point } from "../layout";
import { mapGeometry, placeMap } from "./mapGeometry";
import { headingEstimate, type Measured } from "./useCardElements";

export function useMapLayout(
  project: Project,
  measured: ReadonlyMap<string, Measured>,
  expandedBodies: boolean,
  preset: number,
  drag: { id: string; preview: Point } | null,
) {
  const hierarchy = useMemo(() => buildHierarchy(project, true), [project]);
  const heights = useMemo(() => {
    const map = new Map<string, number>();
    for (const card of project.cards) {
      const known = measured.get(card.id);
      map.set(
        card.id,
        expandedBodies ? (known?.full ?? estimateCardHeight(card)) : (known?.heading ?? headingEstimate(card)),
      );
    }
    return map;
  }, [project, measured, expandedBodies]);
  const layout = useMemo(
    () => layoutMap(project, hierarchy.edges, heights, preset),
    [project, hierarchy, heights, preset],
  );
  const placement = useMemo(() => placeMap(project, layout, heights, drag), [project, layout, heights, drag]);
  const geometry = useMemo(
    () => mapGeometry(project, placement, heights, expandedBodies),
    [project, placement, heights, expandedBodies],
  );
  return { hierarchy, heights, placement, geometry };
}
