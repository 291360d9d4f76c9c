// The diagram of what is open: the canvas over the map with every card's body, the card opened
// for editing or details, and the canvas's requests (sources, history, documents, branches).

import { useCallback, useMemo } from "react";
import type { Card, Project } from "../backend/types";
import type { CardOperations } from "../map/cards/CardView";
import type { SelectionQuestion } from "../map/cards/QuestionPopup";
import { displayTitle } from "../map/cardText";
import { isEmptyMap } from "../project/emptyMap";
import { CardView, MapCanvas, Markdown } from "./lazyParts";
import { goToCard } from "./route";
import type { WorkspaceScope } from "./workspaceScope";

export function DiagramView({ scope, project }: { scope: WorkspaceScope; project: Project }) {
  const { backend, c, explanations, stale, aiConnected, busy, busyLabel } = scope;
  const { open, nav, cardsById, editable, focusedId } = scope.shown;
  const { preset, selection, editingCard } = scope.state;
  const { workspace, assistant, actions, runs, canvas, notices, fail } = c;
  const { openCard } = workspace;
  const openSources = c.sources.open;
  const setDialog = c.dialogs.open;
  const { openHistory } = scope;

  const askAboutSelection = useCallback(
    (cardId: string, asked: SelectionQuestion) =>
      void assistant.askAboutPassage(cardId, asked.question, asked.passage).catch(fail),
    [assistant, fail],
  );
  const cardOperations = useMemo<CardOperations>(
    () => ({
      open: openCard,
      edit: workspace.setEditing,
      cancelEdit: () => workspace.setEditing(null),
      save: actions.saveCard,
      question: askAboutSelection,
      openSource: (cardId, index) => openSources({ cardId, index }),
      openWebSource: (url) => backend.openWebSource(url),
      connectAi: () => setDialog({ type: "connect-ai" }),
      history: (cardId) => openHistory(cardId, [], "card"),
      research: (cardId) => {
        const current = workspace.state.open;
        if (current.kind !== "project") return;
        if (isEmptyMap(current.view.project)) setDialog({ type: "research" });
        else setDialog({ type: "topic", cardId, passage: null });
      },
      regenerate: (cardId, withOptions) => {
        if (withOptions) setDialog({ type: "regenerate", cardId });
        else runs.regenerate(cardId, { note: null, depth: 0, deepResearch: false }).catch(fail);
      },
      previous: () => void canvas.current?.stepCard("back"),
      next: () => void canvas.current?.stepCard("forward"),
    }),
    [workspace, canvas, openCard, actions, askAboutSelection, openSources, backend, openHistory, setDialog, runs, fail],
  );
  // Every card's body on the canvas with its explanations and source marks.
  const renderCardBody = useCallback(
    (card: Card) => (
      <Markdown
        text={card.body}
        onCardLink={openCard}
        explanations={explanations.get(card.id)}
        sources={card.sources}
        onOpenSource={(index) => openSources({ cardId: card.id, index })}
        openWebSource={(url) => backend.openWebSource(url)}
      />
    ),
    [openCard, explanations, openSources, backend],
  );

  return (
    <MapCanvas
      ref={canvas}
      project={project}
      route={open.kind === "project" ? nav.route : [project.rootCardId]}
      stale={scope.staleIds}
      editable={editable}
      busyLabel={busyLabel}
      preset={preset}
      emptyDiagram={open.kind === "draft" || isEmptyMap(project)}
      selection={open.kind === "project" ? selection : undefined}
      onSelectionChange={workspace.changeSelection}
      onOpenCard={(id) => open.kind === "project" && workspace.navigate(goToCard(workspace.state.nav, id))}
      onEditDiagram={async (edit) => {
        await actions.applyDiagramEdit(edit);
      }}
      onNotice={(text, error) => notices.show(text, error)}
      onSources={(cardIds) => openSources(null, cardIds.length > 0 ? cardIds : null)}
      onHistory={(cardIds) => openHistory(focusedId, cardIds, "selection")}
      editingCardId={editingCard}
      onEditCard={workspace.setEditing}
      onOpenSearch={() => open.kind === "project" && setDialog({ type: "card-search" })}
      onOpenDetails={assistant.toggleDetails}
      onOpenChat={open.kind === "project" ? assistant.toggleChatPanel : undefined}
      renderCardBody={renderCardBody}
      renderCard={(card, state) =>
        state.editing || state.details ? (
          <CardView
            key={card.id}
            project={project}
            card={card}
            operations={cardOperations}
            focused={state.focused}
            showBody
            stale={stale.has(card.id)}
            editing={state.editing}
            editable={editable && open.kind === "project"}
            aiConnected={aiConnected}
            busy={busy}
            hasPrevious={open.kind === "project" && state.previous !== null}
            hasNext={open.kind === "project" && state.next !== null}
          />
        ) : null
      }
      onCreateDocument={(cardIds) =>
        open.kind === "project" && actions.openDocument(open.view.project.projectId, cardIds, false)
      }
      onConnectBranches={(roots) =>
        setDialog({
          type: "bind",
          scopeOnly: false,
          branches: roots.map((id) => ({ id, title: displayTitle(cardsById.get(id) ?? { title: id }) })),
        })
      }
    />
  );
}
