// The page's layout against the real headless program, at the largest and the smallest window
// in both languages and themes: a notice never covers an input, and no label of the top bar or
// the sidebar's footer is cut while a request runs. Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { callProgram, programPath, programSuite, responsesText } from './harness.mjs';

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
    busy: 'Обрабатываю запрос к карте…',
    effort: 'Уровень размышлений · Средний',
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
    busy: 'Working on the map request…',
    effort: 'Reasoning effort · Medium',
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

// Every text of the top bar and the sidebar's footer that is shown but cut: by an ancestor that
// clips it, or by the window. Labels hidden on purpose (kept as accessible names only) and the
// card trail, which shortens itself by design, are left out.
const clippedLabels = (page) =>
  page.evaluate(() => {
    const cut = [];
    for (const area of document.querySelectorAll('.topbar, .sidebar-footer')) {
      const walker = document.createTreeWalker(area, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const element = node.parentElement;
        if (node.textContent.trim() === '' || element.closest('.trail')) continue;
        if (getComputedStyle(element).clipPath.includes('inset(50%)')) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const text = range.getBoundingClientRect();
        if (text.width === 0) continue;
        let clipped = text.right > innerWidth + 0.5 || text.bottom > innerHeight + 0.5;
        for (let at = element; at && !clipped && at !== area.parentElement; at = at.parentElement) {
          const style = getComputedStyle(at);
          if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
          const box = at.getBoundingClientRect();
          clipped = text.left < box.left - 0.5 || text.right > box.right + 0.5 || text.top < box.top - 0.5 || text.bottom > box.bottom + 0.5;
        }
        if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== 'visible') clipped = true;
        if (clipped) cut.push(node.textContent.trim());
      }
    }
    return cut;
  });

describe('page layout', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const { freshPage, shot, aiWorkspace } = programSuite();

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

    test(`the top bar and the sidebar footer show whole labels (${language}, ${colorScheme}, ${size})`, async () => {
      const { fakes, base } = await aiWorkspace('mirrowlane-layout-');
      const endpoints = join(base, 'endpoints.json');
      await writeFile(endpoints, JSON.stringify({ openai: fakes.provider }));
      const { page, errors } = await freshPage(language, {
        colorScheme,
        env: { MIRROWLANE_ENDPOINTS: endpoints, OPENAI_API_KEY: 'sk-e2e-layout' },
        beforeOpen: (program) => callProgram(program, 'set_model', { provider: 'openai', model: 'gpt-5' }),
      });
      await page.setViewportSize(viewport);
      await page.getByRole('button', { name: text.openExample }).first().click();
      await page.locator('.library-row').waitFor();
      await page.getByRole('radio', { name: text.diagram }).click();
      await page.getByRole('button', { name: text.mapChat }).click();
      // The model's answer is held, so the busy label stays while the labels are measured.
      await fakes.sse(responsesText('Done.'), { held: true });
      const composer = page.locator('.assistant-composer textarea');
      await composer.fill('?');
      await composer.press('Enter');
      await page.locator('.topbar-status', { hasText: text.busy }).waitFor();
      await page.getByRole('button', { name: text.effort }).waitFor();
      assert.deepEqual(await clippedLabels(page), []);
      await shot(page, `labels-${language}-${colorScheme}-${size}`);
      await fakes.release();
      await page.locator('.topbar-status').waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
    });
  }
});
