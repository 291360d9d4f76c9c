// Benchmark of the map canvas on a 2,000-card map: generates the map, hands it to the real
// headless program as a start-up import, opens it in the diagram view in headless Chromium and
// prints the time to the first full draw and the frame times while panning for 5 seconds,
// taken from requestAnimationFrame timestamps. The browser runs without the display's frame
// cap, so an interval is what the frame really took, not the 16.7 ms of a 60 Hz display.
// Targets: first draw under 500 ms, 95th percentile frame under 16.7 ms.
// Then, in turns with the 2,000-card map, a map of 100,000 cards (short Cyrillic titles and
// bodies, a relation per 20 cards, a source per 10th card): its first draw against the
// 2,000-card one as the floor, and the page's JS heap after each (target 500 ms and 100 MiB;
// MAP_BENCH_LARGE=0 leaves it out). The large map's first frame may show the root's
// neighbourhood while the worker lays out the whole map; the time until the whole layout
// stands is printed beside it.
// Then the same large map with a stored place on every card, as a map the user has dragged
// into shape keeps them: it opens fitted whole, so every card is near the view; the cards in the
// DOM stay a few hundred (MAP_BENCH_PLACED=0 leaves it out).
// Once the placed map's whole layout stands, it is panned (wheel turns) and zoomed (ctrl+wheel)
// while seen whole, and the frames' lengths (median, 95th percentile, worst) and the longest
// task on the page's thread are printed, during the moves and in the 800 ms after them, when the
// view catches up with where it came to rest (target: tasks well under 100 ms).
// For the large maps it also prints the longest task on the page's thread between the first
// frame and the whole layout standing, where the page takes the worker's result in; with
// MAP_BENCH_PROFILE=1 the first round of each large map records a CPU profile of the page's thread over that
// span (through CDP) and prints the functions with the most time of their own, and so for the
// placed map's first busy stretches while it pans and zooms.
//
//   MIRROWLANE_BIN=build/dev/app/mirrowlane node tests/e2e/bench/map_canvas.mjs
//   (or `npm run bench:map` in tests/e2e after a build)

import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startProgram } from '../harness.mjs';

const CARDS = Number(process.env.MAP_BENCH_CARDS ?? 2000);
const LARGE_CARDS = Number(process.env.MAP_BENCH_LARGE_CARDS ?? 100000);
const LARGE_ROUNDS = process.env.MAP_BENCH_LARGE === '0' ? 0 : Number(process.env.MAP_BENCH_LARGE_ROUNDS ?? 3);
const PLACED_ROUNDS = process.env.MAP_BENCH_PLACED === '0' ? 0 : LARGE_ROUNDS;
// How long the whole layout may take to stand before a run says it did not.
const WHOLE_MS = 60000;
const PROFILE = process.env.MAP_BENCH_PROFILE === '1';
const PAN_MS = 5000;
const RUNS = Number(process.env.MAP_BENCH_RUNS ?? 3);
const binary = process.env.MIRROWLANE_BIN ?? new URL('../../../build/dev/app/mirrowlane', import.meta.url).pathname;

const WORDS = 'заказ склад оплата событие очередь запрос ответ кэш индекс журнал сервис модуль'.split(' ');

