import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

// Mermaid and its layout (dagre-d3-es) are patched where npm installs them: `npm ci` runs
// patch-package (package.json's postinstall), which applies every file of patches/ to
// node_modules and fails the install when one does not apply to the version installed. So the
// development server, Vitest and the built page all run the same patched Mermaid; what each
// patch does and why is in patches/README.md.
//
// A Mermaid installed some other way (with its scripts left out, or copied in) would draw
// without the patches and nobody would notice. This plugin reads the patches against the files
// installed, with patch-package's own reader, and stops the build or the server with the patch
// that is missing.

type Effect = { type: string };
type PatchPackage = {
  parsePatchFile: (text: string) => Effect[];
  reversePatch: (patch: Effect[]) => Effect[];
  executeEffects: (effects: Effect[], options: { dryRun: boolean; cwd: string; bestEffort: boolean }) => void;
};

const require = createRequire(import.meta.url);
const patchPackage = (): PatchPackage => ({
  ...(require("patch-package/dist/patch/parse.js") as Pick<PatchPackage, "parsePatchFile">),
  ...(require("patch-package/dist/patch/reverse.js") as Pick<PatchPackage, "reversePatch">),
  ...(require("patch-package/dist/patch/apply.js") as Pick<PatchPackage, "executeEffects">),
});

const FRONTEND = fileURLToPath(new URL("..", import.meta.url));

// What is wrong with the installed packages of `root` (a folder with patches/ and node_modules/)
// against the patches: a package of another version than its patch was made for, or a patch
// whose changes are not in the installed files. Nothing when every patch is in.
export function missingPatches(root: string = FRONTEND): string[] {
  const { parsePatchFile, reversePatch, executeEffects } = patchPackage();
  const problems: string[] = [];
  const files = readdirSync(join(root, "patches")).filter((name) => name.endsWith(".patch"));
  if (files.length === 0) problems.push("patches/ holds no patch");
  for (const file of files) {
    const [, name, version] = /^(.+)\+([^+]+)\.patch$/.exec(file) ?? [];
    if (name === undefined || version === undefined) {
      problems.push(`${file}: not named as patch-package names a patch, NAME+VERSION.patch`);
      continue;
    }
    const installed = (
      JSON.parse(readFileSync(join(root, "node_modules", name, "package.json"), "utf8")) as { version: string }
    ).version;
    if (installed !== version) {
      problems.push(`${file}: ${name} ${installed} is installed; the patch was made for ${version}`);
      continue;
    }
    // Undoing the patch applies only to files that hold what it wrote.
    const patch = parsePatchFile(readFileSync(join(root, "patches", file), "utf8"));
    try {
      executeEffects(reversePatch(patch), { dryRun: true, cwd: root, bestEffort: false });
    } catch (error) {
      problems.push(`${file}: not applied to node_modules/${name} (${(error as Error).message.split("\n")[0]})`);
    }
  }
  return problems;
}

export function mermaidPatches(): Plugin {
  return {
    name: "mermaid-patches",
    buildStart() {
      const problems = missingPatches();
      if (problems.length > 0)
        this.error(`The installed packages lack their patches; run npm ci.\n  ${problems.join("\n  ")}`);
    },
  };
}
