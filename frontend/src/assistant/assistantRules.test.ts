import { describe, expect, it } from "vitest";
import {
  answerText,
  commandLine,
  decideScope,
  enqueue,
  mergeToolEvent,
  messagesToSend,
  nextQueued,
  sendFirst,
  sentText,
  textAllowsEdits,
  tooLong,
  type QueuedMessage,
  type SendGate,
  type StoredMessage,
  type ToolEvent,
} from "./assistantRules";

describe("whether a message may edit the map", () => {
  it.each([
    ["Построй новую схему сервиса", true],
    ["Please can you build a new map of the service", true],
    ["Создайте отдельную ветку для API", true],
    ["Пожалуйста, можешь создать карточку про кэш?", true],
    ["could you  connect the existing cards", true],
    ["Соедините связи", true],
    ["  add the links. And more", true],
    ["Что такое схема?", false],
    ["Add", false],
    ["Add something", false],
    ["Build a mapping table", false],
    ["Explain. Build a new map", false],
    ["Построй схемой", false],
    ["Нарисуй текущую структуру", true],
  ])("%s → %s", (text, allowed) => {
    expect(textAllowsEdits(text)).toBe(allowed);
  });

  it("lets a view-only project never edit, a scope decide, and a steered request pass its permission on", () => {
    expect(decideScope({ viewOnly: true, scope: { allowEdits: true, linksOnly: true }, text: "Build a map" })).toEqual({
      allowEdits: false,
      linksOnly: false,
    });
    expect(decideScope({ viewOnly: false, scope: { allowEdits: true }, text: "hello" }).allowEdits).toBe(true);
    expect(decideScope({ viewOnly: false, scope: {}, text: "hello" }).allowEdits).toBe(false);
    expect(decideScope({ viewOnly: false, scope: {}, text: "hello", steered: { allowEdits: true } }).allowEdits).toBe(
      true,
    );
  });
});

describe("what is sent", () => {
  it("sends the last 20 messages with text that were not interrupted, the earlier ones cut to 8,000 characters", () => {
    const long = "ж".repeat(9_000);
    const history: StoredMessage[] = Array.from({ length: 25 }, (_, i) => ({
      role: i % 2 === 0 ? "user" : "assistant",
      text: `${i} ${long}`,
    }));
    history[22] = { role: "assistant", text: "   " };
    history[23] = { role: "assistant", text: "partial", interrupted: true };
    const sent = messagesToSend(history);
    expect(sent).toHaveLength(20);
    expect(sent[0]!.text.startsWith("3 ")).toBe(true);
    expect(sent.slice(0, -1).every((m) => [...m.text].length === 8_000)).toBe(true);
    expect(sent.at(-1)!.text).toBe(`24 ${long}`);
  });

  it("adds the selection after an empty line, cut to 3,200 characters", () => {
    expect(sentText("  why? ", undefined, "Selected passage")).toBe("why?");
    expect(sentText("why?", "x".repeat(4_000), "Selected passage")).toBe(
      `why?\n\nSelected passage:\n${"x".repeat(3_200)}`,
    );
  });

  it("refuses messages over 262,144 bytes of UTF-8", () => {
    expect(tooLong("a".repeat(262_144))).toBe(false);
    expect(tooLong("a".repeat(262_145))).toBe(true);
    expect(tooLong("я".repeat(131_072))).toBe(false);
    expect(tooLong("я".repeat(131_073))).toBe(true);
  });

  it("stores a clarification as its question with numbered options", () => {
    expect(answerText({ type: "clarify", question: "Which?", options: ["API", "UI"] })).toBe("Which?\n1. API\n2. UI");
    expect(answerText({ type: "changed", text: "Done." })).toBe("Done.");
  });
});

