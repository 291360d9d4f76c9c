import { describe, expect, it } from "vitest";
import { buildHierarchy } from ".";
import { card, project } from "./layoutFixtures";

const question = (parentId: string) => ({ origin: { parentId, selection: "", question: "Why?" } });

describe("buildHierarchy", () => {
  const map = project([
    card("r", { children: ["a", "b"] }),
    // Body links count only when there is no explicit list, once each, in order.
    card("a", { body: "[c](card:c), [d](card:d) and [c](card:c) again" }),
    card("b", { children: [], body: "[c](card:c)" }),
    card("c"),
    card("d", { sequence: ["q2"] }),
    card("q1", question("a")),
    // A sequence member is already placed by its sequence, not appended as a question.
    card("q2", question("d")),
    card("q3", question("c")),
    card("loose"),
    card("ghostly", question("missing")),
  ]);
  const hierarchy = buildHierarchy(map, true);

  it("takes children, else body links, and appends question cards to their parents", () => {
    expect(Object.fromEntries(hierarchy.edges)).toEqual({
      r: ["a", "b"],
      a: ["c", "d", "q1"],
      b: [],
      c: ["q3"],
      d: [],
      q1: [],
      q2: [],
      q3: [],
      loose: [],
      ghostly: [],
    });
  });

  it("starts from the root card, then every card nobody lists, in map order", () => {
    expect(hierarchy.roots).toEqual(["r", "q2", "loose", "ghostly"]);
  });

  it("gives each card its first-reached depth and its first parent one level up", () => {
    expect(Object.fromEntries(hierarchy.levels)).toEqual({
      r: 0,
      a: 1,
      b: 1,
      c: 2,
      d: 2,
      q1: 2,
      q3: 3,
      q2: 0,
      loose: 0,
      ghostly: 0,
    });
    expect(Object.fromEntries(hierarchy.parents)).toEqual({ a: "r", b: "r", c: "a", d: "a", q1: "a", q3: "c" });
  });

  it("leaves question cards out when asked to", () => {
    const without = buildHierarchy(map, false);
    expect([...without.edges.keys()]).toEqual(["r", "a", "b", "c", "d", "loose"]);
    expect(without.edges.get("a")).toEqual(["c", "d"]);
    expect(without.roots).toEqual(["r", "q1", "q2", "q3", "loose", "ghostly"]);
  });

  it("never appends a card twice", () => {
    const listed = project([card("r", { children: ["q"] }), card("q", question("r"))]);
    expect(buildHierarchy(listed, true).edges.get("r")).toEqual(["q"]);
  });

  it("lists a branch breadth-first, only downwards, to a depth limit", () => {
    // b links back up to r and across to a's child; neither belongs to b's branch.
    const tree = project([
      card("r", { children: ["a", "b"] }),
      card("a", { children: ["a1"] }),
      card("b", { children: ["b1", "r", "a1"] }),
      card("a1", { children: ["deep"] }),
      card("b1"),
      card("deep"),
    ]);
    const { branch } = buildHierarchy(tree, true);
    expect(branch("r")).toEqual([
      { id: "r", depth: 0 },
      { id: "a", depth: 1 },
      { id: "b", depth: 1 },
      { id: "a1", depth: 2 },
      { id: "b1", depth: 2 },
      { id: "deep", depth: 3 },
    ]);
    expect(branch("b")).toEqual([
      { id: "b", depth: 0 },
      { id: "b1", depth: 1 },
      { id: "a1", depth: 1 },
      { id: "deep", depth: 2 },
    ]);
    expect(branch("r", 1).map((entry) => entry.id)).toEqual(["r", "a", "b"]);
    expect(branch("r", 0)).toEqual([{ id: "r", depth: 0 }]);
    expect(branch("nowhere")).toEqual([]);
  });
});
