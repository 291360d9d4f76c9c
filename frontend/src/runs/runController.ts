// The four long AI runs of the main screen (research, a topic study, regeneration, refresh): each
// holds the operation guard while it lasts, shows its progress and preview, and leaves none of
// them behind whatever its outcome. What a finished run does to the screen (the route to its new
// cards, the whole map, the notice or the report) is chosen by pure functions over its result.

import type { BusyGuard } from "../app/busy";
import type { DialogRequest } from "../app/dialogs";
import { StateCell } from "../app/stateCell";
import type { WorkspaceController } from "../app/workspaceController";
import type { BackendClient } from "../backend/client";
import type { Card, ProjectView } from "../backend/types";
import { projectFolders } from "../folders/folderTasks";
import { currentLanguage, type Language } from "../i18n/language";
import { uiText } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";
import { isEmptyMap } from "../project/emptyMap";
import type { RunState } from "./RunDialogs";
import {
  addedNotice,
  readPreview,
  readProgress,
  refreshSummary,
  routeAfterResearch,
  runTitle,
  startingProgress,
  topicRun,
  type RefreshResult,
  type RunKind,
  type TopicDirection,
} from "./runRules";

// Where a run that added cards leaves the reader.
export interface RunFocus {
  // The card the run started from; null for a run over the whole project.
  startCard: string | null;
  // The card to show, when the run names one.
  focusId: string | null;
  // The run filled a map that had no cards: the whole map shows.
  wholeMap: boolean;
}

export type RunLanding = { kind: "route"; route: string[] } | { kind: "wholeMap" } | { kind: "stay" };

// The route shown once the new map is in: the whole map wins over a focus card.
export function runLanding(shownRoute: readonly string[], rootId: string, focus: RunFocus): RunLanding {
  if (focus.wholeMap) return { kind: "wholeMap" };
  if (focus.focusId === null) return { kind: "stay" };
  return { kind: "route", route: routeAfterResearch(shownRoute, rootId, focus.startCard, focus.focusId) };
}

export type RefreshOutcome =
  { kind: "notice"; text: string } | { kind: "report"; summary: string; staleTitles: string[]; errors: string[] };

// A refresh that left stale cards or failed on some is reported in a dialog; else a notice.
export function refreshOutcome(result: RefreshResult, language: Language): RefreshOutcome {
  const summary = refreshSummary(result, language);
  const staleTitles = result.project.stale
    .map((id) => result.project.project.cards.find((card) => card.id === id))
    .filter((card): card is Card => card !== undefined)
    .map(displayTitle);
  const errors = result.errors ?? [];
  if (staleTitles.length > 0 || errors.length > 0) return { kind: "report", summary, staleTitles, errors };
  return { kind: "notice", text: summary };
}

export interface ResearchRequest {
  question: string | null;
  folderId: string | null;
  depth: number;
  deepResearch: boolean;
}

export interface TopicRequest {
  question: string | null;
  selection: string;
  direction: TopicDirection;
  depth: number;
  deepResearch: boolean;
}

export interface RegenerateRequest {
  note: string | null;
  depth: number;
  deepResearch: boolean;
}

export interface RunHost {
  backend: Pick<BackendClient, "research" | "studyTopic" | "regenerate" | "refresh">;
  guard: BusyGuard;
  workspace: WorkspaceController;
  notice(text: string): void;
  openDialog(request: DialogRequest | null): void;
  // The library again and a sync when signed in.
  afterProjectChange(): Promise<void>;
  reloadLibrary(): Promise<unknown>;
  requestSync(): void;
}

export class RunController {
  // The run under way, with its latest progress and preview.
  readonly cell = new StateCell<{ run: RunState | null }>({ run: null });

  constructor(private readonly host: RunHost) {}

  research = async (input: ResearchRequest): Promise<void> => {
    const view = this.host.workspace.openView();
    if (view === null) return;
    const placeholder = isEmptyMap(view.project);
    const result = await this.start("research", uiText(runTitle("research", input.depth)), (onProgress, onPreview) =>
      this.host.backend.research(view.project.projectId, { ...input }, onProgress, onPreview),
    );
    this.host.openDialog(null);
    this.land(
      result.project,
      { startCard: null, focusId: result.focusId ?? null, wholeMap: placeholder },
      addedNotice(result.indexedCards ?? 0, result, currentLanguage()),
    );
  };

