// The elements of the cards the canvas draws, and their measured heights: each card reports its
// heading and its height with the body fully open, gathered into one update per display frame.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Card } from "../../backend/types";
import { estimateCardHeight, estimateHeadingHeight } from "../layout";

export interface Measured {
  heading: number;
  full: number | null;
}

export function headingEstimate(card: Card): number {
  return estimateHeadingHeight(card);
}

// The card's height with its body fully open: what it shows now, with the part of the body that
// the reveal still hides added back. The action row and an edit error count, so that focusing
// never leaves them under the footer.
function openedHeight(card: HTMLElement, body: HTMLElement): number {
  const clip = body.closest<HTMLElement>(".map-card-body-clip") ?? body;
  return card.offsetHeight - clip.offsetHeight + body.scrollHeight;
}

// A new measure that matters: one that differs from the last, or, for a card measured the first
// time, from its estimate (so panning over well-estimated cards lays nothing out again).
function changed(old: Measured | undefined, value: Measured, card: Card | undefined): boolean {
  const full = value.full ?? old?.full ?? null;
  if (!old)
    return !(
      card &&
      Math.abs(value.heading - headingEstimate(card)) < 1 &&
      (full === null || Math.abs(full - estimateCardHeight(card)) < 1)
    );
  return !(
    Math.abs(old.heading - value.heading) < 1 &&
    (old.full === full || (old.full !== null && full !== null && Math.abs(old.full - full) < 1))
  );
}

export function useCardElements(cardsById: ReadonlyMap<string, Card>) {
  const [measured, setMeasured] = useState<Map<string, Measured>>(() => new Map());
  const cardElements = useRef(new Map<string, HTMLElement>());
  const cards = useRef(cardsById);
  cards.current = cardsById;

  const observer = useMemo(() => {
    if (typeof ResizeObserver === "undefined") return null;
    let pending = new Map<string, Measured>();
    let frame: number | null = null;
    return new ResizeObserver((entries) => {
      for (const entry of entries) {
        const element = entry.target as HTMLElement;
        const id = element.dataset["cardId"];
        if (!id) continue;
        const header = element.querySelector<HTMLElement>(".map-card-header");
        const body = element.querySelector<HTMLElement>(".map-card-body");
        if (!header || header.offsetHeight === 0) continue;
        // The card's own border counts, as the layout's estimate does.
        const heading = header.offsetHeight + element.offsetHeight - element.clientHeight;
        pending.set(id, { heading, full: body ? openedHeight(element, body) : null });
      }
      if (frame !== null || pending.size === 0) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        const taken = pending;
        pending = new Map();
        setMeasured((previous) => {
          let next: Map<string, Measured> | null = null;
          for (const [id, value] of taken) {
            const old = previous.get(id);
            if (!changed(old, value, cards.current.get(id))) continue;
            next ??= new Map(previous);
            next.set(id, { heading: value.heading, full: value.full ?? old?.full ?? null });
          }
          return next ?? previous;
        });
      });
    });
  }, []);
  useEffect(() => () => observer?.disconnect(), [observer]);

  const elementRef = useCallback(
    (id: string, element: HTMLElement | null) => {
      const before = cardElements.current.get(id);
      if (before && before !== element) observer?.unobserve(before);
      if (element) {
        cardElements.current.set(id, element);
        observer?.observe(element);
      } else cardElements.current.delete(id);
    },
    [observer],
  );

  return { measured, cardElements, elementRef };
}
