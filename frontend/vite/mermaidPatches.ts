import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

// Mermaid's getConfig() hands every caller a deep copy of the whole configuration: the defaults
// of every kind of diagram and all the theme's variables, some 750 values. Drawing a flowchart
// calls it several times for every node and edge, and for a few hundred cards those copies
// take about a fifth of the drawing. These patches add getConfig.readOnlyView(): one frozen
// copy of the same values, made again whenever the configuration changes, and let the per-node
// and per-edge callers that only read the configuration use it. Any other caller still gets its
// own copy.
//
// The others: the empty labels of edges are not measured (each measurement is a layout of the
// page); the labels being drawn side by side measure together (vite/measureTogether.ts), a few
// layouts of the page for a whole diagram instead of three for every node; the layout's module,
// once in, is handed over without another import; the sanitised drawing is handed over as
// elements as well as text; the layout's log messages are made only when the log is on; and the
// layout (dagre-d3-es) skips work that gives nothing: lodash's copies and path walks, a stack
// copied for every block, scans for conflicts it has made.
//
// Every patch names the text it changes and how many times it occurs; the build fails when the
// text is not found as written, so a new Mermaid cannot silently lose or misplace a patch. The
// dev server's pre-bundled Mermaid is left as it is: it draws the same, only slower.

export const MERMAID_VERSION = "11.6.0";
// The layout Mermaid draws flowcharts with, patched too.
export const DAGRE_VERSION = "7.0.11";
const INSTALLED_VERSIONS: [string, string][] = [
  ["mermaid", MERMAID_VERSION],
  ["dagre-d3-es", DAGRE_VERSION],
];

type Edit = { from: string; to: string; count: number };
// `within` narrows the edits to one function's text: from its first line to its last.
type Patch = {
  file: string;
  what: string;
  within?: [string, string];
  // Put before the file's code, once however many of its patches name it: the imports the
  // edits use.
  prelude?: string;
  edits: Edit[];
  identifierCount?: [string, number];
};

const CHUNKS = "mermaid/dist/chunks/mermaid.core/";
const VIEW = "getConfig.readOnlyView()";
const IMPORTED_AS_GET_CONFIG = "  getConfig2 as getConfig,\n";
// The module that lets the labels being drawn measure together (vite/measureTogether.ts).
const MEASURE_TOGETHER = "mirrowlane:measure-together";
const IMPORT_MEASURE_TOGETHER = `import { measureTogether } from "${MEASURE_TOGETHER}";\n`;

// Mermaid's log levels (its LEVELS) by name.
const LOG_LEVELS = { info: 2, warn: 3 } as const;

// The same lines, run only when the logger writes at this level.
function onlyWhenLogged(level: keyof typeof LOG_LEVELS, lines: string): Edit {
  const indent = /^ */.exec(lines)![0];
  const indented = lines.replace(/^(?=.)/gm, "  ");
  return {
    from: lines,
    to: `${indent}if (log.levelNumber <= ${LOG_LEVELS[level]}) {\n${indented}${indent}}\n`,
    count: 1,
  };
}

