// The panels beside the workspace's main area: the focused card's details and the map chat in
// the diagram, and the sources.

import type { CardPrompt } from "../backend/types";
import { CardDetailsPanel } from "../map/cards/CardDetailsPanel";
import { SourcesPanel } from "./lazyParts";
import { useCell } from "./stateCell";
import { WorkspaceAssistant } from "./WorkspaceAssistant";
import type { WorkspaceScope } from "./workspaceScope";

export function SidePanels({ scope, prompts }: { scope: WorkspaceScope; prompts: CardPrompt[] | null }) {
  const { backend, c } = scope;
  const { view, linkedView, focused, focusedId, folders, editable } = scope.shown;
  const { mode, sourcesOpen } = scope.state;
  const { assistant, sources, actions } = c;
  const { chatPanelOpen, detailsOpen } = useCell(assistant.cell);
  const sourcesScope = useCell(sources.cell);
  const setDialog = c.dialogs.open;
  return (
    <>
      {detailsOpen && mode === "scheme" && view && focused && (
        <CardDetailsPanel
          view={view}
          card={focused}
          folders={folders}
          editable={editable}
          aiConnected={scope.aiConnected}
          busy={scope.busy}
          prompts={prompts}
          onOpenCard={c.workspace.openCard}
          onOpenSource={(index) => sources.open({ cardId: focused.id, index })}
          onOpenFolders={actions.openFolders}
          onStepOrder={() => setDialog({ type: "sequence", cardId: focused.id })}
          onHistory={() => scope.openHistory(focused.id, [], "card")}
          onRegenerateOptions={() => setDialog({ type: "regenerate", cardId: focused.id })}
          onPrompts={() => setDialog({ type: "prompts", cardId: focused.id })}
          onClose={assistant.closeDetails}
        />
      )}
      {mode === "scheme" && chatPanelOpen && scope.chatKey && <WorkspaceAssistant scope={scope} target="scheme" />}
      {sourcesOpen && linkedView && (
        <SourcesPanel.View
          backend={backend}
          view={linkedView}
          focusedId={focusedId}
          cardIds={sourcesScope.cardIds}
          target={sourcesScope.target}
          stale={scope.stale}
          onShowAll={sources.showAll}
          onOpenCard={sources.openCard}
          onOpenFolders={actions.openFolders}
          onNotice={(text, error) => c.notices.show(text, error)}
          onClose={sources.close}
        />
      )}
    </>
  );
}
