// What the signed-in browser suites share: the loopback account service fake
// (tests/fakes/account_sync_service.py), a device signed in to it, a wait, and the reason to
// skip outside the keyring session of tests/secrets/run.sh.

import { execFile, spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { callProgram, eventually, programPath, startProgram } from '../harness.mjs';

const FAKE = new URL('../../fakes/account_sync_service.py', import.meta.url).pathname;

export { eventually };

// The fake with its state in `root`: its origin, and a way to stop it.
export async function startAccountFake(root) {
  const child = spawn('python3', [FAKE, '--db', join(root, 'fake.db')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const port = await eventually(() => out.match(/^port (\d+)\n/)?.[1], { what: 'the fake account service' });
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGTERM') };
}

// A device: the program on its own data folder under `root`, with the fake as its account
// service; `opened` lists what it handed to the browser, oldest first.
export async function startDevice(fake, root, name) {
  const openerLog = join(root, `${name}-opened.log`);
  const env = {
    MIRROWLANE_API_URL: `${fake.origin}/api/`,
    MIRROWLANE_WEB_URL: `${fake.origin}/`,
    MIRROWLANE_OPENER_LOG: openerLog,
    MIRROWLANE_TEST_SYNC_LIMIT_MS: '5000',
  };
  const program = await startProgram(programPath, { env });
  const opened = async () => (await readFile(openerLog, 'utf8').catch(() => '')).split('\n').filter(Boolean);
  const call = (command, args = {}) => callProgram(program, command, args);
  // Hands a deep link to the running program the way a second launch does.
  const launchWith = (link) =>
    new Promise((resolve, reject) =>
      execFile(
        programPath,
        [link],
        { env: { ...process.env, ...env, MIRROWLANE_HEADLESS: '1', MIRROWLANE_DATA_DIR: program.dataDir } },
        (error) => (error ? reject(error) : resolve()),
      ),
    );
  return { program, opened, call, launchWith };
}

export const skip = !programPath
  ? 'MIRROWLANE_BIN names no program in this build'
  : !process.env.MIRROWLANE_TEST_KEYRING_PASSWORD
    ? 'needs the keyring session that tests/secrets/run.sh starts'
    : false;
