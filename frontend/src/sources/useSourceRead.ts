// The read of one citation's excerpt while a fragment is open, and once it is here the read ahead
// of the neighbouring citations.

import { useEffect, useState } from "react";
import type { ReadState, SourcesPanelController } from "./panelController";
import type { CitationRef } from "./sourceReads";

const PREFETCH_AFTER_MS = 120;

// `citation` is null when the file's folder is not linked: there is nothing to read then.
export function useSourceRead(
  controller: SourcesPanelController,
  citation: CitationRef | null,
  neighbours: readonly CitationRef[],
): { read: ReadState; reload: () => void } {
  const [read, setRead] = useState<ReadState>({ status: "loading" });
  const [attempt, setAttempt] = useState(0);
  const cardId = citation?.cardId ?? null;
  const index = citation?.index ?? null;

  useEffect(() => {
    if (cardId === null || index === null) return;
    return controller.read({ cardId, index }, attempt > 0, setRead);
  }, [controller, cardId, index, attempt]);

  // The neighbours are named by their value; a new array with the same citations is no change.
  const neighbourKey = JSON.stringify(neighbours.map((ref) => [ref.cardId, ref.index]));
  useEffect(() => {
    if (read.status !== "read") return;
    const refs = (JSON.parse(neighbourKey) as [string, number][]).map(([cardId, index]) => ({ cardId, index }));
    const timer = setTimeout(() => void controller.readAhead(refs), PREFETCH_AFTER_MS);
    return () => clearTimeout(timer);
  }, [read, controller, neighbourKey]);

  return { read, reload: () => setAttempt((n) => n + 1) };
}
