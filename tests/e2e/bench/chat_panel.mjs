// Benchmark of the map assistant's chat beside the diagram, against the real headless program in
// headless Chromium without the display's frame cap:
// - opening: a chat of 100 messages (the most a chat keeps) with code blocks and tables is put in
//   the page's storage; the bench presses "Map chat" and takes the time to the first frame that
//   shows the chat at its newest message (target: under 300 ms), and to the frame that holds all
//   100 messages.
// - streaming: a question answered by the provider fake of tests/fakes/ai (OpenAI's Responses
//   stream) with an answer of 16,000 characters in 1,600 pieces, 2 ms apart; frame times from
//   requestAnimationFrame timestamps while it arrives. Target: 95th percentile under 16.7 ms.
//
//   MIRROWLANE_BIN=build/ci/app/mirrowlane MIRROWLANE_AI_FAKES=build/ci/tests/e2e/ai_fakes \
//     node tests/e2e/bench/chat_panel.mjs

import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { callProgram, launchBrowser, startProgram } from '../harness.mjs';

const RUNS = Number(process.env.CHAT_BENCH_RUNS ?? 3);
const MESSAGES = 100;
const ANSWER_CHARS = 16_000;
const PIECES = 1_600;
const PIECE_GAP_MS = 2;
const binary = process.env.MIRROWLANE_BIN ?? new URL('../../../build/ci/app/mirrowlane', import.meta.url).pathname;
const fakesBinary = process.env.MIRROWLANE_AI_FAKES ?? new URL('../../../build/ci/tests/e2e/ai_fakes', import.meta.url).pathname;

const MAP = {
  schemaVersion: 1,
  projectId: 'chat-bench',
  title: 'Chat bench',
  rootCardId: 'a',
  cards: [
    { id: 'a', title: 'Gateway', body: 'The entry point.', position: { x: 0, y: 0 }, children: ['b'] },
    { id: 'b', title: 'Orders', body: 'Keeps the orders.', position: { x: 420, y: 0 } },
  ],
};

// An answer as the assistant writes them: prose, a table and a code block.
function answer(i) {
  return [
    `### Step ${i}\n\nThe **gateway** passes request ${i} to the orders service, which checks it and stores it.`,
    '| Field | Type | Note |\n| --- | --- | --- |\n' +
      Array.from({ length: 5 }, (_, r) => `| field_${r} | string | kept for ${i} |`).join('\n'),
    '```ts\n' +
      `export async function handle${i}(request: Request): Promise<Response> {\n  const order = await orders.find(request.id);\n  if (!order) return new Response(null, { status: 404 });\n  return Response.json(order);\n}\n` +
      '```',
  ].join('\n\n');
}

function storedChat() {
  const messages = [];
  for (let i = 0; i < MESSAGES; i += 2) {
    messages.push({ id: `u${i}`, role: 'user', text: `How does step ${i} work?`, request: { view: 'scheme', card: 'a', scope: {} } });
    messages.push({ id: `a${i}`, role: 'assistant', text: answer(i) });
  }
  return messages;
}

// The streamed answer: paragraphs, tables and code, cut to exactly 16,000 characters.
function longAnswer() {
  let text = '';
  for (let i = 0; text.length < ANSWER_CHARS; i++) text += answer(i) + '\n\n';
  return text.slice(0, ANSWER_CHARS);
}

