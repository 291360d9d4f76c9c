import { describe, expect, it } from "vitest";
import type { ProjectSummary } from "../backend/types";
import { pickStartupProject, type StartupChoice } from "./startupProject";

const summary = (id: string): ProjectSummary => ({
  id,
  title: id,
  icon: null,
  cardCount: 2,
  hasRepository: false,
  access: "owner",
});
const base: StartupChoice = {
  library: [summary("a"), summary("b"), summary("c")],
  importedId: null,
  rememberedId: undefined,
  draftChatPending: false,
  lastProject: null,
};

describe("pickStartupProject", () => {
  it.each([
    { name: "the first project by default", choice: {}, expected: "a" },
    {
      name: "the imported project first",
      choice: { importedId: "c", rememberedId: "b", lastProject: "b" },
      expected: "c",
    },
    {
      name: "an import that is not listed is passed over",
      choice: { importedId: "zz", rememberedId: "b" },
      expected: "b",
    },
    {
      name: "the draft when the workspace was the draft and its chat has text",
      choice: { rememberedId: null, draftChatPending: true, lastProject: "b" },
      expected: null,
    },
    {
      name: "a remembered draft without chat text falls through",
      choice: { rememberedId: null, lastProject: "c" },
      expected: "c",
    },
    { name: "the remembered project", choice: { rememberedId: "b", lastProject: "c" }, expected: "b" },
    { name: "the last project when nothing is remembered", choice: { lastProject: "c" }, expected: "c" },
    { name: "a last project that is not listed", choice: { lastProject: "gone" }, expected: "a" },
    { name: "the draft for an empty library", choice: { library: [], lastProject: "a" }, expected: null },
  ] as Array<{ name: string; choice: Partial<StartupChoice>; expected: string | null }>)(
    "$name",
    ({ choice, expected }) => {
      expect(pickStartupProject({ ...base, ...choice })).toBe(expected);
    },
  );
});
