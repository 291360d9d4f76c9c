import { describe, expect, it } from "vitest";
import { afterSync, type AfterSync, type AfterSyncInput } from "./syncController";

const library = (...ids: string[]) => ids.map((id) => ({ id }));

describe("what a finished sync does", () => {
  it.each<{ name: string; input: AfterSyncInput; step: AfterSync }>([
    {
      name: "no change leaves everything",
      input: { changed: 0, library: library("a"), open: { kind: "project", id: "gone" }, busy: false },
      step: { kind: "nothing" },
    },
    {
      name: "an unread library leaves the open project, even one it may have removed",
      input: { changed: 3, library: null, open: { kind: "project", id: "a" }, busy: false },
      step: { kind: "nothing" },
    },
    {
      name: "the open project still listed is read again",
      input: { changed: 1, library: library("b", "a"), open: { kind: "project", id: "a" }, busy: true },
      step: { kind: "reload", projectId: "a" },
    },
    {
      name: "the open project gone: the first listed one opens",
      input: { changed: 1, library: library("b", "c"), open: { kind: "project", id: "a" }, busy: false },
      step: { kind: "gone", projectId: "a", next: "b" },
    },
    {
      name: "the open project gone with the last of the library: the draft",
      input: { changed: 1, library: [], open: { kind: "project", id: "a" }, busy: false },
      step: { kind: "gone", projectId: "a", next: null },
    },
    {
      name: "the draft the program opened gives way to the first project",
      input: { changed: 2, library: library("b", "c"), open: { kind: "draft", automatic: true }, busy: false },
      step: { kind: "openFirst", projectId: "b" },
    },
    {
      name: "a draft the user asked for stays",
      input: { changed: 2, library: library("b"), open: { kind: "draft", automatic: false }, busy: false },
      step: { kind: "nothing" },
    },
    {
      name: "the automatic draft stays while another operation runs",
      input: { changed: 2, library: library("b"), open: { kind: "draft", automatic: true }, busy: true },
      step: { kind: "nothing" },
    },
    {
      name: "the automatic draft stays when the library is still empty",
      input: { changed: 2, library: [], open: { kind: "draft", automatic: true }, busy: false },
      step: { kind: "nothing" },
    },
    {
      name: "nothing open stays so",
      input: { changed: 2, library: library("b"), open: { kind: "none" }, busy: false },
      step: { kind: "nothing" },
    },
  ])("$name", ({ input, step }) => {
    expect(afterSync(input)).toEqual(step);
  });
});
