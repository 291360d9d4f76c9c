// Small maps whose layouts the tests keep, and a compact text form of a layout to compare.

import type { Card, Project } from "../../backend/types";
import type { LayoutConnection, MapLayout } from "./geometry";

export function card(id: string, extra: Partial<Card> = {}): Card {
  return { id, title: id, body: "", ...extra };
}

export function project(cards: Card[]): Project {
  return { schemaVersion: 1, projectId: "p", title: "P", rootCardId: cards[0]!.id, cards };
}

export const smallMaps: Record<string, Project> = {
  // A root with two branches, one of them with two children of its own.
  branches: project([
    card("r", { children: ["a", "b"] }),
    card("a", { children: ["a1", "a2"] }),
    card("b"),
    card("a1"),
    card("a2"),
  ]),
  // A root with a three-step sequence, a side branch, and a child under the middle step.
  sequence: project([
    card("r", { children: ["s1", "s2", "s3", "x"], sequence: ["s1", "s2", "s3"] }),
    card("s1"),
    card("s2", { children: ["t"] }),
    card("s3"),
    card("x"),
    card("t"),
  ]),
  // A question about a passage of "a" hangs below it as a branch, not as a chain.
  question: project([
    card("r", { children: ["a", "b"] }),
    card("a"),
    card("b"),
    card("q", { origin: { parentId: "a", selection: "passage", question: "Why?" } }),
  ]),
  // One child after another.
  deep: project([
    card("r", { children: ["c1"] }),
    card("c1", { children: ["c2"] }),
    card("c2", { children: ["c3"] }),
    card("c3"),
  ]),
};

function describeConnection(c: LayoutConnection): string {
  let text = `${c.source}>${c.target} ${c.axis}${c.ordered ? "=" : ""} ${c.lane}`;
  if (c.reverse) text += " rev";
  if (c.branchTurn !== undefined) text += ` turn ${c.branchTurn}`;
  if (c.exitOffset !== undefined) text += ` exit ${c.exitOffset}`;
  if (c.path) text += ` ${c.path.exit} ${c.path.bends.map((b) => `${b.x},${b.y}`).join(" ")}`;
  return text;
}

// "id x,y" per card and one line per connection: source>target, axis ("=" when ordered), lane
// and whatever else it carries.
export function describeLayout(layout: MapLayout): { positions: string; connections: string[] } {
  return {
    positions: [...layout.positions].map(([id, at]) => `${id} ${at.x},${at.y}`).join("  "),
    connections: layout.connections.map(describeConnection),
  };
}
