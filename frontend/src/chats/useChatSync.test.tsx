// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChatStore } from "./chatStore";
import { CHANGE_DELAY_MS, SYNC_EVERY_MS, useChatSync, type ChatSyncSetup } from "./useChatSync";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  vi.useRealTimers();
});

function Sync(props: ChatSyncSetup) {
  useChatSync(props);
  return null;
}

function mount(setup: ChatSyncSetup) {
  container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(<Sync {...setup} />);
  });
}

const owner = { accountId: "acct-1", projectId: "p1" };

describe("when chats sync", () => {
  it("runs at start, 350 ms after a local change, every 15 s and on focus; never while signed out", async () => {
    const store = new ChatStore({ storage: null });
    const lists: number[] = [];
    const request = vi.fn(async (r: Record<string, unknown>) => {
      if (r["action"] === "list") lists.push(Date.now());
      return [];
    });
    const setup = { store, request, projects: () => ["p1"], openProject: "p1", onChanged: () => {} };
    mount({ ...setup, accountId: null });
    await act(async () => vi.advanceTimersByTimeAsync(SYNC_EVERY_MS * 2));
    expect(request).not.toHaveBeenCalled();

    act(() => root!.render(<Sync {...setup} accountId="acct-1" />));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(lists).toHaveLength(1);

    // A change the sync itself wrote asks for nothing; the user's own does, after the pause.
    store.writeSyncedIndex(owner, { active: "initial", entries: [{ id: "initial", title: "" }] });
    await act(async () => vi.advanceTimersByTimeAsync(CHANGE_DELAY_MS * 2));
    expect(lists).toHaveLength(1);
    store.storeMessages(owner, "initial", [{ role: "user", text: "Вопрос" }]);
    await act(async () => vi.advanceTimersByTimeAsync(CHANGE_DELAY_MS - 1));
    expect(lists).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(lists).toHaveLength(2);

    window.dispatchEvent(new Event("focus"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(lists).toHaveLength(3);
    await act(async () => vi.advanceTimersByTimeAsync(SYNC_EVERY_MS));
    expect(lists).toHaveLength(4);
  });

  it("runs one at a time: a trigger during a run gives exactly one more run", async () => {
    const store = new ChatStore({ storage: null });
    let release!: () => void;
    let lists = 0;
    const request = vi.fn(async (r: Record<string, unknown>) => {
      if (r["action"] !== "list") return null;
      lists++;
      if (lists === 1) await new Promise<void>((done) => (release = done));
      return [];
    });
    mount({ store, request, accountId: "acct-1", projects: () => ["p1"], openProject: "p1", onChanged: () => {} });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    for (let i = 0; i < 3; i++) window.dispatchEvent(new Event("focus"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(lists).toBe(1);
    release();
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(lists).toBe(2);
  });
});
