// All back-end access of the page: one operation per command, each answering the command's
// JSON result or rejecting with a `BackendFailure` that carries the back-end's error text.
// Commands that produce text get the current interface language added by the client.

import { currentLanguage, type Language } from "../i18n/language";
import { uiText } from "../i18n/uiText";
import { RunControl } from "./runControl";
import type { FileContents, ShellFacilities } from "./shell";
import { Channel, type CallArgs, type RawPayload } from "./transport";
import type { HistoryOperation } from "../history/historyRules";
import type { CatalogEntry } from "../mcp/mcpDirectory";
import type {
  AccountProfile,
  CardPrompt,
  ChatBackground,
  ChatGptAccounts,
  ChatGptWindow,
  JsonValue,
  McpConnected,
  McpDirectoryRecord,
  McpServerView,
  ModelRecord,
  ProviderAccountUsage,
  ProviderRateLimits,
  SourceOpened,
  SyncConflict,
  DiagramEdit,
  FolderInspection,
  ImportEvent,
  OperationOutline,
  PreviewPayload,
  Project,
  ProjectAccess,
  ProjectSummary,
  ProjectView,
  RefreshResult,
  ResearchResult,
  SettingsView,
  SourceReadView,
  ToolAccess,
  TopicResult,
} from "./types";

// What the client needs of the transport.
export interface Invoker {
  invoke<T>(command: string, args?: CallArgs | RawPayload): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
}

export interface ExcerptRequest {
  cardId: string;
  index: number;
}

export interface RegenerateParameters {
  depth?: number;
  deepResearch?: boolean;
}

export interface CardChanges {
  title: string;
  layerTitle?: string | null;
  layerIcon?: string | null;
  body: string;
}

export interface OAuthOptions {
  googleClient?: { clientId: string; projectId: string; clientSecret?: string };
  googleClientFile?: string;
  selectGemini?: boolean;
}

export interface MapAssistScope {
  folderIds?: string[];
  branchIds?: string[];
  allowEdits?: boolean;
  linksOnly?: boolean;
}

export interface ToolApproval {
  id: string;
  [key: string]: unknown;
}

export interface MapAssistOptions {
  run?: RunControl;
  chooseChatIcon?: boolean;
  onTool?: (event: unknown) => void;
  onProgress?: (text: string) => void;
  // An approval request with the function that answers it; null closes the approval prompt.
  onApproval?: (request: ToolApproval | null, decide: ((allowed: boolean) => Promise<void>) | null) => void;
  // Files the assistant changed; called before the operation resolves.
  onFiles?: (files: unknown[]) => void;
}

// The reply's own fields with the change, title change and chat icon of the run.
export type MapAssistResult = Record<string, unknown> & {
  changeId: string | null;
  titleChange: unknown;
  chatIcon: string | null;
};

export interface MapAssistAnswer {
  reply?: Record<string, unknown> | null;
  error?: string | null;
  changeId?: string | null;
  titleChange?: unknown;
  chatIcon?: string | null;
  files?: unknown[] | null;
}

