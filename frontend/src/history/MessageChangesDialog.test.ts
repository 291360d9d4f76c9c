import { describe, expect, it } from "vitest";
import { messageItems } from "./MessageChangesDialog";

describe("message changes", () => {
  it("lists the changed title, then cards by their newest title, then files", () => {
    const items = messageItems(
      { before: "Shop", after: "Shop v2" },
      {
        a: { before: { id: "a", title: "Old", body: "" }, after: { id: "a", title: "New", body: "" } },
        b: { before: { id: "b", title: "Gone", body: "" }, after: null },
        c: { before: null, after: null },
      },
      [{ folderId: "f", folderName: "shop", path: "src/a.ts", before: "x", after: "y" }],
    );
    expect(items.map((item) => [item.kind, "label" in item ? item.label : item.key])).toEqual([
      ["title", "title"],
      ["card", "New"],
      ["card", "Gone"],
      ["card", "c"],
      ["file", "file:f:src/a.ts"],
    ]);
    // A title that came out the same is no change; nothing loaded is an empty list.
    expect(messageItems({ before: "T", after: "T" }, null, null)).toEqual([]);
  });
});