describe("tool events", () => {
  const event = (id: string, result?: string): ToolEvent => ({
    id,
    name: "read_cards",
    arguments: "{}",
    ...(result !== undefined ? { result } : {}),
  });

  it("replaces a known id in place and drops the oldest beyond 64", () => {
    let list: ToolEvent[] = [];
    for (let i = 1; i <= 64; i++) list = mergeToolEvent(list, event(`t${i}`));
    list = mergeToolEvent(list, event("t3", "done"));
    expect(list).toHaveLength(64);
    expect(list[2]).toEqual(event("t3", "done"));
    list = mergeToolEvent(list, event("t65"));
    expect(list.map((e) => e.id).slice(0, 2)).toEqual(["t2", "t3"]);
    expect(list.at(-1)!.id).toBe("t65");
  });

  it.each([
    [
      "run_local_command",
      "x",
      { program: "ls", args: ["-la", "my dir", "it's"] },
      { kind: "linux" },
      "ls -la 'my dir' 'it'\\''s'",
    ],
    [
      "run_local_command",
      "x",
      { program: "C:\\Tools\\a b.exe", args: ["/q", "it's"] },
      { kind: "windows" },
      "& 'C:\\Tools\\a b.exe' /q 'it''s'",
    ],
    [
      "run_local_command",
      "x",
      { program: "powershell", args: ["Get-Process", "|", "Sort"] },
      { kind: "powershell" },
      "Get-Process | Sort",
    ],
    ["run_local_command", "x", { program: "cmd", args: ["dir", "/b"] }, { kind: "cmd" }, "dir /b"],
    [
      "tasklist.exe",
      "audio-command-1",
      ["/FI", "IMAGENAME eq a.exe"],
      undefined,
      "tasklist.exe /FI 'IMAGENAME eq a.exe'",
    ],
    [
      "wsl.exe",
      "audio-command-2",
      ["--distribution", "Ubuntu", "--exec", "pactl", "list", "short sinks"],
      undefined,
      "pactl list 'short sinks'",
    ],
  ])("rebuilds %s (%s) as a command line", (name, id, args, execution, line) => {
    const found = commandLine({
      id,
      name,
      arguments: JSON.stringify(args),
      ...(execution ? { execution: execution as ToolEvent["execution"] & object } : {}),
    });
    expect(found?.line).toBe(line);
    if (name === "wsl.exe") expect(found?.execution).toEqual({ kind: "wsl", distribution: "Ubuntu" });
  });

  it("shows other calls as calls", () => {
    expect(commandLine(event("t1"))).toBeNull();
    expect(
      commandLine({ id: "x", name: "run_local_command", arguments: "{}", execution: { kind: "linux" } }),
    ).toBeNull();
  });
});

describe("the queue", () => {
  const message = (id: string, view: QueuedMessage["view"] = "scheme"): QueuedMessage => ({
    id,
    view,
    text: id,
    scope: {},
    card: null,
  });
  const open: SendGate = {
    projectOpen: true,
    running: false,
    dialogOpen: false,
    editingCard: false,
    aiConnected: true,
    unanswered: false,
    failed: false,
  };

  it("waits at the end while a request runs, and goes first when it steers or answers for the chat", () => {
    const queue = [message("a")];
    const base = { queue, pausedHere: false, idle: false, unanswered: false };
    expect(enqueue(base, message("b"))).toEqual({ queue: [message("a"), message("b")], steer: false });
    expect(enqueue({ ...base, pausedHere: true }, message("b"))).toEqual({
      queue: [{ ...message("b"), next: true }, message("a")],
      steer: true,
    });
    expect(enqueue({ ...base, idle: true, unanswered: true }, message("b"))).toEqual({
      queue: [{ ...message("b"), next: true }, message("a")],
      steer: false,
    });
    expect(sendFirst([message("a"), message("b")], "b")).toEqual([{ ...message("b"), next: true }, message("a")]);
  });

  it("sends the first message of the view when nothing stands in the way", () => {
    const queue = [message("r", "reading"), message("s")];
    expect(nextQueued(queue, "scheme", open)?.id).toBe("s");
    expect(nextQueued(queue, "reading", open)?.id).toBe("r");
    for (const blocked of ["running", "dialogOpen", "editingCard"] as const)
      expect(nextQueued(queue, "scheme", { ...open, [blocked]: true })).toBeNull();
    expect(nextQueued(queue, "scheme", { ...open, aiConnected: false })).toBeNull();
    expect(nextQueued(queue, "scheme", { ...open, unanswered: true })).toBeNull();
    expect(nextQueued(queue, "scheme", { ...open, failed: true })).toBeNull();
    // Marked to go next: past an unanswered question or a failure, never past a running request.
    const marked = [{ ...message("s"), next: true }];
    expect(nextQueued(marked, "scheme", { ...open, unanswered: true, failed: true })?.id).toBe("s");
    expect(nextQueued(marked, "scheme", { ...open, running: true })).toBeNull();
  });
});
