// Which projects the library shows, and a numbering of list replies so a late reply does not
// overwrite a newer one.

import type { ProjectSummary } from "../backend/types";

const LINK_PROJECT = /^link-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// A project that came from a project link shared with the user.
export function isLinkProject(id: string): boolean {
  return LINK_PROJECT.test(id);
}

export interface LibraryContext {
  // Ids of the user's current project links.
  linkedProjectIds: ReadonlySet<string>;
  // Whether a project has a chat worth keeping it listed for: open, or closed less than 72 hours
  // ago, with a title, stored messages or queued messages.
  hasLiveChat: (projectId: string) => boolean;
}

export function filterLibrary(list: readonly ProjectSummary[], context: LibraryContext): ProjectSummary[] {
  return list.filter((project) => {
    const linked = context.linkedProjectIds.has(project.id);
    if (isLinkProject(project.id) && project.access !== "owner") return linked;
    return project.cardCount > 0 || linked || context.hasLiveChat(project.id);
  });
}

// Numbers requests; `isLatest` tells whether a reply still belongs to the newest one.
export class ReplySequence {
  private latest = 0;

  next(): number {
    return ++this.latest;
  }

  isLatest(ticket: number): boolean {
    return ticket === this.latest;
  }
}