async function startFakes() {
  const child = spawn(fakesBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  const origins = JSON.parse(await next());
  const ask = async (line) => {
    child.stdin.write(`${line}\n`);
    const answer = await next();
    if (answer !== 'ok') throw new Error(`ai_fakes: ${answer}`);
  };
  return { ...origins, ask, stop: () => child.stdin.end() };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

async function runOnce(browser, fakes, root) {
  const endpoints = join(root, 'endpoints.json');
  await writeFile(endpoints, JSON.stringify({ openai: fakes.provider }));
  const env = { MIRROWLANE_ENDPOINTS: endpoints, OPENAI_API_KEY: 'sk-bench-0123456789abcdef' };
  for (const name of Object.keys(process.env)) if (name.endsWith('_API_KEY') && !(name in env)) env[name] = '';
  const program = await startProgram(binary, { args: ['import', join(root, 'map.json')], env, timeoutMs: 30000 });
  try {
    await callProgram(program, 'set_model', { provider: 'openai', model: 'gpt-5' });
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1440, height: 900 } });
    const base = 'mirrowlane.project-chats.' + JSON.stringify(['desktop', null, MAP.projectId]);
    await context.addInitScript(
      ({ base, messages }) => {
        if (localStorage.getItem(base)) return;
        localStorage.setItem(base, JSON.stringify({ active: 'initial', entries: [{ id: 'initial', title: 'Bench' }] }));
        localStorage.setItem(`${base}.initial`, JSON.stringify(messages));
      },
      { base, messages: storedChat() },
    );
    const page = await context.newPage();
    page.on('crash', () => console.error('page crashed'));
    page.on('pageerror', (e) => console.error('page error', e.message));
    await page.goto(program.address);
    await page.locator('.library-open').first().waitFor({ timeout: 30000 });
    if ((await page.locator('.library-open[aria-current="true"]').count()) === 0) await page.locator('.library-open').first().click();
    await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 30000 });
    await page.getByRole('radio', { name: 'Diagram' }).click();
    await page.locator('.map-card').first().waitFor();
    await page.waitForFunction(() => !document.querySelector('.loading, [aria-busy="true"]'));
    await page.waitForTimeout(300);

    // From the press to the first frame with the newest message, and to the frame with all 100.
    const open = await page.evaluate(
      (count) =>
        new Promise((resolve) => {
          const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Map chat');
          const start = performance.now();
          let latest = null;
          button.click();
          const check = () => {
            const now = performance.now() - start;
            if (now > 10000) return resolve({ latest: -1, all: -1 });
            const shown = document.querySelectorAll('.assistant-messages .chat-message');
            if (latest === null && shown.length > 0 && shown[shown.length - 1].textContent.includes(`Step ${count - 2}`)) latest = now;
            if (shown.length >= count) requestAnimationFrame(() => resolve({ latest, all: performance.now() - start }));
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
      MESSAGES,
    );
    // The streamed answer: answer_in_chat's arguments in 1,600 pieces.
    const text = longAnswer();
    const args = JSON.stringify({ text });
    const cut = (i) => Math.floor((i * args.length) / PIECES);
    const pieces = Array.from({ length: PIECES }, (_, i) => args.slice(cut(i), cut(i + 1)));
    const call = { type: 'function_call', id: 'fc_1', call_id: 'call_1', name: 'answer_in_chat', arguments: args };
    await fakes.ask(
      `sse ${PIECE_GAP_MS} ${JSON.stringify([
        { type: 'response.output_item.added', item: { ...call, arguments: '' } },
        ...pieces.map((delta) => ({ type: 'response.function_call_arguments.delta', item_id: 'fc_1', delta })),
        { type: 'response.output_item.done', item: call },
        { type: 'response.completed', response: { output: [call] } },
      ])}`,
    );
    const field = page.getByRole('textbox', { name: 'Question or instruction for the map' });
    await field.fill('Explain the whole flow.');
    const profiler = process.env.CHAT_BENCH_PROFILE ? await context.newCDPSession(page) : null;
    if (profiler) {
      await profiler.send('Profiler.enable');
      await profiler.send('Profiler.start');
    }
    const stream = await page.evaluate(
      (count) =>
        new Promise((resolve) => {
          const stamps = [];
          let first = null;
          let longest = 0;
          document.querySelector('.assistant-composer button[type="submit"]').click();
          const started = performance.now();
          const step = (now) => {
            if (now - started > 30000) return resolve({ stamps, longest, duration: 0, failure: 'no answer within 30 s' });
            const pending = document.querySelector('.chat-pending .streamed-answer');
            if (pending) {
              first ??= now;
              stamps.push(now);
              longest = Math.max(longest, pending.textContent.length);
            }
            const failure = document.querySelector('.chat-failure')?.textContent ?? null;
            // The chat keeps its last 100 messages, so the end shows as the pending answer gone.
            const done = first !== null && !document.querySelector('.chat-pending');
            if (done || failure) resolve({ stamps, longest, duration: now - (first ?? now), failure });
            else requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
      MESSAGES,
    );
    if (profiler) {
      const { profile } = await profiler.send('Profiler.stop');
      const self = new Map();
      const dt = profile.timeDeltas;
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      profile.samples.forEach((id, i) => {
        const n = byId.get(id);
        const name = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}:${n.callFrame.columnNumber}`;
        self.set(name, (self.get(name) ?? 0) + (dt[i] ?? 0) / 1000);
      });
      console.error([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(0)}ms ${k}`).join('\n'));
    }
    await context.close();
    if (stream.failure) throw new Error(`the streamed answer failed: ${stream.failure}`);
    const deltas = stream.stamps.slice(1).map((t, i) => t - stream.stamps[i]).sort((a, b) => a - b);
    return {
      open: open.latest,
      openAll: open.all,
      frames: deltas.length,
      median: percentile(deltas, 0.5),
      p95: percentile(deltas, 0.95),
      worst: deltas.at(-1),
      longest: stream.longest,
      duration: stream.duration,
      pieces: pieces.length,
    };
  } finally {
    await program.stop();
  }
}

const root = await mkdtemp(join(tmpdir(), 'mirrowlane-chat-bench-'));
await writeFile(join(root, 'map.json'), JSON.stringify(MAP));
const fakes = await startFakes();
const browser = await launchBrowser({ args: ['--disable-gpu-vsync', '--disable-frame-rate-limit'] });
try {
  console.log(`chat panel bench: ${MESSAGES} stored messages; a streamed answer of ${ANSWER_CHARS} characters in ${PIECES} pieces; ${RUNS} runs`);
  const results = [];
  for (let run = 0; run < RUNS; run++) {
    const result = await runOnce(browser, fakes, root);
    results.push(result);
    console.log(
      `run ${run + 1}: open ${result.open.toFixed(1)} ms (all ${MESSAGES} messages in ${result.openAll.toFixed(1)} ms); stream of ${result.pieces} pieces shown over ${result.duration.toFixed(0)} ms (${result.longest} characters at most while streaming), ` +
        `${result.frames} frames, median ${result.median.toFixed(2)} ms, p95 ${result.p95.toFixed(2)} ms, worst ${result.worst.toFixed(2)} ms`,
    );
  }
  const median = (key) => [...results.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(results.length / 2)];
  console.log(`median of runs: open ${median('open').toFixed(1)} ms (target < 300; all ${MESSAGES} messages in ${median('openAll').toFixed(1)} ms), streaming frame p95 ${median('p95').toFixed(2)} ms (target < 16.7)`);
} finally {
  await browser.close();
  fakes.stop();
  await rm(root, { recursive: true, force: true });
}
