// The map assistant's pure rules: whether a message may edit the map, what is sent, how tool
// events are merged and shown, and how the queue decides what goes next.

import type { TextKey } from "../i18n/uiText";

export interface AssistantScope {
  folderIds?: string[];
  branchIds?: string[];
  allowEdits?: boolean;
  linksOnly?: boolean;
}

export type AssistantView = "reading" | "scheme";

export interface QueuedMessage {
  id: string;
  view: AssistantView;
  text: string;
  selection?: string;
  scope: AssistantScope;
  card: string | null;
  // Sent before anything else, even while the chat shows a failure.
  next?: boolean;
}

export interface ToolExecution {
  kind: "windows" | "powershell" | "cmd" | "linux" | "android" | "wsl";
  distribution?: string;
}

export interface ToolEvent {
  id: string;
  name: string;
  arguments: string;
  result?: string;
  failed?: boolean;
  execution?: ToolExecution;
}

export const KEPT_TOOL_EVENTS = 64;
export const SENT_MESSAGES = 20;
export const EARLIER_MESSAGE_LIMIT = 8_000;
export const SELECTION_LIMIT = 3_200;
export const MESSAGE_BYTE_LIMIT = 262_144;

// ----- whether the assistant may edit -----

const POLITE = ["пожалуйста", "please"];
const ASKING = ["можешь", "можете", "can you", "could you"];
const RU_IMPERATIVES = [
  "построй",
  "нарисуй",
  "составь",
  "создай",
  "сделай",
  "добавь",
  "перестрой",
  "обнови",
  "измени",
  "удали",
  "соедини",
];
const VERBS = [
  ...RU_IMPERATIVES,
  ...RU_IMPERATIVES.map((verb) => `${verb}те`),
  "построить",
  "нарисовать",
  "составить",
  "создать",
  "сделать",
  "build",
  "draw",
  "create",
  "make",
  "generate",
  "add",
  "rebuild",
  "update",
  "edit",
  "delete",
  "remove",
  "connect",
];
const FILLERS = ["мне", "пожалуйста", "в", "на", "a", "an", "the", "new", "existing", "separate"];
const FILLER_STEMS = /^(?:нов|отдельн|текущ)[уюаяые]+$/u;
const NOUN =
  /^(?:(?:схем|карт|структур)[ауые]|(?:карточк|ветк)[ауи]|связь|связи|diagram|map|structure|cards|card|branches|links|link)(?!\p{L})/u;

// Takes one of `words` (whole, then white space) from the start of `text`; answers the rest.
function takeWord(text: string, words: readonly string[], comma = false): string | null {
  for (const word of words) {
    if (!text.startsWith(word)) continue;
    let rest = text.slice(word.length);
    if (comma && rest.startsWith(",")) rest = rest.slice(1);
    const space = /^\s+/u.exec(rest);
    if (space) return rest.slice(space[0].length);
  }
  return null;
}

// Whether the message itself asks for a change of the map: a polite opening, a verb of making
// and a noun for the map or its parts, in the first sentence.
export function textAllowsEdits(text: string): boolean {
  let rest = (text.trim().split(/[.!?;\n]/u)[0] ?? "").toLowerCase();
  for (;;) {
    const polite = takeWord(rest, POLITE, true) ?? takeWord(rest, ASKING);
    if (polite === null) break;
    rest = polite;
  }
  const afterVerb = takeWord(rest, VERBS);
  if (afterVerb === null) return false;
  rest = afterVerb.trimStart();
  for (;;) {
    const filler = takeWord(rest, FILLERS);
    if (filler !== null) {
      rest = filler;
      continue;
    }
    const word = /^(\p{L}+)\s+/u.exec(rest);
    if (word && FILLER_STEMS.test(word[1]!)) {
      rest = rest.slice(word[0].length);
      continue;
    }
    break;
  }
  return NOUN.test(rest);
}

export interface EditContext {
  viewOnly: boolean;
  scope: AssistantScope;
  text: string;
  // The scope of a paused request of the same chat that this message steers.
  steered?: AssistantScope | null;
}

// The scope that goes out with a message: a view-only project never edits, a scope that says
// so decides, else the text does (or the steered request's permission).
export function decideScope({ viewOnly, scope, text, steered }: EditContext): AssistantScope {
  if (viewOnly) return { ...scope, allowEdits: false, linksOnly: false };
  if (scope.allowEdits) return scope;
  const allowEdits = textAllowsEdits(text) || (steered?.allowEdits ?? false);
  return { ...scope, allowEdits };
}

// ----- what is sent -----

export function sentText(text: string, selection: string | undefined, passageLabel: string): string {
  const trimmed = text.trim();
  if (!selection) return trimmed;
  return `${trimmed}\n\n${passageLabel}:\n${[...selection].slice(0, SELECTION_LIMIT).join("")}`;
}

