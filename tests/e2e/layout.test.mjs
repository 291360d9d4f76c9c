// The page's layout against the real headless program, at the largest and the smallest window
// in both languages and themes: a notice never covers an input. Screenshots go to
// MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { programPath, programSuite } from './harness.mjs';

const TEXTS = {
  ru: {
    folders: 'Папки проекта',
    choose: 'Выбрать',
    connectAi: 'Подключить AI',
    openExample: 'Открыть пример',
    chat: 'Чат',
    diagram: 'Схема',
    mapChat: 'Чат карты',
    actions: 'Действия проекта «Сервис заказов»',
    export: 'Экспорт',
    saveJson: 'Сохранить JSON',
  },
  en: {
    folders: 'Project folders',
    choose: 'Choose',
    connectAi: 'Connect AI',
    openExample: 'Open example',
    chat: 'Chat',
    diagram: 'Diagram',
    mapChat: 'Map chat',
    actions: 'Actions for “Order service”',
    export: 'Export',
    saveJson: 'Save JSON',
  },
};

const RUNS = [
  { language: 'ru', colorScheme: 'dark', viewport: { width: 1920, height: 1080 } },
  { language: 'en', colorScheme: 'light', viewport: { width: 760, height: 560 } },
  { language: 'ru', colorScheme: 'light', viewport: { width: 760, height: 560 } },
  { language: 'en', colorScheme: 'dark', viewport: { width: 1920, height: 1080 } },
];

// Whether the shown notice overlaps `locator`'s box, and whether the point at the box's centre is
// the element itself (so a click there reaches it).
async function coverage(page, locator) {
  return locator.evaluate((element) => {
    const notice = document.querySelector('.notice').getBoundingClientRect();
    const box = element.getBoundingClientRect();
    const overlaps = box.left < notice.right && box.right > notice.left && box.top < notice.bottom && box.bottom > notice.top;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { overlaps, reachable: element.contains(hit), inView: box.bottom <= innerHeight && box.top >= 0 };
  });
}

const clear = { overlaps: false, reachable: true, inView: true };

describe('page layout', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const { freshPage, shot } = programSuite();

  for (const { language, colorScheme, viewport } of RUNS) {
    const size = `${viewport.width}x${viewport.height}`;
    const text = TEXTS[language];

    test(`a notice leaves the inputs free (${language}, ${colorScheme}, ${size})`, async () => {
      const { page, errors } = await freshPage(language, { colorScheme });
      await page.setViewportSize(viewport);

      // The start composer and the sidebar's Connect AI under an error notice.
      await page.getByRole('button', { name: text.folders }).click();
      const prompt = page.getByRole('dialog', { name: text.folders });
      await prompt.getByRole('textbox').fill('/nonexistent/folder');
      await prompt.getByRole('button', { name: text.choose }).click();
      await page.getByRole('alert').waitFor();
      const connect = page.locator('.sidebar').getByRole('button', { name: text.connectAi });
      assert.deepEqual(await coverage(page, page.locator('.start-composer .composer')), clear, 'the start composer');
      assert.deepEqual(await coverage(page, connect), clear, 'Connect AI');
      await shot(page, `notice-start-${language}-${colorScheme}-${size}`);
      await page.getByRole('alert').getByRole('button').click();

      // The reading workspace's follow-up (here its Connect AI) under the export's notice.
      await page.getByRole('button', { name: text.openExample }).first().click();
      await page.locator('.library-row').waitFor();
      await page.getByRole('radio', { name: text.chat }).click();
      const followUp = page.locator('.reading-follow-up').first();
      await followUp.waitFor();
      const exportNotice = async () => {
        await page.getByRole('button', { name: text.actions }).click();
        await page.getByRole('menuitem', { name: text.export }).click();
        await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: text.saveJson }).click()]);
        await page.locator('.notice').waitFor();
      };
      await followUp.scrollIntoViewIfNeeded();
      await exportNotice();
      assert.deepEqual(await coverage(page, followUp), clear, 'the follow-up');
      assert.deepEqual(await coverage(page, connect), clear, 'Connect AI beside the chat');
      await shot(page, `notice-reading-${language}-${colorScheme}-${size}`);
      await page.locator('.notice').getByRole('button').click();

      // The map chat's composer beside the diagram.
      await page.getByRole('radio', { name: text.diagram }).click();
      await page.getByRole('button', { name: text.mapChat }).click();
      const composer = page.locator('.assistant-composer');
      await composer.waitFor();
      await exportNotice();
      assert.deepEqual(await coverage(page, composer), clear, 'the map chat composer');
      await shot(page, `notice-map-chat-${language}-${colorScheme}-${size}`);
      assert.deepEqual(errors, []);
    });
  }
});
