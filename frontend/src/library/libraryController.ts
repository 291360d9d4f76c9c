// The project library as last read from the back-end, hidden projects included; only the newest
// of overlapping reads lands, and a failed first read shows an empty library.

import { StateCell } from "../app/stateCell";
import type { BackendClient } from "../backend/client";
import type { ProjectSummary } from "../backend/types";
import { ReplySequence } from "./libraryFilter";

export class LibraryController {
  readonly cell = new StateCell<{ projects: ProjectSummary[] | null }>({ projects: null });
  readonly sequence = new ReplySequence();
  // Projects being removed; the chat sync leaves them alone meanwhile.
  readonly removing = new Set<string>();

  constructor(
    private readonly backend: Pick<BackendClient, "list">,
    private readonly fail: (error: unknown) => void,
  ) {}

  get projects(): ProjectSummary[] | null {
    return this.cell.get().projects;
  }

  got = (projects: ProjectSummary[]): void => this.cell.set({ projects });

  // Answers the new list, or null when it failed or a newer read overtook it.
  reload = async (): Promise<ProjectSummary[] | null> => {
    const ticket = this.sequence.next();
    try {
      const list = await this.backend.list();
      if (!this.sequence.isLatest(ticket)) return null;
      this.got(list);
      return list;
    } catch (error) {
      if (this.sequence.isLatest(ticket)) {
        this.fail(error);
        if (this.projects === null) this.got([]);
      }
      return null;
    }
  };

  // Runs a removal with the project marked as being removed.
  whileRemoving<T>(id: string, remove: () => Promise<T>): Promise<T> {
    this.removing.add(id);
    return remove().finally(() => this.removing.delete(id));
  }
}
