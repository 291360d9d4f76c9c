// The real program, headless, as a browser meets it: the first screen lists the projects stored
// in its data directory.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { callInPage, launchBrowser, programPath, seedStore, startProgram } from './harness.mjs';

const stored = [
  { id: 'seed-1', title: 'Карта исследования' },
  { id: 'seed-2', title: 'Second map' },
];

describe('headless program', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  let program;
  let browser;
  let page;

  before(async () => {
    program = await startProgram(programPath, { prepare: (dataDir) => seedStore(dataDir, stored) });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(program.address);
  });

  after(async () => {
    await browser?.close();
    if (program) {
      const ended = await program.stop();
      assert.equal(ended.leftBridgeFile, false, 'bridge.json must be removed at exit');
    }
  });

  test('the first screen lists the stored projects', async () => {
    const titles = page.locator('.library-title');
    await titles.first().waitFor();
    assert.deepEqual((await titles.allTextContents()).sort(), stored.map((p) => p.title).sort());
  });

  test('list_projects answers the same projects over /ipc', async () => {
    const { status, body } = await callInPage(page, 'list_projects', {}, { token: program.token });
    assert.equal(status, 200);
    assert.deepEqual(body.map((p) => p.id).sort(), stored.map((p) => p.id).sort());
  });
});
