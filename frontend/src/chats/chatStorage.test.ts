// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import {
  chatBaseKey,
  draftChatPending,
  hasLiveChat,
  rememberedWorkspace,
  rememberWorkspace,
  removeProjectChats,
} from "./chatStorage";

const NOW = Date.UTC(2025, 0, 10);
const HOUR = 3_600_000;
const base = chatBaseKey(null, "p");

beforeEach(() => localStorage.clear());

const put = (key: string, value: unknown) => localStorage.setItem(key, JSON.stringify(value));

describe("chat storage facts", () => {
  it("keys a chat store by mode, account and project as JSON", () => {
    expect(chatBaseKey("acc", null)).toBe('mirrowlane.project-chats.["desktop","acc",null]');
  });

  it.each([
    { name: "no index", setup: () => undefined, live: false },
    {
      name: "an untouched open chat",
      setup: () => put(base, { entries: [{ id: "initial", title: "" }] }),
      live: false,
    },
    {
      name: "an open chat with a title",
      setup: () => put(base, { entries: [{ id: "c1", title: "Вход" }] }),
      live: true,
    },
    {
      name: "an open chat with messages",
      setup: () => {
        put(base, { entries: [{ id: "c1", title: "" }] });
        put(`${base}.c1`, [{ role: "assistant", text: "Ответ" }]);
      },
      live: true,
    },
    {
      name: "messages that are not chat messages",
      setup: () => {
        put(base, { entries: [{ id: "c1", title: "" }] });
        put(`${base}.c1`, [{ role: "system", text: "x" }, "text"]);
      },
      live: false,
    },
    {
      name: "queued messages",
      setup: () => {
        put(base, { entries: [{ id: "c1", title: "" }] });
        put(`${base}.input.c1`, { drafts: {}, queue: [{ id: "q", text: "?" }] });
      },
      live: true,
    },
    {
      name: "a chat closed 71 hours ago",
      setup: () => put(base, { entries: [{ id: "c1", title: "Вход", closedAt: NOW - 71 * HOUR }] }),
      live: true,
    },
    {
      name: "a chat closed 72 hours ago",
      setup: () => put(base, { entries: [{ id: "c1", title: "Вход", closedAt: NOW - 72 * HOUR }] }),
      live: false,
    },
    { name: "an unreadable index", setup: () => localStorage.setItem(base, "{"), live: false },
  ])("$name", ({ setup, live }) => {
    setup();
    expect(hasLiveChat(localStorage, null, "p", NOW)).toBe(live);
  });

  it("tells a pending draft of the chat without a project", () => {
    const draft = chatBaseKey(null, null);
    expect(draftChatPending(localStorage, null)).toBe(false);
    put(`${draft}.input.initial`, { drafts: { composer: "" }, queue: [] });
    expect(draftChatPending(localStorage, null)).toBe(false);
    put(`${draft}.input.initial`, { drafts: { composer: "Как устроен вход?" }, queue: [] });
    expect(draftChatPending(localStorage, null)).toBe(true);
    expect(draftChatPending(localStorage, "acc")).toBe(false);
  });

  it("remembers the workspace per account", () => {
    expect(rememberedWorkspace(localStorage, null)).toBeUndefined();
    rememberWorkspace(localStorage, null, "p");
    rememberWorkspace(localStorage, "acc", null);
    expect(rememberedWorkspace(localStorage, null)).toBe("p");
    expect(rememberedWorkspace(localStorage, "acc")).toBeNull();
    expect(localStorage.getItem('mirrowlane.project-chats.["desktop",null,null].workspace')).toBe('{"projectId":"p"}');
  });

  it("removes every key of one project's chats and nothing else", () => {
    put(base, { entries: [] });
    put(`${base}.c1`, []);
    put(`${base}.input.c1`, {});
    put(chatBaseKey(null, "p2"), { entries: [] });
    put(`${chatBaseKey(null, "p")}x`, 1);
    removeProjectChats(localStorage, null, "p");
    expect(Object.keys(localStorage).sort()).toEqual([`${base}x`, chatBaseKey(null, "p2")].sort());
  });
});
