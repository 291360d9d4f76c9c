// The dialogs about the map's cards: finding a card, the order of a card's steps, the prompts it
// was written with, and the history of the project, a card or a selection.

import type { DialogRenderers } from "../../app/DialogHost";
import type { DialogScreen } from "../../app/dialogScreen";
import { lazyModule } from "../../app/lazyModule";
import type { CardPrompt } from "../../backend/types";
import { uiText } from "../../i18n/uiText";
import { CardPromptsDialog } from "./CardDetailsPanel";
import { CardSearchDialog } from "./CardSearchDialog";
import { StepOrderDialog } from "./StepOrderDialog";

export const HistoryDialog = lazyModule(
  () => uiText("projectHistory"),
  () => import("../../history/HistoryDialog"),
);

export interface CardDialogDeps {
  openCard: (id: string) => void;
  saveSequence: (cardId: string, sequence: string[]) => Promise<void>;
  // The focused card's prompts, once read.
  prompts: CardPrompt[] | null;
}

export function cardDialogs(screen: DialogScreen, deps: CardDialogDeps): DialogRenderers {
  const { backend, busy, view, project, cardsById, setDialog, closeDialog } = screen;
  return {
    history: (request) =>
      view ? (
        <HistoryDialog.View
          backend={backend}
          view={view}
          cardId={request.cardId}
          selection={request.selection}
          initialScope={request.scope}
          onClose={closeDialog}
        />
      ) : null,
    "card-search": () =>
      project ? (
        <CardSearchDialog
          project={project}
          onChoose={(id) => {
            setDialog(null);
            deps.openCard(id);
          }}
          onClose={closeDialog}
        />
      ) : null,
    sequence: (request) => {
      const card = cardsById.get(request.cardId);
      return project && card ? (
        <StepOrderDialog
          project={project}
          card={card}
          busy={busy}
          onSave={(sequence) => deps.saveSequence(card.id, sequence)}
          onClose={closeDialog}
        />
      ) : null;
    },
    prompts: (request) => {
      const card = cardsById.get(request.cardId);
      return card && deps.prompts ? (
        <CardPromptsDialog card={card} prompts={deps.prompts} onClose={closeDialog} />
      ) : null;
    },
  };
}
