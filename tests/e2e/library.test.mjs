// The start screen and the project library against the real headless program on a fresh data
// directory, in both interface languages: what a first start shows, switching the language,
// opening the example, renaming and removing a project, and a back-end error as a notice.
// Screenshots of the screens go to MIRROWLANE_E2E_ARTIFACTS (default tests/e2e/artifacts).

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { callInPage, programPath, programSuite } from './harness.mjs';


// What the interface says in each language.
const TEXTS = {
  ru: {
    heading: 'Что хотите изучить?',
    placeholder: 'Например, как устроена синхронизация данных?',
    projects: 'Проекты 0',
    libraryHeading: 'Библиотека проектов',
    libraryHint: 'Создайте проект, чтобы начать изучение.',
    newProject: 'Новый проект',
    openExample: 'Открыть пример',
    connectAi: 'Подключить AI',
    settings: 'Настройки',
    signIn: 'Войти в Mirrowlane',
    chat: 'Чат',
    diagram: 'Схема',
    sources: 'Источники',
    folders: 'Папки проекта',
    example: 'Сервис заказов',
    exampleRoot: 'Запрос → заказ → событие',
    exampleChild: 'Входящий запрос',
    folderError: 'Выберите папку проекта',
    choose: 'Выбрать',
    dismiss: 'Закрыть уведомление',
  },
  en: {
    heading: 'What would you like to study?',
    placeholder: 'For example, how does data synchronization work?',
    projects: 'Projects 0',
    libraryHeading: 'Project library',
    libraryHint: 'Create a project to get started.',
    newProject: 'New project',
    openExample: 'Open example',
    connectAi: 'Connect AI',
    settings: 'Settings',
    signIn: 'Sign in to Mirrowlane',
    chat: 'Chat',
    diagram: 'Diagram',
    sources: 'Sources',
    folders: 'Project folders',
    example: 'Order service',
    exampleRoot: 'Request → order → event',
    exampleChild: 'Incoming request',
    folderError: 'Choose the project folder',
    choose: 'Choose',
    dismiss: 'Dismiss notification',
  },
};

