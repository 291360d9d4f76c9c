// The route: the card ids from a root card to the card in focus, with a forward list for the
// back and forward buttons.

import type { Project } from "../backend/types";

export const ROUTE_LIMIT = 80;

// A card that occurs again cuts the route after its first occurrence; a route longer than the
// limit keeps its first card and the last ones.
export function normaliseRoute(route: readonly string[]): string[] {
  const seen = new Map<string, number>();
  let cut = route.length;
  for (let i = 0; i < route.length; i++) {
    const id = route[i]!;
    if (seen.has(id)) {
      cut = seen.get(id)! + 1;
      break;
    }
    seen.set(id, i);
  }
  const kept = route.slice(0, cut);
  if (kept.length <= ROUTE_LIMIT) return kept;
  return [kept[0]!, ...kept.slice(kept.length - (ROUTE_LIMIT - 1))];
}

// The route a loaded project starts with: its saved route up to the first card that no longer
// exists, or the root card alone.
export function routeOfLoadedProject(project: Project, saved: readonly string[]): string[] {
  const ids = new Set(project.cards.map((card) => card.id));
  const kept: string[] = [];
  for (const id of saved) {
    if (!ids.has(id)) break;
    kept.push(id);
  }
  return kept.length > 0 ? normaliseRoute(kept) : [project.rootCardId];
}

export interface Navigation {
  route: string[];
  // The cards "forward" can return to, the next one first.
  forward: string[];
}

export function goBack(nav: Navigation): Navigation {
  if (nav.route.length <= 1) return nav;
  const last = nav.route[nav.route.length - 1]!;
  return { route: nav.route.slice(0, -1), forward: [last, ...nav.forward] };
}

// Takes the first forward card that is still in the project and not already on the route.
export function goForward(nav: Navigation, cardExists: (id: string) => boolean): Navigation {
  const index = nav.forward.findIndex((id) => cardExists(id) && !nav.route.includes(id));
  if (index < 0) return nav;
  const next = nav.forward[index]!;
  return { route: normaliseRoute([...nav.route, next]), forward: nav.forward.slice(index + 1) };
}

// Keeps the route up to `step` and puts the rest in front of the forward list.
export function goToStep(nav: Navigation, step: number): Navigation {
  if (step < 0 || step >= nav.route.length - 1) return nav;
  return { route: nav.route.slice(0, step + 1), forward: [...nav.route.slice(step + 1), ...nav.forward] };
}

// Opens a card from the focused one: the route grows, the forward list is dropped.
export function goToCard(nav: Navigation, id: string): Navigation {
  return { route: normaliseRoute([...nav.route, id]), forward: [] };
}