export const MERMAID_PATCHES: Patch[] = [
  {
    file: "mermaid/dist/mermaid.core.mjs",
    what: "the hand-over of the sanitised drawing",
    // In strict mode the drawing is sanitised as a whole: DOMPurify reads the SVG's text into a
    // document of its own, cleans its elements there and writes them out as text again. The
    // result also carries those cleaned elements (`svgElement`, when they are one SVG), so that
    // the page shows exactly what was sanitised without reading the text once more.
    edits: [
      {
        from:
          "  } else if (!isLooseSecurityLevel) {\n" +
          "    svgCode = DOMPurify.sanitize(svgCode, {\n" +
          "      ADD_TAGS: DOMPURIFY_TAGS,\n" +
          "      ADD_ATTR: DOMPURIFY_ATTR,\n" +
          "      HTML_INTEGRATION_POINTS: { foreignobject: true }\n" +
          "    });\n" +
          "  }\n",
        to:
          "  } else if (!isLooseSecurityLevel) {\n" +
          "    const sanitized = DOMPurify.sanitize(svgCode, {\n" +
          "      ADD_TAGS: DOMPURIFY_TAGS,\n" +
          "      ADD_ATTR: DOMPURIFY_ATTR,\n" +
          "      HTML_INTEGRATION_POINTS: { foreignobject: true },\n" +
          "      RETURN_DOM: true\n" +
          "    });\n" +
          // What sanitize() gives as text is its document's body written out.
          '    svgCode = sanitized ? sanitized.innerHTML : "";\n' +
          "    const only = sanitized?.childNodes.length === 1 ? sanitized.firstChild : null;\n" +
          '    if (only?.nodeType === 1 && only.namespaceURI === "http://www.w3.org/2000/svg" && only.localName === "svg") svgElement = only;\n' +
          "  }\n",
        count: 1,
      },
      {
        from: "  const svgNode = root.select(`${enclosingDivID_selector} svg`);\n",
        to: "  const svgNode = root.select(`${enclosingDivID_selector} svg`);\n  let svgElement;\n",
        count: 1,
      },
      {
        from: "    svg: svgCode,\n    bindFunctions: diag.db.bindFunctions\n  };\n",
        to: "    svg: svgCode,\n    svgElement,\n    bindFunctions: diag.db.bindFunctions\n  };\n",
        count: 1,
      },
    ],
  },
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
    file: `${CHUNKS}chunk-YTJNT7DU.mjs`,
    what: "the logger's level",
    // The logger keeps the level it was set to, so that a caller can leave out what would not
    // be written.
    edits: [
      {
        from: '  } else if (typeof level === "number") {\n    numericLevel = level;\n  }\n  log.trace = () => {\n',
        to: '  } else if (typeof level === "number") {\n    numericLevel = level;\n  }\n  log.levelNumber = numericLevel;\n  log.trace = () => {\n',
        count: 1,
      },
    ],
  },
  {
    file: `${CHUNKS}dagre-OKDRZEBW.mjs`,
    what: "the layout's log of every node, edge and graph",
    // Written only at the info and warn levels, but each message was made whatever the level:
    // the whole graph as JSON four times, and every node and edge.
    edits: [
      onlyWhenLogged(
        "warn",
        '    log.warn("Edge " + e.v + " -> " + e.w + ": " + JSON.stringify(e));\n' +
          '    log.warn("Edge " + e.v + " -> " + e.w + ": " + JSON.stringify(graph.edge(e)));\n',
      ),
      onlyWhenLogged("info", '      log.info("(Insert) Node XXX" + v + ": " + JSON.stringify(graph.node(v)));\n'),
      onlyWhenLogged(
        "info",
        '      log.info("Edge " + e.v + " -> " + e.w + ": " + JSON.stringify(e));\n' +
          '      log.info("Edge " + e.v + " -> " + e.w + ": ", e, " ", JSON.stringify(graph.edge(e)));\n',
      ),
      onlyWhenLogged("info", '  log.info("Graph before layout:", JSON.stringify(graphlibJson2.write(graph)));\n'),
      onlyWhenLogged("info", '  log.info("Graph after layout:", JSON.stringify(graphlibJson2.write(graph)));\n'),
      onlyWhenLogged("info", '    log.info("Edge " + e.v + " -> " + e.w + ": " + JSON.stringify(edge), edge);\n'),
      onlyWhenLogged("warn", '  log.warn("Graph at first:", JSON.stringify(graphlibJson2.write(graph)));\n'),
      onlyWhenLogged("warn", '  log.warn("Graph after XAX:", JSON.stringify(graphlibJson2.write(graph)));\n'),
    ],
  },
  {
    file: `${CHUNKS}chunk-TYCBKAJE.mjs`,
    what: "the layout's loader",
    // Every drawing asks for the layout's module; once it is in, it is handed over at once
    // rather than through another import, which waits for a task of its own and lets the page
    // paint a frame in the middle of the drawing.
    edits: [
      {
        from: '      loader: /* @__PURE__ */ __name(async () => await import("./dagre-OKDRZEBW.mjs"), "loader")\n',
        to: '      loader: /* @__PURE__ */ __name(async () => dagreLayout ??= await import("./dagre-OKDRZEBW.mjs"), "loader")\n',
        count: 1,
      },
      {
        from: "var layoutAlgorithms = {};\n",
        to: "var layoutAlgorithms = {};\nvar dagreLayout;\n",
        count: 1,
      },
    ],
    identifierCount: ["dagreLayout", 0],
  },
  {
    file: `${CHUNKS}chunk-IIMUDSI4.mjs`,
    what: "the edges' readers of the configuration, and their labels' measuring",
    prelude: IMPORT_MEASURE_TOGETHER,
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
          '  let bbox = await measureTogether(() => !useHtmlLabels && labelElement.nodeName === "text" && labelElement.textContent === "" ? { x: 0, y: 0, width: 0, height: 0 } : labelElement.getBBox());\n',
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
    what: "the measuring of the labels' text",
    prelude: IMPORT_MEASURE_TOGETHER,
    edits: [
      // A label's first line is written where it goes and measured there, together with the
      // other labels' first lines, rather than written once more only to be measured; a line too
      // wide for the label is taken out again once all of them are read, and split as before.
      {
        from: '__name(computeWidthOfText, "computeWidthOfText");\n',
        to:
          '__name(computeWidthOfText, "computeWidthOfText");\n' +
          "function firstLineFits(textElement, lineHeight, line, width) {\n" +
          "  if (line === void 0) return measureTogether(() => false);\n" +
          "  const tspan = createTspan(textElement, 0, lineHeight);\n" +
          "  updateTextContentAndStyles(tspan, line);\n" +
          "  let fits;\n" +
          "  return measureTogether(\n" +
          "    () => fits = (line.length === 0 ? 0 : tspan.node().getComputedTextLength()) <= width,\n" +
          "    () => fits || tspan.remove()\n" +
          "  );\n" +
          "}\n",
        count: 1,
      },
      {
        from: "function createFormattedText(width, g, structuredText, addBackground = false) {\n",
        to: "async function createFormattedText(width, g, structuredText, addBackground = false) {\n",
        count: 1,
      },
      {
        from:
          "  let lineIndex = 0;\n" +
          "  for (const line of structuredText) {\n" +
          '    const checkWidth = /* @__PURE__ */ __name((line2) => computeWidthOfText(labelGroup, lineHeight, line2) <= width, "checkWidth");\n' +
          "    const linesUnderWidth = checkWidth(line) ? [line] : splitLineToFitWidth(line, checkWidth);\n",
        to:
          "  let lineIndex = 0;\n" +
          "  const firstFits = await firstLineFits(textElement, lineHeight, structuredText[0], width);\n" +
          "  for (const [index, line] of structuredText.entries()) {\n" +
          "    if (index === 0 && firstFits) {\n" +
          "      lineIndex++;\n" +
          "      continue;\n" +
          "    }\n" +
          '    const checkWidth = /* @__PURE__ */ __name((line2) => computeWidthOfText(labelGroup, lineHeight, line2) <= width, "checkWidth");\n' +
          "    const linesUnderWidth = index !== 0 && checkWidth(line) ? [line] : splitLineToFitWidth(line, checkWidth);\n",
        count: 1,
      },
      {
        from: "  if (addBackground) {\n    const bbox = textElement.node().getBBox();\n",
        to: "  const bbox = await measureTogether(() => addBackground ? textElement.node().getBBox() : void 0);\n  if (addBackground) {\n",
        count: 1,
      },
      {
        from: "    const svgLabel = createFormattedText(\n",
        to: "    const svgLabel = await createFormattedText(\n",
        count: 1,
      },
    ],
  },
  {
    file: `${CHUNKS}chunk-HRU6DDCH.mjs`,
    what: "the node labels' readers of the configuration",
    // labelHelper reads a few values and hands the configuration to sanitizeText, which reads it.
    within: ["var labelHelper = /* @__PURE__ */ __name(async (parent, node, _classes) => {\n", '}, "labelHelper");\n'],
    prelude: IMPORT_MEASURE_TOGETHER,
    edits: [
      { from: "getConfig2()", to: "getConfig2.readOnlyView()", count: 5 },
      // The box of the label's text, measured together with the other labels'.
      {
        from: "  let bbox = text2.getBBox();\n",
        to: "  let bbox = await measureTogether(() => text2.getBBox());\n",
        count: 1,
      },
    ],
  },
  {
    file: `${CHUNKS}chunk-HRU6DDCH.mjs`,
    what: "the measuring of a rectangle's bounds",
    within: ["async function drawRect(parent, node, options) {\n", '__name(drawRect, "drawRect");\n'],
    prelude: IMPORT_MEASURE_TOGETHER,
    // The size of a node drawn as a rectangle (as every card is), measured together with the
    // other nodes'.
    edits: [
      {
        from: "  updateNodeBounds(node, rect2);\n",
        to: "  await measureTogether(() => updateNodeBounds(node, rect2));\n",
        count: 1,
      },
    ],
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
  {
    file: "dagre-d3-es/src/dagre/order/cross-count.js",
    what: "the layout's count of crossings",
    // Counted for every pair of layers after every sweep of the ordering; the same count
    // without lodash's copies of every layer's edges.
    edits: [
      {
        from:
          "  var southPos = _.zipObject(\n" +
          "    southLayer,\n" +
          "    _.map(southLayer, function (v, i) {\n" +
          "      return i;\n" +
          "    }),\n" +
          "  );\n" +
          "  var southEntries = _.flatten(\n" +
          "    _.map(northLayer, function (v) {\n" +
          "      return _.sortBy(\n" +
          "        _.map(g.outEdges(v), function (e) {\n" +
          "          return { pos: southPos[e.w], weight: g.edge(e).weight };\n" +
          "        }),\n" +
          "        'pos',\n" +
          "      );\n" +
          "    }),\n" +
          "  );\n",
        to:
          "  var southPos = {};\n" +
          "  for (var i = 0; i < southLayer.length; i++) southPos[southLayer[i]] = i;\n" +
          "  var southEntries = [];\n" +
          "  for (var n = 0; n < northLayer.length; n++) {\n" +
          "    var entries = [];\n" +
          "    var outEdges = g.outEdges(northLayer[n]);\n" +
          "    for (var o = 0; o < outEdges.length; o++) {\n" +
          "      var e = outEdges[o];\n" +
          "      entries.push({ pos: southPos[e.w], weight: g.edge(e).weight });\n" +
          "    }\n" +
          // lodash's sortBy is stable and puts what has no position last; so is this.
          "    entries.sort(function (a, b) {\n" +
          "      var aFound = a.pos !== undefined, bFound = b.pos !== undefined;\n" +
          "      return aFound && bFound ? a.pos - b.pos : aFound === bFound ? 0 : aFound ? -1 : 1;\n" +
          "    });\n" +
          "    for (var s = 0; s < entries.length; s++) southEntries.push(entries[s]);\n" +
          "  }\n",
        count: 1,
      },
      {
        from: "  var tree = _.map(new Array(treeSize), function () {\n    return 0;\n  });\n",
        to: "  var tree = new Array(treeSize).fill(0);\n",
        count: 1,
      },
    ],
  },
  {
    file: "dagre-d3-es/src/dagre/order/resolve-conflicts.js",
    what: "the layout's entries after resolving conflicts",
    // lodash's pick walks a path for every key; the entry's own four fields, those it has.
    edits: [
      {
        from: "      return _.pick(entry, ['vs', 'i', 'barycenter', 'weight']);\n",
        to:
          "      var picked = { vs: entry.vs, i: entry.i };\n" +
          "      if ('barycenter' in entry) picked.barycenter = entry.barycenter;\n" +
          "      if ('weight' in entry) picked.weight = entry.weight;\n" +
          "      return picked;\n",
        count: 1,
      },
    ],
  },
  {
    file: "dagre-d3-es/src/dagre/order/barycenter.js",
    what: "the layout's barycenters",
    // The same sums in the same order, without an object for every edge.
    edits: [
      {
        from:
          "      var result = _.reduce(\n" +
          "        inV,\n" +
          "        function (acc, e) {\n" +
          "          var edge = g.edge(e),\n" +
          "            nodeU = g.node(e.v);\n" +
          "          return {\n" +
          "            sum: acc.sum + edge.weight * nodeU.order,\n" +
          "            weight: acc.weight + edge.weight,\n" +
          "          };\n" +
          "        },\n" +
          "        { sum: 0, weight: 0 },\n" +
          "      );\n",
        to:
          "      var result = { sum: 0, weight: 0 };\n" +
          "      for (var i = 0; i < inV.length; i++) {\n" +
          "        var edge = g.edge(inV[i]),\n" +
          "          nodeU = g.node(inV[i].v);\n" +
          "        result.sum = result.sum + edge.weight * nodeU.order;\n" +
          "        result.weight = result.weight + edge.weight;\n" +
          "      }\n",
        count: 1,
      },
    ],
  },
  {
    file: "dagre-d3-es/src/dagre/position/bk.js",
    what: "the layout's walk of the block graph",
    // A new stack for every block visited made the walk quadratic; the same stack, appended to.
    within: ["function horizontalCompaction(g, layering, root, align, reverseSep) {\n", "\n}\n"],
    edits: [
      {
        from: "        stack.push(elem);\n        stack = stack.concat(nextNodesFunc(elem));\n",
        to:
          "        stack.push(elem);\n" +
          "        var next = nextNodesFunc(elem);\n" +
          "        if (Array.isArray(next)) for (var n = 0; n < next.length; n++) stack.push(next[n]);\n" +
          "        else stack.push(next);\n",
        count: 1,
      },
    ],
  },
  {
    file: "dagre-d3-es/src/dagre/position/bk.js",
    what: "the layout's scan for conflicts between inner segments",
    // The scan to a layer's end runs again for each of the layer's nodes, most often from the
    // same place with the same borders. It only adds conflicts, so running it again with what
    // the last one ran with finds nothing new.
    within: ["function findType2Conflicts(g, layering) {\n", "\n}\n"],
    edits: [
      {
        from: "      nextNorthPos,\n      southPos = 0;\n",
        to: "      nextNorthPos,\n      southPos = 0,\n      scannedFrom,\n      scannedBorder;\n",
        count: 1,
      },
      {
        from: "      scan(south, southPos, south.length, nextNorthPos, north.length);\n",
        to:
          "      if (scannedFrom !== southPos || scannedBorder !== nextNorthPos) {\n" +
          "        scan(south, southPos, south.length, nextNorthPos, north.length);\n" +
          "        scannedFrom = southPos;\n" +
          "        scannedBorder = nextNorthPos;\n" +
          "      }\n",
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
      for (const [name, expected] of INSTALLED_VERSIONS) {
        const { version } = JSON.parse(
          readFileSync(new URL(`../node_modules/${name}/package.json`, import.meta.url), "utf8"),
        ) as {
          version: string;
        };
        if (version !== expected)
          this.error(
            `${name} ${version} is installed; its patches in vite/mermaidPatches.ts were written for ${expected}`,
          );
      }
    },
    resolveId(source) {
      return source === MEASURE_TOGETHER ? fileURLToPath(new URL("./measureTogether.ts", import.meta.url)) : null;
    },
    transform(code, id) {
      const path = id.split("?")[0].replaceAll("\\", "/");
      const patches = MERMAID_PATCHES.filter((candidate) => path.endsWith(`/node_modules/${candidate.file}`));
      if (patches.length === 0) return null;
      applied.add(patches[0]!.file);
      const preludes = new Set(patches.map((patch) => patch.prelude ?? ""));
      const patched = patches.reduce((patched, patch) => applyMermaidPatch(patch, patched), code);
      return { code: [...preludes].join("") + patched, map: null };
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
