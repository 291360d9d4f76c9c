// The cards drawn on the plane: the ones near the view, each stacked by its part (dragged over
// focused over the shade over the rest), with the screen's own content where it has one.

import type { KeyboardEvent, MouseEvent, PointerEvent, ReactNode } from "react";
import type { Card } from "../../backend/types";
import type { LayoutConnection, Point } from "../layout";
import { CanvasCard } from "./CanvasCard";
import { stepTarget } from "./canvasRules";

// What the screen needs to draw a card of its own: the focus, the opened details, the editing,
// and the cards one step back and forward along the map (null when there is none).
export interface CardState {
  focused: boolean;
  details: boolean;
  editing: boolean;
  previous: string | null;
  next: string | null;
}

export interface CanvasCardsProps {
  ids: readonly string[];
  cardsById: Map<string, Card>;
  positions: ReadonlyMap<string, Point>;
  connections: readonly LayoutConnection[];
  focusedId: string | null;
  // The card whose body is still folding away after it lost the focus.
  closingId: string | null;
  draggedId: string | null;
  editingId: string | null;
  details: boolean;
  selected: ReadonlySet<string>;
  stale: ReadonlySet<string>;
  showBodies: boolean;
  tools: boolean;
  // A view over more cards than it mounts shows them far too small to read: but for the focused,
  // the closing and the edited one, they stand as bare boxes, as the others on the bitmap do.
  bare?: boolean;
  // The cards' heights as laid out, which a bare box takes.
  heights?: ReadonlyMap<string, number>;
  renderCardBody?: (card: Card) => ReactNode;
  renderCard?: (card: Card, state: CardState) => ReactNode | null;
  onCardLink: (id: string) => void;
  onClick: (id: string, event: MouseEvent) => void;
  onKeyDown: (id: string, event: KeyboardEvent) => void;
  onGripDown: (id: string, event: PointerEvent) => void;
  onConnect: (id: string) => void;
  onMenu: (id: string, at: Point) => void;
  elementRef: (id: string, element: HTMLElement | null) => void;
}

export function CanvasCards(props: CanvasCardsProps) {
  const { cardsById, focusedId, closingId, draggedId, showBodies } = props;
  const order = (id: string) => {
    // The shade stands at 3: under the focused and the dragged card, over the others.
    if (draggedId === id) return 5;
    if (id === focusedId) return 4;
    if (id === closingId) return 2;
    return showBodies ? 1 : 0;
  };
  // A large map's layout may still hold a card the map no longer has.
  return props.ids.flatMap((id) => {
    const card = cardsById.get(id);
    if (!card) return [];
    const focused = id === focusedId;
    const revealed = focused || id === closingId;
    const body = showBodies ? "full" : revealed ? "reveal" : "none";
    // Bare, nothing of the card shows but its box.
    const bare = props.bare && !revealed && id !== props.editingId && id !== draggedId;
    return (
      <CanvasCard
        key={id}
        card={card}
        position={props.positions.get(id)!}
        z={order(id)}
        focused={focused}
        selected={props.selected.has(id)}
        stale={!bare && props.stale.has(id)}
        body={bare ? "none" : body}
        tools={!bare && props.tools && draggedId === null}
        dragging={draggedId === id}
        bare={bare ? (props.heights?.get(id) ?? 110) : undefined}
        renderBody={props.renderCardBody}
        content={
          bare
            ? null
            : (props.renderCard?.(card, {
                focused,
                details: focused && props.details,
                editing: id === props.editingId,
                previous: focused ? stepTarget(id, "back", props.connections, cardsById) : null,
                next: focused ? stepTarget(id, "forward", props.connections, cardsById) : null,
              }) ?? null)
        }
        onCardLink={props.onCardLink}
        onClick={props.onClick}
        onKeyDown={props.onKeyDown}
        onGripDown={props.onGripDown}
        onConnect={props.onConnect}
        onMenu={props.onMenu}
        elementRef={props.elementRef}
      />
    );
  });
}
