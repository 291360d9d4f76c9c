// One card on the canvas: its layer icon, display title, stale warning and, when opened, its
// body; the grip, connect and actions tools sit on its edge.

import { Check, GripVertical, Link2, MoreHorizontal, TriangleAlert } from "lucide-react";
import { memo, type KeyboardEvent, type MouseEvent, type PointerEvent, type ReactNode } from "react";
import type { Card } from "../../backend/types";
import { uiText } from "../../i18n/uiText";
import { LayerIcon } from "../../icons/layerIcons";
import { Markdown } from "../../markdown/markdown";
import { displayTitle } from "../cardText";
import type { Point } from "../layout";

export interface CanvasCardProps {
  card: Card;
  position: Point;
  z: number;
  focused: boolean;
  selected: boolean;
  stale: boolean;
  // "full" shows the body as it is; "reveal" opens it as far as the camera's reveal says.
  body: "none" | "full" | "reveal";
  tools: boolean;
  dragging: boolean;
  // A bare box of this height: the card's element without its header, body or tools.
  bare?: number;
  renderBody?: (card: Card) => ReactNode;
  // Replaces the header and body when given.
  content?: ReactNode;
  onCardLink: (id: string) => void;
  onClick: (id: string, event: MouseEvent) => void;
  onKeyDown: (id: string, event: KeyboardEvent) => void;
  onGripDown: (id: string, event: PointerEvent) => void;
  onConnect: (id: string) => void;
  onMenu: (id: string, at: Point) => void;
  elementRef: (id: string, element: HTMLElement | null) => void;
}

function CanvasCardView(props: CanvasCardProps) {
  const { card, position, focused, selected, stale, body, tools } = props;
  const title = displayTitle(card);
  const className = [
    "map-card",
    focused && "is-focused",
    selected && "is-selected",
    props.dragging && "is-dragging",
    body !== "none" && "has-body",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <article
      ref={(element) => props.elementRef(card.id, element)}
      className={className}
      data-card-id={card.id}
      style={{
        transform: `translate(${position.x}px, ${position.y}px)`,
        zIndex: props.z,
        height: props.bare === undefined ? undefined : props.bare,
      }}
      tabIndex={0}
      aria-label={title}
      aria-current={focused ? "true" : undefined}
      onClick={(event) => props.onClick(card.id, event)}
      onKeyDown={(event) => props.onKeyDown(card.id, event)}
    >
      {props.bare === undefined && (
        <>
          {props.content ?? (
            <>
              <header className="map-card-header">
                <span className="map-card-icon">
                  <LayerIcon name={card.layerIcon} size={22} />
                </span>
                <h3 className="map-card-title">{title}</h3>
                {stale && (
                  <span
                    className="map-card-stale"
                    role="img"
                    aria-label={uiText("cardSourcesChanged")}
                    title={uiText("cardSourcesChangedHint")}
                  >
                    <TriangleAlert size={20} aria-hidden="true" />
                  </span>
                )}
                {selected && (
                  <span className="map-card-check" aria-hidden="true">
                    <Check size={18} />
                  </span>
                )}
              </header>
              {body !== "none" && (
                // A new clip per mode: the opened one carries the reveal's inline height.
                <div
                  key={body}
                  className={body === "reveal" ? "map-card-body-clip is-revealing" : "map-card-body-clip"}
                >
                  <div className="map-card-body">
                    {props.renderBody ? (
                      props.renderBody(card)
                    ) : (
                      <Markdown text={card.body} onCardLink={props.onCardLink} />
                    )}
                  </div>
                </div>
              )}
            </>
          )}
          {tools && (
            <div className="map-card-tools" onClick={(event) => event.stopPropagation()}>
              <button
                type="button"
                className="map-card-tool map-card-grip"
                aria-label={uiText("dragCard")}
                title={uiText("dragCard")}
                onPointerDown={(event) => props.onGripDown(card.id, event)}
              >
                <GripVertical size={18} aria-hidden="true" />
              </button>
              <button
                type="button"
                className="map-card-tool"
                aria-label={uiText("connectToCard")}
                title={uiText("connectToCard")}
                onClick={() => props.onConnect(card.id)}
              >
                <Link2 size={18} aria-hidden="true" />
              </button>
              <button
                type="button"
                className="map-card-tool"
                aria-label={uiText("cardActionsMenu", title)}
                title={uiText("cardActionsMenu", title)}
                onClick={(event) => {
                  const rect = event.currentTarget.getBoundingClientRect();
                  props.onMenu(card.id, { x: rect.left, y: rect.bottom });
                }}
              >
                <MoreHorizontal size={18} aria-hidden="true" />
              </button>
            </div>
          )}
        </>
      )}
    </article>
  );
}

export const CanvasCard = memo(CanvasCardView);
