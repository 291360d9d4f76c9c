// @vitest-environment node
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { applyMermaidPatch, MERMAID_PATCHES } from "./mermaidPatches";

const installed = (file: string) => readFileSync(new URL(`../node_modules/${file}`, import.meta.url), "utf8");

describe("Mermaid patches", () => {
  it("apply to the installed Mermaid", () => {
    for (const patch of MERMAID_PATCHES) {
      const code = installed(patch.file);
      const patched = applyMermaidPatch(patch, code);
      expect(patched).not.toBe(code);
    }
  });

  it("fail when the text they change is not found as written", () => {
    const patch = (what: string) => MERMAID_PATCHES.find((candidate) => candidate.what.startsWith(what));
    const [config, edges] = [patch("the configuration's read-only view"), patch("the edges' readers")];
    const code = installed(config!.file);
    expect(() => applyMermaidPatch(config!, code.replace("currentConfig = cfg;", "currentConfig = cfg ;"))).toThrow(
      /configuration's read-only view.*occurs 0 times, not 1/,
    );
    // A new use of the configuration is one the patch has not accounted for.
    expect(() => applyMermaidPatch(config!, `${code}\nlog.debug(currentConfig);`)).toThrow(
      /currentConfig is used 7 times, not 6/,
    );
    const edgeCode = installed(edges!.file);
    expect(() => applyMermaidPatch(edges!, edgeCode.replaceAll("getConfig2 as getConfig,", "getConfig,"))).toThrow(
      /occurs 0 times/,
    );
  });
});
