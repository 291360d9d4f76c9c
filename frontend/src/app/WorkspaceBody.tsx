// The workspace beside the library: the top bar, the way back to the sources review, the chat
// tabs of the reading view, and the body (the start-up spinner, the empty library, the diagram,
// the conversation, the reading workspace or the start composer) with its side panels (card
// details, the map chat, the sources).

import { useCallback, useEffect, useMemo, useState } from "react";
import { MessageChangesDialog } from "../assistant/assistantDialogTable";
import type { BackendClient } from "../backend";
import type { Card, CardPrompt, Project, ProjectFolder, ProjectView, SettingsView } from "../backend/types";
import { loadHistory } from "../history/historyCache";
import { projectTitle, uiText } from "../i18n/uiText";
import { EmptyLibrary } from "../library/ProjectDialogs";
import { CardDetailsPanel } from "../map/cards/CardDetailsPanel";
import { HistoryDialog } from "../map/cards/cardDialogTable";
import { explanationsByCard } from "../map/cards/cardLinksOf";
import type { CardOperations } from "../map/cards/CardView";
import type { SelectionQuestion } from "../map/cards/QuestionPopup";
import { displayTitle } from "../map/cardText";
import type { Explanation } from "../markdown/markdown";
import { isEmptyMap } from "../project/emptyMap";
import type { ViewMode } from "../project/projectViewMemory";
import type { ReadingTrail } from "../reading/ReadingWorkspace";
import { StartComposer } from "../start/StartComposer";
import { Spinner } from "../ui/Modal";
import { TopBar } from "../workspace/TopBar";
import type { HistoryScope } from "./dialogs";
import { lazyModule } from "./lazyModule";
import type { MainControllers } from "./mainControllers";
import { AssistantPanel, CardView, ChatTabs, MapCanvas, Markdown } from "./lazyParts";
import { goBack, goForward, goToCard, goToStep } from "./route";
import { useCell } from "./stateCell";
import { useWorkspace } from "./workspace";

export const SourcesPanel = lazyModule(
  () => uiText("moduleSources"),
  () => import("../sources/SourcesPanel"),
);
const ReadingWorkspace = lazyModule(
  () => uiText("viewReading"),
  () => import("../reading/ReadingWorkspace"),
);

export interface WorkspaceBodyProps {
  backend: BackendClient;
  controllers: MainControllers;
  busyLabel: string;
  starting: boolean;
  settings: SettingsView | null;
  accountId: string | null;
  // The map shown (the open project's, or the draft's one card), its cards by id, the route's
  // cards and the folders of what is open.
  project: Project | null;
  cardsById: ReadonlyMap<string, Card>;
  trail: Card[];
  folders: ProjectFolder[];
  editable: boolean;
  view: ProjectView | null;
  linkedView: ProjectView | null;
  // The cards whose sources changed since they were written.
  changedCards: readonly string[];
  libraryEmpty: boolean;
  conflictCount: number;
  // The shared link's conflict waits to be settled.
  linkConflict: boolean;
  onLinkConflict: () => void;
  prompts: CardPrompt[] | null;
  openHistory: (cardId: string | null, selection: string[], scope: HistoryScope) => void;
  // The reading view's chat tab changed.
  onActiveChat: (chatId: string) => void;
}

