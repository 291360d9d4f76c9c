#!/usr/bin/env node
// Cold start of the headless program: from spawning it on a fresh data directory to the answer
// of its first command (list_projects over /ipc), repeated; prints the median and the maximum.
// With an anchor (a program answering the same command, such as build/ci/bench/headless_start,
// which has no window module), the two start in turns, round by round, so that both see the
// same load, and the ratio of their medians is printed and held to --ratio.
//
//   node bench/cold_start.mjs [PROGRAM] [--runs N] [--target SECONDS] [--anchor PROGRAM] [--ratio R]
//
// PROGRAM defaults to build/ci/app/mirrowlane. Exits 1 when the median misses the target or
// the ratio misses its goal.

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const args = process.argv.slice(2);
let program = resolve(new URL('..', import.meta.url).pathname, 'build/ci/app/mirrowlane');
let runs = 20;
let target = 0.3;
let anchor = null;
let ratioGoal = 1.3;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--runs') runs = Number(args[++i]);
  else if (args[i] === '--target') target = Number(args[++i]);
  else if (args[i] === '--anchor') anchor = resolve(args[++i]);
  else if (args[i] === '--ratio') ratioGoal = Number(args[++i]);
  else program = resolve(args[i]);
}
if (!Number.isInteger(runs) || runs < 1 || !(target > 0) || !(ratioGoal > 0) || (anchor !== null && !anchor)) {
  console.error('usage: cold_start.mjs [PROGRAM] [--runs N] [--target SECONDS] [--anchor PROGRAM] [--ratio R]');
  process.exit(2);
}

async function readBridgeFile(path) {
  try {
    return JSON.parse(await readFile(path, 'utf8'));
  } catch {
    return null; // not there yet
  }
}

async function oneColdStart(program) {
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

function summary(seconds) {
  const sorted = [...seconds].sort((a, b) => a - b);
  const n = sorted.length;
  const median = n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  return { median, max: sorted[n - 1] };
}

const seconds = [];
const anchorSeconds = [];
for (let i = 0; i < runs; i++) {
  // Which starts first alternates, so neither always follows the other's exit.
  if (anchor && i % 2 === 1) anchorSeconds.push(await oneColdStart(anchor));
  seconds.push(await oneColdStart(program));
  if (anchor && i % 2 === 0) anchorSeconds.push(await oneColdStart(anchor));
}
const { median, max } = summary(seconds);
const verdict = median < target ? 'within' : 'OVER';
console.log(
  `cold_start: ${runs} runs of ${program}: median ${median.toFixed(3)} s, max ${max.toFixed(3)} s ` +
    `(${verdict} the ${target} s target)`,
);
let ok = median < target;
if (anchor) {
  const a = summary(anchorSeconds);
  const ratio = median / a.median;
  const meets = ratio <= ratioGoal;
  ok = ok && meets;
  console.log(
    `cold_start: ${runs} runs of ${anchor} in turns: median ${a.median.toFixed(3)} s, max ${a.max.toFixed(3)} s; ` +
      `program/anchor ratio ${ratio.toFixed(2)} (goal <= ${ratioGoal}: ${meets ? 'meets' : 'MISSES'})`,
  );
}
process.exit(ok ? 0 : 1);
