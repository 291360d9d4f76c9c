// Benchmark of the page's first contentful paint: the real headless program's page against a
// page of one line of text served by a bare loopback server, both opened in the same headless
// Chromium, in turns, each in a fresh browser context (so nothing comes from a cache). Prints
// the medians of both, their ratio (target at most 2) and, for the program's page, when the
// library's first row was drawn.
//
//   MIRROWLANE_BIN=build/ci/app/mirrowlane MIRROWLANE_STORE_SEED=build/ci/tests/e2e/store_seed \
//     node tests/e2e/bench/first_paint.mjs

import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { launchBrowser, startProgram } from '../harness.mjs';

const ROUNDS = Number(process.env.FIRST_PAINT_BENCH_ROUNDS ?? 15);
const binary = process.env.MIRROWLANE_BIN ?? new URL('../../../build/ci/app/mirrowlane', import.meta.url).pathname;
const seed = process.env.MIRROWLANE_STORE_SEED ?? new URL('../../../build/ci/tests/e2e/store_seed', import.meta.url).pathname;

const BLANK = '<!doctype html><html lang="ru"><head><meta charset="UTF-8"><title>blank</title></head><body><p>Библиотека</p></body></html>';

function startBlankSite() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(BLANK);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ address: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) }),
    ),
  );
}

// Before the page's own scripts: notes when the library's first row appears.
function watchLibrary() {
  window.__libraryShown = null;
  new MutationObserver((records, observer) => {
    if (!document.querySelector('.library-row')) return;
    window.__libraryShown = performance.now();
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
}

// The first contentful paint of `address` in a fresh context, in milliseconds from navigation.
async function paintOf(browser, address, { library = false } = {}) {
  const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1440, height: 900 } });
  try {
    if (library) await context.addInitScript(watchLibrary);
    const page = await context.newPage();
    await page.goto(address);
    const fcp = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const found = () => performance.getEntriesByName('first-contentful-paint')[0];
          if (found()) return resolve(found().startTime);
          new PerformanceObserver(() => found() && resolve(found().startTime)).observe({ type: 'paint', buffered: true });
        }),
    );
    let shown = null;
    if (library) {
      await page.locator('.library-row').first().waitFor({ timeout: 30000 });
      shown = await page.evaluate(() => window.__libraryShown);
    }
    return { fcp, shown };
  } finally {
    await context.close();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const program = await startProgram(binary, {
  // Two small maps in the library, when the seeding tool is built.
  prepare: (dataDir) => {
    if (existsSync(seed)) execFileSync(seed, [join(dataDir, 'fernhold.db'), 'first-a', 'Первая карта', 'first-b', 'Вторая карта']);
  },
  timeoutMs: 30000,
});
const blank = await startBlankSite();
const browser = await launchBrowser();
try {
  // One of each first, unmeasured: the browser's own start-up costs count for neither.
  await paintOf(browser, blank.address);
  await paintOf(browser, program.address, { library: true });
  const pages = [];
  const blanks = [];
  const shown = [];
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? ['blank', 'page'] : ['page', 'blank'];
    for (const which of order) {
      if (which === 'blank') blanks.push((await paintOf(browser, blank.address)).fcp);
      else {
        const result = await paintOf(browser, program.address, { library: true });
        pages.push(result.fcp);
        if (result.shown !== null) shown.push(result.shown);
      }
    }
  }
  const page = median(pages);
  const floor = median(blanks);
  console.log(`first contentful paint, ${ROUNDS} rounds in turns`);
  console.log(`  page ${page.toFixed(1)} ms (min ${Math.min(...pages).toFixed(1)}, max ${Math.max(...pages).toFixed(1)}); library rows drawn at ${shown.length ? median(shown).toFixed(1) : '-'} ms`);
  console.log(`  blank page ${floor.toFixed(1)} ms (min ${Math.min(...blanks).toFixed(1)}, max ${Math.max(...blanks).toFixed(1)})`);
  console.log(`  ratio ${(page / floor).toFixed(2)} (target at most 2)`);
} finally {
  await browser.close();
  await blank.close();
  await program.stop();
}
