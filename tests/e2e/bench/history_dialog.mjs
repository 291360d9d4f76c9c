// Benchmark of the history dialog on a project with 1,000 operations: the store is seeded with
// them before the real headless program starts; in headless Chromium the bench presses the
// top bar's history button and takes the time to the first frame that shows the timeline, then
// scrolls the timeline for 5 seconds and takes the frame times from requestAnimationFrame
// timestamps. The browser runs without the display's frame cap.
// Targets: first render under 300 ms, 95th percentile frame under 16.7 ms.
//
//   MIRROWLANE_BIN=build/ci/app/mirrowlane MIRROWLANE_STORE_SEED=build/ci/tests/e2e/store_seed \
//     node tests/e2e/bench/history_dialog.mjs

import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { launchBrowser, startProgram } from '../harness.mjs';

const OPERATIONS = Number(process.env.HISTORY_BENCH_OPERATIONS ?? 1000);
const SCROLL_MS = 5000;
const RUNS = Number(process.env.HISTORY_BENCH_RUNS ?? 3);
const binary = process.env.MIRROWLANE_BIN ?? new URL('../../../build/ci/app/mirrowlane', import.meta.url).pathname;
const seed = process.env.MIRROWLANE_STORE_SEED ?? new URL('../../../build/ci/tests/e2e/store_seed', import.meta.url).pathname;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

async function runOnce(browser) {
  const program = await startProgram(binary, {
    prepare: (dataDir) => execFileSync(seed, ['--history', join(dataDir, 'fernhold.db'), 'history-bench', String(OPERATIONS)]),
    timeoutMs: 30000,
  });
  try {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(program.address);
    await page.locator('.library-row').first().waitFor({ timeout: 30000 });
    if ((await page.locator('.library-open[aria-current="true"]').count()) === 0) await page.locator('.library-open').first().click();
    await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('.loading, [aria-busy="true"]'));
    await page.waitForTimeout(300);
    // From the press of the button to the first frame with the timeline's rows, module and list
    // loaded cold (no pointer over the button first).
    const firstRender = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const button = document.querySelector('button[aria-label="Change history"]');
          const start = performance.now();
          button.click();
          const marks = {};
          const check = () => {
            const now = performance.now() - start;
            if (marks.module === undefined && document.querySelector('.history')) marks.module = now;
            if (marks.rows === undefined && document.querySelector('.history-row')) marks.rows = now;
            const drawn = document.querySelector('.history-row') && document.querySelector('.card-comparison');
            requestAnimationFrame(drawn ? () => resolve({ total: performance.now() - start, ...marks }) : check);
          };
          requestAnimationFrame(check);
        }),
    );
    const rowCount = await page.locator('.history-row').count();
    const frames = await page.evaluate(
      (duration) =>
        new Promise((resolve) => {
          const timeline = document.querySelector('.history-timeline');
          const stamps = [];
          let start = null;
          let direction = 1;
          const step = (now) => {
            if (start === null) start = now;
            stamps.push(now);
            // Down and back up again at 40 pixels a frame, through all 1,000 rows.
            if (timeline.scrollTop + timeline.clientHeight >= timeline.scrollHeight - 1) direction = -1;
            else if (timeline.scrollTop <= 0) direction = 1;
            timeline.scrollTop += 40 * direction;
            if (now - start < duration) requestAnimationFrame(step);
            else resolve({ stamps, maxTop: timeline.scrollHeight });
          };
          requestAnimationFrame(step);
        }),
      SCROLL_MS,
    );
    await context.close();
    const deltas = frames.stamps.slice(1).map((t, i) => t - frames.stamps[i]).sort((a, b) => a - b);
    return { firstRender: firstRender.total, rows: firstRender.rows, rowCount, height: frames.maxTop, frames: deltas.length, median: percentile(deltas, 0.5), p95: percentile(deltas, 0.95), worst: deltas.at(-1) };
  } finally {
    await program.stop();
  }
}

const browser = await launchBrowser({ args: ['--disable-gpu-vsync', '--disable-frame-rate-limit'] });
try {
  console.log(`history dialog bench: ${OPERATIONS} operations, ${RUNS} runs, ${SCROLL_MS} ms of timeline scrolling each`);
  const results = [];
  for (let run = 0; run < RUNS; run++) {
    const result = await runOnce(browser);
    results.push(result);
    console.log(
      `run ${run + 1}: first render ${result.firstRender.toFixed(1)} ms, timeline rows at ${result.rows.toFixed(1)} ms (${result.rowCount} rows in the DOM of a ${result.height} px timeline); ` +
        `${result.frames} frames, median ${result.median.toFixed(2)} ms, p95 ${result.p95.toFixed(2)} ms, worst ${result.worst.toFixed(2)} ms`,
    );
  }
  const median = (key) => [...results.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(results.length / 2)];
  console.log(`median of runs: first render ${median('firstRender').toFixed(1)} ms (target < 300), frame p95 ${median('p95').toFixed(2)} ms (target < 16.7)`);
} finally {
  await browser.close();
}
