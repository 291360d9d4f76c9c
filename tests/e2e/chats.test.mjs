// Project chats as tabs in the chat view, kept in the page's storage: two chats, one closed after
// the question the page asks and restored with Ctrl+Shift+T, a new chat, and all of it found
// again after a reload.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { programPath, programSuite } from './harness.mjs';

const BASE = 'mirrowlane.project-chats.' + JSON.stringify(['desktop', null, null]);

const TEXTS = {
  ru: {
    newChat: 'Новый чат',
    close: 'Закрыть чат «Как устроены приливы?»',
    question: 'Закрыть вкладку «Как устроены приливы?»?',
    hint: 'Переписку можно восстановить через Ctrl+Shift+T в течение трёх дней.',
    closeTab: 'Закрыть вкладку',
    title: 'Как устроены приливы?',
  },
  en: {
    newChat: 'New chat',
    close: 'Close chat “Как устроены приливы?”',
    question: 'Close the “Как устроены приливы?” tab?',
    hint: 'You can restore this chat with Ctrl+Shift+T within three days.',
    closeTab: 'Close tab',
    title: 'Как устроены приливы?',
  },
};

// Two chats of the page's draft: one with a conversation, one empty; only on the first load.
function seed(page) {
  return page.addInitScript((base) => {
    if (localStorage.getItem(base)) return;
    localStorage.setItem(base, JSON.stringify({ active: 'initial', entries: [{ id: 'initial', title: 'Как устроены приливы?' }, { id: 'second', title: '' }] }));
    localStorage.setItem(`${base}.initial`, JSON.stringify([
      { role: 'user', text: 'Как устроены приливы?' },
      { role: 'assistant', text: 'Луна притягивает воду.' },
    ]));
  }, BASE);
}

describe('project chats', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const { freshPage, shot } = programSuite();
  const runs = [
    { language: 'ru', colorScheme: 'dark', viewport: { width: 1920, height: 1080 } },
    { language: 'en', colorScheme: 'light', viewport: { width: 760, height: 560 } },
  ];
  for (const { language, colorScheme, viewport } of runs) {
    it(`closes a chat, restores it and keeps the tabs over a reload (${language}, ${colorScheme}, ${viewport.width}x${viewport.height})`, async () => {
      const t = TEXTS[language];
      const { page, errors } = await freshPage(language, { colorScheme, beforeLoad: seed });
      await page.setViewportSize(viewport);
      const tabs = page.getByRole('tab');
      const titles = async () => (await tabs.allTextContents()).map((text) => text.trim());
      await page.locator('.chat-tabs').waitFor();
      assert.deepEqual(await titles(), [t.title, t.newChat]);
      assert.equal(await tabs.first().getAttribute('aria-selected'), 'true');

      // A chat with a conversation asks before it closes; the next tab becomes active.
      await page.getByRole('button', { name: t.close }).click();
      const dialog = page.getByRole('dialog', { name: t.question });
      await dialog.getByText(t.hint).waitFor();
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      await shot(page, `chats-close-${language}-${colorScheme}`);
      await dialog.getByRole('button', { name: t.closeTab }).click();
      assert.deepEqual(await titles(), [t.newChat]);
      assert.equal(await tabs.first().getAttribute('aria-selected'), 'true');

      // Ctrl+Shift+T brings it back, active.
      await page.keyboard.press('Control+Shift+T');
      await page.getByRole('tab', { name: t.title }).waitFor();
      assert.deepEqual(await titles(), [t.title, t.newChat]);
      assert.equal(await page.getByRole('tab', { name: t.title }).getAttribute('aria-selected'), 'true');

      // A new chat is added and chosen; arrows move between tabs.
      await page.getByRole('button', { name: t.newChat, exact: true }).click();
      assert.equal((await titles()).length, 3);
      assert.equal(await tabs.nth(2).getAttribute('aria-selected'), 'true');
      await tabs.nth(2).focus();
      await page.keyboard.press('ArrowRight');
      assert.equal(await tabs.nth(0).getAttribute('aria-selected'), 'true');
      await shot(page, `chats-tabs-${language}-${colorScheme}`);

      // An empty chat closes without asking; the rest survive a reload.
      await tabs.nth(2).focus();
      await page.keyboard.press('Delete');
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.equal((await titles()).length, 2);
      await page.reload();
      await page.locator('.chat-tabs').waitFor();
      assert.deepEqual(await titles(), [t.title, t.newChat]);
      assert.deepEqual(errors, []);
    });
  }
});
