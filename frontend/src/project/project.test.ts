// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { Card, Project } from "../backend/types";
import { isEmptyMap } from "./emptyMap";
import { forgetRememberedView, readRememberedView, writeRememberedView } from "./projectViewMemory";

const map = (cards: Card[]): Project => ({ schemaVersion: 1, projectId: "p", title: "P", rootCardId: "root", cards });
const question = { parentId: "root", selection: "", question: "Что?" };

describe("isEmptyMap", () => {
  it.each([
    {
      name: "the Russian hint",
      cards: [{ id: "root", title: "P", body: "Начните исследование, чтобы построить карту проекта." }],
      empty: true,
    },
    {
      name: "the English hint",
      cards: [{ id: "root", title: "P", body: "Start research to build the project map." }],
      empty: true,
    },
    {
      name: "an older hint",
      cards: [
        {
          id: "root",
          title: "P",
          body: "Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.",
        },
      ],
      empty: true,
    },
    {
      name: "a hint with a trailing newline",
      cards: [{ id: "root", title: "P", body: "Start research to build the project map.\n" }],
      empty: false,
    },
    {
      name: "question cards do not count",
      cards: [
        { id: "root", title: "P", body: "Start research to build the project map." },
        { id: "q", title: "Q", body: "A", origin: question },
      ],
      empty: true,
    },
    {
      name: "a researched card does",
      cards: [
        { id: "root", title: "P", body: "Start research to build the project map." },
        { id: "c", title: "C", body: "B" },
      ],
      empty: false,
    },
    {
      name: "no root card",
      cards: [{ id: "other", title: "P", body: "Start research to build the project map." }],
      empty: false,
    },
    { name: "no cards", cards: [], empty: false },
  ])("$name", ({ cards, empty }) => {
    expect(isEmptyMap(map(cards))).toBe(empty);
  });
});

describe("remembered project view", () => {
  const exists = (id: string) => id !== "gone";

  it.each([
    { name: "nothing stored", stored: null, view: { mode: "reading", preset: 4, selectedIds: [], branchRoots: [] } },
    { name: "unreadable", stored: "{", view: { mode: "reading", preset: 4, selectedIds: [], branchRoots: [] } },
    {
      name: "version 2 diagram",
      stored: JSON.stringify({
        mode: "scheme",
        preset: 6,
        selectedIds: ["a", "a", "gone", 3],
        branchRoots: ["r", "r"],
        version: 2,
      }),
      view: { mode: "scheme", preset: 6, selectedIds: ["a"], branchRoots: ["r"] },
    },
    {
      name: "version 1 diagram opens in chat",
      stored: JSON.stringify({ mode: "scheme", version: 1 }),
      view: { mode: "reading", preset: 4, selectedIds: [], branchRoots: [] },
    },
    {
      name: "the first preset",
      stored: JSON.stringify({ mode: "scheme", preset: 1, version: 2 }),
      view: { mode: "scheme", preset: 1, selectedIds: [], branchRoots: [] },
    },
    {
      name: "a preset below the first",
      stored: JSON.stringify({ mode: "scheme", preset: 0, version: 2 }),
      view: { mode: "scheme", preset: 4, selectedIds: [], branchRoots: [] },
    },
    {
      name: "a preset out of range",
      stored: JSON.stringify({ mode: "reading", preset: 11, version: 2 }),
      view: { mode: "reading", preset: 4, selectedIds: [], branchRoots: [] },
    },
    {
      name: "a preset that is not whole",
      stored: JSON.stringify({ preset: 2.5, version: 2 }),
      view: { mode: "reading", preset: 4, selectedIds: [], branchRoots: [] },
    },
  ])("$name", ({ stored, view }) => {
    const storage = { getItem: () => stored };
    expect(readRememberedView(storage, "p", exists)).toEqual(view);
  });

  it("writes version 2 and forgets", () => {
    writeRememberedView(localStorage, "p", { mode: "scheme", preset: 3, selectedIds: [], branchRoots: [] });
    expect(JSON.parse(localStorage.getItem("slatecue.project-view.p")!)).toEqual({
      mode: "scheme",
      preset: 3,
      selectedIds: [],
      branchRoots: [],
      version: 2,
    });
    forgetRememberedView(localStorage, "p");
    expect(localStorage.getItem("slatecue.project-view.p")).toBeNull();
  });
});