export interface StoredMessage {
  id?: string;
  role: "user" | "assistant";
  text: string;
  interrupted?: boolean;
  [field: string]: unknown;
}

// Of the conversation: the last 20 messages with text that were not interrupted, each earlier
// one cut to its first 8,000 characters.
export function messagesToSend(list: readonly StoredMessage[]): Array<{ role: string; text: string }> {
  const kept = list.filter((m) => m.text.trim() !== "" && m.interrupted !== true).slice(-SENT_MESSAGES);
  return kept.map((m, i) => ({
    role: m.role,
    text: i === kept.length - 1 ? m.text : [...m.text].slice(0, EARLIER_MESSAGE_LIMIT).join(""),
  }));
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function tooLong(text: string): boolean {
  // Each UTF-16 unit is at most 3 bytes: short texts need no encoding.
  return text.length * 3 > MESSAGE_BYTE_LIMIT && utf8Length(text) > MESSAGE_BYTE_LIMIT;
}

export type AssistantReply = Record<string, unknown>;

export function clarifyOptions(reply: AssistantReply): string[] {
  const options = reply["options"];
  return Array.isArray(options) ? options.filter((o): o is string => typeof o === "string") : [];
}

// The answer as stored: the text, or a clarification's question with its numbered options.
export function answerText(reply: AssistantReply): string {
  if (reply["type"] === "clarify") {
    const question = typeof reply["question"] === "string" ? reply["question"] : "";
    return [question, ...clarifyOptions(reply).map((option, i) => `${i + 1}. ${option}`)].join("\n");
  }
  return typeof reply["text"] === "string" ? reply["text"] : "";
}

// The last user message has no answer after it.
export function lastQuestionUnanswered(list: readonly StoredMessage[]): boolean {
  return list.at(-1)?.role === "user";
}

// ----- tool events -----

export function readToolEvent(value: unknown): ToolEvent | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  if (typeof r["id"] !== "string" || typeof r["name"] !== "string") return null;
  const event: ToolEvent = {
    id: r["id"],
    name: r["name"],
    arguments: typeof r["arguments"] === "string" ? r["arguments"] : "",
  };
  if (typeof r["result"] === "string") event.result = r["result"];
  if (r["failed"] === true) event.failed = true;
  const execution = r["execution"];
  if (typeof execution === "object" && execution !== null && typeof (execution as ToolExecution).kind === "string") {
    event.execution = { kind: (execution as ToolExecution).kind };
    const distribution = (execution as ToolExecution).distribution;
    if (typeof distribution === "string") event.execution.distribution = distribution;
  }
  return event;
}

// A known id replaces its event in place; a new one is added, dropping the oldest beyond 64.
export function mergeToolEvent(list: readonly ToolEvent[], event: ToolEvent): ToolEvent[] {
  const at = list.findIndex((e) => e.id === event.id);
  if (at >= 0) return list.map((e, i) => (i === at ? event : e));
  return [...list, event].slice(-KEPT_TOOL_EVENTS);
}

const ENVIRONMENT_KEYS: Record<ToolExecution["kind"], TextKey> = {
  windows: "toolEnvWindows",
  powershell: "toolEnvPowerShell",
  cmd: "toolEnvCmd",
  linux: "toolEnvLinux",
  android: "toolEnvAndroid",
  wsl: "toolEnvWsl",
};

export function environmentKey(execution: ToolExecution | undefined): TextKey {
  return execution ? (ENVIRONMENT_KEYS[execution.kind] ?? "toolEnvMirrowlane") : "toolEnvMirrowlane";
}

const BARE_WORD = /^[\p{L}\p{N}_./:@+,=-]+$/u;

export function quoteWord(word: string, shell: "powershell" | "posix"): string {
  if (BARE_WORD.test(word)) return word;
  return shell === "powershell" ? `'${word.replaceAll("'", "''")}'` : `'${word.replaceAll("'", "'\\''")}'`;
}

function quoteCommand(program: string, args: readonly string[], shell: "powershell" | "posix"): string {
  const head = quoteWord(program, shell);
  const words = [shell === "powershell" && head !== program ? `& ${head}` : head];
  for (const arg of args) words.push(quoteWord(arg, shell));
  return words.join(" ");
}

function texts(value: unknown): string[] | null {
  return Array.isArray(value) && value.every((v) => typeof v === "string") ? (value as string[]) : null;
}

