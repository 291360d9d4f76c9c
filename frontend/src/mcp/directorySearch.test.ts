import { describe, expect, it } from "vitest";
import { createBackendClient, type Invoker } from "../backend/client";
import { createPageShell } from "../backend/shell";
import {
  DirectorySearch,
  FRESH_MS,
  KEPT_QUERIES,
  QUERY_DELAY_MS,
  rowsSummary,
  sourceRows,
  type SearchClock,
} from "./directorySearch";
import type { SourceId } from "./mcpDirectory";

interface Browse {
  source: string;
  query: string;
  cursor: string | null;
  refresh: boolean;
  answer: (value: unknown) => void;
  fail: (error: unknown) => void;
}

// The directory search over the real back-end client; the test answers each mcp_browse call
// when it chooses, on a clock it moves by hand.
function setUp() {
  const browses: Browse[] = [];
  const invoker: Invoker = {
    invoke: <T>(command: string, args: unknown = {}) =>
      new Promise<T>((resolve, reject) => {
        expect(command).toBe("mcp_browse");
        browses.push({ ...(args as Omit<Browse, "answer" | "fail">), answer: (v) => resolve(v as T), fail: reject });
      }),
    listen: () => () => undefined,
  };
  const shell = createPageShell({ desktop: false, prompt: async () => null, download: () => undefined });
  let now = 1_000;
  const timers = new Map<number, { at: number; run: () => void }>();
  let next = 1;
  const clock: SearchClock = {
    now: () => now,
    set: (run, ms) => {
      timers.set(next, { at: now + ms, run });
      return next++;
    },
    clear: (handle) => void timers.delete(handle as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [handle, timer] of [...timers])
      if (timer.at <= now) {
        timers.delete(handle);
        timer.run();
      }
  };
  const search = new DirectorySearch(createBackendClient(invoker, shell), clock);
  const asked = () => browses.map((b) => `${b.source} ${JSON.stringify(b.query)}${b.cursor ? ` @${b.cursor}` : ""}`);
  const titles = (query: string, source: SourceId = "registry") =>
    search
      .snapshot()
      .get(query)
      ?.get(source)
      ?.items.map((item) => item.title) ?? [];
  return { search, browses, advance, asked, titles };
}

const page = (titles: string[], nextCursor: string | null = null, checkedAt = 0) => ({
  items: titles.map((title) => ({ id: `io.example/${title}`, source: "registry", name: title, title })),
  nextCursor,
  cached: false,
  checkedAt,
});
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const registry: SourceId[] = ["registry"];

describe("directory search", () => {
  it("asks for a query only once typing pauses, and not again while it is fresh or on its way", async () => {
    const { search, browses, advance, asked } = setUp();
    for (const query of ["f", "fi", "fig"]) {
      const cancel = search.want(query, ["registry", "remote"]);
      advance(QUERY_DELAY_MS - 1);
      if (query !== "fig") cancel();
    }
    expect(asked()).toEqual([]);
    advance(1);
    expect(asked()).toEqual(['registry "fig"', 'remote "fig"']);
    // Still on its way: nothing new.
    search.want("fig", ["registry", "remote"]);
    advance(QUERY_DELAY_MS);
    expect(browses).toHaveLength(2);

    browses[0]!.answer(page(["Figma"]));
    browses[1]!.fail(new Error("down"));
    await settle();
    // The failed source is asked again, the fresh one only once its answer has aged.
    search.want("fig", ["registry", "remote"]);
    advance(QUERY_DELAY_MS);
    expect(asked().slice(2)).toEqual(['remote "fig"']);
    advance(FRESH_MS);
    search.want("fig", ["registry"]);
    advance(QUERY_DELAY_MS);
    expect(asked().slice(3)).toEqual(['registry "fig"']);
  });

  it("keeps a late answer for an old query off the shown one", async () => {
    const { search, browses, titles } = setUp();
    search.fetch("git", registry, false);
    search.fetch("github", registry, false);
    browses[1]!.answer(page(["GitHub"]));
    await settle();
    browses[0]!.answer(page(["Gitea", "GitLab"]));
    await settle();
    expect(titles("github")).toEqual(["GitHub"]);
    // The old query keeps its own answer, ready for when it is typed again.
    expect(titles("git")).toEqual(["Gitea", "GitLab"]);
  });

  it("drops an answer that a newer request for the same query overtook", async () => {
    const { search, browses, titles } = setUp();
    search.fetch("db", registry, false);
    search.fetch("db", registry, true);
    expect(browses.map((b) => b.refresh)).toEqual([false, true]);
    browses[1]!.answer(page(["Postgres"]));
    await settle();
    browses[0]!.answer(page(["Stale"]));
    await settle();
    expect(titles("db")).toEqual(["Postgres"]);
    expect(search.snapshot().get("db")?.get("registry")?.status).toBe("ready");
  });

  it("pages on demand, once at a time, and forgets a page a new request overtook", async () => {
    const { search, browses, asked, titles } = setUp();
    search.fetch("x", registry, false);
    browses[0]!.answer(page(["A", "B"], "c2", 5));
    await settle();
    expect(rowsSummary(sourceRows(search.snapshot(), "x", registry))).toEqual({
      loading: false,
      latestCheck: 5,
      canShowMore: true,
    });
    search.showMore("x", registry);
    search.showMore("x", registry);
    expect(asked()).toEqual(['registry "x"', 'registry "x" @c2']);
    expect(rowsSummary(sourceRows(search.snapshot(), "x", registry)).canShowMore).toBe(false);
    browses[1]!.answer(page(["B", "C"], "c3", 9));
    await settle();
    expect(titles("x")).toEqual(["A", "B", "C"]);
    expect(rowsSummary(sourceRows(search.snapshot(), "x", registry)).latestCheck).toBe(9);

    search.showMore("x", registry);
    search.fetch("x", registry, true);
    browses[2]!.answer(page(["D"]));
    await settle();
    // The refresh is still on its way; the list it replaces stays shown meanwhile.
    expect(titles("x")).toEqual(["A", "B", "C"]);
    expect(rowsSummary(sourceRows(search.snapshot(), "x", registry)).loading).toBe(true);
  });

  it("keeps a failed source's listings and the last few queries only", async () => {
    const { search, browses, titles } = setUp();
    search.fetch("q0", registry, false);
    browses[0]!.answer(page(["Kept"]));
    await settle();
    search.fetch("q0", registry, true);
    browses[1]!.fail(new Error("down"));
    await settle();
    expect(search.snapshot().get("q0")?.get("registry")?.status).toBe("failed");
    expect(titles("q0")).toEqual(["Kept"]);

    for (let k = 1; k <= KEPT_QUERIES; k++) search.fetch(`q${k}`, registry, false);
    expect([...search.snapshot().keys()]).toEqual(["q1", "q2", "q3", "q4", "q5", "q6"]);
    // Using a query again keeps it longest.
    search.fetch("q1", registry, false);
    search.fetch("q7", registry, false);
    expect([...search.snapshot().keys()]).toEqual(["q3", "q4", "q5", "q6", "q1", "q7"]);
  });
});
