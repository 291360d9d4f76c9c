// Starts the headless program (or the bridge fixture) on a fresh data directory, and Debian's
// Chromium through playwright-core; stops both when a test ends.

import { spawn, execFileSync } from 'node:child_process';
import { access, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

// Without the background-networking flags Chromium keeps dialling out into a closed network.
const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export const fixturePath = process.env.MIRROWLANE_BRIDGE_FIXTURE;
export const programPath = process.env.MIRROWLANE_BIN;
export const storeSeedPath = process.env.MIRROWLANE_STORE_SEED;

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not on PATH (scripts/setup installs it); or set CHROMIUM');
  }
}

async function exists(path) {
  try {
    await access(path);
    return true;
  } catch {
    return false;
  }
}

// Stores maps ({id, title}) into the store of `dataDir` ("fernhold.db") through store_seed.
export function seedStore(dataDir, projects) {
  if (!storeSeedPath) throw new Error('MIRROWLANE_STORE_SEED names no store_seed program');
  execFileSync(storeSeedPath, [join(dataDir, 'fernhold.db'), ...projects.flatMap((p) => [p.id, p.title])]);
}

// Stores the map of the file `mapPath` into the store of `dataDir`, with `question` as the
// question that made its card `cardId`.
export function seedPromptedMap(dataDir, mapPath, cardId, question) {
  if (!storeSeedPath) throw new Error('MIRROWLANE_STORE_SEED names no store_seed program');
  execFileSync(storeSeedPath, ['--prompt', join(dataDir, 'fernhold.db'), mapPath, cardId, question]);
}

// Runs `binary` headless on a new data directory (`prepare(dataDir)` runs first); resolves once
// bridge.json is there and the address is printed.
export async function startProgram(binary, { args = [], env = {}, prepare, timeoutMs = 15000 } = {}) {
  if (!binary) throw new Error('no program to start: set MIRROWLANE_BIN or MIRROWLANE_BRIDGE_FIXTURE');
  const dataDir = await mkdtemp(join(tmpdir(), 'mirrowlane-e2e-'));
  if (prepare) await prepare(dataDir);
  const child = spawn(binary, args, {
    env: { ...process.env, ...env, MIRROWLANE_HEADLESS: '1', MIRROWLANE_DATA_DIR: dataDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let exitedEarly = null;
  exited.then((status) => (exitedEarly = status));

  const bridgeFile = join(dataDir, 'bridge.json');
  const deadline = Date.now() + timeoutMs;
  let bridge = null;
  let address = null;
  while (!bridge || !address) {
    if (exitedEarly) {
      await rm(dataDir, { recursive: true, force: true });
      throw new Error(`${binary} exited (${JSON.stringify(exitedEarly)}) before serving:\n${stderr}`);
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      await rm(dataDir, { recursive: true, force: true });
      throw new Error(`${binary} did not write bridge.json and its address in time:\n${stderr}`);
    }
    if (!bridge && (await exists(bridgeFile))) bridge = JSON.parse(await readFile(bridgeFile, 'utf8'));
    address = stdout.match(/http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}/)?.[0] ?? null;
    if (!bridge || !address) await sleep(10);
  }

  return {
    address,
    port: bridge.port,
    token: bridge.token,
    origin: `http://127.0.0.1:${bridge.port}`,
    dataDir,
    bridgeFile,
    stderr: () => stderr,
    // Stops the program and answers how it ended and whether bridge.json was left behind.
    async stop() {
      if (!exitedEarly) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const status = await exited;
      clearTimeout(timer);
      const leftBridgeFile = await exists(bridgeFile);
      await rm(dataDir, { recursive: true, force: true });
      return { ...status, leftBridgeFile };
    },
  };
}

export async function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: chromiumPath(), args: [...CHROMIUM_FLAGS, ...args] });
}

// A page of another origin on 127.0.0.1, for requests the bridge must refuse.
export async function startForeignSite() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// In the page: opens /events with the token and keeps every line, parsed, on window.__events.
export async function openEventStream(page, token) {
  await page.evaluate(async (token) => {
    window.__events = [];
    const response = await fetch('/events', { headers: { Authorization: `Bearer ${token}` } });
    if (!response.ok) throw new Error(`/events answered ${response.status}`);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffered = '';
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffered += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffered.indexOf('\n')) >= 0) {
          const line = buffered.slice(0, end);
          buffered = buffered.slice(end + 1);
          if (line.trim()) window.__events.push(JSON.parse(line));
        }
      }
    })();
  }, token);
}

// In the page: one call as the front-end makes it; answers the status and the decoded body.
export async function callInPage(page, command, args, { token, headers = {} } = {}) {
  return page.evaluate(
    async ({ command, args, token, headers }) => {
      const all = { 'Content-Type': 'application/json', ...headers };
      if (token) all.Authorization = `Bearer ${token}`;
      const response = await fetch(`/ipc/${command}`, { method: 'POST', headers: all, body: JSON.stringify(args) });
      const text = await response.text();
      return { status: response.status, body: text ? JSON.parse(text) : null };
    },
    { command, args, token, headers },
  );
}

