// Mermaid and its layout are patched where npm installs them (frontend/patches/, applied by
// patch-package from the front-end's postinstall) so that drawing a large flowchart copies its
// configuration less often, measures its labels together and lays it out with less waste; the
// page also registers its own loader of the dagre layout (frontend/src/documents/mermaidLayout.ts).
// None of it may change a drawing: the same diagrams, drawn in one Chromium tab by the installed
// Mermaid built with the page's Vite configuration and by a pristine copy of Mermaid (the
// installed packages with the patches taken out again), give the same SVG, byte for byte. The
// diagrams are written as the documents dialog writes them, drawn in both themes, with a
// configuration directive in the text and without one after it (the configuration changed and
// changed back), and a few more as a model or a user may write them.

import assert from 'node:assert/strict';
import { cpSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { launchBrowser } from '../harness.mjs';

const frontend = new URL('../../../frontend/', import.meta.url).pathname;
const { build, loadConfigFromFile } = await import(new URL('node_modules/vite/dist/node/index.js', `file://${frontend}`).href);
const require = createRequire(`${frontend}package.json`);

// The installed packages copied beside the others and the patches undone in the copy with
// patch-package's own reader: Mermaid and dagre-d3-es as npm unpacks them. The copy finds the
// packages it needs other than these two among the installed ones.
const pristine = `${frontend}node_modules/.mermaid-pristine/`;
function pristineCopy() {
  const { parsePatchFile } = require('patch-package/dist/patch/parse.js');
  const { reversePatch } = require('patch-package/dist/patch/reverse.js');
  const { executeEffects } = require('patch-package/dist/patch/apply.js');
  rmSync(pristine, { recursive: true, force: true });
  const patches = readdirSync(`${frontend}patches`).filter((name) => name.endsWith('.patch'));
  assert.ok(patches.length > 0, 'the front-end has patches');
  for (const file of patches) {
    const name = file.replace(/\+[^+]+\.patch$/, '');
    cpSync(`${frontend}node_modules/${name}`, `${pristine}node_modules/${name}`, { recursive: true });
    const undo = reversePatch(parsePatchFile(readFileSync(`${frontend}patches/${file}`, 'utf8')));
    // Throws unless every change of the patch is in the copy.
    executeEffects(undo, { dryRun: true, cwd: pristine, bestEffort: false });
    executeEffects(undo, { dryRun: false, cwd: pristine, bestEffort: false });
  }
}

// The page loads Mermaid with its layout loader registered (src/documents/mermaidLayout.ts).
const entrySource = (patched) => `
import mermaid from "${patched ? '/src/documents/mermaidLayout.ts' : 'mermaid'}";
import { mermaidOptions } from "/src/documents/mermaidOptions.ts";
window.drawMermaid = async (theme, id, text, more) => {
  mermaid.initialize({ ...mermaidOptions(theme), ...more });
  const host = document.createElement("div");
  document.body.append(host);
  try {
    const { svg, svgElement } = await mermaid.render(id, text, host);
    return { svg, element: svgElement === undefined ? null : svgElement.outerHTML };
  } finally {
    host.remove();
  }
};
`;

const ENTRY = 'virtual:mermaid-check';
// The page's own Vite configuration, whose check that the installed packages carry their patches
// runs first, with the installed Mermaid and the page's layout loader; or the pristine copy with
// nothing of the page's. Either builds the entry above into memory.
async function bundle(patched) {
  const loaded = await loadConfigFromFile({ command: 'build', mode: 'production' }, `${frontend}vite.config.ts`, frontend, 'silent');
  const names = loaded.config.plugins.flat().map((plugin) => plugin?.name);
  assert.ok(names.includes('mermaid-patches'), 'the page is built with the check of the Mermaid patches');
  const plugins = loaded.config.plugins.flat().filter((plugin) => plugin?.name === 'mermaid-patches' && patched);
  const entry = {
    name: 'mermaid-check-entry',
    resolveId: (id) => (id === ENTRY ? `\0${ENTRY}` : null),
    load: (id) => (id === `\0${ENTRY}` ? entrySource(patched) : null),
  };
  const output = await build({
    configFile: false,
    root: frontend,
    logLevel: 'silent',
    plugins: [entry, ...plugins],
    resolve: patched ? {} : { alias: [{ find: /^mermaid$/, replacement: `${pristine}node_modules/mermaid/dist/mermaid.core.mjs` }] },
    build: { write: false, minify: false, modulePreload: false, rollupOptions: { input: ENTRY, output: { entryFileNames: 'entry.js' } } },
  });
  const files = new Map();
  for (const chunk of [output].flat()[0].output) files.set(`/${chunk.fileName}`, chunk.type === 'chunk' ? chunk.code : chunk.source);
  return files;
}

// Whether a build holds the patched Mermaid and layout: a text of each patch.
function patchedParts(files) {
  const code = [...files.values()].join('\n');
  return ['readOnlyView', 'measureTogether', 'scannedBorder', 'levelNumber'].filter((part) => code.includes(part));
}

const TITLES = [
  'Исследование рынка и первые интервью с пользователями',
  'Прототип',
  'Архитектура хранилища: #35; знаки, кавычки #34; и амперсанд #38;',
  'Очень длинное название карточки, которое не помещается в одну строку и переносится по словам несколько раз подряд',
  'План выпуска',
  'Risks & mitigations (English title)',
  'Сроки',
  'Команда и роли',
];
const LABELS = ['связь', 'зависит от', 'Поток данных между модулями, подпись длиннее ширины', 'ассоциация'];

// A flowchart as the documents dialog writes one: numbered nodes with quoted labels, the four
// kinds of arrows, some of them labelled.
function flowchart(cards) {
  const lines = ['%% Документ', 'flowchart TD'];
  for (let i = 1; i <= cards; i++) lines.push(`  n${i}["${TITLES[i % TITLES.length]} ${i}"]`);
  const arrows = ['-->', '-.->', '<-->', '---'];
  for (let i = 2; i <= cards; i++) {
    const arrow = arrows[i % arrows.length];
    const label = i % 3 === 0 ? `|"${LABELS[i % LABELS.length]}"|` : '';
    lines.push(`  n${Math.floor(i / 2)} ${arrow}${label} n${i}`);
    if (i % 5 === 0) lines.push(`  n${i} -->|"${LABELS[0]}"| n${Math.max(1, i - 7)}`);
  }
  return lines.join('\n');
}

const DRAWINGS = [
  ['default', flowchart(60)],
  ['dark', flowchart(60)],
  ['default', `%%{init: {"flowchart": {"wrappingWidth": 120, "curve": "linear"}, "themeVariables": {"lineColor": "#ff0000"}}}%%\n${flowchart(25)}`],
  ['default', flowchart(25)],
  ['dark', `---\nconfig:\n  look: handDrawn\n  handDrawnSeed: 3\n---\n${flowchart(12)}`],
  ['default', 'flowchart TD\n  n1["Одна карточка"]'],
  // Beyond what the dialog writes, as a model or a user may: other shapes, subgraphs, lines
  // broken by hand, Markdown labels, and other kinds of diagram drawn with the same labels.
  // Not the shapes Mermaid draws through rough.js (the flag, the class box): those take random
  // numbers, and differ from one drawing to the next in Mermaid itself.
  [
    'default',
    [
      'flowchart LR',
      '  subgraph s1["Первая группа"]',
      '    a(["Стадион"]) --> b{"Ромб с вопросом?"}',
      '    b -->|"да"| c[("База")]',
      '  end',
      '  subgraph s2[Вторая]',
      '    d(("Круг")) -.-> e{{"Шестиугольник"}}',
      '    f["Строка<br>вторая строка<br/>третья"] --- g["`**Жирный** и _курсив_ в Markdown`"]',
      '  end',
      '  c ==>|"толстая"| d',
      '  b --> f',
      '  e -->|"`*подпись* Markdown`"| a',
    ].join('\n'),
  ],
  ['dark', 'stateDiagram-v2\n  [*] --> Черновик\n  Черновик --> Проверка : отправить\n  Проверка --> Черновик : вернуть\n  Проверка --> [*]'],
  ['default', 'erDiagram\n  КАРТОЧКА ||--o{ ИСТОЧНИК : "ссылается на"\n  КАРТОЧКА }o--|| КАРТА : "входит в"'],
  ['default', 'mindmap\n  root((Карта))\n    Ветка один\n      Лист\n    Ветка два'],
  // With Mermaid's log on: the patched Mermaid writes the same log.
  ['default', flowchart(6), { logLevel: 'info' }],
];

let browser;
let builds;
before(async () => {
  pristineCopy();
  builds = { patched: await bundle(true), plain: await bundle(false) };
  assert.deepEqual(patchedParts(builds.patched), ['readOnlyView', 'measureTogether', 'scannedBorder', 'levelNumber'], 'the page\'s build has the patches');
  assert.deepEqual(patchedParts(builds.plain), [], 'the pristine copy has none of them');
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(pristine, { recursive: true, force: true });
});

async function drawAll(page, name) {
  const files = builds[name];
  await page.route(`http://${name}.mermaid.test/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/') return route.fulfill({ contentType: 'text/html', body: '<!doctype html><meta charset="utf-8"><body><script type="module" src="/entry.js"></script>' });
    const body = files.get(path);
    return body === undefined ? route.fulfill({ status: 404, body: '' }) : route.fulfill({ contentType: path.endsWith('.css') ? 'text/css' : 'text/javascript', body });
  });
  await page.goto(`http://${name}.mermaid.test/`);
  await page.waitForFunction(() => typeof window.drawMermaid === 'function');
  const log = [];
  // Each line starts with the time it was written.
  const listen = (message) => log.push(message.text().replace(/^%c[\d:.]+ : /, ''));
  page.on('console', listen);
  const drawn = [];
  for (const [index, [theme, text, more]] of DRAWINGS.entries()) {
    drawn.push(await page.evaluate(([t, id, s, m]) => window.drawMermaid(t, id, s, m), [theme, `check-${index}`, text, more]));
  }
  page.off('console', listen);
  return { drawn, log };
}

// Where two drawings part, with some of the text before it: the whole SVGs are too long to read.
function firstDifference(plain, patched) {
  let at = 0;
  while (at < plain.length && plain[at] === patched[at]) at++;
  const around = (text) => JSON.stringify(text.slice(Math.max(0, at - 300), at + 200));
  return `at character ${at} of ${plain.length}\n  Mermaid: ${around(plain)}\n  patched: ${around(patched)}`;
}

test('the patched Mermaid draws every diagram exactly as Mermaid does', async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await context.newPage();
    const { drawn: plain, log: plainLog } = await drawAll(page, 'plain');
    const { drawn: patched, log: patchedLog } = await drawAll(page, 'patched');
    assert.ok(plainLog.some((line) => line.includes('Graph before layout:')), 'the drawing with the log on wrote it');
    assert.deepEqual(patchedLog, plainLog, 'the same log');
    for (const [index, { svg, element }] of plain.entries()) {
      assert.match(svg, /^<svg [^>]*id="check-\d+"/, `drawing ${index} is an SVG`);
      assert.ok(svg.length > 500, `drawing ${index} has content`);
      assert.equal(element, null, 'Mermaid itself hands over text only');
      if (patched[index].svg !== svg) assert.fail(`drawing ${index} differs: ${firstDifference(svg, patched[index].svg)}`);
      // The elements handed over are the ones that text was written from.
      if (patched[index].element !== svg) assert.fail(`drawing ${index}'s elements differ: ${firstDifference(svg, patched[index].element ?? '')}`);
    }
    // The directive and the front matter changed the drawing, so the comparison saw them.
    assert.notEqual(plain[2].svg.replace(/check-\d+/g, ''), plain[3].svg.replace(/check-\d+/g, ''));
  } finally {
    await context.close();
  }
});
