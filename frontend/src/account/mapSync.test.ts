import { describe, expect, it } from "vitest";
import { avatarLetter, changeCount, MapSync, readConflicts, type MapSyncHost, type SyncStatus } from "./mapSync";

function host(overrides: Partial<MapSyncHost> = {}) {
  const log: string[] = [];
  const state = { status: null as SyncStatus, exclusive: false, editing: false, pending: false as boolean | Error };
  const h: MapSyncHost = {
    sync: async () => {
      log.push("sync");
      return 0;
    },
    pending: async () => {
      log.push("pending");
      if (state.pending instanceof Error) throw state.pending;
      return state.pending;
    },
    afterSync: async () => undefined,
    exclusiveRunning: () => state.exclusive,
    editing: () => state.editing,
    setStatus: (status) => (state.status = status),
    setRunning: () => undefined,
    synced: () => log.push("synced"),
    failed: () => log.push("failed"),
    ...overrides,
  };
  return { h, log, state };
}

describe("the map sync tick", () => {
  it("asks first on five ticks and syncs outright on the sixth", async () => {
    const { h, log, state } = host();
    const sync = new MapSync(h);
    for (let i = 0; i < 6; i++) await sync.tick();
    expect(log).toEqual(["pending", "pending", "pending", "pending", "pending", "sync"]);
    state.pending = true;
    await sync.tick();
    expect(log.slice(6)).toEqual(["pending", "sync"]);
    expect(state.status).toBe("synced");
  });

  it("skips while an operation runs or a card is edited, and a failed question marks sync unavailable", async () => {
    const { h, log, state } = host();
    const sync = new MapSync(h);
    state.exclusive = true;
    await sync.tick();
    state.exclusive = false;
    state.editing = true;
    await sync.tick();
    await sync.syncMaps(true);
    expect(log).toEqual([]);
    state.editing = false;
    state.pending = new Error("offline");
    await sync.tick();
    expect(state.status).toBe("syncUnavailable");
  });

  it("runs one sync at a time; only the manual form reports", async () => {
    let release: () => void = () => undefined;
    const { h, log, state } = host({
      sync: () => {
        log.push("sync");
        return new Promise<number>((resolve) => (release = () => resolve(0)));
      },
    });
    const sync = new MapSync(h);
    const first = sync.syncMaps(true);
    await sync.syncMaps(true);
    await sync.tick();
    release();
    await first;
    expect(log).toEqual(["sync", "synced"]);

    const failing = host({
      sync: async () => {
        throw new Error("down");
      },
    });
    await new MapSync(failing.h).syncMaps(false);
    expect(failing.log).toEqual([]);
    expect(failing.state.status).toBe("syncUnavailable");
    await new MapSync(failing.h).syncMaps(true);
    expect(failing.log).toEqual(["failed"]);
    expect(state.status).toBe("synced");
  });
});

describe("what the page reads of the account's replies", () => {
  it("reads conflicts, leaving out entries it cannot read", () => {
    const list = readConflicts([
      { id: "c1", projectId: "p", label: "L", alternative: { cards: { a: { id: "a", body: "x" }, b: null } } },
      { id: 7, projectId: "p", label: "bad", alternative: {} },
      { id: "c2", projectId: "p", label: "M", alternative: { header: { title: "T" } } },
    ]);
    expect(
      list.map((entry) => [entry.id, entry.cards.map(([id, card]) => [id, card?.body ?? null]), entry.headerTitle]),
    ).toEqual([
      [
        "c1",
        [
          ["a", "x"],
          ["b", null],
        ],
        null,
      ],
      ["c2", [], "T"],
    ]);
    expect(readConflicts({ not: "a list" })).toEqual([]);
  });

  it.each([
    [3, 3],
    [0, 0],
    ["3", 1],
    [null, 1],
  ])("the change count of %j is %d", (reply, expected) => expect(changeCount(reply)).toBe(expected));

  it.each([
    ["  ольга", "ru", "О"],
    ["istanbul", "tr", "İ"],
    ["   ", "en", ""],
    ["😀 smile", "en", "😀"],
  ])("the avatar letter of %j in %s is %j", (name, language, letter) =>
    expect(avatarLetter(name, language)).toBe(letter),
  );
});
