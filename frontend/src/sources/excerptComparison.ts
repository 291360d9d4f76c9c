// How the snapshot stored on a card compares with the excerpt as it is in the file now.

import type { Source, SourceReadView } from "../backend/types";
import { lineDiff, normaliseBreaks, type LineDiff } from "../diff/lineDiff";

export type Comparison =
  | { kind: "unresolved" }
  | { kind: "moved"; from: number; to: number }
  | { kind: "same"; partial: boolean }
  | { kind: "diff"; diff: LineDiff; partial: boolean };

// A read that carries no excerpt holds only the part of the fragment that could be found.
export const isPartialRead = (read: SourceReadView) => read.source.excerpt == null;

export function compareExcerpt(snapshot: Source, read: SourceReadView): Comparison {
  if (snapshot.startLine != null && read.source.startLine == null) return { kind: "unresolved" };
  const before = normaliseBreaks(snapshot.excerpt ?? "");
  const after = normaliseBreaks(read.content);
  const partial = isPartialRead(read);
  if (before === after) {
    const from = snapshot.startLine;
    const to = read.source.startLine;
    if (!partial && from != null && to != null && from !== to) return { kind: "moved", from, to };
    return { kind: "same", partial };
  }
  return { kind: "diff", diff: lineDiff(before, after, snapshot.startLine ?? 1, read.source.startLine ?? 1), partial };
}

// The changes tab carries a mark when the text or the line range moved away from the snapshot.
export function differsFromSnapshot(snapshot: Source, read: SourceReadView): boolean {
  return (
    normaliseBreaks(snapshot.excerpt ?? "") !== normaliseBreaks(read.content) ||
    (snapshot.startLine ?? null) !== (read.source.startLine ?? null) ||
    (snapshot.endLine ?? null) !== (read.source.endLine ?? null)
  );
}
