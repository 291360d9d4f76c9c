// The real program, headless, on a fresh data directory, as a browser meets it.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { callInPage, launchBrowser, programPath, startProgram } from './harness.mjs';

describe('headless program', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  let program;
  let browser;
  let page;

  before(async () => {
    program = await startProgram(programPath);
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

  test('list_projects answers the empty library of a fresh data directory', async () => {
    assert.deepEqual(await callInPage(page, 'list_projects', {}, { token: program.token }), { status: 200, body: [] });
  });
});