// A tree of `count` cards: the root, 40 branches, 7 cards under each, the rest below those;
// short bodies and one relation for every 20 cards.
function generateMap(count) {
  const cards = [];
  const word = (i) => WORDS[i % WORDS.length];
  const make = (id, i) => ({ id, title: `${word(i)} ${word(i * 7 + 3)} ${i}`, body: `Карточка ${i}: ${word(i)} передаёт ${word(i + 5)} дальше по цепочке.`, children: [] });
  cards.push(make('root', 0));
  const levels = [['root']];
  let next = 1;
  for (const fanOut of [40, 7, 6, 100]) {
    const level = [];
    for (const parent of levels.at(-1)) {
      for (let k = 0; k < fanOut && next < count; k++) {
        const id = `c${next}`;
        cards.push(make(id, next));
        cards.find((card) => card.id === parent).children.push(id);
        level.push(id);
        next++;
      }
    }
    levels.push(level);
    if (next >= count) break;
  }
  // A relation is held by the card of the pair whose id sorts first, one per pair.
  const byId = new Map(cards.map((card) => [card.id, card]));
  for (let i = 20; i < cards.length; i += 20) {
    const [owner, target] = [cards[i].id, cards[(i * 7 + 11) % cards.length].id].sort();
    const holder = byId.get(owner);
    if (owner === target || holder.relations?.some((relation) => relation.target === target)) continue;
    (holder.relations ??= []).push({ target, kind: 'flow', direction: 'forward', label: 'вызывает' });
  }
  return { schemaVersion: 1, projectId: 'map-bench', title: 'Map bench', rootCardId: 'root', cards };
}

// The large map: the same tree shape with texts short enough for 100,000 cards in a map file
// (under 12 MiB): leaves carry no child list, every 20th card a relation, every 10th a source.
// `placed`: every card stored at a place of a grid, 250 cards a row.
function generateLargeMap(count, placed = false) {
  const cards = [];
  const word = (i) => WORDS[i % WORDS.length];
  cards.push({ id: 'root', title: 'корень', body: 'Карта', children: [] });
  const levels = [[cards[0]]];
  let next = 1;
  for (const fanOut of [40, 7, 6, 100]) {
    const level = [];
    for (const parent of levels.at(-1)) {
      for (let k = 0; k < fanOut && next < count; k++) {
        const card = { id: `c${next}`, title: `${word(next)} ${next}`, body: `Тело ${next}` };
        if (fanOut !== 100) card.children = [];
        (parent.children ??= []).push(card.id);
        cards.push(card);
        level.push(card);
        next++;
      }
    }
    levels.push(level);
    if (next >= count) break;
  }
  // As above, each relation held by the card of its pair whose id sorts first.
  const byId = new Map(cards.map((card) => [card.id, card]));
  for (let i = 20; i < cards.length; i += 20) {
    const [owner, target] = [cards[i].id, cards[(i * 7 + 11) % cards.length].id].sort();
    const holder = byId.get(owner);
    if (owner === target || holder.relations?.some((relation) => relation.target === target)) continue;
    (holder.relations ??= []).push({ target, kind: 'flow', direction: 'forward' });
  }
  for (let i = 10; i < cards.length; i += 10) cards[i].sources = [{ path: `src/m${i % 500}.ts` }];
  if (placed) cards.forEach((card, i) => (card.position = { x: (i % 250) * 560, y: Math.floor(i / 250) * 200 }));
  const projectId = placed ? 'map-bench-placed' : 'map-bench-large';
  return { schemaVersion: 1, projectId, title: 'Большая карта', rootCardId: 'root', cards };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

async function runOnce(browser, mapPath) {
  const program = await startProgram(binary, { args: ['import', mapPath], timeoutMs: 30000 });
  try {
    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(program.address);
    // The imported project is open once its library row is the current one and nothing runs.
    await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('.loading, [aria-busy="true"]'));
    await page.waitForTimeout(300);
    // From the press of "Diagram" to the first frame after the cards and the bitmap are there.
    const firstDraw = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const button = [...document.querySelectorAll('[role="radio"]')].find((node) => node.textContent.trim() === 'Схема');
          const start = performance.now();
          button.click();
          const check = () => {
            const drawn = document.querySelector('.map-card') && document.querySelector('.map-bitmap')?.width > 1;
            requestAnimationFrame(drawn ? () => resolve(performance.now() - start) : check);
          };
          requestAnimationFrame(check);
        }),
    );
    const cardCount = await page.locator('.map-card').count();
    // Panning: one wheel turn per frame, down the map with a sideways sway, for PAN_MS.
    const frames = await page.evaluate(
      (duration) =>
        new Promise((resolve) => {
          const viewport = document.querySelector('.map-viewport');
          const box = viewport.getBoundingClientRect();
          const stamps = [];
          let start = null;
          // How many cards come into the DOM on the way, to show the view really changes.
          let mounted = 0;
          const watcher = new MutationObserver((records) => {
            for (const record of records) for (const node of record.addedNodes) if (node.classList?.contains('map-card')) mounted++;
          });
          watcher.observe(document.querySelector('.map-plane'), { childList: true });
          const step = (now) => {
            if (start === null) start = now;
            stamps.push(now);
            const t = (now - start) / duration;
            viewport.dispatchEvent(
              new WheelEvent('wheel', { deltaX: 30 * Math.sin(t * Math.PI * 4), deltaY: 26, clientX: box.left + box.width / 2, clientY: box.top + box.height / 2, bubbles: true, cancelable: true }),
            );
            if (now - start < duration) requestAnimationFrame(step);
            else {
              watcher.disconnect();
              resolve({ stamps, mounted });
            }
          };
          requestAnimationFrame(step);
        }),
      PAN_MS,
    );
    await context.close();
    const stamps = frames.stamps;
    const deltas = stamps.slice(1).map((t, i) => t - stamps[i]).sort((a, b) => a - b);
    // A frame over one and a half intervals of a 60 Hz display would have dropped one there.
    const dropped = deltas.filter((d) => d > 25).length;
    return { firstDraw, cardCount, mounted: frames.mounted, dropped, frames: deltas.length, median: percentile(deltas, 0.5), p95: percentile(deltas, 0.95), worst: deltas.at(-1) };
  } finally {
    await program.stop();
  }
}

