import { describe, expect, it } from "vitest";
import type { ProjectSummary } from "../backend/types";
import { filterLibrary, isLinkProject, ReplySequence } from "./libraryFilter";
import { placeMenu } from "./ProjectActionsMenu";
import { clampSidebarWidth, readSidebarWidth, sidebarWidthForKey, SIDEBAR_WIDTH_KEY } from "./sidebarWidth";

const LINK = "link-0f8fad5b-d9cb-469f-a165-70867728950e";
const summary = (id: string, fields: Partial<ProjectSummary> = {}): ProjectSummary => ({
  id,
  title: id,
  icon: null,
  cardCount: 0,
  hasRepository: false,
  access: "owner",
  ...fields,
});

describe("isLinkProject", () => {
  it.each([
    { id: LINK, link: true },
    { id: LINK.toUpperCase().replace("LINK-", "link-"), link: false },
    { id: "link-0f8fad5b-d9cb-469f-a165-70867728950", link: false },
    { id: `${LINK}x`, link: false },
    { id: "orders-reference", link: false },
  ])("$id", ({ id, link }) => expect(isLinkProject(id)).toBe(link));
});

describe("filterLibrary", () => {
  it.each([
    { name: "a project with cards", project: summary("p", { cardCount: 3 }), linked: false, chat: false, shown: true },
    { name: "a project with 0 cards and no chat", project: summary("p"), linked: false, chat: false, shown: false },
    { name: "a project with 0 cards and a live chat", project: summary("p"), linked: false, chat: true, shown: true },
    { name: "a project with 0 cards among the links", project: summary("p"), linked: true, chat: false, shown: true },
    {
      name: "a link project shared for editing, still linked",
      project: summary(LINK, { cardCount: 5, access: "edit" }),
      linked: true,
      chat: false,
      shown: true,
    },
    {
      name: "a link project no longer linked",
      project: summary(LINK, { cardCount: 5, access: "view" }),
      linked: false,
      chat: true,
      shown: false,
    },
    {
      name: "a link project owned here follows the general rule",
      project: summary(LINK, { cardCount: 5 }),
      linked: false,
      chat: false,
      shown: true,
    },
  ])("$name", ({ project, linked, chat, shown }) => {
    const result = filterLibrary([project], {
      linkedProjectIds: new Set(linked ? [project.id] : []),
      hasLiveChat: () => chat,
    });
    expect(result.length === 1).toBe(shown);
  });

  it("a later request makes an earlier reply stale", () => {
    const sequence = new ReplySequence();
    const first = sequence.next();
    const second = sequence.next();
    expect(sequence.isLatest(first)).toBe(false);
    expect(sequence.isLatest(second)).toBe(true);
  });
});

describe("sidebar width", () => {
  const storage = (value: string | null) => ({ getItem: (key: string) => (key === SIDEBAR_WIDTH_KEY ? value : null) });

  it.each([
    { stored: null, width: 237 },
    { stored: "300", width: 300 },
    { stored: "500", width: 420 },
    { stored: "150", width: 200 },
    { stored: "250.6", width: 251 },
    { stored: "0", width: 237 },
    { stored: "-40", width: 237 },
    { stored: "wide", width: 237 },
    { stored: "", width: 237 },
  ])("stored $stored opens at $width", ({ stored, width }) => {
    expect(readSidebarWidth(storage(stored))).toBe(width);
  });

  it("storage that cannot be read gives the default", () => {
    expect(
      readSidebarWidth({
        getItem: () => {
          throw new DOMException("denied");
        },
      }),
    ).toBe(237);
  });

  it.each([
    { key: "ArrowLeft", width: 300, next: 288 },
    { key: "ArrowRight", width: 300, next: 312 },
    { key: "ArrowRight", width: 415, next: 420 },
    { key: "ArrowLeft", width: 205, next: 200 },
    { key: "Home", width: 300, next: 200 },
    { key: "End", width: 300, next: 420 },
    { key: "Enter", width: 300, next: null },
  ])("$key from $width", ({ key, width, next }) => {
    expect(sidebarWidthForKey(width, key)).toBe(next);
  });

  it("a drag is clamped and rounded", () => {
    expect([clampSidebarWidth(237 + 63.4), clampSidebarWidth(237 + 400), clampSidebarWidth(237 - 100)]).toEqual([
      300, 420, 200,
    ]);
  });
});

describe("placeMenu", () => {
  const rect = (left: number, top: number, width: number, height: number) =>
    ({
      left,
      top,
      width,
      height,
      right: left + width,
      bottom: top + height,
      x: left,
      y: top,
      toJSON: () => ({}),
    }) as DOMRect;
  const view = { width: 1000, height: 700 };
  const menu = { width: 210, height: 180 };

  it.each([
    { name: "below the button, right edges aligned", anchor: rect(200, 100, 28, 28), expected: { left: 18, top: 132 } },
    {
      name: "above the button when there is no room below",
      anchor: rect(200, 600, 28, 28),
      expected: { left: 18, top: 416 },
    },
    { name: "kept 8 pixels inside on the left", anchor: rect(10, 100, 28, 28), expected: { left: 8, top: 132 } },
    { name: "kept 8 pixels inside on the right", anchor: rect(990, 100, 28, 28), expected: { left: 782, top: 132 } },
  ])("$name", ({ anchor, expected }) => {
    expect(placeMenu(anchor, menu, view)).toEqual(expected);
  });
});
