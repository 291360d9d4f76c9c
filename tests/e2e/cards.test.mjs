// Cards against the real headless program on the example project, in both interface languages:
// finding a card, its details panel, and editing it in place with the result read back from the
// back-end. Screenshots go to MIRROWLANE_E2E_ARTIFACTS (default tests/e2e/artifacts).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { callInPage, programPath, programSuite } from './harness.mjs';


const TEXTS = {
  ru: {
    projectId: 'orders-reference',
    openExample: 'Открыть пример',
    diagram: 'Схема',
    findCard: 'Найти карточку',
    searchField: 'Заголовок, ID или текст карточки',
    details: 'Сведения о карточке',
    closeDetails: 'Закрыть сведения',
    connections: 'Переходы',
    sourceFiles: 'Исходники',
    root: 'Запрос → заказ → событие',
    request: 'Входящий запрос',
    create: 'Создание заказа',
    idempotency: 'Идемпотентность',
    lines: 'строки 12–15',
    edit: 'Редактировать карточку',
    save: 'Сохранить карточку',
    cardText: 'Текст карточки',
    cardTitle: 'Заголовок карточки',
    limits: 'Введите заголовок длиной до 160 символов. Текст может содержать до 12 000 символов.',
    newTitle: 'Приём запроса',
    added: ' Проверяет тело запроса.',
    noSources: 'У этой карточки нет ссылок на код.',
  },
  en: {
    projectId: 'orders-reference-en',
    openExample: 'Open example',
    diagram: 'Diagram',
    findCard: 'Find a card',
    searchField: 'Card title, ID or text',
    details: 'Card details',
    closeDetails: 'Close details',
    connections: 'Connections',
    sourceFiles: 'Source files',
    root: 'Request → order → event',
    request: 'Incoming request',
    create: 'Order creation',
    idempotency: 'Idempotency',
    lines: 'lines 12–15',
    edit: 'Edit card',
    save: 'Save card',
    cardText: 'Card text',
    cardTitle: 'Card title',
    limits: 'Enter a title of up to 160 characters. The body can contain up to 12,000 characters.',
    newTitle: 'Request intake',
    added: ' It checks the request body.',
    noSources: 'This card has no source links.',
  },
};