function parsed(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The command line a tool event ran, rebuilt for the journal; null when it is no command.
export function commandLine(event: ToolEvent): { line: string; execution: ToolExecution } | null {
  if (event.name === "run_local_command" && event.execution) {
    const args = parsed(event.arguments) as Record<string, unknown> | null;
    const program = args?.["program"];
    const list = texts(args?.["args"]);
    if (typeof program !== "string" || list === null) return null;
    const kind = event.execution.kind;
    if (kind === "cmd" || kind === "powershell") return { line: list.join(" "), execution: event.execution };
    return {
      line: quoteCommand(program, list, kind === "windows" ? "powershell" : "posix"),
      execution: event.execution,
    };
  }
  if (event.id.startsWith("audio-command-") && (event.name === "tasklist.exe" || event.name === "wsl.exe")) {
    const list = texts(parsed(event.arguments));
    if (list === null) return null;
    if (event.name === "wsl.exe") {
      const distribution = list.indexOf("--distribution");
      const exec = list.indexOf("--exec");
      if (distribution >= 0 && exec >= 0 && list[distribution + 1] !== undefined && list[exec + 1] !== undefined) {
        const [program, ...rest] = list.slice(exec + 1);
        return {
          line: quoteCommand(program!, rest, "posix"),
          execution: { kind: "wsl", distribution: list[distribution + 1]! },
        };
      }
    }
    return { line: quoteCommand(event.name, list, "powershell"), execution: { kind: "windows" } };
  }
  return null;
}

// ----- approvals and activity -----

const APPROVAL_LINES: Record<string, TextKey> = {
  run_local_command: "approvalLocalCommand",
  device_control: "approvalDeviceControl",
  list_folder_files: "approvalFolderFiles",
  search_folder_files: "approvalFolderFiles",
  read_folder_file: "approvalFolderFiles",
  attach_folder_evidence: "approvalFolderFiles",
  replace_folder_text: "approvalFolderEdit",
  find_cards: "approvalMapRead",
  read_cards: "approvalMapRead",
  save_cards: "approvalMapChange",
  set_branches: "approvalMapChange",
  connect_cards: "approvalMapChange",
  edit_diagram: "approvalMapChange",
  finish_edit: "approvalMapChange",
};

export function approvalLine(tool: string): TextKey | null {
  return Object.hasOwn(APPROVAL_LINES, tool) ? APPROVAL_LINES[tool]! : null;
}

export type Activity =
  "readingFiles" | "editingFiles" | "readingMap" | "editingMap" | "checkingDevice" | "preparingAnswer" | "planningMap";

const ACTIVITY_KEYS: Record<Activity, TextKey> = {
  readingFiles: "activityReadingFiles",
  editingFiles: "activityEditingFiles",
  readingMap: "activityReadingMap",
  editingMap: "activityEditingMap",
  checkingDevice: "activityCheckingDevice",
  preparingAnswer: "preparingAnswer",
  planningMap: "activityPlanningMap",
};

export function activityKey(activity: string): TextKey {
  return Object.hasOwn(ACTIVITY_KEYS, activity) ? ACTIVITY_KEYS[activity as Activity] : "preparingAnswer";
}

// ----- the queue -----

export interface QueueState {
  queue: readonly QueuedMessage[];
  // The same chat's request is paused.
  pausedHere: boolean;
  // Nothing runs at all.
  idle: boolean;
  unanswered: boolean;
}

// Where a submitted message goes: sent at once (first, marked to go next) when it steers the
// chat's paused request or answers for a question left without reply; else at the end.
export function enqueue(state: QueueState, message: QueuedMessage): { queue: QueuedMessage[]; steer: boolean } {
  if (state.pausedHere || (state.idle && state.unanswered))
    return { queue: [{ ...message, next: true }, ...state.queue], steer: state.pausedHere };
  return { queue: [...state.queue, message], steer: false };
}

// "Steer" or "Send now" on a queued message: it moves first and goes next.
export function sendFirst(queue: readonly QueuedMessage[], id: string): QueuedMessage[] {
  const chosen = queue.find((m) => m.id === id);
  if (!chosen) return [...queue];
  return [{ ...chosen, next: true }, ...queue.filter((m) => m.id !== id)];
}

export interface SendGate {
  projectOpen: boolean;
  running: boolean;
  dialogOpen: boolean;
  editingCard: boolean;
  aiConnected: boolean;
  unanswered: boolean;
  failed: boolean;
}

// The queued message to send now, if any: the first of the current view, when nothing stands in
// the way; one marked to go next goes even past an unanswered question or a failure.
export function nextQueued(queue: readonly QueuedMessage[], view: AssistantView, gate: SendGate): QueuedMessage | null {
  if (!gate.projectOpen || gate.running || gate.dialogOpen || gate.editingCard || !gate.aiConnected) return null;
  const first = queue.find((m) => m.view === view);
  if (!first) return null;
  if (first.next) return first;
  return gate.unanswered || gate.failed ? null : first;
}

export function readQueue(value: readonly unknown[]): QueuedMessage[] {
  return value.filter((m): m is QueuedMessage => {
    if (typeof m !== "object" || m === null) return false;
    const r = m as Record<string, unknown>;
    return (
      typeof r["id"] === "string" &&
      typeof r["text"] === "string" &&
      (r["view"] === "reading" || r["view"] === "scheme")
    );
  });
}
