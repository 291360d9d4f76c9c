import { describe, expect, it } from "vitest";
import { afterClose, resumeLabel, type DialogRequest } from "./dialogs";

describe("settings opened from another dialog", () => {
  it.each<{ request: DialogRequest; label: string | null }>([
    { request: { type: "settings", resume: { type: "mcp-chat", serverId: null } }, label: "backToMcpChat" },
    { request: { type: "connect-ai", resume: { type: "mcp-chat", serverId: "s" } }, label: "backToMcpChat" },
    {
      request: { type: "connect-ai", resume: { type: "bind", scopeOnly: false, branches: [] } },
      label: "projectFolders",
    },
    {
      request: {
        type: "connect-ai",
        resume: { type: "selection-document", projectId: "p", cardIds: [], fromDrafts: false },
      },
      label: "backToDocument",
    },
    { request: { type: "settings" }, label: null },
    { request: { type: "settings", resume: { type: "mcp-browser" } }, label: null },
  ])("$request.type back to $request.resume.type", ({ request, label }) => {
    expect(resumeLabel(request)).toBe(label);
    // The button leads where closing leads.
    if (label) expect(afterClose(request)).toBe((request as { resume: DialogRequest }).resume);
  });
});