  // A study from a card: a research in a project with folders and no topic, else a topic study.
  studyCard = async (cardId: string, input: TopicRequest): Promise<void> => {
    const view = this.host.workspace.openView();
    if (view === null) return;
    const id = view.project.projectId;
    const chosen = topicRun({ ...view, folders: projectFolders(view) }, { ...input, cardId });
    if (chosen.command === "research") {
      const placeholder = isEmptyMap(view.project);
      const result = await this.start("research", uiText("runTitleResearch"), (onProgress, onPreview) =>
        this.host.backend.research(id, { ...chosen.input }, onProgress, onPreview),
      );
      this.host.openDialog(null);
      this.land(
        result.project,
        { startCard: cardId, focusId: result.focusId ?? null, wholeMap: placeholder },
        addedNotice(result.indexedCards ?? 0, result, currentLanguage()),
      );
      return;
    }
    const result = await this.start("research", uiText("runTitleTopic"), (onProgress, onPreview) =>
      this.host.backend.studyTopic(id, { ...chosen.input }, onProgress, onPreview),
    );
    this.host.openDialog(null);
    this.land(
      result.project,
      { startCard: cardId, focusId: result.cardId, wholeMap: input.direction === "start" },
      addedNotice(result.added ?? 0, result, currentLanguage()),
    );
  };

  regenerate = async (cardId: string, input: RegenerateRequest): Promise<void> => {
    const view = this.host.workspace.openView();
    if (view === null) return;
    const saved = await this.start("regenerate", uiText(runTitle("regenerate", input.depth)), (onProgress) =>
      this.host.backend.regenerate(
        view.project.projectId,
        cardId,
        { depth: input.depth, deepResearch: input.deepResearch },
        input.note,
        onProgress,
      ),
    );
    this.host.openDialog(null);
    this.host.workspace.showProject(saved);
    this.host.notice(uiText(input.depth > 0 ? "regenerateBranchDone" : "regenerateCardDone"));
    void this.host.afterProjectChange();
  };

  refresh = async (): Promise<void> => {
    const view = this.host.workspace.openView();
    if (view === null) return;
    const id = view.project.projectId;
    const result = await this.start("refresh", uiText("runTitleRefresh"), (onProgress) =>
      this.host.backend.refresh(id, onProgress),
    );
    this.host.workspace.showProject(result.project);
    void this.host.reloadLibrary();
    this.host.requestSync();
    const outcome = refreshOutcome(result, currentLanguage());
    if (outcome.kind === "notice") this.host.notice(outcome.text);
    else
      this.host.openDialog({
        type: "refresh",
        summary: outcome.summary,
        staleTitles: outcome.staleTitles,
        errors: outcome.errors,
      });
  };

  private start<T>(
    kind: RunKind,
    title: string,
    body: (onProgress: (event: unknown) => void, onPreview: (preview: unknown) => void) => Promise<T>,
  ): Promise<T> {
    return this.host.guard.runExclusive(title, async () => {
      this.cell.set({ run: { kind, title, progress: startingProgress(currentLanguage()), preview: null } });
      try {
        return await body(
          (event) => this.update((run) => ({ ...run, progress: readProgress(event, run.progress) })),
          (preview) => {
            const read = readPreview(preview);
            if (read) this.update((run) => ({ ...run, preview: read }));
          },
        );
      } finally {
        this.cell.set({ run: null });
      }
    });
  }

  private update(change: (run: RunState) => RunState): void {
    const run = this.cell.get().run;
    if (run) this.cell.set({ run: change(run) });
  }

  // The new map, the route to the new cards, the notice.
  private land(view: ProjectView, focus: RunFocus, notice: string): void {
    const { workspace } = this.host;
    const route = workspace.showProject(view);
    const landing = runLanding(route, view.project.rootCardId, focus);
    if (landing.kind === "route") workspace.navigate({ route: landing.route, forward: [] });
    else if (landing.kind === "wholeMap") workspace.applyMode("scheme");
    this.host.notice(notice);
    void this.host.afterProjectChange();
  }
}
