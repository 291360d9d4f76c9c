// The workspace beside the library: the top bar, the way back to the sources review, the chat
// tabs of the reading view, and the body (the main area and its side panels).

import { useState } from "react";
import type { CardPrompt } from "../backend/types";
import { uiText } from "../i18n/uiText";
import type { ReadingTrail } from "../reading/ReadingWorkspace";
import { ChatTabsRow } from "./ChatTabsRow";
import { SidePanels } from "./SidePanels";
import { useCell } from "./stateCell";
import { WorkspaceMain } from "./WorkspaceMain";
import { useWorkspaceScope, type WorkspaceScopeInput } from "./workspaceScope";
import { WorkspaceTopBar } from "./WorkspaceTopBar";

export interface WorkspaceBodyProps extends WorkspaceScopeInput {
  starting: boolean;
  libraryEmpty: boolean;
  conflictCount: number;
  // The shared link's conflict waits to be settled.
  linkConflict: boolean;
  onLinkConflict: () => void;
  prompts: CardPrompt[] | null;
  // The reading view's chat tab changed.
  onActiveChat: (chatId: string) => void;
}

export function WorkspaceBody(props: WorkspaceBodyProps) {
  const scope = useWorkspaceScope(props);
  const { c } = scope;
  const { open } = scope.shown;
  const { mode, sourcesOpen } = scope.state;
  const { reviewReturn } = useCell(c.sources.cell);
  // The study branch the reading workspace shows in the top bar.
  const [readingTrail, setReadingTrail] = useState<ReadingTrail | null>(null);

  return (
    <main className="workspace">
      <WorkspaceTopBar
        scope={scope}
        readingTrail={readingTrail}
        conflictCount={props.conflictCount}
        linkConflict={props.linkConflict}
        onLinkConflict={props.onLinkConflict}
      />
      {reviewReturn && open.kind === "project" && !sourcesOpen && (
        <div className="review-return" role="region" aria-label={uiText("sourcesPanel")}>
          <button type="button" className="button" onClick={() => c.sources.returnToReview(false)}>
            {uiText("sourcesBackToSources")}
          </button>
          <button type="button" className="button button-accent" onClick={() => c.sources.returnToReview(true)}>
            {uiText("sourcesMarkAndReturn")}
          </button>
        </div>
      )}
      {mode === "reading" && open.kind !== "none" && !props.starting && (
        <ChatTabsRow scope={scope} onActive={props.onActiveChat} />
      )}
      <div className="workspace-body">
        <div className="workspace-main">
          <WorkspaceMain
            scope={scope}
            starting={props.starting}
            libraryEmpty={props.libraryEmpty}
            onReadingTrail={setReadingTrail}
          />
        </div>
        <SidePanels scope={scope} prompts={props.prompts} />
      </div>
    </main>
  );
}
