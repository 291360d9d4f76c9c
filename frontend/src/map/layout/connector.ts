// The polyline of one hierarchy connection between two placed cards.

import { cardWidth, type LayoutConnection, type Point } from "./geometry";

export interface PlacedCard {
  position: Point;
  height: number;
}

export function connectorPoints(
  connection: LayoutConnection,
  source: PlacedCard,
  target: PlacedCard,
  ports?: { start?: Point; end?: Point },
): Point[] {
  const s = source.position;
  const t = target.position;
  const centreX = s.x + cardWidth / 2;
  const targetCentreX = t.x + cardWidth / 2;
  const targetCentreY = t.y + target.height / 2;
  const exitOffset = connection.exitOffset ?? 0;
  const points: Point[] = [];

  if (connection.path) {
    const { exit, bends } = connection.path;
    const start =
      ports?.start ??
      (exit === "left"
        ? { x: s.x, y: s.y + source.height / 2 }
        : { x: centreX + exitOffset, y: exit === "top" ? s.y : s.y + source.height });
    const end = ports?.end ?? { x: targetCentreX, y: t.y };
    points.push(start);
    const first = bends[0];
    if (first) points.push(exit === "left" ? { x: s.x + first.x, y: start.y } : { x: start.x, y: s.y + first.y });
    for (const bend of bends) points.push({ x: s.x + bend.x, y: s.y + bend.y });
    points.push({ x: end.x, y: points[points.length - 1]!.y }, end);
  } else if (connection.axis === "x") {
    const reverse = connection.reverse === true;
    const laneX = s.x + connection.lane;
    const end = ports?.end ?? { x: reverse ? t.x + cardWidth : t.x, y: targetCentreY };
    if (connection.branchTurn !== undefined) {
      const start = ports?.start ?? { x: centreX, y: s.y + source.height };
      points.push(start, { x: start.x, y: s.y + connection.branchTurn });
    } else {
      points.push(ports?.start ?? { x: reverse ? s.x : s.x + cardWidth, y: s.y + source.height / 2 });
    }
    const turnY = points[points.length - 1]!.y;
    points.push({ x: laneX, y: turnY }, { x: laneX, y: end.y }, end);
  } else {
    const reverse = connection.reverse === true;
    const laneY = s.y + connection.lane;
    const end = ports?.end ?? { x: targetCentreX, y: reverse ? t.y + target.height : t.y };
    if (connection.branchTurn !== undefined) {
      const start = ports?.start ?? { x: s.x + cardWidth, y: s.y + source.height / 2 };
      points.push(start, { x: s.x + connection.branchTurn, y: start.y });
    } else {
      points.push(ports?.start ?? { x: centreX + exitOffset, y: reverse ? s.y : s.y + source.height });
    }
    const turnX = points[points.length - 1]!.x;
    points.push({ x: turnX, y: laneY }, { x: end.x, y: laneY }, end);
  }

  // Repeated points dropped in place.
  let kept = 1;
  for (let i = 1; i < points.length; i++) {
    const point = points[i]!;
    const last = points[kept - 1]!;
    if (point.x !== last.x || point.y !== last.y) points[kept++] = point;
  }
  points.length = kept;
  return points;
}