// A CPU profile's busy stretches (no idle sample for 2 ms) of at least `longest` ms, each as its
// start and length in ms from the profile's start and its `count` functions with the most time
// of their own.
function busyStretches(profile, longest, count) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const gaps = profile.timeDeltas;
  const stretches = [];
  let current = null;
  let at = 0;
  profile.samples.forEach((id, i) => {
    at += gaps[i] / 1000;
    const spent = (gaps[i + 1] ?? 0) / 1000;
    const { functionName, url, lineNumber, columnNumber } = byId.get(id).callFrame;
    if (functionName === '(idle)') {
      if (current && at - current.end > 2) current = null;
      return;
    }
    if (!current) stretches.push((current = { start: at, end: at, self: new Map() }));
    current.end = at + spent;
    const name = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}:${columnNumber + 1}`;
    current.self.set(name, (current.self.get(name) ?? 0) + spent);
  });
  return stretches
    .filter((stretch) => stretch.end - stretch.start >= longest)
    .map((stretch) => [
      `${(stretch.end - stretch.start).toFixed(0)} ms busy from ${stretch.start.toFixed(0)} ms`,
      [...stretch.self].sort((a, b) => b[1] - a[1]).slice(0, count),
    ]);
}

// The view seen whole, panned by 40 wheel turns to and fro and then zoomed in and out by 20 ctrl+wheel
// turns, one a frame: each part's median and worst frame and the longest task meanwhile.
async function panAndZoomWhole(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const viewport = document.querySelector('.map-viewport');
        const box = viewport.getBoundingClientRect();
        const tasks = [];
        const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((entry) => [entry.startTime, entry.duration])));
        observer.observe({ type: 'longtask' });
        const parts = { pan: [], zoom: [] };
        let i = 0;
        let last = null;
        const step = (now) => {
          const part = i <= 40 ? 'pan' : 'zoom';
          if (last !== null && i !== 41) parts[part].push(now - last);
          last = now;
          if (i >= 61) {
            const end = now;
            setTimeout(() => {
              observer.disconnect();
              const summary = (list) => {
                const sorted = [...list].sort((a, b) => a - b);
                const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
                return { median: at(0.5), p95: at(0.95), worst: sorted.at(-1) };
              };
              const longest = (list) => Math.max(0, ...list.map(([, duration]) => duration));
              resolve({
                pan: summary(parts.pan),
                zoom: summary(parts.zoom),
                longest: longest(tasks.filter(([at]) => at < end)),
                after: longest(tasks.filter(([at]) => at >= end)),
              });
            }, 800);
            return;
          }
          const zoom = i > 40;
          viewport.dispatchEvent(
            new WheelEvent('wheel', {
              deltaX: zoom ? 0 : 40 * Math.sin(i / 3),
              deltaY: zoom ? (i <= 50 ? -8 : 8) : 30 * Math.cos(i / 4),
              ctrlKey: zoom,
              clientX: box.left + box.width / 2,
              clientY: box.top + box.height / 2,
              bubbles: true,
              cancelable: true,
            }),
          );
          i++;
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );
}

// The first draw alone, and the page's JS heap once it is drawn (used, and after a collection);
// the longest task on the page's thread from the first frame to the whole layout; with
// `profile`, the CPU profile's top functions over that span.
async function firstDrawOnly(browser, mapPath, profile = false, moveWhole = false) {
  const program = await startProgram(binary, { args: ['import', mapPath], timeoutMs: 120000 });
  try {
    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(program.address);
    await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => !document.querySelector('.loading, [aria-busy="true"]'), null, { timeout: 120000 });
    await page.waitForTimeout(300);
    const session = await context.newCDPSession(page);
    await session.send('HeapProfiler.collectGarbage');
    const before = (await session.send('Runtime.getHeapUsage')).usedSize;
    if (profile) {
      await session.send('Profiler.enable');
      await session.send('Profiler.setSamplingInterval', { interval: 200 });
      await session.send('Profiler.start');
    }
    const firstDraw = await page.evaluate(
      () =>
        new Promise((resolve) => {
          globalThis.benchTasks = [];
          new PerformanceObserver((list) => globalThis.benchTasks.push(...list.getEntries().map((entry) => [entry.startTime, entry.duration]))).observe({ type: 'longtask' });
          const button = [...document.querySelectorAll('[role="radio"]')].find((node) => node.textContent.trim() === 'Схема');
          const start = performance.now();
          button.click();
          const check = () => {
            const drawn = document.querySelector('.map-card') && document.querySelector('.map-bitmap')?.width > 1;
            requestAnimationFrame(drawn ? () => resolve({ time: performance.now() - start, start }) : check);
          };
          requestAnimationFrame(check);
        }),
    );
    const used = (await session.send('Runtime.getHeapUsage')).usedSize;
    // A large map's first frame may show the root's neighbourhood: the whole layout stands once
    // the viewport is no longer busy (null when it still is after WHOLE_MS).
    const whole = await page.evaluate(
      (limit) =>
        new Promise((resolve) => {
          const until = performance.now() + limit;
          const check = () => {
            if (!document.querySelector('.map-viewport[aria-busy="true"]')) resolve(performance.now());
            else if (performance.now() > until) resolve(null);
            else requestAnimationFrame(check);
          };
          check();
        }),
      WHOLE_MS,
    );
    // Each as its start after the click and its length.
    const tasks = await page.evaluate(
      ({ start, from }) => globalThis.benchTasks.filter(([at]) => at >= from).map(([at, duration]) => [Math.round(at - start), Math.round(duration)]),
      { start: firstDraw.start, from: firstDraw.start + firstDraw.time },
    );
    const longest = Math.max(0, ...tasks.map(([, duration]) => duration));
    let top = null;
    if (profile) {
      // The profile starts just before the click.
      top = busyStretches((await session.send('Profiler.stop')).profile, 40, 8);
    }
    let moved = null;
    if (moveWhole && whole !== null) {
      if (profile) await session.send('Profiler.start');
      moved = await panAndZoomWhole(page);
      if (profile) moved.top = busyStretches((await session.send('Profiler.stop')).profile, 40, 8);
    }
    await session.send('HeapProfiler.collectGarbage');
    const kept = (await session.send('Runtime.getHeapUsage')).usedSize;
    const cardCount = await page.locator('.map-card').count();
    await context.close();
    return { firstDraw: firstDraw.time, whole: whole === null ? null : whole - firstDraw.start, longest, tasks, top, cardCount, before, used, kept, moved };
  } finally {
    await program.stop();
  }
}

const dir = await mkdtemp(join(tmpdir(), 'map-bench-'));
const mapPath = join(dir, 'map-bench.json');
await writeFile(mapPath, JSON.stringify(generateMap(CARDS)));
const largePath = join(dir, 'map-bench-large.json');
if (LARGE_ROUNDS > 0) await writeFile(largePath, JSON.stringify(generateLargeMap(LARGE_CARDS)));
const placedPath = join(dir, 'map-bench-placed.json');
if (PLACED_ROUNDS > 0) await writeFile(placedPath, JSON.stringify(generateLargeMap(LARGE_CARDS, true)));
const mib = (bytes) => (bytes / 2 ** 20).toFixed(1);
const wholeText = (ms) => (ms === null ? `not in place after ${WHOLE_MS} ms` : `${ms.toFixed(1)} ms`);
const mid = (list, key) => [...list.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const browser = await launchBrowser({ args: ['--disable-gpu-vsync', '--disable-frame-rate-limit'] });
try {
  console.log(`map canvas bench: ${CARDS} cards, ${RUNS} runs, ${PAN_MS} ms of panning each`);
  const results = [];
  for (let run = 0; run < RUNS; run++) {
    const result = await runOnce(browser, mapPath);
    results.push(result);
    console.log(
      `run ${run + 1}: first draw ${result.firstDraw.toFixed(1)} ms (${result.cardCount} cards in the DOM); ` +
        `${result.frames} frames (${result.dropped} dropped, ${result.mounted} cards mounted on the way), median ${result.median.toFixed(2)} ms, p95 ${result.p95.toFixed(2)} ms, worst ${result.worst.toFixed(2)} ms`,
    );
  }
  const best = (key) => Math.min(...results.map((r) => r[key]));
  const median = (key) => [...results.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(results.length / 2)];
  console.log(`median of runs: first draw ${median('firstDraw').toFixed(1)} ms (target < 500), frame median ${median('median').toFixed(2)} ms, p95 ${median('p95').toFixed(2)} ms (target < 16.7); best p95 ${best('p95').toFixed(2)} ms`);
  if (LARGE_ROUNDS > 0) {
    console.log(`large map: ${LARGE_CARDS} cards against ${CARDS}, ${LARGE_ROUNDS} rounds in turns`);
    const small = [];
    const large = [];
    for (let round = 0; round < LARGE_ROUNDS; round++) {
      for (const which of round % 2 === 0 ? ['small', 'large'] : ['large', 'small']) {
        const result = await firstDrawOnly(browser, which === 'small' ? mapPath : largePath, PROFILE && which === 'large' && large.length === 0);
        (which === 'small' ? small : large).push(result);
        console.log(
          `  ${which === 'small' ? CARDS : LARGE_CARDS} cards: first draw ${result.firstDraw.toFixed(1)} ms (${result.cardCount} cards in the DOM), whole layout ${wholeText(result.whole)}, ` +
            `longest task meanwhile ${result.longest.toFixed(0)} ms; JS heap ${mib(result.before)} MiB before, ${mib(result.used)} MiB after the draw, ${mib(result.kept)} MiB kept`,
        );
        if (result.top) console.log(`      tasks over 50 ms meanwhile: ${result.tasks.map(([at, ms]) => `${ms} ms at ${at} ms`).join(', ')}`);
        for (const [span, functions] of result.top ?? []) {
          console.log(`      ${span}:`);
          for (const [name, ms] of functions) console.log(`      ${ms.toFixed(1).padStart(7)} ms  ${name}`);
        }
      }
    }
    console.log(
      `  medians: ${LARGE_CARDS} cards ${mid(large, 'firstDraw').toFixed(1)} ms (target < 500), ${CARDS} cards ${mid(small, 'firstDraw').toFixed(1)} ms, ` +
        `ratio ${(mid(large, 'firstDraw') / mid(small, 'firstDraw')).toFixed(2)}; heap after the draw ${mib(mid(large, 'used'))} MiB (target < 100), kept ${mib(mid(large, 'kept'))} MiB, ` +
        `${CARDS} cards ${mib(mid(small, 'used'))} MiB; whole layout ${mid(large, 'whole').toFixed(1)} ms, longest task meanwhile ${mid(large, 'longest').toFixed(0)} ms`,
    );
  }
  if (PLACED_ROUNDS > 0) {
    console.log(`placed map: ${LARGE_CARDS} cards, each at a stored place, against ${CARDS}, ${PLACED_ROUNDS} rounds in turns`);
    const small = [];
    const placed = [];
    for (let round = 0; round < PLACED_ROUNDS; round++) {
      for (const which of round % 2 === 0 ? ['small', 'placed'] : ['placed', 'small']) {
        const result = await firstDrawOnly(browser, which === 'small' ? mapPath : placedPath, PROFILE && which === 'placed' && placed.length === 0, which === 'placed');
        (which === 'small' ? small : placed).push(result);
        console.log(
          `  ${which === 'small' ? `${CARDS} cards` : `${LARGE_CARDS} placed`}: first draw ${result.firstDraw.toFixed(1)} ms, whole layout ${wholeText(result.whole)}, longest task meanwhile ${result.longest.toFixed(0)} ms ` +
            `(${result.cardCount} cards in the DOM then); JS heap ${mib(result.used)} MiB after the draw, ${mib(result.kept)} MiB kept`,
        );
        if (result.moved) {
          const { pan, zoom, longest, after } = result.moved;
          const frames = (part) => `median ${part.median.toFixed(1)} ms, p95 ${part.p95.toFixed(1)} ms, worst ${part.worst.toFixed(1)} ms`;
          console.log(
            `      seen whole: pan frames ${frames(pan)}; zoom frames ${frames(zoom)}; longest task ${longest.toFixed(0)} ms, after the moves ${after.toFixed(0)} ms (target < 100)`,
          );
          // The first few busy stretches of the moves, where profiled.
          for (const [span, functions] of result.moved.top?.slice(0, 6) ?? []) {
            console.log(`      moving, ${span}:`);
            for (const [name, ms] of functions) console.log(`      ${ms.toFixed(1).padStart(7)} ms  ${name}`);
          }
        }
        if (result.top) console.log(`      tasks over 50 ms meanwhile: ${result.tasks.map(([at, ms]) => `${ms} ms at ${at} ms`).join(', ')}`);
        for (const [span, functions] of result.top ?? []) {
          console.log(`      ${span}:`);
          for (const [name, ms] of functions) console.log(`      ${ms.toFixed(1).padStart(7)} ms  ${name}`);
        }
      }
    }
    const settled = placed.filter((r) => r.whole !== null);
    console.log(
      `  medians: ${LARGE_CARDS} placed ${mid(placed, 'firstDraw').toFixed(1)} ms, ${CARDS} cards ${mid(small, 'firstDraw').toFixed(1)} ms, ` +
        `ratio ${(mid(placed, 'firstDraw') / mid(small, 'firstDraw')).toFixed(2)}; cards in the DOM ${mid(placed, 'cardCount')}; ` +
        `heap after the draw ${mib(mid(placed, 'used'))} MiB, kept ${mib(mid(placed, 'kept'))} MiB; ` +
        `whole layout ${settled.length === placed.length ? `${mid(placed, 'whole').toFixed(1)} ms` : `not in place in ${placed.length - settled.length} of ${placed.length}`}`,
    );
  }
} finally {
  await browser.close();
  await rm(dir, { recursive: true, force: true });
}
