// Benchmark of the sources panel on a 5,000-card map whose cards cite 5,000 source files: the
// map goes to the real headless program as a start-up import; in headless Chromium the bench
// presses the top bar's "Sources" and takes the time to the first frame that shows the catalog,
// then scrolls the catalog for 3 seconds and takes the frame times from requestAnimationFrame
// timestamps, without the display's frame cap.
// Target: first render under 500 ms.
//
//   MIRROWLANE_BIN=build/ci/app/mirrowlane node tests/e2e/bench/sources_panel.mjs

import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startProgram } from '../harness.mjs';

const CARDS = Number(process.env.SOURCES_BENCH_CARDS ?? 5000);
const SCROLL_MS = 3000;
const RUNS = Number(process.env.SOURCES_BENCH_RUNS ?? 3);
const binary = process.env.MIRROWLANE_BIN ?? new URL('../../../build/ci/app/mirrowlane', import.meta.url).pathname;

// The root and 50 branches of 99 cards (or fewer); every card but the root cites a file of its
// own, a tenth of them a web page too.
function generateMap(count) {
  const cards = [{ id: 'root', title: 'Service map', body: 'The services of the shop.', children: [] }];
  for (let i = 1; i < count; i++) {
    const id = `c${i}`;
    const body = i % 10 === 0 ? `Card ${i} follows [the design notes ${i}](https://docs.example.org/notes/${i}).` : `Card ${i} explains module ${i}.`;
    cards.push({
      id,
      title: `Module ${i}`,
      body,
      sources: [{ path: `src/area${i % 50}/module${i}.ts`, startLine: 1 + (i % 40), endLine: 5 + (i % 40), excerpt: `export const value${i} = ${i};` }],
    });
    cards[0].children.push(id);
  }
  // One more source on the root makes 5,000 cited files for 5,000 cards.
  cards[0].sources = [{ path: 'src/index.ts', startLine: 1, endLine: 3, excerpt: 'export * from "./area0";' }];
  return { schemaVersion: 1, projectId: 'sources-bench', title: 'Sources bench', rootCardId: 'root', cards };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

async function runOnce(browser, mapPath) {
  const program = await startProgram(binary, { args: ['import', mapPath], timeoutMs: 30000 });
  try {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(program.address);
    await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('.loading, [aria-busy="true"]'));
    await page.waitForTimeout(300);
    const firstRender = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const button = [...document.querySelectorAll('button')].find((node) => node.textContent.trim() === 'Sources');
          const start = performance.now();
          button.click();
          const check = () => {
            const drawn = document.querySelector('.sources-row');
            requestAnimationFrame(drawn ? () => resolve(performance.now() - start) : check);
          };
          requestAnimationFrame(check);
        }),
    );
    const counts = await page.evaluate(() => ({
      rows: document.querySelectorAll('.sources-row').length,
      all: document.querySelector('.sources-filters .segment .count')?.textContent,
    }));
    const frames = await page.evaluate(
      (duration) =>
        new Promise((resolve) => {
          const list = document.querySelector('.sources-list');
          const stamps = [];
          let start = null;
          const step = (now) => {
            if (start === null) start = now;
            stamps.push(now);
            list.scrollTop += 60;
            if (now - start < duration) requestAnimationFrame(step);
            else resolve(stamps);
          };
          requestAnimationFrame(step);
        }),
      SCROLL_MS,
    );
    await context.close();
    const deltas = frames.slice(1).map((t, i) => t - frames[i]).sort((a, b) => a - b);
    return { firstRender, ...counts, frames: deltas.length, median: percentile(deltas, 0.5), p95: percentile(deltas, 0.95) };
  } finally {
    await program.stop();
  }
}

const dir = await mkdtemp(join(tmpdir(), 'sources-bench-'));
const mapPath = join(dir, 'sources-bench.json');
await writeFile(mapPath, JSON.stringify(generateMap(CARDS)));
const browser = await launchBrowser({ args: ['--disable-gpu-vsync', '--disable-frame-rate-limit'] });
try {
  console.log(`sources panel bench: ${CARDS} cards citing ${CARDS} files, ${RUNS} runs`);
  const results = [];
  for (let run = 0; run < RUNS; run++) {
    const result = await runOnce(browser, mapPath);
    results.push(result);
    console.log(
      `run ${run + 1}: first render ${result.firstRender.toFixed(1)} ms (${result.all} entries, ${result.rows} rows in the DOM); ` +
        `scrolling ${result.frames} frames, median ${result.median.toFixed(2)} ms, p95 ${result.p95.toFixed(2)} ms`,
    );
  }
  const median = (key) => [...results.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(results.length / 2)];
  console.log(`median of runs: first render ${median('firstRender').toFixed(1)} ms (target < 500), scrolling p95 ${median('p95').toFixed(2)} ms`);
} finally {
  await browser.close();
  await rm(dir, { recursive: true, force: true });
}
