// @vitest-environment node
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { missingPatches } from "./mermaidPatches";

const frontend = fileURLToPath(new URL("..", import.meta.url));
const patchFiles = readdirSync(join(frontend, "patches")).filter((name) => name.endsWith(".patch"));

// A folder with the patches and, of the installed packages, each patched file and package.json.
function copyOfInstalled(): string {
  const root = mkdtempSync(join(tmpdir(), "mermaid-patches-"));
  cpSync(join(frontend, "patches"), join(root, "patches"), { recursive: true });
  for (const file of patchFiles) {
    const name = file.replace(/\+[^+]+\.patch$/, "");
    const paths = [`node_modules/${name}/package.json`];
    for (const [, path] of readFileSync(join(frontend, "patches", file), "utf8").matchAll(/^diff --git a\/(\S+) /gm))
      paths.push(path!);
    for (const path of paths) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      cpSync(join(frontend, path), join(root, path));
    }
  }
  return root;
}

let roots: string[] = [];
afterEach(() => {
  for (const root of roots) rmSync(root, { recursive: true, force: true });
  roots = [];
});
const copy = () => {
  const root = copyOfInstalled();
  roots.push(root);
  return root;
};

describe("Mermaid patches", () => {
  it("are applied to the installed Mermaid and its layout", () => {
    expect(patchFiles.sort()).toEqual(["dagre-d3-es+7.0.11.patch", "mermaid+11.6.0.patch"]);
    expect(missingPatches()).toEqual([]);
    expect(missingPatches(copy())).toEqual([]);
  });

  it("are missing when an installed file does not hold what a patch wrote", () => {
    const root = copy();
    const file = join(root, "node_modules/mermaid/dist/chunks/mermaid.core/chunk-YTJNT7DU.mjs");
    const code = readFileSync(file, "utf8");
    expect(code).toContain("  configView = void 0;\n");
    writeFileSync(file, code.replace("  configView = void 0;\n", ""));
    expect(missingPatches(root)).toEqual([
      expect.stringMatching(/^mermaid\+11\.6\.0\.patch: not applied to node_modules\/mermaid/),
    ]);
  });

  it("are missing when a file of the layout is not patched", () => {
    const root = copy();
    const file = join(root, "node_modules/dagre-d3-es/src/dagre/order/barycenter.js");
    const code = readFileSync(file, "utf8");
    expect(code).toContain("var result = { sum: 0, weight: 0 };\n");
    writeFileSync(file, code.replace("var result = { sum: 0, weight: 0 };\n", "var result = _.reduce(\n"));
    expect(missingPatches(root)).toEqual([expect.stringMatching(/^dagre-d3-es\+7\.0\.11\.patch: not applied/)]);
  });

  it("were made for the versions installed", () => {
    const root = copy();
    const manifest = join(root, "node_modules/mermaid/package.json");
    writeFileSync(manifest, readFileSync(manifest, "utf8").replace('"version": "11.6.0"', '"version": "11.6.1"'));
    expect(missingPatches(root)).toEqual([
      "mermaid+11.6.0.patch: mermaid 11.6.1 is installed; the patch was made for 11.6.0",
    ]);
  });
});
