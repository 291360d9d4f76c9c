// A made-up map of any size for layout tests and benchmarks: branches of mixed width and depth,
// sequences, question cards, cards linked from bodies and a few cards with two parents.

import type { Card, Project } from "../backend/types";

// A small linear congruential generator, so that a seed always gives the same map.
function random(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 2 ** 32;
  };
}

export function generatedMap(size: number, seed = 1): Project {
  const next = random(seed);
  const cards: Card[] = [];
  for (let i = 0; i < size; i++) {
    const lines = Math.floor(next() * 5);
    const body = Array.from({ length: lines }, (_, line) =>
      line % 3 === 2 ? "" : "word ".repeat(1 + Math.floor(next() * 30)),
    ).join("\n");
    cards.push({ id: `c${i}`, title: `Card ${i}`, body, children: [] });
  }
  for (let i = 1; i < size; i++) {
    // Most cards hang near the top, some deep down a branch.
    const parent = Math.floor(next() * i * (next() < 0.5 ? 1 : 0.2));
    cards[parent]!.children!.push(`c${i}`);
  }
  for (const card of cards) {
    const children = card.children!;
    if (children.length > 1 && next() < 0.4)
      card.sequence = children.slice(0, 1 + Math.floor(next() * children.length));
    // Some cards name their children only by linking to them.
    if (children.length > 0 && next() < 0.2) {
      card.body += "\n" + children.map((id) => `[${id}](card:${id})`).join(" ");
      card.children = null;
    }
  }
  for (let i = 1; i < size; i++) {
    if (next() < 0.08)
      cards[i]!.origin = {
        parentId: `c${Math.floor(next() * i)}`,
        selection: next() < 0.5 ? "passage" : "",
        question: "Why?",
      };
    if (next() < 0.03) cards[Math.floor(next() * size)]!.children?.push(`c${i}`);
  }
  return { schemaVersion: 1, projectId: "generated", title: "Generated", rootCardId: "c0", cards };
}
