// The map's layout for the view: the hierarchy, each card's height (measured where known, else
// estimated; with the body when bodies are open), the placed cards and what is drawn between
// them. A card being dragged stands at its preview.
//
// A large map is laid out on a worker. Until its first layout is back the view shows the cards
// nearest the root laid out on their own; after that, the latest layout stands until the next
// one is back. The whole map's hierarchy, which the page needs besides, is worked out while the
// worker runs, so that taking the layout in does not wait for it as well.

import { useEffect, useMemo, useRef, useState } from "react";
import type { Project } from "../../backend/types";
import { buildHierarchy, layoutMap, type CardHierarchy, type Point } from "../layout";
import { layoutJob, neighbourhood, viewHeights, type LayoutResult } from "./layoutJob";
import { LayoutRunner, layoutWorker } from "./layoutRunner";
import { mapGeometry, placeMap } from "./mapGeometry";
import type { Measured } from "./useCardElements";

// From this many cards on, the layout runs on the worker.
export const WORKER_LAYOUT_CARDS = 10_000;
// How many cards the first view shows while a large map is being laid out.
const NEIGHBOURHOOD_CARDS = 600;

interface Finished {
  serial: number;
  projectId: string;
  result: LayoutResult;
}

export function useMapLayout(
  project: Project,
  measured: ReadonlyMap<string, Measured>,
  expandedBodies: boolean,
  preset: number,
  drag: { id: string; preview: Point } | null,
) {
  const large = project.cards.length >= WORKER_LAYOUT_CARDS;

  // Large maps: one runner for the canvas's life, a job for every change of what it reads.
  const [finished, setFinished] = useState<Finished | null>(null);
  const [asked, setAsked] = useState<{ serial: number; inputs: unknown } | null>(null);
  const [runner, setRunner] = useState<LayoutRunner | null>(null);
  useEffect(() => {
    if (!large) return;
    const made = new LayoutRunner(
      (serial, result) => setFinished({ serial, projectId: result.projectId, result }),
      layoutWorker,
    );
    setRunner(made);
    return () => made.dispose();
  }, [large]);
  const inputs = useMemo(
    () => ({ project, measured, expandedBodies, preset }),
    [project, measured, expandedBodies, preset],
  );
  const early = useRef<{ project: Project; hierarchy: CardHierarchy } | null>(null);
  useEffect(() => {
    if (!runner || !large) return;
    // Handed over once the frame in hand and the one after it are painted, since
    // collecting and copying the job holds the thread a while: the first picture is on screen
    // before then. Inputs that change again before then make one job, not two. The hierarchy
    // follows a frame later, so that the page paints and hears input in between.
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        timer = setTimeout(handOver, 0);
      });
    });
    const handOver = () => {
      const job = layoutJob(inputs.project, inputs.measured, inputs.expandedBodies, inputs.preset);
      setAsked({ serial: runner.run(job), inputs });
      if (early.current?.project === inputs.project) return;
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => {
          if (early.current?.project !== inputs.project)
            early.current = { project: inputs.project, hierarchy: buildHierarchy(inputs.project, true) };
        }, 0);
      });
    };
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [runner, large, inputs]);
  const done = large && finished !== null && finished.projectId === project.projectId ? finished : null;
  const provisional = large && done === null;

  // What the layout works on: the whole map, or its neighbourhood of the root for now.
  const shown = useMemo(
    () => (provisional ? neighbourhood(project, NEIGHBOURHOOD_CARDS) : project),
    [provisional, project],
  );

  const hierarchy: CardHierarchy = useMemo(() => {
    if (early.current?.project === shown) return early.current.hierarchy;
    const made = buildHierarchy(shown, true);
    if (shown === project) early.current = { project, hierarchy: made };
    return made;
  }, [shown, project]);
  const heights = useMemo(
    () => (done ? done.result.heights : viewHeights(shown.cards, measured, expandedBodies)),
    [done, shown, measured, expandedBodies],
  );
  // The worker's layout before placing is read only to place a dragged card.
  const layout = useMemo(
    () => (done ? null : layoutMap(shown, hierarchy.edges, heights, preset)),
    [done, shown, hierarchy, heights, preset],
  );
  const placement = useMemo(
    () =>
      done && drag === null ? done.result.placement : placeMap(shown, layout ?? done!.result.layout, heights, drag),
    [done, shown, layout, heights, drag],
  );
  const geometry = useMemo(
    () =>
      done && drag === null
        ? mapGeometry(shown, placement, heights, expandedBodies, done.result.basis, done.result.cells)
        : mapGeometry(shown, placement, heights, expandedBodies),
    [done, drag, shown, placement, heights, expandedBodies],
  );
  // Whether what is shown is the layout of the map as it is now.
  const current =
    !large || (done !== null && asked !== null && done.serial === asked.serial && asked.inputs === inputs);
  return { hierarchy, heights, placement, geometry, provisional, current };
}
