// Benchmark of documents from selected cards against the real headless program in headless
// Chromium: the PDF of a 50-card document (about 40 A4 pages), from the press of "Save file" to
// the finished download, the first time (PDF library and fonts fetched) and once they are in;
// and the Mermaid preview of a 300-card selection, from the press of "Preview" to the frame that
// shows the drawn diagram, its 250 ms settling delay included: cold (Mermaid loaded on first use),
// again with the text unchanged (the kept drawing), and after an edit in the editor (drawn anew).
// Targets: the PDF under 2 s, the Mermaid preview under 1 s.
//
//   MIRROWLANE_BIN=build/ci/app/mirrowlane MIRROWLANE_STORE_SEED=build/ci/tests/e2e/store_seed \
//     node tests/e2e/bench/documents.mjs

import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startProgram } from '../harness.mjs';

const RUNS = Number(process.env.DOCUMENTS_BENCH_RUNS ?? 3);
const binary = process.env.MIRROWLANE_BIN ?? new URL('../../../build/ci/app/mirrowlane', import.meta.url).pathname;
const seed = process.env.MIRROWLANE_STORE_SEED ?? new URL('../../../build/ci/tests/e2e/store_seed', import.meta.url).pathname;
const PROJECTS = [
  { id: 'pdf-bench', cards: 50, paragraphs: 7 },
  { id: 'mermaid-bench', cards: 300, paragraphs: 1 },
];
const cardId = (i) => `c${String(i).padStart(4, '0')}`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

function pageCount(bytes) {
  // The PDF's page tree counts its pages; every page object names its type.
  return (bytes.toString('latin1').match(/\/Type\s*\/Page\b/g) ?? []).length;
}

async function openSelection(page, project) {
  await page.locator('.library-open', { hasText: `${project.cards} карточек` }).first().click();
  await page.locator('.map-selection-bar').waitFor({ timeout: 30000 });
  await page.locator('.map-selection-bar').getByRole('button', { name: 'Создать документ' }).click();
  const dialog = page.getByRole('dialog', { name: 'Документ по карточкам' });
  await dialog.waitFor({ timeout: 30000 });
  return dialog;
}

async function runOnce(browser) {
  const program = await startProgram(binary, {
    prepare: (dataDir) => {
      for (const project of PROJECTS) {
        execFileSync(seed, ['--cards', join(dataDir, 'fernhold.db'), project.id, String(project.cards), String(project.paragraphs)]);
      }
    },
    timeoutMs: 30000,
  });
  try {
    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1440, height: 900 } });
    // Every card of both maps is selected in the diagram view when the page starts.
    await context.addInitScript((projects) => {
      for (const { id, ids } of projects) {
        localStorage.setItem(
          `slatecue.project-view.${id}`,
          JSON.stringify({ mode: 'scheme', version: 2, preset: 0, selectedIds: ids, branchRoots: [] }),
        );
      }
    }, PROJECTS.map((project) => ({ id: project.id, ids: Array.from({ length: project.cards }, (_, i) => cardId(i)) })));
    const page = await context.newPage();
    await page.goto(program.address);
    await page.locator('.library-row').first().waitFor({ timeout: 30000 });

    // The PDF, twice: cold, then with the library and the fonts loaded.
    let dialog = await openSelection(page, PROJECTS[0]);
    await dialog.getByRole('radio', { name: /PDF/ }).check();
    const pdf = [];
    let pages = 0;
    for (let n = 0; n < 2; n++) {
      const started = Date.now();
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 60000 }),
        dialog.getByRole('button', { name: 'Сохранить файл', exact: true }).click(),
      ]);
      const bytes = await readFile(await download.path());
      pdf.push(Date.now() - started);
      pages = pageCount(bytes);
      await dialog.locator('.document-footer button:not([disabled])').last().waitFor();
    }
    await dialog.getByRole('button', { name: 'Закрыть' }).click();

    // The Mermaid preview: cold, unchanged, then after an edit that has settled.
    dialog = await openSelection(page, PROJECTS[1]);
    await dialog.getByRole('radio', { name: /Mermaid/ }).check();
    const mermaid = [];
    for (let n = 0; n < 3; n++) {
      await dialog.getByRole('tab', { name: 'Редактор' }).click();
      if (n === 2) {
        await dialog.getByRole('textbox', { name: 'Содержимое документа' }).press('End');
        await page.keyboard.type(' ');
        await page.waitForTimeout(400);
      }
      mermaid.push(
        await page.evaluate(
          () =>
            new Promise((resolve) => {
              const tab = [...document.querySelectorAll('[role="tab"]')].find((element) => element.textContent === 'Предпросмотр');
              const start = performance.now();
              tab.click();
              const check = () => {
                if (document.querySelector('.document-mermaid svg')) requestAnimationFrame(() => resolve(performance.now() - start));
                else if (document.querySelector('.document-preview-status.error')) resolve(-1);
                else requestAnimationFrame(check);
              };
              requestAnimationFrame(check);
            }),
        ),
      );
    }
    if (mermaid.includes(-1)) throw new Error('the Mermaid preview failed to render');
    const edges = (await dialog.locator('.document-mermaid svg .edgePaths path, .document-mermaid svg path.flowchart-link').count());
    return { pdf, pages, mermaid, edges };
  } finally {
    await program.stop();
  }
}

const browser = await launchBrowser();
const results = [];
try {
  for (let run = 0; run < RUNS; run++) results.push(await runOnce(browser));
} finally {
  await browser.close();
}
const pdfCold = median(results.map((r) => r.pdf[0]));
const pdfWarm = median(results.map((r) => r.pdf[1]));
const mermaidCold = median(results.map((r) => r.mermaid[0]));
const mermaidWarm = median(results.map((r) => r.mermaid[1]));
const mermaidEdited = median(results.map((r) => r.mermaid[2]));
console.log(`PDF of ${PROJECTS[0].cards} cards (${results[0].pages} pages): cold ${pdfCold} ms, warm ${pdfWarm} ms (median of ${RUNS}; target under 2000 ms)`);
console.log(`Mermaid preview of ${PROJECTS[1].cards} cards (${results[0].edges} edges drawn): cold ${mermaidCold.toFixed(0)} ms, unchanged ${mermaidWarm.toFixed(0)} ms, after an edit ${mermaidEdited.toFixed(0)} ms, 250 ms settling included (median of ${RUNS}; target under 1000 ms)`);
if (pdfCold >= 2000) console.log('documents bench: the PDF missed its target');
if (Math.max(mermaidCold, mermaidEdited) >= 1000) console.log('documents bench: the Mermaid preview missed its target');
