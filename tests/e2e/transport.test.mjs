// The headless transport as a browser meets it, against the bridge fixture's fake commands.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  callInPage,
  fixturePath,
  launchBrowser,
  openEventStream,
  startForeignSite,
  startProgram,
} from './harness.mjs';

describe('headless transport', () => {
  let program;
  let browser;
  let page;
  let pageResponse;

  before(async () => {
    program = await startProgram(fixturePath);
    browser = await launchBrowser();
    page = await browser.newPage();
    pageResponse = await page.goto(program.address);
  });

  after(async () => {
    await browser?.close();
    if (program) {
      const ended = await program.stop();
      assert.equal(ended.code, 0, program.stderr());
      assert.equal(ended.leftBridgeFile, false, 'bridge.json must be removed at exit');
    }
  });

  const delivered = async () => (await callInPage(page, 'delivered', {}, { token: program.token })).body;

  test('the page is served with the policy that lets it reach its own origin', () => {
    const policy = pageResponse.headers()['content-security-policy'];
    assert.match(policy, new RegExp(`connect-src ipc: http://ipc\\.localhost ${program.origin};`));
  });

  test('a command round trip', async () => {
    const args = { id: 'p1', title: 'Карта «рабочая»', nested: { list: [1, 2, 3], none: null } };
    assert.deepEqual(await callInPage(page, 'echo', args, { token: program.token }), { status: 200, body: args });
  });

  test('a channel streams its messages in order', async () => {
    await openEventStream(page, program.token);
    const count = 300;
    const answer = await callInPage(page, 'stream', { onProgress: { __channel: 41 }, count }, { token: program.token });
    assert.deepEqual(answer, { status: 200, body: 'done' });
    await page.waitForFunction((n) => window.__events.filter((e) => e.channel === 41).length >= n, count);
    const messages = await page.evaluate(() => window.__events.filter((e) => e.channel === 41).map((e) => e.message));
    assert.deepEqual(
      messages,
      Array.from({ length: count }, (_, i) => ({ percent: i })),
    );
  });

  test('an error text arrives whole as the rejection', async () => {
    const text = 'Папка проекта недоступна: No such file or directory';
    assert.deepEqual(await callInPage(page, 'fail', { text }, { token: program.token }), { status: 400, body: text });
    assert.deepEqual(await callInPage(page, 'no_such_command', {}, { token: program.token }), {
      status: 404,
      body: 'Command no_such_command not found',
    });
  });

  test('a call without the token is refused with 401 and runs nothing', async () => {
    const before = await delivered();
    assert.deepEqual(await callInPage(page, 'echo', { a: 1 }), {
      status: 401,
      body: 'The bridge token is missing or wrong',
    });
    assert.deepEqual(await callInPage(page, 'echo', { a: 1 }, { headers: { Authorization: 'Bearer 00' } }), {
      status: 401,
      body: 'The bridge token is missing or wrong',
    });
    assert.equal(await delivered(), before + 1);
  });

  test('a call from another origin is refused with 403 and runs nothing', async () => {
    const site = await startForeignSite();
    const foreign = await browser.newPage();
    try {
      await foreign.goto(site.origin);
      const before = await delivered();
      const url = `${program.origin}/ipc/echo`;

      // A form-like request needs no preflight: it reaches the bridge, with the page's Origin.
      const refused = foreign.waitForResponse((r) => r.url() === url);
      await foreign.evaluate((url) => fetch(url, { method: 'POST', mode: 'no-cors', body: '{}' }), url);
      assert.equal((await refused).status(), 403);

      // Even a page that somehow holds the token gets no further than the preflight.
      const outcome = await foreign.evaluate(
        async ({ url, token }) => {
          try {
            const r = await fetch(url, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: '{}' });
            return `answered ${r.status}`;
          } catch (error) {
            return error.name;
          }
        },
        { url, token: program.token },
      );
      assert.equal(outcome, 'TypeError');

      assert.equal(await delivered(), before + 1);
    } finally {
      await foreign.close();
      await site.close();
    }
  });
});
