import { readFileSync } from "node:fs";
import type { Plugin } from "vite";

// Mermaid's getConfig() hands every caller a deep copy of the whole configuration: the defaults
// of every kind of diagram and all the theme's variables, some 750 values. Drawing a flowchart
// calls it several times for every node and edge, and for a few hundred cards those copies
// take about a fifth of the drawing. These patches add getConfig.readOnlyView(): one frozen
// copy of the same values, made again whenever the configuration changes, and let the per-node
// and per-edge callers that only read the configuration use it. Any other caller still gets its
// own copy. Two more spare the empty labels of edges their measuring, each a layout of the page.
//
// Every patch names the text it changes and how many times it occurs; the build fails when the
// text is not found as written, so a new Mermaid cannot silently lose or misplace a patch. The
// dev server's pre-bundled Mermaid is left as it is: it draws the same, only slower.

export const MERMAID_VERSION = "11.6.0";

type Edit = { from: string; to: string; count: number };
// `within` narrows the edits to one function's text: from its first line to its last.
type Patch = {
  file: string;
  what: string;
  within?: [string, string];
  edits: Edit[];
  identifierCount?: [string, number];
};

const CHUNKS = "mermaid/dist/chunks/mermaid.core/";
const VIEW = "getConfig.readOnlyView()";
const IMPORTED_AS_GET_CONFIG = "  getConfig2 as getConfig,\n";

export const MERMAID_PATCHES: Patch[] = [
  {
    file: `${CHUNKS}chunk-YTJNT7DU.mjs`,
    what: "the configuration's read-only view",
    // Every use of the configuration itself, as read when this patch was written: it is
    // replaced in updateCurrentConfig and changed in place by setConfig, and nowhere else.
    identifierCount: ["currentConfig", 6],
    edits: [
      {
        from: '  currentConfig = cfg;\n  checkConfig(currentConfig);\n  return currentConfig;\n}, "updateCurrentConfig");',
        to: '  currentConfig = cfg;\n  configView = void 0;\n  checkConfig(currentConfig);\n  return currentConfig;\n}, "updateCurrentConfig");',
        count: 1,
      },
      {
        from: '  checkConfig(conf);\n  assignWithDepth_default(currentConfig, conf);\n  return getConfig();\n}, "setConfig");',
        to: '  checkConfig(conf);\n  assignWithDepth_default(currentConfig, conf);\n  configView = void 0;\n  return getConfig();\n}, "setConfig");',
        count: 1,
      },
      {
        from: 'var getConfig = /* @__PURE__ */ __name(() => {\n  return assignWithDepth_default({}, currentConfig);\n}, "getConfig");\n',
        to:
          'var getConfig = /* @__PURE__ */ __name(() => {\n  return assignWithDepth_default({}, currentConfig);\n}, "getConfig");\n' +
          "var configView;\n" +
          "getConfig.readOnlyView = () => configView ??= freezeConfigCopy(assignWithDepth_default({}, currentConfig), 2);\n" +
          // The levels that assignWithDepth copies are frozen; below them the copy shares the
          // configuration's own objects, as every copy does.
          "function freezeConfigCopy(copy, depth) {\n" +
          "  if (depth > 0 && !Array.isArray(copy)) {\n" +
          "    for (const value of Object.values(copy)) {\n" +
          '      if (value !== null && typeof value === "object") freezeConfigCopy(value, depth - 1);\n' +
          "    }\n" +
          "  }\n" +
          "  return Object.freeze(copy);\n" +
          "}\n",
        count: 1,
      },
    ],
  },
  {
    file: `${CHUNKS}chunk-IIMUDSI4.mjs`,
    what: "the edges' readers of the configuration",
    edits: [
      // The patched calls are to the configuration's own getConfig.
      { from: IMPORTED_AS_GET_CONFIG, to: IMPORTED_AS_GET_CONFIG, count: 1 },
      // insertEdge
      {
        from: "  const { handDrawnSeed } = getConfig();\n  let points = edge.points;",
        to: `  const { handDrawnSeed } = ${VIEW};\n  let points = edge.points;`,
        count: 1,
      },
      {
        from: "  if (getConfig().flowchart.arrowMarkerAbsolute || getConfig().state.arrowMarkerAbsolute) {",
        to: `  if (${VIEW}.flowchart.arrowMarkerAbsolute || ${VIEW}.state.arrowMarkerAbsolute) {`,
        count: 1,
      },
      // insertEdgeLabel
      {
        from: "  let useHtmlLabels = evaluate(getConfig().flowchart.htmlLabels);\n  const labelElement = await createText(elem, edge.label, {",
        to: `  let useHtmlLabels = evaluate(${VIEW}.flowchart.htmlLabels);\n  const labelElement = await createText(elem, edge.label, {`,
        count: 1,
      },
      // An edge without a label gets a text element without characters, which has no size;
      // only the width and the height are read.
      {
        from: "  label.node().appendChild(labelElement);\n  let bbox = labelElement.getBBox();\n",
        to:
          "  label.node().appendChild(labelElement);\n" +
          '  let bbox = !useHtmlLabels && labelElement.nodeName === "text" && labelElement.textContent === "" ? { x: 0, y: 0, width: 0, height: 0 } : labelElement.getBBox();\n',
        count: 1,
      },
      // positionEdgeLabel: the value goes to getSubGraphTitleMargins only, which reads it.
      {
        from: "  const siteConfig = getConfig();\n  const { subGraphTitleTotalMargin } = getSubGraphTitleMargins(siteConfig);\n  if (edge.label) {",
        to: `  const siteConfig = ${VIEW};\n  const { subGraphTitleTotalMargin } = getSubGraphTitleMargins(siteConfig);\n  if (edge.label) {`,
        count: 1,
      },
    ],
    identifierCount: ["siteConfig", 2],
  },
  {
    file: `${CHUNKS}chunk-C3MQ5ANM.mjs`,
    what: "the measuring of a line without words",
    // A line without words (the one line of an empty label) is no length; measuring it would
    // add a text element, lay the page out and take the element away again.
    edits: [
      {
        from: 'function computeWidthOfText(parentNode, lineHeight, line) {\n  const testElement = parentNode.append("text");\n',
        to: 'function computeWidthOfText(parentNode, lineHeight, line) {\n  if (line.length === 0) return 0;\n  const testElement = parentNode.append("text");\n',
        count: 1,
      },
    ],
  },
  {
    file: `${CHUNKS}chunk-HRU6DDCH.mjs`,
    what: "the node labels' readers of the configuration",
    // labelHelper reads a few values and hands the configuration to sanitizeText, which reads it.
    within: ["var labelHelper = /* @__PURE__ */ __name(async (parent, node, _classes) => {\n", '}, "labelHelper");\n'],
    edits: [{ from: "getConfig2()", to: "getConfig2.readOnlyView()", count: 5 }],
  },
  {
    file: `${CHUNKS}flowDiagram-4HSFHLVR.mjs`,
    what: "the flowchart's vertices' reader of the configuration",
    // The flowchart's database keeps the value in `config` for sanitizeText, formatUrl and the
    // edge limit, which read it.
    edits: [
      { from: IMPORTED_AS_GET_CONFIG, to: IMPORTED_AS_GET_CONFIG, count: 1 },
      {
        from: "      this.config = getConfig();\n      txt = this.sanitizeText(textObj.text.trim());",
        to: `      this.config = ${VIEW};\n      txt = this.sanitizeText(textObj.text.trim());`,
        count: 1,
      },
    ],
  },
];

