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
});
