#!/usr/bin/env node
// Cold start of the headless program: from spawning it on a fresh data directory to the answer
// of its first command (list_projects over /ipc), repeated; prints the median and the maximum.
//
//   node bench/cold_start.mjs [PROGRAM] [--runs N] [--target SECONDS]
//
// PROGRAM defaults to build/ci/app/mirrowlane. Exits 1 when the median misses the target.

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const args = process.argv.slice(2);
let program = resolve(new URL('..', import.meta.url).pathname, 'build/ci/app/mirrowlane');
let runs = 20;
let target = 0.3;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--runs') runs = Number(args[++i]);
  else if (args[i] === '--target') target = Number(args[++i]);
  else program = resolve(args[i]);
}
if (!Number.isInteger(runs) || runs < 1 || !(target > 0)) {
  console.error('usage: cold_start.mjs [PROGRAM] [--runs N] [--target SECONDS]');
  process.exit(2);
}

async function readBridgeFile(path) {
  try {
    return JSON.parse(await readFile(path, 'utf8'));
  } catch {
    return null; // not there yet
  }
}

async function oneColdStart() {
  const dataDir = await mkdtemp(join(tmpdir(), 'mirrowlane-cold-'));
  const started = process.hrtime.bigint();
  const child = spawn(program, [], {
    env: { ...process.env, MIRROWLANE_HEADLESS: '1', MIRROWLANE_DATA_DIR: dataDir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
  let ended = null;
  exited.then((status) => (ended = status));
  try {
    let bridge = null;
    while (!(bridge = await readBridgeFile(join(dataDir, 'bridge.json')))) {
      if (ended) throw new Error(`${program} exited (${JSON.stringify(ended)}) before serving:\n${stderr}`);
      if (process.hrtime.bigint() - started > 10_000_000_000n) throw new Error(`${program} wrote no bridge.json in 10 s`);
      await sleep(1);
    }
    const response = await fetch(`http://127.0.0.1:${bridge.port}/ipc/list_projects`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${bridge.token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    const body = await response.text();
    if (response.status !== 200) throw new Error(`list_projects answered ${response.status}: ${body}`);
    return Number(process.hrtime.bigint() - started) / 1e9;
  } finally {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
    await rm(dataDir, { recursive: true, force: true });
  }
}

const seconds = [];
for (let i = 0; i < runs; i++) seconds.push(await oneColdStart());
seconds.sort((a, b) => a - b);
const median = runs % 2 ? seconds[(runs - 1) / 2] : (seconds[runs / 2 - 1] + seconds[runs / 2]) / 2;
const max = seconds[runs - 1];
const verdict = median < target ? 'within' : 'OVER';
console.log(
  `cold_start: ${runs} runs of ${program}: median ${median.toFixed(3)} s, max ${max.toFixed(3)} s ` +
    `(${verdict} the ${target} s target)`,
);
process.exit(median < target ? 0 : 1);
