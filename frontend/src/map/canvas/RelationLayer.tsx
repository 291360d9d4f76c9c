// The relations drawn over the plane: one curve per relation near the view, with its arrowheads
// and label, named by the two cards, its kind, direction and label; editable ones open their
// form on a click or Enter.

import type { Card } from "../../backend/types";
import { uiText } from "../../i18n/uiText";
import { displayTitle } from "../cardText";
import type { Point } from "../layout";
import { DIRECTION_KEYS, KIND_KEYS } from "./DiagramTools";
import { arrowAtEnd, arrowAtStart, curveMidpoint, type RelationCurve } from "./relations";

export interface RelationLayerProps {
  curves: RelationCurve[];
  cardsById: ReadonlyMap<string, Card>;
  labels: boolean;
  editable: boolean;
  // A diagram tool is open: the curves are not offered then.
  toolOpen: boolean;
  // Opens the relation form at a point of the view.
  onOpen: (curve: RelationCurve, at: Point) => void;
  // A page point in view coordinates.
  toView: (clientX: number, clientY: number) => Point;
}

export function relationName(curve: RelationCurve, cardsById: ReadonlyMap<string, Card>): string {
  const title = (id: string) => displayTitle(cardsById.get(id) ?? { title: id });
  return [
    title(curve.fromId),
    title(curve.toId),
    uiText(KIND_KEYS[curve.kind]),
    uiText(DIRECTION_KEYS[curve.direction]),
    curve.label,
  ]
    .filter((part) => part !== "")
    .join(" · ");
}

export function RelationLayer({ curves, cardsById, labels, editable, toolOpen, onOpen, toView }: RelationLayerProps) {
  return (
    <svg className="map-relations" aria-hidden={curves.length === 0 ? "true" : undefined}>
      {curves.map((curve) => {
        const d = `M${curve.start.x},${curve.start.y} C${curve.c1.x},${curve.c1.y} ${curve.c2.x},${curve.c2.y} ${curve.end.x},${curve.end.y}`;
        const mid = curveMidpoint(curve);
        const name = relationName(curve, cardsById);
        return (
          <g
            key={`${curve.fromId}\u0000${curve.toId}`}
            className={`map-relation kind-${curve.kind}`}
            role={editable ? "button" : "img"}
            tabIndex={editable && !toolOpen ? 0 : -1}
            aria-label={name}
            aria-disabled={editable && toolOpen ? "true" : undefined}
            onClick={(event) => {
              event.stopPropagation();
              onOpen(curve, toView(event.clientX, event.clientY));
            }}
            onKeyDown={(event) => {
              if (event.key !== "Enter" && event.key !== " ") return;
              event.preventDefault();
              const box = (event.currentTarget as Element).getBoundingClientRect();
              onOpen(curve, toView(box.left + box.width / 2, box.top + box.height / 2));
            }}
          >
            <title>{name}</title>
            <path className="map-relation-hit" d={d} />
            <path className="map-relation-line" d={d} />
            {arrowAtEnd(curve.direction) && <Arrowhead tip={curve.end} from={curve.c2} />}
            {arrowAtStart(curve.direction) && <Arrowhead tip={curve.start} from={curve.c1} />}
            {labels && curve.label !== "" && (
              <text className="map-relation-label" x={mid.x} y={mid.y - 7} textAnchor="middle">
                {curve.label}
              </text>
            )}
          </g>
        );
      })}
    </svg>
  );
}

function Arrowhead({ tip, from }: { tip: Point; from: Point }) {
  const angle = Math.atan2(tip.y - from.y, tip.x - from.x);
  const length = 12;
  const spread = 0.45;
  const a = { x: tip.x - length * Math.cos(angle - spread), y: tip.y - length * Math.sin(angle - spread) };
  const b = { x: tip.x - length * Math.cos(angle + spread), y: tip.y - length * Math.sin(angle + spread) };
  return <path className="map-relation-arrow" d={`M${tip.x},${tip.y} L${a.x},${a.y} L${b.x},${b.y} Z`} />;
}
