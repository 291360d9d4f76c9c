import { describe, expect, it } from "vitest";
import type { ProjectSummary } from "../backend/types";
import { LibraryController } from "./libraryController";

const summary = (id: string): ProjectSummary => ({
  id,
  title: id,
  icon: null,
  cardCount: 1,
  hasRepository: false,
  access: "owner",
});

// A back-end whose list answers wait until the test settles them, in any order.
function fixture() {
  const pending: Array<{ resolve: (list: ProjectSummary[]) => void; reject: (error: unknown) => void }> = [];
  const failures: unknown[] = [];
  const library = new LibraryController(
    { list: () => new Promise((resolve, reject) => pending.push({ resolve, reject })) },
    (error) => failures.push(error),
  );
  return { library, pending, failures };
}

describe("the library list", () => {
  it("keeps only the newest of overlapping reads, whichever answers first", async () => {
    const { library, pending } = fixture();
    const older = library.reload();
    const newer = library.reload();
    pending[1]!.resolve([summary("new")]);
    pending[0]!.resolve([summary("old")]);
    expect(await newer).toEqual([summary("new")]);
    expect(await older).toBeNull();
    expect(library.projects).toEqual([summary("new")]);
  });

  it("a failed read shows its error and an empty library only when there was none", async () => {
    const { library, pending, failures } = fixture();
    const first = library.reload();
    pending[0]!.reject(new Error("нет связи"));
    expect(await first).toBeNull();
    expect(library.projects).toEqual([]);
    library.got([summary("a")]);
    const second = library.reload();
    pending[1]!.reject(new Error("снова нет"));
    await second;
    expect(library.projects).toEqual([summary("a")]);
    expect(failures.map(String)).toEqual(["Error: нет связи", "Error: снова нет"]);
  });

  it("a failure overtaken by a newer read says nothing", async () => {
    const { library, pending, failures } = fixture();
    const older = library.reload();
    void library.reload();
    pending[0]!.reject(new Error("устарело"));
    await older;
    expect(failures).toEqual([]);
    expect(library.projects).toBeNull();
  });
});
