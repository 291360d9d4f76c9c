import { describe, expect, it } from "vitest";
import { EMPTY_PANEL_STATE, forgetPanelStates, loadPanelState, readState, savePanelState } from "./panelState";

function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
    get length() {
      return items.size;
    },
  } as unknown as Storage;
}

describe("sources panel state", () => {
  it("drops values of the wrong type on load", () => {
    expect(
      readState({ query: 4, kind: "video", detail: true, entryKey: "file:a.ts", tab: "changes", catalogScrollTop: -3 }),
    ).toEqual({
      ...EMPTY_PANEL_STATE,
      detail: true,
      entryKey: "file:a.ts",
      tab: "changes",
    });
    expect(readState("broken")).toEqual(EMPTY_PANEL_STATE);
  });

  it("keeps the whole map's state and up to 8 selections, newest first", () => {
    const storage = memoryStorage();
    savePanelState(storage, "p", null, { ...EMPTY_PANEL_STATE, query: "orders" });
    for (let i = 0; i < 10; i++)
      savePanelState(storage, "p", [`c${i}`, "root"], { ...EMPTY_PANEL_STATE, query: `q${i}` });
    // The selection is named by its sorted ids, so the order it was made in does not matter.
    savePanelState(storage, "p", ["c9", "root"], { ...EMPTY_PANEL_STATE, query: "again" });
    expect(loadPanelState(storage, "p", null).query).toBe("orders");
    expect(loadPanelState(storage, "p", ["root", "c9"]).query).toBe("again");
    expect(loadPanelState(storage, "p", ["root", "c2"]).query).toBe("q2");
    expect(loadPanelState(storage, "p", ["root", "c1"])).toEqual(EMPTY_PANEL_STATE);
    const kept = JSON.parse(storage.getItem("slatecue.sources-selection.p")!) as { query: string }[];
    expect(kept.map((state) => state.query)).toEqual(["again", "q8", "q7", "q6", "q5", "q4", "q3", "q2"]);
    forgetPanelStates(storage, "p");
    expect([storage.getItem("slatecue.sources.p"), storage.getItem("slatecue.sources-selection.p")]).toEqual([
      null,
      null,
    ]);
  });
});
