import { describe, expect, it } from "vitest";
import { parsePaths, pendingPrompt, promptForPaths } from "./pathPrompt";

describe("path prompt", () => {
  it("parses one path a line, trimmed, each once", () => {
    expect(parsePaths("  /src/api \r\n\n/src/web\n/src/api\n   \n")).toEqual(["/src/api", "/src/web"]);
    expect(parsePaths("")).toEqual([]);
  });

  it("answers the entered paths, and a new request cancels the open one", async () => {
    const first = promptForPaths({ title: "Папки проекта", directory: true, multiple: true });
    const second = promptForPaths({ title: "Папки проекта", directory: true, multiple: true });
    await expect(first).resolves.toBeNull();
    pendingPrompt()!.answer(["/a"]);
    await expect(second).resolves.toEqual(["/a"]);
    expect(pendingPrompt()).toBeNull();
  });
});
