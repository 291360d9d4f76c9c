// Project chats between two data folders of one account, against the real program and the
// loopback account service fake (tests/fakes/account_sync_service.py), inside the keyring
// session of tests/secrets/run.sh: a conversation kept by the first device's page reaches the
// second device's page as a chat tab, and a tab closed there is closed on the first device.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifacts, launchBrowser } from '../harness.mjs';
import { eventually, skip, startAccountFake, startDevice } from './account_fake.mjs';

const chatKey = (accountId, projectId) =>
  'mirrowlane.project-chats.' + JSON.stringify(['desktop', accountId, projectId]);

describe('project chats synced between devices', { skip }, () => {
  let root;
  let fake;
  let browser;
  const programs = [];

  before(async () => {
    root = await mkdtemp(join(tmpdir(), 'mirrowlane-chat-sync-e2e-'));
    fake = await startAccountFake(root);
    browser = await launchBrowser();
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    for (const program of programs) await program.stop();
    fake?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  // A device: the program on its own data folder, signed in to the fake's test user through
  // the sign-in page and the deep link a second launch hands over.
  async function device(name) {
    const { program, opened, call, launchWith } = await startDevice(fake, root, name);
    programs.push(program);
    await call('account_start_browser_login', { language: 'ru' });
    const page = await eventually(async () => (await opened())[0], {
      what: 'the sign-in page',
    });
    const reply = await fetch(page, { redirect: 'manual' });
    await launchWith(reply.headers.get('location'));
    const accountId = await eventually(async () => (await call('account_profile'))?.id, { what: 'the sign-in' });
    return { program, call, accountId };
  }

  async function openPage(d, { locale, colorScheme, viewport }) {
    const context = await browser.newContext({ locale, colorScheme, viewport });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(d.program.address);
    await page.locator('.start-heading, .library-row').first().waitFor();
    return { page, errors, context };
  }

  test('a chat kept on one device opens on the other, and closing it there closes it here', async () => {
    const a = await device('a');
    const created = await a.call('create_project', {
      title: 'Маршрут',
      language: 'ru',
    });
    const projectId = created.project.projectId;
    await a.call('edit_diagram', {
      id: projectId,
      edit: {
        cards: [{ id: 'leg', title: 'Этап' }],
        relations: [],
        removeIds: [],
      },
    });
    await a.call('sync_now');
    const b = await device('b');
    await b.call('sync_now');
    assert.equal(a.accountId, b.accountId);
    const key = chatKey(a.accountId, projectId);

    // The first device's page holds a conversation the assistant had (as its chat panel keeps it).
    const first = await openPage(a, {
      locale: 'ru-RU',
      colorScheme: 'dark',
      viewport: { width: 1920, height: 1080 },
    });
    await first.page.evaluate(
      ({ key }) => {
        localStorage.setItem(
          key,
          JSON.stringify({
            active: 'initial',
            entries: [{ id: 'initial', title: 'Где ночевать?', pending: 'p1' }],
          }),
        );
        localStorage.setItem(
          `${key}.initial`,
          JSON.stringify([
            { role: 'user', text: 'Где ночевать?' },
            { role: 'assistant', text: 'У озера, на второй стоянке.' },
          ]),
        );
      },
      { key },
    );
    await first.page.reload();
    await first.page.locator('.library-row', { hasText: 'Маршрут' }).first().click();
    await first.page.locator('.chat-tab', { hasText: 'Где ночевать?' }).waitFor();
    // Saved: the entry takes the service's version and loses its pending mark.
    await eventually(
      async () => {
        const index = JSON.parse(await first.page.evaluate((key) => localStorage.getItem(key), key));
        return index.entries[0].version === 1 && index.entries[0].pending === undefined;
      },
      { what: 'the chat saved' },
    );

    // The second device's page gets it in place of its untouched first chat.
    const second = await openPage(b, {
      locale: 'en-US',
      colorScheme: 'light',
      viewport: { width: 760, height: 560 },
    });
    await second.page.locator('.library-row', { hasText: 'Маршрут' }).first().click();
    const tab = second.page.locator('.chat-tab', { hasText: 'Где ночевать?' });
    await tab.waitFor();
    assert.equal(await second.page.locator('.chat-tab').count(), 1);
    const messages = JSON.parse(await second.page.evaluate((key) => localStorage.getItem(`${key}.initial`), key));
    assert.deepEqual(
      messages.map((m) => m.text),
      ['Где ночевать?', 'У озера, на второй стоянке.'],
    );
    await second.page.screenshot({
      path: join(artifacts, 'chat-sync-received-en-light.png'),
    });

    // Closed there (after the page's question), it closes here at the next sync.
    await tab.getByRole('button', { name: 'Close chat “Где ночевать?”' }).click();
    await second.page.getByRole('button', { name: 'Close tab' }).click();
    await eventually(
      async () => {
        const index = JSON.parse(await second.page.evaluate((key) => localStorage.getItem(key), key));
        const entry = index.entries.find((e) => e.id === 'initial');
        return entry.closedAt !== undefined && entry.version === 2 && entry.pending === undefined;
      },
      { what: 'the closing saved' },
    );
    await first.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await first.page.locator('.chat-tab', { hasText: 'Где ночевать?' }).waitFor({ state: 'detached' });
    const recent = first.page.getByRole('button', {
      name: 'Недавно закрытые чаты',
    });
    await recent.click();
    await first.page.getByRole('menuitem', { name: /Где ночевать\?/ }).waitFor();
    await first.page.screenshot({
      path: join(artifacts, 'chat-sync-closed-ru-dark.png'),
    });
    assert.deepEqual(first.errors, []);
    assert.deepEqual(second.errors, []);
    await first.context.close();
    await second.context.close();
  });
});
