// Documents from selected cards against the real headless program on the example project: each
// of the four files made from the same cards and saved (the browser's download), the PDF read
// back with pdf.js, a draft written by the provider fake, and the draft found again in the
// project's drafts list. Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callInPage, programPath, programSuite, responsesText, startAiFakes } from './harness.mjs';

// pdf.js expects Node 22; Node 20 lacks only this.
Promise.withResolvers ??= function withResolvers() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
};
const pdfjs = await import(new URL('../../frontend/node_modules/pdfjs-dist/legacy/build/pdf.mjs', import.meta.url).href);

// The provider fake: the answers it streams next.
async function startFakes() {
  const fakes = await startAiFakes();
  return {
    ...fakes,
    // The model's answer as the Responses stream writes it.
    answer: (text) =>
      fakes.expectOk(`sse 0 ${JSON.stringify(responsesText(JSON.stringify({ content: text })))}`),
  };
}

async function pdfText(bytes) {
  const loading = pdfjs.getDocument({ data: new Uint8Array(bytes), useSystemFonts: false });
  const document = await loading.promise;
  const pages = [];
  for (let n = 1; n <= document.numPages; n++) {
    const content = await (await document.getPage(n)).getTextContent();
    pages.push(content.items.map((item) => item.str).join(' '));
  }
  const { info } = await document.getMetadata();
  await loading.destroy();
  return { pages, title: info?.Title };
}

const CARDS = ['Запрос → заказ → событие', 'Входящий запрос', 'Хранение заказов'];
const PROJECT = 'Сервис заказов';

