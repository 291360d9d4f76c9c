// Where the notice sits: bottom right, raised above every input it would otherwise cover (a
// composer, a follow-up field, the Connect AI button), so they stay visible and usable.

export interface Span {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

// Space kept between the notice and what it avoids.
export const NOTICE_GAP = 12;

// The notice's distance from the bottom of the view: at least `base`, and above each of `avoid`
// that shares columns with the notice and is in view. When that would push the notice out of the
// top of the view it stays at `base` (nothing sensible is left to avoid there).
export function noticeBottom(
  notice: { left: number; right: number; height: number },
  avoid: readonly Span[],
  viewHeight: number,
  base: number,
): number {
  let bottom = base;
  for (const box of avoid) {
    const shown = box.bottom > box.top && box.top < viewHeight && box.bottom > 0;
    const overlaps = box.left < notice.right && box.right > notice.left;
    if (shown && overlaps) bottom = Math.max(bottom, viewHeight - box.top + NOTICE_GAP);
  }
  return bottom + notice.height > viewHeight ? base : bottom;
}
