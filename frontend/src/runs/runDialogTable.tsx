// The dialogs of the long runs: research, a topic study, regeneration and the refresh report.
// The first three show their run's progress in place of their form.

import type { DialogRenderers } from "../app/DialogHost";
import type { DialogScreen } from "../app/dialogScreen";
import { isEmptyMap } from "../project/emptyMap";
import { RefreshReport, RegenerateDialog, ResearchDialog, TopicDialog, type RunState } from "./RunDialogs";
import type { RunController } from "./runController";

export function runDialogs(screen: DialogScreen, runs: RunController, run: RunState | null): DialogRenderers {
  const { view, linkedView, cardsById, closeDialog } = screen;
  return {
    research: () =>
      linkedView ? (
        <ResearchDialog
          view={linkedView}
          placeholderMap={isEmptyMap(linkedView.project)}
          run={run}
          onSubmit={runs.research}
          onClose={closeDialog}
        />
      ) : null,
    topic: (request) => {
      const card = cardsById.get(request.cardId);
      if (!view || !card) return null;
      return (
        <TopicDialog
          view={view}
          card={card}
          newMap={false}
          passage={request.passage}
          run={run}
          onSubmit={(input) => runs.studyCard(card.id, input)}
          onClose={closeDialog}
        />
      );
    },
    regenerate: (request) => {
      const card = cardsById.get(request.cardId);
      if (!view || !card) return null;
      return (
        <RegenerateDialog
          view={view}
          card={card}
          run={run}
          onSubmit={(input) => runs.regenerate(card.id, input)}
          onClose={closeDialog}
        />
      );
    },
    refresh: (request) => (
      <RefreshReport
        summary={request.summary}
        staleTitles={request.staleTitles}
        errors={request.errors}
        onClose={closeDialog}
      />
    ),
  };
}
