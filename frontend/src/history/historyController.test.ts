import { describe, expect, it } from "vitest";
import { createBackendClient, type Invoker } from "../backend/client";
import { createPageShell } from "../backend/shell";
import type { Card } from "../backend/types";
import { HistoryController, pairsAhead, PREFETCH_AFTER_MS, type HistoryTimers } from "./historyController";
import { forgetHistory } from "./historyCache";
import { groupEntries, type HistoryEntry, type HistoryGroup } from "./historyRules";

interface Call {
  command: string;
  args: Record<string, unknown>;
  answer: (value: unknown) => void;
  fail: (error: unknown) => void;
}

// The controller over the real back-end client; the test answers each call when it chooses and
// runs the read-ahead timer by hand.
function setUp(projectId: string, cardId: string | null = null) {
  const calls: Call[] = [];
  const invoker: Invoker = {
    invoke: <T>(command: string, args: unknown = {}) =>
      new Promise<T>((resolve, reject) =>
        calls.push({ command, args: args as Record<string, unknown>, answer: (v) => resolve(v as T), fail: reject }),
      ),
    listen: () => () => undefined,
  };
  const shell = createPageShell({ desktop: false, prompt: async () => null, download: () => undefined });
  const pending: { at: number; run: () => void }[] = [];
  let now = 0;
  const timers: HistoryTimers = {
    set: (run, ms) => pending.push({ at: now + ms, run }) - 1,
    clear: (handle) => void (pending[handle as number] = { at: Infinity, run: () => undefined }),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const timer of pending)
      if (timer.at <= now) {
        timer.at = Infinity;
        timer.run();
      }
  };
  forgetHistory(projectId);
  const controller = new HistoryController({
    backend: createBackendClient(invoker, shell),
    projectId,
    cardId,
    initialScope: "project",
    timers,
  });
  const asked = () =>
    calls.map((call) => `${call.command} ${call.args["operation"] ?? ""} ${call.args["cardId"] ?? ""}`.trim());
  return { controller, calls, asked, advance };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const card = (id: string, body: string): Card => ({ id, title: id.toUpperCase(), body });
const entry = (id: string, at: number, cardIds: string[]): HistoryEntry => ({
  id,
  kind: "assistant",
  at,
  author: null,
  cardIds,
});
const operation = (id: string, cards: Record<string, [string, string] | null>) => ({
  id,
  cards: Object.fromEntries(
    Object.entries(cards).map(([cardId, bodies]) => [
      cardId,
      bodies && { before: card(cardId, bodies[0]), after: card(cardId, bodies[1]) },
    ]),
  ),
});

describe("history list", () => {
  it("keeps the entries it had when a reload fails, and drops an answer after closing", async () => {
    const { controller, calls } = setUp("l1");
    controller.loadList();
    calls[0]!.answer([entry("op1", 10, ["a"])]);
    await settle();
    expect(controller.snapshot().list).toEqual({ status: "ready", entries: [entry("op1", 10, ["a"])] });

    // A retry reads past the recent list.
    controller.loadList();
    expect(calls.map((call) => call.command)).toEqual(["project_history", "project_history"]);
    calls[1]!.fail(new Error("Нет связи"));
    await settle();
    expect(controller.snapshot().list).toMatchObject({ status: "failed", entries: [entry("op1", 10, ["a"])] });

    controller.loadList();
    controller.close();
    calls[2]!.answer([]);
    await settle();
    expect(controller.snapshot().list.status).toBe("failed");
  });
});