async function streamText(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

describe('start screen and library', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const { freshPage, shot } = programSuite({ onStopped: (ended) => assert.equal(ended.leftBridgeFile, false) });

  for (const [language, text] of Object.entries(TEXTS)) {
    const colorScheme = language === 'ru' ? 'dark' : 'light';

    test(`a first start in ${language} shows the start composer and the empty library`, async () => {
      const { page, errors } = await freshPage(language, { colorScheme });
      assert.equal(await page.evaluate(() => document.documentElement.lang), language);
      assert.equal(await page.locator('.start-heading').textContent(), text.heading);
      assert.equal(await page.getByRole('textbox').getAttribute('placeholder'), text.placeholder);
      assert.equal((await page.locator('#library-heading').textContent()).replace(/\s+/g, ' '), text.projects);
      const empty = page.locator('.empty-library');
      assert.equal(await empty.locator('h2').textContent(), text.libraryHeading);
      assert.equal(await empty.locator('p').textContent(), text.libraryHint);
      assert.deepEqual(await empty.getByRole('button').allTextContents(), [text.newProject, text.openExample]);
      assert.deepEqual(await page.locator('.sidebar-footer button').allTextContents(), [text.connectAi, text.settings, text.signIn]);
      assert.deepEqual(await page.locator('.mode-switch button').allTextContents(), [text.chat, text.diagram]);
      assert.equal(await page.locator('.topbar-actions > button').last().textContent(), text.sources);
      // The page's own font, served under its security policy, carries Cyrillic, so both
      // languages render in the same face.
      assert.equal(await page.evaluate(async () => (await document.fonts.load('16px "Inter Variable"', 'Что')).length > 0), true);
      assert.match(await page.locator('.start-heading').evaluate((node) => getComputedStyle(node).fontFamily), /^"Inter Variable"/);
      await shot(page, `start-${language}-${colorScheme}`);
      assert.deepEqual(errors, []);
    });

    test(`opening the example in ${language} lists it and walks its cards`, async () => {
      const { program, page } = await freshPage(language, { colorScheme });
      await page.getByRole('button', { name: text.openExample }).click();
      const row = page.locator('.library-row');
      await row.waitFor();
      // The example comes in the interface language: the client passed it along.
      assert.equal(await row.locator('.library-title').textContent(), text.example);
      assert.equal(await row.locator('.library-open').getAttribute('aria-current'), 'true');
      assert.equal(await page.locator('.empty-library').count(), 0);

      await page.getByRole('radio', { name: text.diagram }).click();
      const focused = (title) => page.locator('.map-card[aria-current="true"]', { hasText: title });
      await page.locator('.map-card', { hasText: text.exampleRoot }).waitFor();
      await page.locator('.map-card', { hasText: text.exampleChild }).click();
      await focused(text.exampleChild).waitFor();
      assert.deepEqual(await page.locator('.trail-step').allTextContents(), [text.exampleRoot, text.exampleChild]);
      await shot(page, `library-${language}-${colorScheme}`);

      // The route went to the back-end: a reload comes back to the same card.
      const { body } = await callInPage(page, 'get_project', { id: language === 'ru' ? 'orders-reference' : 'orders-reference-en' }, { token: program.token });
      assert.deepEqual(body.route, ['overview', 'http']);
      await page.reload();
      await focused(text.exampleChild).waitFor();
      await page.getByRole('button', { name: language === 'ru' ? 'Назад' : 'Back' }).click();
      await focused(text.exampleRoot).waitFor();
      await shot(page, `library-${language}-${colorScheme}-root`);
    });

    test(`a back-end error shows translated in ${language} and hides after 9.5 s`, async () => {
      const { page } = await freshPage(language, { colorScheme, beforeLoad: (p) => p.clock.install() });
      await page.getByRole('button', { name: text.folders }).click();
      const prompt = page.getByRole('dialog', { name: text.folders });
      await prompt.getByRole('textbox').fill('/nonexistent/folder');
      await prompt.getByRole('button', { name: text.choose }).click();
      const alert = page.getByRole('alert');
      await alert.waitFor();
      assert.equal(await alert.locator('.notice-text').textContent(), text.folderError);
      assert.equal(await alert.getByRole('button').getAttribute('aria-label'), text.dismiss);
      await page.clock.runFor(9_000);
      assert.equal(await alert.count(), 1);
      await page.clock.runFor(600);
      await alert.waitFor({ state: 'detached' });
    });
  }

  test('the interface language switches both ways, and Auto removes the stored choice', async () => {
    const { page } = await freshPage('en');
    const stored = () => page.evaluate(() => localStorage.getItem('fernhold.language'));
    const heading = page.locator('.start-heading');

    await page.getByRole('button', { name: 'Settings' }).click();
    let dialog = page.getByRole('dialog', { name: 'Settings' });
    assert.equal(await dialog.getByRole('radio', { checked: true }).first().textContent(), 'Auto (English)');
    await dialog.getByRole('radio', { name: 'Русский' }).click();
    dialog = page.getByRole('dialog', { name: 'Настройки' });
    await dialog.getByText('Язык интерфейса').waitFor();
    assert.equal(await heading.textContent(), TEXTS.ru.heading);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
    assert.equal(await stored(), 'ru');
    assert.deepEqual(await dialog.locator('.segmented').first().getByRole('radio').allTextContents(), ['Авто (English)', 'Русский', 'English']);

    // A reload keeps the choice.
    await page.reload();
    await heading.waitFor();
    assert.equal(await heading.textContent(), TEXTS.ru.heading);

    await page.getByRole('button', { name: 'Настройки' }).click();
    dialog = page.getByRole('dialog', { name: 'Настройки' });
    await dialog.getByRole('radio', { name: 'English', exact: true }).click();
    assert.equal(await heading.textContent(), TEXTS.en.heading);
    assert.equal(await stored(), 'en');

    await page.getByRole('dialog', { name: 'Settings' }).getByRole('radio', { name: 'Русский' }).click();
    assert.equal(await stored(), 'ru');
    await page.getByRole('dialog', { name: 'Настройки' }).getByRole('radio', { name: 'Авто (English)' }).click();
    assert.equal(await stored(), null);
    assert.equal(await heading.textContent(), TEXTS.en.heading);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('dialog').count(), 0);
  });

  test('under Auto a Russian browser gets Russian, and choosing English overrides it', async () => {
    const { page } = await freshPage('ru');
    await page.getByRole('button', { name: 'Настройки' }).click();
    await page.getByRole('dialog', { name: 'Настройки' }).getByRole('radio', { name: 'English', exact: true }).click();
    assert.equal(await page.locator('.start-heading').textContent(), TEXTS.en.heading);
    const auto = page.getByRole('dialog', { name: 'Settings' }).getByRole('radio', { name: 'Auto (Русский)' });
    await auto.click();
    assert.equal(await page.locator('.start-heading').textContent(), TEXTS.ru.heading);
    assert.equal(await page.evaluate(() => localStorage.getItem('fernhold.language')), null);
  });

  test('renaming and removing a project through its actions menu', async () => {
    const { program, page } = await freshPage('ru');
    const list = async () => (await callInPage(page, 'list_projects', {}, { token: program.token })).body;
    await page.getByRole('button', { name: TEXTS.ru.openExample }).click();
    await page.locator('.library-row').waitFor();

    await page.getByRole('button', { name: 'Действия проекта «Сервис заказов»' }).click();
    const menu = page.getByRole('menu');
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Переименовать', 'Поделиться', 'Черновики документов', 'Экспорт', 'Удалить']);
    // Sharing needs an account; nobody is signed in.
    assert.equal(await menu.getByRole('menuitem', { name: 'Поделиться' }).isDisabled(), true);
    // The arrows skip the disabled item.
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Черновики документов');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Удалить');
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');

    const rename = page.getByRole('dialog', { name: 'Переименовать проект' });
    const field = rename.getByRole('textbox', { name: 'Название проекта' });
    assert.equal(await field.inputValue(), 'Сервис заказов');
    await field.fill('   ');
    assert.equal(await rename.getByRole('button', { name: 'Сохранить' }).isDisabled(), true);
    await field.fill('  Заказы и события ');
    await rename.getByRole('button', { name: 'Сохранить' }).click();
    await rename.waitFor({ state: 'detached' });
    await page.locator('.library-title', { hasText: 'Заказы и события' }).waitFor();
    assert.deepEqual((await list()).map((p) => p.title), ['Заказы и события']);

    await page.getByRole('button', { name: 'Действия проекта «Заказы и события»' }).click();
    await page.getByRole('menuitem', { name: 'Удалить' }).click();
    const remove = page.getByRole('dialog', { name: 'Удалить проект' });
    assert.equal(await remove.locator('.dialog-text').textContent(), 'Удалить «Заказы и события» из библиотеки на этом устройстве?');
    await remove.getByRole('button', { name: 'Удалить' }).click();
    const notice = page.getByRole('status').filter({ hasText: 'Проект удалён из библиотеки' });
    await notice.waitFor();
    assert.equal(await page.locator('.library-row').count(), 0);
    await page.locator('.empty-library').waitFor();
    assert.deepEqual(await list(), []);
    // The removed project's remembered view went with it.
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('slatecue.project-view.'))), []);
  });

  // In a browser the map is a download: the notice names it and never claims it was saved.
  test('exporting the example downloads the map file the back-end wrote', async () => {
    const { program, page } = await freshPage('en');
    await page.getByRole('button', { name: 'Open example' }).click();
    await page.locator('.library-row').waitFor();
    await page.getByRole('button', { name: 'Actions for “Order service”' }).click();
    await page.getByRole('menuitem', { name: 'Export' }).click();
    const dialog = page.getByRole('dialog', { name: 'Export map' });
    assert.equal(await dialog.locator('.dialog-project-title').textContent(), 'Order service');
    assert.equal(await dialog.locator('legend').textContent(), 'Include code excerpts');
    const sources = await dialog.locator('.check-label').allTextContents();
    assert.deepEqual(sources, [...sources].sort());
    assert.ok(sources.includes('src/orders.service.ts'), sources.join());
    await dialog.getByRole('checkbox', { name: 'src/orders.service.ts' }).check();
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: 'Save JSON' }).click()]);
    assert.equal(download.suggestedFilename(), 'orders-reference-en.json');
    const saved = JSON.parse(await streamText(await download.createReadStream()));
    const { body: expected } = await callInPage(page, 'export_project', { id: 'orders-reference-en', includedPaths: ['src/orders.service.ts'] }, { token: program.token });
    assert.deepEqual(saved, JSON.parse(expected));
    assert.equal(saved.projectId, 'orders-reference-en');
    await page.getByRole('status').filter({ hasText: 'Downloaded as orders-reference-en.json' }).waitFor();
    assert.equal(await page.getByText('Map saved').count(), 0);
    assert.equal(await page.getByRole('dialog').count(), 0);
  });

  test('the sidebar width follows a drag and the keys, and is kept', async () => {
    const { page } = await freshPage('en', { beforeLoad: (p) => p.addInitScript(() => localStorage.getItem('mirrowlane.sidebar-width') ?? localStorage.setItem('mirrowlane.sidebar-width', '500')) });
    const width = () => page.locator('.sidebar').evaluate((node) => node.getBoundingClientRect().width);
    const stored = () => page.evaluate(() => localStorage.getItem('mirrowlane.sidebar-width'));
    // A stored 500 opens at the widest allowed.
    assert.equal(await width(), 420);
    const separator = page.getByRole('separator', { name: 'Project sidebar width' });
    const box = await separator.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x - 120, box.y + 300, { steps: 4 });
    assert.equal(await width(), 300);
    assert.equal(await stored(), '500');
    await page.mouse.move(box.x - 400, box.y + 300, { steps: 2 });
    await page.mouse.up();
    assert.equal(await width(), 200);
    assert.equal(await stored(), '200');
    await separator.focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await stored(), '212');
    await page.keyboard.press('End');
    assert.equal(await stored(), '420');
    await page.reload();
    await page.locator('.start-heading').waitFor();
    assert.equal(await width(), 420);
  });

  test('folders picked for a new project show in the folders dialog', async () => {
    const folder = await mkdtemp(join(tmpdir(), 'mirrowlane-folder-'));
    try {
      const { page } = await freshPage('en');
      await page.getByRole('button', { name: 'Project folders' }).click();
      const prompt = page.getByRole('dialog', { name: 'Project folders' });
      await prompt.waitFor();
      // The form floats over the app, which keeps the whole page.
      assert.deepEqual(await page.locator('.app-shell').evaluate((node) => [node.getBoundingClientRect().width, node.getBoundingClientRect().height]), [1320, 860]);
      await prompt.getByRole('textbox').fill(`${folder}\n${folder}\n`);
      await prompt.getByRole('button', { name: 'Choose' }).click();
      const dialog = page.getByRole('dialog', { name: 'Project folders' });
      await dialog.locator('.folder-name').waitFor();
      assert.deepEqual(await dialog.locator('.folder-name').allTextContents(), [folder.split('/').pop()]);
      assert.deepEqual(await dialog.locator('.folder-path').allTextContents(), [folder]);
      assert.deepEqual(await dialog.getByRole('radio').allTextContents(), ['Study', 'Diagram', 'Plan', 'Scenario']);
      assert.equal(await dialog.getByRole('radio', { name: 'Study' }).getAttribute('aria-checked'), 'true');
      assert.equal(await dialog.getByRole('textbox').getAttribute('placeholder'), 'For example, where is the request handled and what happens next?');
      await dialog.getByRole('radio', { name: 'Plan' }).click();
      assert.equal(await dialog.getByRole('textbox').getAttribute('placeholder'), 'Describe what to focus on');
      // Without a connected AI the submit button offers the connection instead, whose first
      // button leads back here.
      assert.equal(await dialog.locator('.modal-footer .button-primary').textContent(), 'Connect AI');
      await dialog.locator('.modal-footer .button-primary').click();
      const connect = page.getByRole('dialog', { name: 'Connect AI' });
      const back = connect.locator('.modal-body button').first();
      assert.equal(await back.textContent(), 'Project folders');
      await back.click();
      await dialog.locator('.folder-name').waitFor();
      assert.deepEqual(await dialog.locator('.folder-path').allTextContents(), [folder]);
      await dialog.getByRole('radio', { name: 'Plan' }).waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await page.getByRole('button', { name: 'Project folders (1)' }).count(), 1);
      await page.getByRole('radio', { name: 'Diagram' }).click();
      // The draft's diagram is empty: one button to create its first card.
      await page.locator('.map-empty-create', { hasText: 'Create card' }).waitFor();
      assert.deepEqual(await page.locator('.trail-step').allTextContents(), [folder.split('/').pop()]);
    } finally {
      await rm(folder, { recursive: true, force: true });
    }
  });
});
