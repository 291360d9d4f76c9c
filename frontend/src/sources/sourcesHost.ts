// The sources panel as the main screen hosts it: what it covers (null: the whole map), the entry
// it opens at, and the way back to it from a card opened out of the sources review.

import { StateCell } from "../app/stateCell";
import type { WorkspaceController } from "../app/workspaceController";
import { ReviewChecks, type ReviewVersion } from "./catalog";

export type SourcesTarget = { cardId: string; index: number } | { url: string };

export interface ReviewReturn {
  version: ReviewVersion;
  itemKey: string;
}

export interface SourcesView {
  cardIds: string[] | null;
  target: SourcesTarget | null;
  // A card opened from the sources review, with the way back to the panel.
  reviewReturn: ReviewReturn | null;
}

export interface SourcesHostDeps {
  workspace: WorkspaceController;
  // Settles once the panel's module is here.
  panelReady(): Promise<unknown>;
  storage(): Storage | null;
}

export class SourcesHost {
  readonly cell = new StateCell<SourcesView>({ cardIds: null, target: null, reviewReturn: null });

  constructor(private readonly deps: SourcesHostDeps) {}

  // The panel opens once its module is here, so it shows no loading state in between.
  open = (target: SourcesTarget | null = null, cardIds: string[] | null = null): void =>
    void this.deps.panelReady().then(() => {
      this.cell.set({ cardIds, target });
      this.deps.workspace.setSourcesOpen(true);
    });

  close = (): void => this.deps.workspace.setSourcesOpen(false);

  toggle = (): void => (this.deps.workspace.state.sourcesOpen ? this.close() : this.open());

  showAll = (): void => this.cell.set({ cardIds: null, target: null });

  // A card chosen in the panel opens in the reading view; one from an unchecked review item
  // offers the way back.
  openCard = (cardId: string, review: (ReviewReturn & { checked: boolean }) | null | undefined): void => {
    const { workspace } = this.deps;
    workspace.setSourcesOpen(false);
    workspace.applyMode("reading");
    workspace.openCard(cardId);
    this.cell.set({
      reviewReturn: review && !review.checked ? { version: review.version, itemKey: review.itemKey } : null,
    });
  };

  // Back to the panel over what it covered, marking the review item checked when asked to.
  returnToReview = (markChecked: boolean): void => {
    const { reviewReturn, cardIds } = this.cell.get();
    if (markChecked && reviewReturn)
      new ReviewChecks(this.deps.storage()).set(reviewReturn.version, reviewReturn.itemKey, true);
    this.cell.set({ reviewReturn: null });
    this.open(null, cardIds);
  };
}