describe('documents from selected cards', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  let fakes;
  let folder;
  before(async () => {
    fakes = await startFakes();
    folder = await mkdtemp(join(tmpdir(), 'mirrowlane-documents-'));
    await writeFile(join(folder, 'endpoints.json'), JSON.stringify({ openai: fakes.provider }));
    // The programs of this suite reach the fake as OpenAI, with a key from the environment.
    process.env.MIRROWLANE_ENDPOINTS = join(folder, 'endpoints.json');
    process.env.OPENAI_API_KEY = 'sk-e2e-documents';
  });
  after(async () => {
    fakes?.stop();
    await rm(folder, { recursive: true, force: true });
  });
  const { freshPage, shot } = programSuite();

  const EXAMPLE = {
    ru: { open: 'Открыть пример', diagram: 'Схема', cards: CARDS, selected: 'Выбрано — 3 карточки' },
    en: {
      open: 'Open example',
      diagram: 'Diagram',
      cards: ['Request → order → event', 'Incoming request', 'Order storage'],
      selected: 'Selected — 3 cards',
    },
  };

  // The example open in the diagram view with three cards selected, the model chosen.
  async function selectedCards(language = 'ru', colorScheme = 'dark') {
    const text = EXAMPLE[language];
    const { program, page, errors } = await freshPage(language, { colorScheme });
    await callInPage(page, 'set_model', { provider: 'openai', model: 'gpt-5' }, { token: program.token });
    await page.reload();
    await page.getByRole('button', { name: text.open }).first().click();
    await page.locator('.library-row').waitFor();
    await page.getByRole('radio', { name: text.diagram }).click();
    for (const title of text.cards) await page.locator('.map-card', { hasText: title }).first().click({ modifiers: ['Control'] });
    await page.locator('.map-selection-bar').getByRole('button', { name: text.selected }).waitFor();
    return { program, page, errors };
  }

  test('in English on the light theme: the dialog, the Mermaid preview and its file', async () => {
    const { page, errors } = await selectedCards('en', 'light');
    await page.locator('.map-selection-bar').getByRole('button', { name: 'Create document' }).click();
    const dialog = page.getByRole('dialog', { name: 'Document from cards' });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('textbox', { name: 'Document title' }).inputValue(), 'Order service');
    assert.match(await dialog.locator('.document-status').textContent(), /^Export as MD$/);
    await dialog.getByRole('radio', { name: /Text diagram/ }).check();
    assert.match(await dialog.locator('.document-status').textContent(), /^Export as TXT$/);
    await dialog.getByRole('radio', { name: /Mermaid/ }).check();
    await dialog.getByRole('tab', { name: 'Preview' }).click();
    await dialog.locator('.document-mermaid svg').waitFor();
    await shot(page, 'document-en-light-mermaid-preview');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      dialog.getByRole('button', { name: 'Save file', exact: true }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'Order service.mmd');
    await dialog.getByText('Downloaded as Order service.mmd').waitFor();
    assert.deepEqual(errors, []);
  });

  async function saved(page, dialog) {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      dialog.getByRole('button', { name: 'Сохранить файл', exact: true }).click(),
    ]);
    const bytes = await readFile(await download.path());
    return { name: download.suggestedFilename(), bytes, text: bytes.toString('utf8') };
  }

  test('the four files, the preview, a model-written draft and the drafts list', async () => {
    const { page, errors } = await selectedCards();
    await page.locator('.map-selection-bar').getByRole('button', { name: 'Создать документ' }).click();
    const dialog = page.getByRole('dialog', { name: 'Документ по карточкам' });
    await dialog.waitFor();
    const editor = dialog.getByRole('textbox', { name: 'Содержимое документа' });
    assert.equal(await dialog.getByRole('textbox', { name: 'Название документа' }).inputValue(), PROJECT);
    assert.match(await dialog.getByRole('status').first().textContent(), /Экспорт в MD/);

    // The cards in selection order; moving one changes the order the rebuild uses.
    await dialog.getByRole('button', { name: 'В документе — 3' }).click();
    assert.deepEqual(await dialog.locator('.document-card-title').allTextContents(), CARDS);
    await dialog.getByRole('button', { name: `Передвинуть «${CARDS[2]}» выше` }).click();
    await dialog.getByText(`«${CARDS[2]}» теперь на позиции 2.`).waitFor();
    await dialog.getByRole('button', { name: 'Пересобрать из карточек' }).click();
    await dialog.getByText('Документ обновлён по карточкам.').waitFor();
    const markdown = await editor.inputValue();
    assert.ok(markdown.indexOf(`## ${CARDS[2]}`) < markdown.indexOf(`## ${CARDS[1]}`), markdown);
    await dialog.getByRole('button', { name: 'Пересобрать из карточек' }).click();
    await dialog.getByText('Содержимое уже совпадает с карточками.').waitFor();
    const order = [CARDS[0], CARDS[2], CARDS[1]];

    // Markdown: rendered in the preview, saved with its title as the first heading.
    await dialog.getByRole('tab', { name: 'Предпросмотр' }).click();
    await dialog.locator('.document-preview h2', { hasText: CARDS[1] }).waitFor();
    await shot(page, 'document-ru-markdown-preview');
    const md = await saved(page, dialog);
    assert.equal(md.name, `${PROJECT}.md`);
    assert.equal(md.text, `# ${PROJECT}\n\n${markdown.trimEnd()}\n`);
    await dialog.getByText(`Скачано как ${PROJECT}.md`).waitFor();

    // Mermaid: drawn as SVG with plain text labels, saved with its title as a comment.
    // Each body was built at the start; the rebuild takes the new order.
    await dialog.getByRole('radio', { name: /Mermaid/ }).check();
    await dialog.getByRole('button', { name: 'Пересобрать из карточек' }).click();
    await dialog.getByText('Документ обновлён по карточкам.').waitFor();
    await dialog.locator('.document-mermaid svg').waitFor();
    assert.equal(await dialog.locator('.document-mermaid foreignObject').count(), 0);
    // Plain SVG labels put each word in a text span of its own.
    const drawn = (await dialog.locator('.document-mermaid svg').textContent()).replace(/\s/g, '');
    for (const title of CARDS) assert.ok(drawn.includes(title.replace(/\s/g, '')), drawn);
    await shot(page, 'document-ru-mermaid-preview');
    const mmd = await saved(page, dialog);
    assert.equal(mmd.name, `${PROJECT}.mmd`);
    const diagram = mmd.text.split('\n');
    assert.deepEqual(diagram.slice(0, 5), [`%% ${PROJECT}`, 'flowchart TD', ...order.map((title, i) => `  n${i + 1}["${title}"]`)]);
    assert.ok(diagram.includes('  n1 --> n2') && diagram.includes('  n1 --> n3'), mmd.text);
    assert.equal(mmd.text.endsWith('\n') && !mmd.text.endsWith('\n\n'), true);

    // A syntax error says so instead of a diagram.
    await dialog.getByRole('tab', { name: 'Редактор' }).click();
    const source = await editor.inputValue();
    await editor.fill('flowchart TD\n  n1 --> [[[');
    await dialog.getByRole('tab', { name: 'Предпросмотр' }).click();
    await dialog.getByText('В синтаксисе Mermaid есть ошибка. Проверьте код в редакторе.').waitFor();
    await dialog.getByRole('tab', { name: 'Редактор' }).click();
    await editor.fill(source);

    // The text diagram.
    await dialog.getByRole('radio', { name: /Псевдографика/ }).check();
    await dialog.getByRole('button', { name: 'Пересобрать из карточек' }).click();
    const txt = await saved(page, dialog);
    assert.equal(txt.name, `${PROJECT}.txt`);
    assert.deepEqual(txt.text.split('\n').slice(0, 5), [
      PROJECT,
      '',
      `1. ${order[0]}`,
      // The edges of a card follow its children's order.
      `   ├─→ 3. ${order[2]}`,
      `   └─→ 2. ${order[1]}`,
    ]);

    // PDF from the Markdown body, its text (Cyrillic) read back by pdf.js.
    await dialog.getByRole('radio', { name: /PDF/ }).check();
    assert.equal(await dialog.getByRole('button', { name: 'Скопировать документ' }).count(), 0);
    const pdf = await saved(page, dialog);
    assert.equal(pdf.name, `${PROJECT}.pdf`);
    assert.equal(pdf.bytes.subarray(0, 5).toString('latin1'), '%PDF-');
    const read = await pdfText(pdf.bytes);
    assert.equal(read.title, PROJECT);
    assert.equal(read.pages.length, 1);
    for (const title of [PROJECT, ...CARDS]) assert.ok(read.pages[0].includes(title), `${title} in ${read.pages[0]}`);
    assert.match(read.pages[0], /1 \/ 1/);
    await writeFile(join(process.env.MIRROWLANE_E2E_ARTIFACTS ?? new URL('./artifacts/', import.meta.url).pathname, 'document-ru.pdf'), pdf.bytes);

    // A model-written Markdown draft: the request carries the cards in order, the format, the
    // title and the instruction; the old body stays as the checkpoint.
    await dialog.getByRole('radio', { name: /Markdown/ }).check();
    const before = await editor.inputValue();
    await dialog.getByRole('button', { name: 'Составить с ИИ' }).click();
    const instructions = dialog.getByRole('textbox', { name: 'Пожелания к документу' });
    assert.equal(await instructions.getAttribute('placeholder'), 'Например, сделай краткое резюме для команды');
    await instructions.fill('  Кратко, для команды  ');
    const sentBefore = (await fakes.requests()).length;
    await fakes.answer('## Сводка\n\nЗаказ принимается и сохраняется.');
    await instructions.press('Control+Enter');
    await page.waitForFunction(() => document.querySelector('.document-editor')?.value.startsWith('## Сводка'));
    assert.equal(await editor.inputValue(), '## Сводка\n\nЗаказ принимается и сохраняется.');
    assert.equal(await instructions.count(), 0);
    assert.equal(await editor.evaluate((area) => area === document.activeElement && area.selectionStart === 0), true);
    const request = (await fakes.requests()).slice(sentBefore).find((entry) => entry.fake === 'provider');
    const input = JSON.parse(JSON.parse(request.body).input[0].content);
    assert.deepEqual(
      input.cards.map((card) => card.title),
      order,
    );
    assert.equal(input.format, 'markdown');
    assert.equal(input.documentTitle, PROJECT);
    assert.equal(input.instruction, 'Кратко, для команды');
    await shot(page, 'document-ru-generated');
    await dialog.getByRole('button', { name: 'Вернуть черновик' }).click();
    assert.equal(await editor.inputValue(), before);

    // Closing keeps the draft; the project's drafts list has it and opens it again.
    await dialog.getByRole('textbox', { name: 'Название документа' }).fill('Итоги недели');
    await dialog.getByRole('button', { name: 'Закрыть' }).click();
    await page.getByRole('button', { name: `Действия проекта «${PROJECT}»` }).click();
    await page.getByRole('menuitem', { name: 'Черновики документов' }).click();
    const list = page.getByRole('dialog', { name: 'Черновики документов' });
    const entry = list.getByRole('button', { name: /Итоги недели/ });
    assert.match(await entry.textContent(), /Markdown · 3 карточки · /);
    await shot(page, 'document-ru-drafts');
    await entry.click();
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('textbox', { name: 'Название документа' }).inputValue(), 'Итоги недели');
    assert.equal(await editor.inputValue(), before);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('slatecue.selection-documents')));
    assert.equal(stored.length, 1);
    assert.equal(stored[0].key, JSON.stringify(['orders-reference', 'http', 'overview', 'store']));
    assert.deepEqual(stored[0].cardOrder, ['overview', 'store', 'http']);
    // Closing a draft opened from the list goes back to the list.
    await dialog.getByRole('button', { name: 'Закрыть' }).click();
    await list.waitFor();
    assert.deepEqual(errors, []);
  });

  test('a failed generation shows its error and keeps the body', async () => {
    const { page, errors } = await selectedCards();
    await page.locator('.map-selection-bar').getByRole('button', { name: 'Создать документ' }).click();
    const dialog = page.getByRole('dialog', { name: 'Документ по карточкам' });
    await dialog.getByRole('radio', { name: /Mermaid/ }).check();
    const editor = dialog.getByRole('textbox', { name: 'Содержимое документа' });
    const before = await editor.inputValue();
    await dialog.getByRole('button', { name: 'Составить с ИИ' }).click();
    const instructions = dialog.getByRole('textbox', { name: 'Пожелания к документу' });
    assert.equal(await instructions.getAttribute('placeholder'), 'Например, покажи поток данных и подпиши связи');
    await fakes.answer('   ');
    await dialog.getByRole('button', { name: 'Сгенерировать черновик' }).click();
    await dialog.locator('.document-status.error').waitFor();
    assert.equal(await editor.inputValue(), before);
    await shot(page, 'document-ru-generation-failed');
    assert.deepEqual(errors, []);
  });
});
