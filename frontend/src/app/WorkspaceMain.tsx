// The workspace's main area: the start-up spinner, the empty library, the diagram, the
// conversation, the reading workspace or the start composer.

import { useEffect, useState } from "react";
import type { BackendClient } from "../backend";
import type { ProjectView } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { EmptyLibrary } from "../library/ProjectDialogs";
import { isEmptyMap } from "../project/emptyMap";
import type { ReadingTrail } from "../reading/ReadingWorkspace";
import { StartComposer } from "../start/StartComposer";
import { Spinner } from "../ui/Modal";
import { DiagramView } from "./DiagramView";
import { ReadingWorkspace } from "./lazyParts";
import { WorkspaceAssistant } from "./WorkspaceAssistant";
import type { WorkspaceScope } from "./workspaceScope";

export interface WorkspaceMainProps {
  scope: WorkspaceScope;
  starting: boolean;
  libraryEmpty: boolean;
  onReadingTrail: (trail: ReadingTrail | null) => void;
}

// The questions the reading workspace shows above its turns; a failure leaves none.
function useReadingQuestions(backend: BackendClient, view: ProjectView | null): Record<string, string> {
  const [questions, setQuestions] = useState<Record<string, string>>({});
  const project = view?.project;
  useEffect(() => {
    if (!project) return;
    let live = true;
    backend
      .readingQuestions(project.projectId, project.rootCardId)
      .then((found) => live && setQuestions(found && typeof found === "object" ? found : {}))
      .catch(() => live && setQuestions({}));
    return () => {
      live = false;
    };
  }, [backend, project]);
  return questions;
}

export function WorkspaceMain({ scope, starting, libraryEmpty, onReadingTrail }: WorkspaceMainProps) {
  const { backend, c, aiConnected, busy } = scope;
  const { open, nav, project, folders, editable } = scope.shown;
  const { mode } = scope.state;
  const { workspace, assistant, actions, fail } = c;
  const setDialog = c.dialogs.open;
  const readingQuestions = useReadingQuestions(backend, scope.shown.view);
  const empty = <EmptyLibrary busy={busy} onNewProject={workspace.newProject} onOpenExample={actions.openExample} />;

  if (starting)
    return (
      <div className="loading" role="status">
        <Spinner />
        {uiText("openingLibrary")}
      </div>
    );
  if (open.kind === "none") return empty;
  if (mode === "scheme" && project) return <DiagramView scope={scope} project={project} />;
  if (mode === "reading" && scope.chatKey && scope.showConversation)
    return <WorkspaceAssistant scope={scope} target="reading" />;
  if (mode === "reading" && open.kind === "project" && !isEmptyMap(open.view.project))
    return (
      <ReadingWorkspace.View
        view={open.view}
        route={nav.route}
        stale={scope.stale}
        explanations={scope.explanations}
        readingQuestions={readingQuestions}
        aiConnected={aiConnected}
        editable={editable}
        onRoute={(route) => workspace.navigate({ route, forward: [] })}
        onAsk={assistant.askFromReading}
        draft={assistant.readingDraft}
        onDraft={assistant.setReadingDraft}
        onTrail={onReadingTrail}
        onOpenSource={(cardId, index) => c.sources.open({ cardId, index })}
        openWebSource={(url) => backend.openWebSource(url)}
        onConnectAi={() => setDialog({ type: "connect-ai" })}
      />
    );
  return (
    <div className="start-screen">
      <StartComposer
        key={open.kind === "project" ? open.view.project.projectId : "draft"}
        folders={folders}
        aiConnected={aiConnected}
        disabled={busy || !editable}
        onSend={(question, folderIds) => {
          assistant.send(question, { folderIds }, { view: "reading" }).catch(fail);
        }}
        onConnectAi={() => setDialog({ type: "connect-ai" })}
      />
      {libraryEmpty && open.kind === "draft" && empty}
    </div>
  );
}