export function WorkspaceBody(props: WorkspaceBodyProps) {
  const { backend, busyLabel, starting, settings, accountId } = props;
  const { notices, workspace, assistant, sources, actions, runs, chatStore, canvas, fail } = props.controllers;
  const setDialog = props.controllers.dialogs.open;
  const { project, cardsById, trail, folders, editable, view, linkedView, libraryEmpty } = props;
  const { prompts, openHistory } = props;
  const busy = busyLabel !== "";
  const { open, nav, mode, preset, selection, sourcesOpen, editingCard } = useWorkspace(workspace.store);
  const { chatPanelOpen, conversationOpen, detailsOpen, syncedChats } = useCell(assistant.cell);
  const sourcesScope = useCell(sources.cell);
  const { reviewReturn } = sourcesScope;
  const session = assistant.session;
  const { openCard, changeSelection } = workspace;
  const changeNavigation = workspace.navigate;
  const openSources = sources.open;
  const { openFolders, saveCard, openExample, openDocument } = actions;
  const newProject = workspace.newProject;
  const openId = view?.project.projectId ?? null;
  const focused = trail.at(-1) ?? null;
  const focusedId = focused?.id ?? null;
  const aiConnected = settings?.aiConnected ?? false;
  const onComposerSend = (question: string, folderIds: string[]) => {
    assistant.send(question, { folderIds }, { view: "reading" }).catch(fail);
  };

  // The questions the reading workspace shows above its turns; a failure leaves none.
  const [readingQuestions, setReadingQuestions] = useState<Record<string, string>>({});
  // The study branch the reading workspace shows in the top bar.
  const [readingTrail, setReadingTrail] = useState<ReadingTrail | null>(null);
  const questionsProject = view?.project;
  useEffect(() => {
    if (!questionsProject) return;
    let live = true;
    backend
      .readingQuestions(questionsProject.projectId, questionsProject.rootCardId)
      .then((found) => live && setReadingQuestions(found && typeof found === "object" ? found : {}))
      .catch(() => live && setReadingQuestions({}));
    return () => {
      live = false;
    };
  }, [backend, questionsProject]);

  const chatOwner = { accountId, projectId: openId };
  const chatKey =
    openId !== null ? { accountId, projectId: openId, chatId: chatStore.chatIndex(chatOwner).active } : null;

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
      save: saveCard,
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
    [
      workspace,
      canvas,
      openCard,
      saveCard,
      askAboutSelection,
      openSources,
      backend,
      openHistory,
      setDialog,
      runs,
      fail,
    ],
  );
  const stale = useMemo(() => new Set([...(view?.stale ?? []), ...props.changedCards]), [view, props.changedCards]);
  const staleIds = useMemo(() => [...stale], [stale]);
  // Every card's body on the canvas with its explanations and source marks.
  const explanations = useMemo(
    () => (project ? explanationsByCard(project) : new Map<string, Explanation[]>()),
    [project],
  );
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

  // The chat view shows the conversation when asked to, or when the map has no cards to read yet
  // but the chat has messages.
  const readingCards = view !== null && !isEmptyMap(view.project);
  const chatHasMessages = chatKey !== null && chatStore.chatMessages(chatOwner, chatKey.chatId).length > 0;
  const showConversation =
    view !== null && (conversationOpen || (!readingCards && (chatHasMessages || session.running !== null)));
  const assistantPanel = (target: ViewMode) =>
    chatKey && view ? (
      <AssistantPanel
        key={target}
        session={session}
        chat={chatKey}
        storeRevision={syncedChats}
        view={target}
        aiConnected={aiConnected}
        editingCard={editingCard !== null}
        folderNames={
          editable && folders.length > 0 && !(settings?.mobile ?? false)
            ? (session.rememberedScope(view.project.projectId).folderIds ?? [])
                .map((id) => folders.find((folder) => folder.id === id)?.name)
                .filter((name): name is string => name !== undefined)
            : null
        }
        focusedCard={() => (target === "scheme" ? (canvas.current?.focusedCard() ?? null) : focusedId)}
        onClose={target === "scheme" ? assistant.closeChatPanel : undefined}
        onBackToCards={target === "reading" && readingCards ? () => assistant.setConversationOpen(false) : undefined}
        onOpenFolders={() => setDialog({ type: "bind", scopeOnly: true, branches: [] })}
        onConnectAi={() => setDialog({ type: "connect-ai" })}
        onReviewChanges={(message) =>
          void MessageChangesDialog.ready().then(() => setDialog({ type: "message-changes", message }))
        }
        onNotice={(text, error) => notices.show(text, error)}
        openWebSource={(url) => backend.openWebSource(url)}
        draft={chatStore.chatDraft(chatOwner, chatKey.chatId)}
        onDraft={(text) => chatStore.setChatDraft(chatOwner, chatKey.chatId, text)}
      />
    ) : null;

  return (
    <main className="workspace">
      <TopBar
        mode={mode}
        trail={trail}
        studyTrail={mode === "reading" ? readingTrail : null}
        canBack={open.kind === "project" && nav.route.length > 1}
        canForward={open.kind === "project" && nav.forward.some((id) => cardsById.has(id) && !nav.route.includes(id))}
        folderCount={folders.length}
        showFolders={open.kind !== "none"}
        sourcesOpen={sourcesOpen}
        busyLabel={busyLabel}
        onBack={() => changeNavigation(goBack(nav))}
        onForward={() => changeNavigation(goForward(nav, (id) => cardsById.has(id)))}
        onStep={(index) => changeNavigation(goToStep(nav, index))}
        onMode={actions.switchMode}
        onFolders={openFolders}
        onSources={sources.toggle}
        onPreloadSources={SourcesPanel.preload}
        onHistory={view ? () => openHistory(focusedId, [], "project") : undefined}
        onResearch={
          view && aiConnected && editable && folders.length > 0 && !(settings?.mobile ?? false)
            ? () => setDialog({ type: "research" })
            : undefined
        }
        onRefresh={
          view && aiConnected && editable && folders.length > 0 && stale.size > 0
            ? () => void runs.refresh().catch(fail)
            : undefined
        }
        onAsk={
          mode === "scheme" && view && aiConnected && editable && !isEmptyMap(view.project)
            ? () => setDialog({ type: "map-question" })
            : undefined
        }
        conflictCount={props.conflictCount}
        conflictsDisabled={editingCard !== null}
        onConflicts={() => setDialog({ type: "conflicts" })}
        linkConflict={props.linkConflict}
        linkConflictDisabled={editingCard !== null || busy}
        onLinkConflict={props.onLinkConflict}
        onPreloadHistory={() => {
          HistoryDialog.preload();
          if (view) loadHistory(backend, view.project.projectId).catch(() => undefined);
        }}
      />
      {reviewReturn && open.kind === "project" && !sourcesOpen && (
        <div className="review-return" role="region" aria-label={uiText("sourcesPanel")}>
          <button type="button" className="button" onClick={() => sources.returnToReview(false)}>
            {uiText("sourcesBackToSources")}
          </button>
          <button type="button" className="button button-accent" onClick={() => sources.returnToReview(true)}>
            {uiText("sourcesMarkAndReturn")}
          </button>
        </div>
      )}
      {mode === "reading" && open.kind !== "none" && !starting && (
        <div className="chat-tabs-row">
          <ChatTabs
            store={chatStore}
            owner={{ accountId, projectId: open.kind === "project" ? open.view.project.projectId : null }}
            projectTitle={open.kind === "project" ? projectTitle(open.view.project.title) : uiText("newProject")}
            onActive={props.onActiveChat}
            onClosed={(chatId) => openId !== null && session.cancelChat({ accountId, projectId: openId, chatId })}
          />
          {readingCards && !showConversation && (
            <button type="button" className="button button-quiet" onClick={() => assistant.setConversationOpen(true)}>
              {uiText("openConversation")}
            </button>
          )}
        </div>
      )}
      <div className="workspace-body">
        <div className="workspace-main">
          {starting ? (
            <div className="loading" role="status">
              <Spinner />
              {uiText("openingLibrary")}
            </div>
          ) : open.kind === "none" ? (
            <EmptyLibrary busy={busy} onNewProject={newProject} onOpenExample={openExample} />
          ) : mode === "scheme" && project ? (
            <MapCanvas
              ref={canvas}
              project={project}
              route={open.kind === "project" ? nav.route : [project.rootCardId]}
              stale={staleIds}
              editable={editable}
              busyLabel={busyLabel}
              preset={preset}
              emptyDiagram={open.kind === "draft" || isEmptyMap(project)}
              selection={open.kind === "project" ? selection : undefined}
              onSelectionChange={changeSelection}
              onOpenCard={(id) => open.kind === "project" && changeNavigation(goToCard(workspace.state.nav, id))}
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
                open.kind === "project" && openDocument(open.view.project.projectId, cardIds, false)
              }
              onConnectBranches={(roots) =>
                setDialog({
                  type: "bind",
                  scopeOnly: false,
                  branches: roots.map((id) => ({ id, title: displayTitle(cardsById.get(id) ?? { title: id }) })),
                })
              }
            />
          ) : mode === "reading" && chatKey && showConversation ? (
            assistantPanel("reading")
          ) : mode === "reading" && open.kind === "project" && !isEmptyMap(open.view.project) ? (
            <ReadingWorkspace.View
              view={open.view}
              route={nav.route}
              stale={stale}
              explanations={explanations}
              readingQuestions={readingQuestions}
              aiConnected={aiConnected}
              editable={editable}
              onRoute={(route) => changeNavigation({ route, forward: [] })}
              onAsk={assistant.askFromReading}
              draft={assistant.readingDraft}
              onDraft={assistant.setReadingDraft}
              onTrail={setReadingTrail}
              onOpenSource={(cardId, index) => openSources({ cardId, index })}
              openWebSource={(url) => backend.openWebSource(url)}
              onConnectAi={() => setDialog({ type: "connect-ai" })}
            />
          ) : (
            <div className="start-screen">
              <StartComposer
                key={open.kind === "project" ? open.view.project.projectId : "draft"}
                folders={folders}
                aiConnected={aiConnected}
                disabled={busy || !editable}
                onSend={onComposerSend}
                onConnectAi={() => setDialog({ type: "connect-ai" })}
              />
              {libraryEmpty && open.kind === "draft" && (
                <EmptyLibrary busy={busy} onNewProject={newProject} onOpenExample={openExample} />
              )}
            </div>
          )}
        </div>
        {detailsOpen && mode === "scheme" && view && focused && (
          <CardDetailsPanel
            view={view}
            card={focused}
            folders={folders}
            editable={editable}
            aiConnected={aiConnected}
            busy={busy}
            prompts={prompts}
            onOpenCard={openCard}
            onOpenSource={(index) => openSources({ cardId: focused.id, index })}
            onOpenFolders={openFolders}
            onStepOrder={() => setDialog({ type: "sequence", cardId: focused.id })}
            onHistory={() => openHistory(focused.id, [], "card")}
            onRegenerateOptions={() => setDialog({ type: "regenerate", cardId: focused.id })}
            onPrompts={() => setDialog({ type: "prompts", cardId: focused.id })}
            onClose={assistant.closeDetails}
          />
        )}
        {mode === "scheme" && chatPanelOpen && chatKey && assistantPanel("scheme")}
        {sourcesOpen && linkedView && (
          <SourcesPanel.View
            backend={backend}
            view={linkedView}
            focusedId={focusedId}
            cardIds={sourcesScope.cardIds}
            target={sourcesScope.target}
            stale={stale}
            onShowAll={sources.showAll}
            onOpenCard={sources.openCard}
            onOpenFolders={openFolders}
            onNotice={(text, error) => notices.show(text, error)}
            onClose={sources.close}
          />
        )}
      </div>
    </main>
  );
}