function occurrences(text: string, part: string): number {
  let count = 0;
  for (let at = text.indexOf(part); at !== -1; at = text.indexOf(part, at + part.length)) count++;
  return count;
}

export function applyMermaidPatch(patch: Patch, code: string): string {
  const fail = (why: string) => {
    throw new Error(`Mermaid patch (${patch.what}, ${patch.file}): ${why}; read the patch again against this Mermaid`);
  };
  if (patch.identifierCount) {
    const [name, expected] = patch.identifierCount;
    const found = code.match(new RegExp(`\\b${name}\\b`, "g"))?.length ?? 0;
    if (found !== expected) fail(`${name} is used ${found} times, not ${expected}`);
  }
  let start = 0;
  let end = code.length;
  if (patch.within) {
    const [first, last] = patch.within;
    if (occurrences(code, first) !== 1) fail("the function's first line is not found once");
    start = code.indexOf(first);
    end = code.indexOf(last, start);
    if (end === -1) fail("the function's last line is not found");
    end += last.length;
  }
  let part = code.slice(start, end);
  for (const edit of patch.edits) {
    const found = occurrences(part, edit.from);
    if (found !== edit.count) fail(`${JSON.stringify(edit.from)} occurs ${found} times, not ${edit.count}`);
    part = part.split(edit.from).join(edit.to);
  }
  return code.slice(0, start) + part + code.slice(end);
}

export function mermaidPatches(): Plugin {
  const applied = new Set<string>();
  let building = false;
  return {
    name: "mermaid-patches",
    enforce: "pre",
    configResolved(config) {
      building = config.command === "build";
    },
    buildStart() {
      applied.clear();
      const { version } = JSON.parse(
        readFileSync(new URL("../node_modules/mermaid/package.json", import.meta.url), "utf8"),
      ) as {
        version: string;
      };
      if (version !== MERMAID_VERSION)
        this.error(
          `Mermaid ${version} is installed; its patches in vite/mermaidPatches.ts were written for ${MERMAID_VERSION}`,
        );
    },
    transform(code, id) {
      const path = id.split("?")[0].replaceAll("\\", "/");
      const patch = MERMAID_PATCHES.find((candidate) => path.endsWith(`/node_modules/${candidate.file}`));
      if (patch === undefined) return null;
      applied.add(patch.file);
      return { code: applyMermaidPatch(patch, code), map: null };
    },
    buildEnd(error) {
      // The page always draws with Mermaid, so a build has every patched file.
      if (error || !building) return;
      const missing = MERMAID_PATCHES.filter((patch) => !applied.has(patch.file));
      if (missing.length > 0)
        this.error(`Mermaid patches not applied, their files were not built: ${missing.map((p) => p.file).join(", ")}`);
    },
  };
}