describe("history changes", () => {
  const groups = groupEntries([entry("op3", 300, ["a", "b"]), entry("op2", 200, ["a"]), entry("op1", 100, ["a"])]);

  it("reads a card's change in a group from the ends, and the middle when an end gave nothing", async () => {
    const { controller, calls, asked } = setUp("c1");
    const group: HistoryGroup = { id: "g", entries: groups.flatMap((g) => g.entries), cardIds: new Set(["a"]) };
    controller.show(group, "a", []);
    expect(asked()).toEqual(["history_operation op3 a", "history_operation op1 a"]);
    calls[0]!.answer(operation("op3", { a: ["2", "3"] }));
    calls[1]!.answer(operation("op1", { a: null }));
    await settle();
    expect(asked().slice(2)).toEqual(["history_operation op2 a"]);
    calls[2]!.answer(operation("op2", { a: ["1", "2"] }));
    await settle();
    expect(controller.snapshot().change).toEqual({
      status: "ready",
      change: { before: card("a", "1"), after: card("a", "3") },
    });
  });

  it("shows the newest pair even when an older pair's answer comes last", async () => {
    const { controller, calls } = setUp("c2");
    controller.show(groups[0]!, "a", []);
    controller.show(groups[0]!, "b", []);
    // The same pair told again is no new read.
    controller.show(groups[0]!, "b", []);
    expect(calls).toHaveLength(2);
    calls[1]!.answer(operation("op3", { b: ["x", "y"] }));
    await settle();
    calls[0]!.answer(operation("op3", { a: ["p", "q"] }));
    await settle();
    expect(controller.snapshot().change).toEqual({
      status: "ready",
      change: { before: card("b", "x"), after: card("b", "y") },
    });
  });

  it("reads the neighbours ahead a moment later, keeps what it read, and reads a failure again", async () => {
    const { controller, calls, asked, advance } = setUp("c3");
    const [newer, older] = groups;
    controller.show(newer!, "a", [[older!, "a"]]);
    advance(PREFETCH_AFTER_MS - 1);
    expect(asked()).toEqual(["history_operation op3 a"]);
    advance(1);
    expect(asked().slice(1)).toEqual(["history_operation op2 a"]);
    calls[0]!.fail(new Error("Операция не найдена"));
    calls[1]!.answer(operation("op2", { a: ["1", "2"] }));
    await settle();
    expect(controller.snapshot().change.status).toBe("failed");

    controller.retryChange();
    expect(asked().slice(2)).toEqual(["history_operation op3 a"]);
    // Going to the group read ahead shows it without asking again.
    controller.show(older!, "a", []);
    await settle();
    expect(calls).toHaveLength(3);
    expect(controller.snapshot().change).toEqual({
      status: "ready",
      change: { before: card("a", "1"), after: card("a", "2") },
    });
  });

  it("names the neighbours: groups in the card scope, cards in the group otherwise", () => {
    const [g0, g1, g2] = groups;
    const cases: {
      scope: Parameters<typeof pairsAhead>[0];
      index: number;
      cardId: string;
      want: [string, string][];
    }[] = [
      { scope: { kind: "card", cardId: "a" }, index: 0, cardId: "a", want: [[g1!.id, "a"]] },
      {
        scope: { kind: "card", cardId: "a" },
        index: 1,
        cardId: "a",
        want: [
          [g0!.id, "a"],
          [g2!.id, "a"],
        ],
      },
      {
        scope: { kind: "project" },
        index: 0,
        cardId: "b",
        want: [
          [g0!.id, "a"],
          [g0!.id, "c"],
        ],
      },
      { scope: { kind: "project" }, index: 0, cardId: "a", want: [[g0!.id, "b"]] },
    ];
    for (const { scope, index, cardId, want } of cases)
      expect(
        pairsAhead(scope, groups, index, ["a", "b", "c"], cardId).map(([group, id]) => [group.id, id]),
        `${scope.kind} ${index} ${cardId}`,
      ).toEqual(want);
  });
});

describe("history scope", () => {
  it("goes back to the card it was opened for and chooses within the shown groups", () => {
    const { controller } = setUp("s1", "root");
    const groups = groupEntries([entry("op2", 200, ["a"]), entry("op1", 100, ["root"])]);
    controller.showCardHistory("a", groups[0]!.id);
    expect(controller.snapshot()).toMatchObject({ scopeKind: "card", scopeCard: "a", chosenId: groups[0]!.id });
    controller.setScope("card");
    expect(controller.snapshot()).toMatchObject({ scopeKind: "card", scopeCard: "root", chosenId: null });
    controller.setCardIndex(2);
    controller.choose(groups, 9);
    expect(controller.snapshot()).toMatchObject({ chosenId: groups[1]!.id, cardIndex: 0 });
    controller.setScope("project");
    expect(controller.snapshot()).toMatchObject({ scopeKind: "project", scopeCard: "root", chosenId: null });
  });
});