const FORBIDDEN_IN_FILE_NAME = /[<>:"/\\|?*\u0000-\u001f\u007f]/g;
const FILE_NAME_LIMIT = 120;

// A file name from a document title: characters that file systems refuse become "-", the name
// is cut to 120 characters, and only then do trailing dots and spaces go, so a cut never leaves
// a name ending in them.
export function documentFileName(title: string): string {
  const cut = [...title.replace(FORBIDDEN_IN_FILE_NAME, "-")].slice(0, FILE_NAME_LIMIT).join("");
  const name = cut.replace(/[. ]+$/, "");
  return name === "" ? uiText("createDocument") : name;
}

export function createBackendClient(
  transport: Invoker,
  shell: ShellFacilities,
  language: () => Language = currentLanguage,
) {
  const call = <T>(command: string, args: CallArgs = {}) => transport.invoke<T>(command, args);
  const channel = <T>(handler?: (message: T) => void) => new Channel<T>(handler);

  const exportContents = (id: string, includedPaths: string[]) => call<string>("export_project", { id, includedPaths });

  const saveMap = (name: string, contents: string) =>
    shell.saveFile(
      { defaultPath: `${name}.json`, filters: [{ name: uiText("mapFileFilter"), extensions: ["json"] }] },
      async () => contents,
    );

  const client = {
    checkNativeUpdate: () => call<string | null>("check_native_update"),
    installNativeUpdate: (onProgress?: (percent: number) => void) =>
      call<void>("install_native_update", { progress: channel(onProgress) }),
    list: () => call<ProjectSummary[]>("list_projects"),
    project: (id: string) => call<ProjectView>("get_project", { id }),
    projectLink: (request: Record<string, unknown>) => call<JsonValue>("project_link_request", { request }),
    projectChat: (request: Record<string, unknown>) => call<JsonValue>("project_chat_request", { request }),
    applyLinkProject: (project: Project, access: ProjectAccess, expected?: Project | null) =>
      call<ProjectView>("apply_link_project", { project, access, expected: expected ?? null }),
    cardPrompts: (id: string, cardId: string) => call<CardPrompt[]>("get_card_prompts", { id, cardId }),
    readingQuestions: (id: string, rootId: string) =>
      call<Record<string, string>>("get_reading_questions", { id, rootId }),
    history: (id: string) => call<OperationOutline[]>("project_history", { id }),
    historyOperation: (id: string, operation: string, cardId?: string | null) =>
      call<HistoryOperation>("history_operation", { id, operation, cardId: cardId ?? null }),
    generateSelectionDocument: (id: string, cardIds: string[], format: string, title: string, instruction: string) =>
      call<string>("generate_selection_document", { id, cardIds, format, title, instruction, language: language() }),
    renameProject: (id: string, title: string) => call<ProjectView>("rename_project", { id, title }),
    removeProject: (id: string) => call<null>("remove_project", { id }),
    setCardSequence: (id: string, cardId: string, sequence: string[]) =>
      call<ProjectView>("set_card_sequence", { id, cardId, sequence }),
    create: (path: string | null, title: string | null, edit?: DiagramEdit | null) =>
      call<ProjectView>("create_project", { path, title, edit: edit ?? null, language: language() }),
    editDiagram: (id: string, edit: DiagramEdit) => call<ProjectView>("edit_diagram", { id, edit }),
    inspectProjectFolder: (path: string) => call<FolderInspection>("inspect_project_folder", { path }),
    bindFolders: (id: string, paths: string[]) => call<ProjectView>("bind_repositories", { id, paths }),
    detachFolder: (id: string, folderId: string) => call<ProjectView>("detach_repository", { id, folderId }),
    research: (
      id: string | null,
      input: Record<string, unknown>,
      onProgress?: (event: unknown) => void,
      onPreview?: (preview: PreviewPayload) => void,
    ) =>
      call<ResearchResult>("research_project", {
        id,
        input: { ...input, language: language() },
        onProgress: channel(onProgress),
        onPreview: channel(onPreview),
      }),
    studyTopic: (
      id: string,
      input: Record<string, unknown>,
      onProgress?: (event: unknown) => void,
      onPreview?: (preview: PreviewPayload) => void,
    ) =>
      call<TopicResult>("study_topic", {
        id,
        input: { ...input, language: language() },
        onProgress: channel(onProgress),
        onPreview: channel(onPreview),
      }),
    demo: () => call<ProjectView>("open_demo", { language: language() }),
    settings: () => call<SettingsView>("get_settings"),
    setToolAccess: (access: ToolAccess) => call<ToolAccess>("set_tool_access", { access }),
    mcpServers: () => call<McpServerView[]>("mcp_servers"),
    mcpCatalog: () => call<CatalogEntry[]>("mcp_catalog"),
    mcpBrowse: (source: string, query: string, cursor?: string | null, refresh = false) =>
      call<McpDirectoryRecord>("mcp_browse", { source, query, cursor: cursor ?? null, refresh }),
    mcpConnectListing: (listingId: string, endpoint: string) =>
      call<McpConnected>("mcp_connect_listing", { listingId, endpoint }),
    mcpInstall: (id: string, token?: string | null) => call<McpConnected>("mcp_install", { id, token: token ?? null }),
    mcpAdd: (name: string, transport: unknown) => call<McpServerView[]>("mcp_add", { input: { name, transport } }),
    mcpRemove: (id: string) => call<McpServerView[]>("mcp_remove", { id }),
    mcpProbe: (id: string) => call<string[]>("mcp_probe", { id }),
    mcpChat: (
      serverIds: string[],
      messages: unknown[],
      onEvent?: (event: unknown) => void,
      onPreview?: (preview: unknown) => void,
    ) =>
      call<string>("mcp_chat", {
        serverIds,
        messages,
        language: language(),
        onEvent: channel(onEvent),
        onPreview: channel(onPreview),
      }),
    setModel: (provider: string, model: string) => call<SettingsView>("set_model", { provider, model }),
    aiConnect: (provider: string, key: string) => call<SettingsView>("ai_connect", { provider, key }),
    aiConnectOAuth: (provider: string, options: OAuthOptions = {}) => {
      const args: CallArgs = { provider };
      if (options.googleClient !== undefined) args["googleClient"] = options.googleClient;
      if (options.googleClientFile !== undefined) args["googleClientFile"] = options.googleClientFile;
      if (options.selectGemini !== undefined) args["selectGemini"] = options.selectGemini;
      args["language"] = language();
      return call<SettingsView | null>("ai_connect_oauth", args);
    },
    aiCancelOAuth: () => call<null>("ai_cancel_oauth"),
    aiDisconnect: (provider: string) => call<SettingsView>("ai_disconnect", { provider }),
    aiModels: (provider: string) => call<ModelRecord[]>("ai_models", { provider }),
    setEffort: (effort: string) => call<SettingsView>("set_effort", { effort }),
    chatGptStatus: () => call<ChatGptAccounts>("chatgpt_status"),
    chatGptLogout: () => call<ChatGptAccounts>("chatgpt_logout"),
    chatGptUsage: () => call<null>("chatgpt_usage"),
    chatGptLimits: () => call<ChatGptWindow[]>("chatgpt_limits"),
    chatGptLogin: (account?: string | null) =>
      call<ChatGptAccounts>("chatgpt_login", { account: account ?? null, language: language() }),
    providerLimits: (provider: string) => call<ProviderRateLimits | null>("provider_limits", { provider }),
    providerAccountUsage: (provider: string) =>
      call<ProviderAccountUsage | null>("provider_account_usage", { provider }),
    accountProfile: () => call<AccountProfile | null>("account_profile"),
    accountLogout: () => call<null>("account_logout"),
    syncPending: () => call<boolean>("account_sync_pending"),
    startupImport: () => call<ImportEvent | null>("take_startup_import"),
    accountStartBrowserLogin: () => call<null>("account_start_browser_login", { language: language() }),
    accountOpenWeb: () => call<null>("account_open_web", { language: language(), profile: true }),
    setChatBackground: (preset: string) => call<ChatBackground>("set_chat_background", { preset }),
    uploadChatBackground: (bytes: Uint8Array) => transport.invoke<ChatBackground>("upload_chat_background", bytes),
    loadChatBackground: (imageId: string) => call<Uint8Array>("load_chat_background", { imageId }),
    route: (id: string, route: string[]) => call<null>("save_route", { id, route }),
    source: (id: string, cardId: string, index: number) => call<SourceReadView>("read_source", { id, cardId, index }),
    prefetchSourceExcerpts: (id: string, excerpts: ExcerptRequest[]) =>
      call<Array<SourceReadView | null>>("prefetch_source_excerpts", { id, excerpts }),
    openSource: (id: string, cardId: string, index: number, line?: number | null) =>
      call<SourceOpened>("open_source", { id, cardId, index, line: line ?? null }),
    openWebSource: (url: string) => call<null>("open_web_source", { url }),
    regenerate: (
      id: string,
      cardId: string,
      parameters: RegenerateParameters,
      note: string | null,
      onProgress?: (event: unknown) => void,
    ) =>
      call<ProjectView>("regenerate", {
        id,
        cardId,
        depth: parameters.depth ?? null,
        deepResearch: parameters.deepResearch ?? null,
        note,
        language: language(),
        onProgress: channel(onProgress),
      }),
    editCard: (id: string, cardId: string, changes: CardChanges) =>
      call<ProjectView>("edit_card", {
        id,
        cardId,
        title: changes.title,
        layerTitle: changes.layerTitle ?? null,
        layerIcon: changes.layerIcon ?? null,
        body: changes.body,
      }),
    refresh: (id: string, onProgress?: (event: unknown) => void) =>
      call<RefreshResult>("refresh_project", { id, language: language(), onProgress: channel(onProgress) }),
    changedSourceCards: (id: string, recheck: boolean) => call<string[]>("changed_source_cards", { id, recheck }),
    sync: () => call<number>("sync_now"),
    conflicts: (id: string) => call<SyncConflict[]>("list_conflicts", { id }),
    resolve: (id: string, alternative: boolean) => call<ProjectView>("resolve_conflict", { id, alternative }),
    exportContents,

    // The shell's own facilities.
    desktop: shell.desktop,
    systemLocales: () => call<string[]>("system_locales"),
    pickFolders: () => shell.openDialog({ title: uiText("pickFoldersTitle"), directory: true, multiple: true }),
    pickGoogleOAuthClient: async () => {
      const [path] = await shell.openDialog({
        title: uiText("pickOAuthClientTitle"),
        directory: false,
        multiple: false,
        filters: [{ name: "JSON", extensions: ["json"] }],
      });
      return path ?? null;
    },
    saveMap,
    exportMap: async (id: string, includedPaths: string[]) => saveMap(id, await exportContents(id, includedPaths)),
    saveSelectionDocument: (
      title: string,
      extension: string,
      filterName: string,
      produce: () => Promise<FileContents>,
    ) =>
      shell.saveFile(
        {
          defaultPath: `${documentFileName(title)}.${extension}`,
          filters: [{ name: filterName, extensions: [extension] }],
        },
        produce,
      ),
    imports: (handler: (event: ImportEvent) => void) => transport.listen<ImportEvent>("mirrowlane-import", handler),
    accountBrowserLogin: (handler: (payload: { profile?: unknown; failed?: unknown }) => void) =>
      transport.listen("mirrowlane-browser-sign-in", handler),
    window: shell.window,

    mapAssist: (
      id: string,
      focusedCard: string | null,
      messages: unknown[],
      onPreview: ((preview: { body: string }) => void) | undefined,
      scope: MapAssistScope,
      onActivity: ((activity: string) => void) | undefined,
      options: MapAssistOptions = {},
    ) => mapAssist(transport, language, { id, focusedCard, messages, onPreview, scope, onActivity, options }),
  };
  return client;
}

export type BackendClient = ReturnType<typeof createBackendClient>;

interface MapAssistRequest {
  id: string;
  focusedCard: string | null;
  messages: unknown[];
  onPreview: ((preview: { body: string }) => void) | undefined;
  scope: MapAssistScope;
  onActivity: ((activity: string) => void) | undefined;
  options: MapAssistOptions;
}

async function mapAssist(
  transport: Invoker,
  language: () => Language,
  request: MapAssistRequest,
): Promise<MapAssistResult> {
  const { options, scope } = request;
  const run = options.run ?? new RunControl();
  let ready = false;
  // Phase changes go out one after another, in the order they happened.
  let controls: Promise<void> = Promise.resolve();
  const sendPhase = (phase: string) => {
    controls = controls.then(() =>
      transport.invoke<null>("control_map_assist", { requestId: run.id, phase }).then(
        () => undefined,
        (error: unknown) => console.error("control_map_assist failed:", error),
      ),
    );
  };
  const unsubscribe = run.subscribe((phase) => {
    if (ready) sendPhase(phase);
  });
  const onReady = new Channel<unknown>(() => {
    if (ready) return;
    ready = true;
    if (run.phase !== "running") sendPhase(run.phase);
  });
  const onApproval = new Channel<ToolApproval | null>((approval) => {
    if (!options.onApproval) return;
    if (
      approval === null ||
      approval === undefined ||
      (typeof approval === "object" && Object.keys(approval).length === 0)
    ) {
      options.onApproval(null, null);
      return;
    }
    options.onApproval(approval, (allowed) =>
      transport.invoke<void>("respond_tool_approval", { requestId: run.id, approvalId: approval.id, allowed }),
    );
  });

  const args: CallArgs = {
    id: request.id,
    focusedCard: request.focusedCard,
    messages: request.messages,
    chooseChatIcon: options.chooseChatIcon ?? false,
    language: language(),
    requestId: run.id,
  };
  if (scope.folderIds !== undefined) args["folderIds"] = scope.folderIds;
  if (scope.branchIds !== undefined) args["branchIds"] = scope.branchIds;
  if (scope.allowEdits !== undefined) args["allowEdits"] = scope.allowEdits;
  if (scope.linksOnly !== undefined) args["linksOnly"] = scope.linksOnly;
  args["onPreview"] = new Channel(request.onPreview);
  args["onActivity"] = new Channel(request.onActivity);
  args["onTool"] = new Channel(options.onTool);
  args["onProgress"] = new Channel(options.onProgress);
  args["onApproval"] = onApproval;
  args["onReady"] = onReady;

  try {
    const answer = await transport.invoke<MapAssistAnswer>("map_assist", args);
    if (answer.files && answer.files.length > 0) options.onFiles?.(answer.files);
    if (!answer.reply) throw new Error(answer.error ?? "Missing assistant reply");
    return {
      ...answer.reply,
      changeId: answer.changeId ?? null,
      titleChange: answer.titleChange ?? null,
      chatIcon: answer.chatIcon ?? null,
    };
  } finally {
    unsubscribe();
  }
}
