// The embedded front-end's first screen over the headless transport, against the bridge
// fixture: what list_projects answers is what the library shows, and its failure is shown.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fixturePath, launchBrowser, startProgram } from './harness.mjs';

const projects = [
  { id: 'p1', title: 'Карта исследования', icon: null, cardCount: 3, hasRepository: false, access: 'owner' },
  { id: 'p2', title: 'Second map', icon: null, cardCount: 1, hasRepository: true, access: 'view' },
];

// Opens the printed address; null when this build embeds no front-end.
async function openFirstScreen(browser, program) {
  const page = await browser.newPage();
  const response = await page.goto(program.address);
  if (response.status() !== 200) {
    await page.close();
    return null;
  }
  return page;
}

describe('first screen', () => {
  let browser;
  const programs = [];

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const program of programs) {
      const ended = await program.stop();
      assert.equal(ended.leftBridgeFile, false);
    }
  });

  test('lists the projects list_projects answers', async (t) => {
    const program = await startProgram(fixturePath, { args: ['--projects', JSON.stringify(projects)] });
    programs.push(program);
    const page = await openFirstScreen(browser, program);
    if (!page) return t.skip('this build embeds no front-end');
    const titles = page.locator('.library-title');
    await titles.first().waitFor();
    assert.deepEqual(await titles.allTextContents(), ['Карта исследования', 'Second map']);
    // The page took its token from the fragment and removed it from the address bar.
    assert.equal(new URL(page.url()).hash, '');
  });

  test('shows the text of a failed call', async (t) => {
    const text = 'The fixture refused list_projects: disk unavailable';
    const program = await startProgram(fixturePath, { args: ['--list-error', text] });
    programs.push(program);
    const page = await openFirstScreen(browser, program);
    if (!page) return t.skip('this build embeds no front-end');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.textContent(), new RegExp(text));
  });

  // Without its token, or with one from an earlier start of the program, the page can reach
  // nothing: it says so and how to connect, rather than showing an empty library.
  test('a page opened without its token, or with a stale one, says it is not connected', async (t) => {
    const program = await startProgram(fixturePath, { args: ['--projects', JSON.stringify(projects)] });
    programs.push(program);
    for (const [language, address, heading] of [
      ['en-US', program.origin + '/', 'Not connected'],
      ['ru-RU', `${program.origin}/#token=${'0'.repeat(64)}`, 'Нет связи с программой'],
    ]) {
      const context = await browser.newContext({ locale: language });
      const page = await context.newPage();
      const response = await page.goto(address);
      if (response.status() !== 200) return t.skip('this build embeds no front-end');
      const screen = page.locator('.not-connected');
      await screen.waitFor();
      assert.equal(await screen.locator('h2').textContent(), heading);
      assert.match(await screen.locator('p').textContent(), /http:\/\/127\.0\.0\.1:…\/#token=…/);
      assert.equal(await page.locator('.library-row, .empty-library h2:text("Project library")').count(), 0);
      await context.close();
    }
  });
});
