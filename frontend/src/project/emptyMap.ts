import type { Project } from "../backend/types";

// The start hints a new map's root card carries until research fills the map.
const PLACEHOLDER_BODIES: ReadonlySet<string> = new Set([
  "Начните исследование, чтобы построить карту проекта.",
  "Start research to build the project map.",
  "Запустите ресерч, чтобы построить карту проекта.",
  "Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.",
]);

// True while the map holds nothing but its start hint and question cards.
export function isEmptyMap(project: Project): boolean {
  const root = project.cards.find((card) => card.id === project.rootCardId);
  if (!root || !PLACEHOLDER_BODIES.has(root.body)) return false;
  return project.cards.every(
    (card) => card.id === project.rootCardId || (card.origin !== undefined && card.origin !== null),
  );
}