// One command from outside the page, as a script would send it (no Origin, the token).
export async function callProgram(program, command, args) {
  const response = await fetch(`${program.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${program.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${command} answered ${response.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// Where screenshots go: MIRROWLANE_E2E_ARTIFACTS, else tests/e2e/artifacts.
export const artifacts = process.env.MIRROWLANE_E2E_ARTIFACTS ?? new URL('./artifacts/', import.meta.url).pathname;
const LOCALES = { ru: 'ru-RU', en: 'en-US' };

// One browser for a suite of tests against the real program: each page gets a program of its
// own on a fresh data directory, and every program is stopped when the suite ends (each ending
// handed to `onStopped` to check). Call inside `describe`.
export function programSuite({ onStopped } = {}) {
  let browser;
  const programs = [];
  const cleanups = [];
  before(async () => {
    browser = await launchBrowser();
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    for (const program of programs) {
      const ended = await program.stop();
      onStopped?.(ended);
    }
    for (const cleanup of cleanups) await cleanup();
  });
  return {
    // The provider fakes and a scratch folder named from `prefix`, both gone when the suite ends.
    async aiWorkspace(prefix) {
      const fakes = await startAiFakes();
      const base = await mkdtemp(join(tmpdir(), prefix));
      cleanups.push(
        () => fakes.stop(),
        () => rm(base, { recursive: true, force: true }),
      );
      return { fakes, base };
    },
    // A fresh program and a page whose browser speaks `language`, with the page's errors
    // collected; resolves once start-up is done.
    // `args` go to the program's command line; `prepare(dataDir)` runs before it starts and
    // `beforeOpen(program)` before the page loads. `env` is added to the program's environment.
    async freshPage(language, { colorScheme = 'dark', beforeLoad, args = [], env = {}, prepare, beforeOpen } = {}) {
      const program = await startProgram(programPath, { args, env, prepare });
      programs.push(program);
      if (beforeOpen) await beforeOpen(program);
      const context = await browser.newContext({ locale: LOCALES[language], colorScheme, viewport: { width: 1320, height: 860 } });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      if (beforeLoad) await beforeLoad(page);
      await page.goto(program.address);
      await page.locator('.start-heading, .library-row').first().waitFor();
      return { program, page, errors };
    },
    shot: (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) }),
  };
}

// The first truthy answer of `check`, asked every 50 ms; fails naming `what` after `timeoutMs`.
export async function eventually(check, { timeoutMs = 20000, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A Responses stream whose output text is `text`, sent in `pieces` deltas, then its completion.
export function responsesText(text, pieces = 1) {
  const events = [];
  const size = Math.ceil(text.length / pieces);
  for (let at = 0; at < text.length || events.length === 0; at += size)
    events.push({ type: 'response.output_text.delta', delta: text.slice(at, at + size) });
  events.push({ type: 'response.completed', response: { output: [] } });
  return events;
}

// The provider and sign-in fakes of ai_fakes (MIRROWLANE_AI_FAKES) as a child process: their
// origins, and the commands of its input (see ai_fakes.cpp) one at a time.
export async function startAiFakes() {
  const binary = process.env.MIRROWLANE_AI_FAKES;
  if (!binary) throw new Error('MIRROWLANE_AI_FAKES names no ai_fakes program');
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  const origins = JSON.parse(await next());
  // One command at a time: answers come back in the order the commands went.
  let queue = Promise.resolve();
  const ask = (line) => {
    const answer = queue.then(() => {
      child.stdin.write(`${line}\n`);
      return next();
    });
    queue = answer.catch(() => undefined);
    return answer;
  };
  const expectOk = async (line) => {
    const answer = await ask(line);
    if (answer !== 'ok') throw new Error(`ai_fakes answered ${answer} to ${line.slice(0, 80)}`);
  };
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    ...origins,
    ask,
    expectOk,
    reply: (body) => expectOk(`reply ${JSON.stringify(body)}`),
    fail: (status, body) => expectOk(`fail ${status} ${JSON.stringify(body)}`),
    sse: (events, { held = false } = {}) => expectOk(`${held ? 'sse-held' : 'sse'} ${JSON.stringify(events)}`),
    research: (config) => expectOk(`research ${JSON.stringify(config)}`),
    held: async () => Number(await ask('held')),
    release: () => expectOk('release'),
    requests: async () => JSON.parse(await ask('requests')),
    // Waits until `count` streams are held (a fake answering no faster than the page is read).
    async waitHeld(count = 1, timeoutMs = 20000) {
      const deadline = Date.now() + timeoutMs;
      while ((await this.held()) < count) {
        if (Date.now() > deadline) throw new Error(`no stream was held within ${timeoutMs} ms`);
        await sleep(25);
      }
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
