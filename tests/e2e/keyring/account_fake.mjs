// What the signed-in browser suites share: the loopback account service fake
// (tests/fakes/account_sync_service.py), a wait, and the reason to skip outside the keyring
// session of tests/secrets/run.sh.

import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { programPath } from '../harness.mjs';

const FAKE = new URL('../../fakes/account_sync_service.py', import.meta.url).pathname;

export async function eventually(check, { timeoutMs = 20000, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The fake with its state in `root`: its origin, and a way to stop it.
export async function startAccountFake(root) {
  const child = spawn('python3', [FAKE, '--db', join(root, 'fake.db')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const port = await eventually(() => out.match(/^port (\d+)\n/)?.[1], { what: 'the fake account service' });
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGTERM') };
}

export const skip = !programPath
  ? 'MIRROWLANE_BIN names no program in this build'
  : !process.env.MIRROWLANE_TEST_KEYRING_PASSWORD
    ? 'needs the keyring session that tests/secrets/run.sh starts'
    : false;