describe('cards on the map', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const { freshPage, shot } = programSuite();

  // A fresh program with the example open in the diagram view.
  async function exampleInDiagram(language, colorScheme) {
    const { program, page, errors } = await freshPage(language, { colorScheme });
    const text = TEXTS[language];
    await page.getByRole('button', { name: text.openExample }).first().click();
    await page.locator('.library-row').waitFor();
    await page.getByRole('radio', { name: text.diagram }).click();
    await page.locator('.map-card', { hasText: text.root }).first().waitFor();
    const stored = async () => (await callInPage(page, 'get_project', { id: text.projectId }, { token: program.token })).body;
    return { program, page, errors, stored };
  }

  // The card in focus on the canvas, once it shows the given title.
  const focused = (page, title) => page.locator(".map-card[aria-current='true'] .map-card-title", { hasText: title }).waitFor();

  async function findCard(page, text, query) {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+f');
    const dialog = page.getByRole('dialog', { name: text.findCard });
    await dialog.getByRole('searchbox', { name: text.searchField }).fill(query);
    return dialog;
  }

  for (const [language, text] of Object.entries(TEXTS)) {
    const colorScheme = language === 'ru' ? 'dark' : 'light';

    test(`card search and card details in ${language}`, async () => {
      const { page, errors } = await exampleInDiagram(language, colorScheme);

      // Found by a word of its body; Enter opens the first result.
      const dialog = await findCard(page, text, language === 'ru' ? 'повторы' : 'repeats');
      await dialog.locator('.card-search-result', { hasText: text.idempotency }).waitFor();
      assert.equal(await dialog.locator('.card-search-result').count(), 1);
      await page.keyboard.press('Enter');
      await focused(page, text.idempotency);
      assert.equal(await dialog.count(), 0);

      // An empty query lists the recent card first.
      const again = await findCard(page, text, 'request');
      await again.getByRole('searchbox').fill('');
      assert.equal(await again.locator('.card-search-title').first().textContent(), text.idempotency);
      await again.getByRole('searchbox').fill(language === 'ru' ? 'входящий' : 'incoming');
      await again.getByRole('searchbox').press('ArrowDown');
      await page.keyboard.press('Enter');
      await focused(page, text.request);

      await page.getByRole('button', { name: text.details }).click();
      const panel = page.getByRole('complementary', { name: text.details });
      await panel.waitFor();
      assert.match((await panel.getByRole('heading', { name: text.connections }).textContent()).replace(/\s+/g, ' '), new RegExp(`^${text.connections} 1$`));
      assert.deepEqual(await panel.locator('section').first().locator('.details-row').allTextContents(), [text.create]);
      assert.match((await panel.getByRole('heading', { name: text.sourceFiles }).textContent()).replace(/\s+/g, ' '), new RegExp(`^${text.sourceFiles} 1$`));
      assert.equal((await panel.locator('.details-row', { hasText: 'orders.controller.ts' }).textContent()).replace(/\s+/g, ' '), `orders.controller.ts${text.lines}`);
      await shot(page, `card-details-${language}-${colorScheme}`);

      // Choosing a connection opens that card; the panel follows the focus.
      await panel.locator('.details-row', { hasText: text.create }).click();
      await focused(page, text.create);
      await panel.locator('.details-row', { hasText: 'orders.service.ts' }).waitFor();
      await page.getByRole('button', { name: text.closeDetails }).click();
      assert.equal(await panel.count(), 0);
      assert.deepEqual(errors, []);
    });

    test(`editing a card in place in ${language}`, async () => {
      const { page, errors, stored } = await exampleInDiagram(language, colorScheme);
      await (await findCard(page, text, 'http')).locator('.card-search-result').first().click();
      await focused(page, text.request);
      const before = (await stored()).project.cards.find((card) => card.id === 'http');

      await page.getByRole('button', { name: text.edit }).click();
      const title = page.getByRole('textbox', { name: text.cardTitle });
      await title.fill('я'.repeat(161));
      await page.getByRole('button', { name: text.save }).click();
      await page.getByRole('alert').filter({ hasText: text.limits }).waitFor();
      await shot(page, `card-edit-refused-${language}-${colorScheme}`);
      assert.deepEqual((await stored()).project.cards.find((card) => card.id === 'http'), before);

      // Escape in the editor is the editor's: the map stays where it is and Save stays in view.
      const body = page.getByRole('textbox', { name: text.cardText });
      const card = page.locator(".map-card[aria-current='true']");
      for (const field of [title, body]) {
        await field.click();
        const where = () => card.evaluate((element) => ['left', 'top', 'width'].map((side) => Math.round(element.getBoundingClientRect()[side])).join());
        const frames = (n) => page.evaluate((n) => new Promise((done) => {
          const step = () => (n-- > 0 ? requestAnimationFrame(step) : done());
          step();
        }), n);
        // The camera settles on the card first (its height changed when the editor opened).
        let placed = await where();
        for (;;) {
          await frames(5);
          const now = await where();
          if (now === placed) break;
          placed = now;
        }
        await page.keyboard.press('Escape');
        await frames(10);
        assert.equal(await where(), placed);
        await page.getByRole('button', { name: text.save }).waitFor();
        assert.ok(await page.getByRole('button', { name: text.save }).evaluate((button) => {
          const box = button.getBoundingClientRect();
          return box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth;
        }));
      }

      await title.fill(text.newTitle);
      await body.locator('p').last().click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(text.added);
      await page.getByRole('button', { name: text.save }).click();
      await focused(page, text.newTitle);
      await page.getByRole('button', { name: text.edit }).waitFor();

      const after = (await stored()).project.cards.find((card) => card.id === 'http');
      assert.equal(after.title, text.newTitle);
      // The card link and the rest of the text come back as Markdown, with the typed words.
      assert.equal(after.body, `${before.body}${text.added}`);
      assert.equal(after.edited, true);
      assert.deepEqual(after.sources, before.sources);
      await shot(page, `card-edited-${language}-${colorScheme}`);
      assert.deepEqual(errors, []);
    });
  }

  // Formulas on a card in both themes: typeset inline and on their own lines, a malformed one
  // shown as its source, and every formula's bytes kept by an edit of another paragraph.
  for (const [language, colorScheme] of [['ru', 'dark'], ['en', 'light']]) {
    test(`formulas on a card (${language}, ${colorScheme})`, async () => {
      const text = TEXTS[language];
      const { program, page, errors, stored } = await exampleInDiagram(language, colorScheme);
      const card = (await stored()).project.cards.find((found) => found.id === 'http');
      const formulas = 'The area is $\\pi r^{2}$ and $\\sum_{i=1}^{n} a_i$ sums.\n\n$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\nBroken: $\\frac{1}{$ stays.\n';
      const body = `Intro paragraph.\n\n${formulas}`;
      await callInPage(page, 'edit_card', { id: text.projectId, cardId: 'http', title: card.title, layerTitle: card.layerTitle ?? null, layerIcon: card.layerIcon ?? null, body }, { token: program.token });
      await page.reload();
      await page.locator('.map-card').first().waitFor();
      await (await findCard(page, text, 'http')).locator('.card-search-result').first().click();
      await focused(page, text.request);
      const shown = page.locator(".map-card[aria-current='true']");
      await shown.locator('.math-display .katex-display').waitFor();
      assert.equal(await shown.locator('.math-inline .katex').count(), 2);
      assert.equal(await shown.locator('[data-math-error]').textContent(), '$\\frac{1}{$');
      // The fonts came with the typesetter.
      assert.ok(await page.evaluate(() => document.fonts.check('16px KaTeX_Main')));
      await page.evaluate(() => document.fonts.ready);
      await shot(page, `card-formulas-${language}-${colorScheme}`);

      await page.getByRole('button', { name: text.edit }).click();
      await page.getByRole('textbox', { name: text.cardText }).locator('p').first().click();
      await page.keyboard.press('End');
      await page.keyboard.type(' More.');
      await page.getByRole('button', { name: text.save }).click();
      await page.getByRole('button', { name: text.edit }).waitFor();
      assert.equal((await stored()).project.cards.find((found) => found.id === 'http').body, `Intro paragraph. More.\n\n${formulas}`);
      await shown.locator('.math-display .katex-display').waitFor();
      assert.deepEqual(errors, []);
    });
  }

  // A card whose body holds a table, a task list and a footnote: a word typed into its first
  // paragraph leaves them byte for byte, and a cell typed into keeps the table a table.
  test('editing a card with a table keeps its Markdown', async () => {
    const text = TEXTS.ru;
    const { program, page, errors, stored } = await exampleInDiagram('ru', 'dark');
    const card = (await stored()).project.cards.find((found) => found.id === 'http');
    const rest = '| Поле | Тип |\n|---|:---:|\n| id | строка |\n| сумма | число |\n\n- [ ] проверить подпись\n- [x] разобрать тело[^1]\n\n[^1]: Тело приходит в JSON.\n';
    const body = `Вводный абзац.\n\n${rest}`;
    await callInPage(page, 'edit_card', { id: text.projectId, cardId: 'http', title: card.title, layerTitle: card.layerTitle ?? null, layerIcon: card.layerIcon ?? null, body }, { token: program.token });
    await page.reload();
    await page.locator('.map-card').first().waitFor();
    await (await findCard(page, text, 'http')).locator('.card-search-result').first().click();
    await focused(page, text.request);

    // A task shows its check box in place of the bullet, inside the card. The items are found and
    // measured in one step: the body is put in anew when the camera's zoom crosses into full
    // bodies, and a render between the two would leave items no longer in the card.
    await page.locator(".map-card[aria-current='true'] li > input[type=checkbox]").first().waitFor();
    const tasks = await page.evaluate(() => {
      const card = document.querySelector(".map-card[aria-current='true']");
      const edge = card.getBoundingClientRect();
      return [...card.querySelectorAll('li:has(> input[type=checkbox])')].map((item) => {
        const box = item.querySelector('input').getBoundingClientRect();
        return { marker: getComputedStyle(item).listStyleType, inside: box.left >= edge.left && box.width > 0 };
      });
    });
    assert.deepEqual(tasks, [{ marker: 'none', inside: true }, { marker: 'none', inside: true }]);

    const edit = async (locate, typed) => {
      await page.getByRole('button', { name: text.edit }).click();
      const field = page.getByRole('textbox', { name: text.cardText });
      await locate(field).click();
      await page.keyboard.press('End');
      await page.keyboard.type(typed);
      await page.getByRole('button', { name: text.save }).click();
      await page.getByRole('button', { name: text.edit }).waitFor();
      return (await stored()).project.cards.find((found) => found.id === 'http').body;
    };
    assert.equal(await edit((field) => field.locator('p').first(), ' Ещё слово.'), `Вводный абзац. Ещё слово.\n\n${rest}`);
    const saved = await edit((field) => field.locator('td', { hasText: 'строка' }), ' или uuid');
    assert.equal(saved, `Вводный абзац. Ещё слово.\n\n| Поле | Тип |\n| --- | :---: |\n| id | строка или uuid |\n| сумма | число |\n\n- [ ] проверить подпись\n- [x] разобрать тело[^1]\n\n[^1]: Тело приходит в JSON.\n`);
    await page.locator('.map-card table td', { hasText: 'строка или uuid' }).waitFor();
    await shot(page, 'card-edited-table-ru-dark');
    assert.deepEqual(errors, []);
  });
});
