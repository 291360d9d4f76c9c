// The focus in the page's modal dialogs against the real headless program: every dialog the
// example project offers (a selection of cards and the focused card's details included), those
// a connected AI adds (two branches linked, the card's stored prompts, the changes of a map chat
// answer and the chat tab that asks before it closes) and those of a connected MCP server (the
// reference server over stdio) is opened from its control, Tab stays inside it, Escape closes it
// and the focus comes back to the control; the signed-in account's dialogs walk alike in
// keyring/. The folders dialog keeps the focus when its path prompt is cancelled, a question left
// with Escape keeps its text, and a run dialog whose run failed gives the focus to its form.
// Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { focusIn, walkDialog } from './dialog_walk.mjs';
import { callProgram, programPath, programSuite, seedPromptedMap } from './harness.mjs';

// The reference MCP server, run over stdio by the program.
const EVERYTHING = fileURLToPath(
  new URL('../mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url),
);

const actions = (page) => page.getByRole('button', { name: 'Actions for “Order service”' });
const selectionBar = (label) => (page) => page.locator('.map-selection-bar').getByRole('button', { name: label, exact: true });

// Three cards of the example selected with Ctrl, and the selection cleared again.
const SELECTED = ['Request → order → event', 'Incoming request', 'Order storage'];
async function selectCards(page) {
  for (const title of SELECTED) await page.locator('.map-card', { hasText: title }).first().click({ modifiers: ['Control'] });
  await page.locator('.map-selection-bar').getByRole('button', { name: 'Selected — 3 cards' }).waitFor();
}
async function clearSelection(page) {
  await selectionBar('Clear selection')(page).click();
  await page.locator('.map-selection-bar').waitFor({ state: 'detached' });
}

// A card focused with its details open (`before`), and the details closed again (`after`).
const EN_DETAILS = { details: 'Card details', close: 'Close details' };
const RU_DETAILS = { details: 'Сведения о карточке', close: 'Закрыть сведения' };
const withDetails = (card, { details, close } = EN_DETAILS) => ({
  before: async (page) => {
    await page.locator('.map-card', { hasText: card }).first().click();
    await page.getByRole('button', { name: details }).click();
    await page.getByRole('complementary', { name: details }).waitFor();
  },
  after: async (page) => {
    await page.getByRole('button', { name: close }).click();
    await page.getByRole('complementary', { name: details }).waitFor({ state: 'detached' });
  },
});
const inDetails = (label, { details } = EN_DETAILS) => (page) =>
  page.getByRole('complementary', { name: details }).getByRole('button', { name: label, exact: true });

// Each dialog of the example in the diagram view: how to reach its opener, and the dialog's name.
const DIALOGS = [
  { name: 'Settings', opener: (page) => page.getByRole('button', { name: 'Settings', exact: true }) },
  { name: 'Connect AI', opener: (page) => page.locator('.sidebar').getByRole('button', { name: 'Connect AI' }) },
  { name: 'Project change history', opener: (page) => page.getByRole('button', { name: 'Change history' }) },
  { name: 'Find a card', opener: (page) => page.getByRole('button', { name: 'Find a card (Ctrl+F / ⌘F)' }) },
  { name: 'Project folders', opener: (page) => page.locator('.topbar').getByRole('button', { name: /^Project folders/ }) },
  { name: 'Rename project', opener: actions, item: 'Rename' },
  { name: 'Document drafts', opener: actions, item: 'Document drafts' },
  { name: 'Export map', opener: actions, item: 'Export' },
  { name: 'Remove project', opener: actions, item: 'Remove' },
  // Those of a selection of cards and of the focused card.
  { name: 'Document from cards', opener: selectionBar('Create document'), before: selectCards, after: clearSelection },
  { name: 'Selected card history', opener: selectionBar('History'), before: selectCards, after: clearSelection },
  // The overview card's steps have an order.
  { name: 'Step order', opener: inDetails('Step order'), ...withDetails('Request → order → event') },
  { name: 'Card history', opener: inDetails('Card history'), ...withDetails('Request → order → event') },
];

describe('focus in dialogs', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const { freshPage, shot, aiWorkspace } = programSuite();

  test('every dialog keeps Tab inside, closes on Escape and gives the focus back', async () => {
    const { page, errors } = await freshPage('en', { colorScheme: 'light' });
    await page.getByRole('button', { name: 'Open example' }).first().click();
    await page.locator('.library-row').waitFor();
    await page.getByRole('radio', { name: 'Diagram' }).click();
    await page.locator('.map-card').first().waitFor();

    for (const entry of DIALOGS) await walkDialog(page, entry);
    assert.deepEqual(errors, []);
  });

  test('with an MCP server: the MCP directory and the MCP chat walk alike', { skip: existsSync(EVERYTHING) ? false : 'server-everything is not installed (scripts/setup installs it under tests/mcp)' }, async () => {
    const { fakes, base } = await aiWorkspace('mirrowlane-dialogs-mcp-');
    const endpoints = join(base, 'endpoints.json');
    // The directories answer from the provider fake, which has nothing scripted: they fail, and
    // the directory shows its catalog with the failures.
    await writeFile(endpoints, JSON.stringify({ openai: fakes.provider, mcp_registry: fakes.provider, mcp_community: fakes.provider, mcp_remote: fakes.provider }));
    const { page, errors } = await freshPage('en', {
      env: { MIRROWLANE_ENDPOINTS: endpoints, OPENAI_API_KEY: 'sk-e2e-dialogs-mcp' },
      beforeOpen: async (program) => {
        await callProgram(program, 'set_model', { provider: 'openai', model: 'gpt-5' });
        const transport = { type: 'stdio', command: process.execPath, args: [EVERYTHING, 'stdio'] };
        await callProgram(program, 'mcp_add', { input: { name: 'Everything', transport } });
      },
    });
    const settings = (p) => p.getByRole('button', { name: 'Settings', exact: true });
    for (const entry of [
      { name: 'Browse MCP', opener: settings, via: { dialog: 'Settings', button: 'Browse MCP' } },
      { name: 'MCP chat', opener: settings, via: { dialog: 'Settings', button: 'MCP chat' } },
    ])
      await walkDialog(page, entry);
    assert.deepEqual(errors, []);
  });

  test('cancelling the path prompt leaves the focus in the folders dialog', async () => {
    for (const [language, texts] of [
      ['en', { folders: 'Project folders', cancel: 'Cancel', add: 'Attach folders' }],
      ['ru', { folders: 'Папки проекта', cancel: 'Отмена', add: 'Подключить папки' }],
    ]) {
      const { page, errors } = await freshPage(language);
      await page.getByRole('button', { name: texts.folders }).click();
      const prompt = page.locator('.path-prompt-layer').getByRole('dialog', { name: texts.folders });
      await prompt.waitFor();
      await prompt.getByRole('button', { name: texts.cancel }).click();
      await prompt.waitFor({ state: 'detached' });
      // Without folders there is no folders dialog yet: the focus goes back to the top bar.
      await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);

      // With one folder: the dialog's own add button opens the prompt, and its cancel comes back.
      await page.getByRole('button', { name: texts.folders }).click();
      await page.locator('.path-prompt-layer textarea').fill('/tmp');
      await page.locator('.path-prompt-layer .button-primary').click();
      const dialog = page.getByRole('dialog', { name: texts.folders }).filter({ has: page.locator('.folder-name') });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: texts.add }).click();
      await prompt.waitFor();
      await page.keyboard.press('Escape');
      await prompt.waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.activeElement?.closest("[role='dialog']"));
      for (let press = 0; press < 12; press++) {
        await page.keyboard.press('Tab');
        assert.equal(await focusIn(page, texts.folders), 'dialog', `Tab ${press + 1} reaches the folders dialog`);
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
    }
  });

  test('with AI: its dialogs, the map chat\'s changes and the chat tab walk alike, a question keeps its draft, a failed run gives the focus to its form', async () => {
    const { fakes, base } = await aiWorkspace('mirrowlane-dialogs-');
    const endpoints = join(base, 'endpoints.json');
    await writeFile(endpoints, JSON.stringify({ openai: fakes.provider }));
    // Two whole branches under the root, and the question that made the root stored with it.
    const map = {
      schemaVersion: 1,
      projectId: 'dialogs',
      title: 'Dialogs',
      rootCardId: 'root',
      cards: [
        { id: 'root', title: 'Dialogs', body: 'A map over a folder.', children: ['left', 'right'] },
        { id: 'left', title: 'Left', body: 'The left branch.', children: ['left-leaf'] },
        { id: 'left-leaf', title: 'Left leaf', body: 'The end of the left branch.' },
        { id: 'right', title: 'Right', body: 'The right branch.', children: ['right-leaf'] },
        { id: 'right-leaf', title: 'Right leaf', body: 'The end of the right branch.' },
      ],
    };
    const mapPath = join(base, 'map.json');
    await writeFile(mapPath, JSON.stringify(map));
    const { page, errors } = await freshPage('ru', {
      env: { MIRROWLANE_ENDPOINTS: endpoints, OPENAI_API_KEY: 'sk-e2e-dialogs' },
      prepare: (dataDir) => seedPromptedMap(dataDir, mapPath, 'root', 'Что в этой папке?'),
      beforeOpen: async (program) => {
        await callProgram(program, 'set_model', { provider: 'openai', model: 'gpt-research' });
        await callProgram(program, 'set_tool_access', { access: 'builtin' });
        await callProgram(program, 'bind_repository', { id: map.projectId, path: base });
      },
    });
    await page.locator('.library-open[aria-current="true"]').waitFor();
    await page.getByRole('radio', { name: 'Схема' }).click();

    // The two branches selected with B and Shift+B on their cards, and the selection cleared.
    const card = (p, title) => p.locator('.map-card', { hasText: new RegExp(`^${title}$`) }).first();
    const branches = {
      before: async (p) => {
        await card(p, 'Left').focus();
        await p.keyboard.press('b');
        await card(p, 'Right').focus();
        await p.keyboard.press('Shift+B');
        await selectionBar('Связать ветки с ИИ')(p).waitFor();
      },
      after: async (p) => {
        await selectionBar('Снять выделение')(p).click();
        await p.locator('.map-selection-bar').waitFor({ state: 'detached' });
      },
    };

    // The dialogs a connected AI adds walk like the others.
    const topBar = (label) => (p) => p.locator('.topbar-actions').getByRole('button', { name: label });
    for (const entry of [
      { name: 'Исследовать проект', opener: topBar('Исследовать') },
      { name: 'Задать вопрос', opener: topBar('Задать вопрос') },
      {
        name: 'Перегенерировать карточку',
        opener: inDetails('Параметры перегенерации', RU_DETAILS),
        ...withDetails('Dialogs', RU_DETAILS),
      },
      { name: 'Связать ветки с ИИ', opener: selectionBar('Связать ветки с ИИ'), ...branches },
      {
        name: 'Мои промпты',
        opener: (p) => p.getByRole('complementary', { name: RU_DETAILS.details }).getByRole('button', { name: /^Мои промпты/ }),
        ...withDetails('Dialogs', RU_DETAILS),
      },
    ])
      await walkDialog(page, entry);

    // The question typed and left with Escape is there when the dialog opens again.
    await topBar('Задать вопрос')(page).click();
    const ask = page.getByRole('dialog', { name: 'Задать вопрос' });
    await ask.getByRole('textbox').fill('Где хранятся заказы?');
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    await topBar('Задать вопрос')(page).click();
    assert.equal(await ask.getByRole('textbox').inputValue(), 'Где хранятся заказы?');
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });

    await topBar('Исследовать')(page).click();
    const dialog = page.getByRole('dialog', { name: 'Исследовать проект' });
    await dialog.getByRole('textbox').first().fill('Где хранятся заказы?');
    await dialog.getByRole('button', { name: 'Исследовать', exact: true }).click();
    // The provider fake has no answer queued: the run fails and the form comes back with it.
    await dialog.getByRole('alert').waitFor({ timeout: 30000 });
    await page.waitForFunction(() => document.activeElement?.closest("[role='dialog']"));
    assert.equal(await focusIn(page, 'Исследовать проект'), 'dialog');
    await shot(page, 'dialog-run-failed-ru-dark');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // The map chat renames a card: the changes of its answer walk like the other dialogs.
    const turn = (id, name, args) => {
      const item = { type: 'function_call', id: `fc_${id}`, call_id: `call_${id}`, name, arguments: JSON.stringify(args) };
      return [
        { type: 'response.output_item.added', item: { ...item, arguments: '' } },
        { type: 'response.function_call_arguments.delta', item_id: item.id, delta: item.arguments },
        { type: 'response.output_item.done', item },
        { type: 'response.completed', response: { output: [item] } },
      ];
    };
    await fakes.expectOk(`sse 0 ${JSON.stringify(turn('1', 'save_cards', { cards: [{ id: 'right-leaf', title: 'Right end', body: null, layerIcon: null }] }))}`);
    await fakes.expectOk(`sse 0 ${JSON.stringify(turn('2', 'finish_edit', { text: 'Карточка переименована.' }))}`);
    await page.getByRole('button', { name: 'Чат карты' }).click();
    const chat = page.getByRole('region', { name: 'Чат карты' });
    await chat.getByRole('textbox').fill('Измени карточку Right leaf');
    await chat.getByRole('textbox').press('Enter');
    const answer = chat.locator('.chat-message-assistant', { hasText: 'Карточка переименована.' });
    await answer.waitFor({ timeout: 30000 });
    await walkDialog(page, { name: 'Изменения в этом сообщении', opener: () => answer.getByRole('button', { name: 'Посмотреть изменения' }) });

    // The chat's tab, now holding that conversation, asks before it closes.
    await page.getByRole('radio', { name: 'Чат' }).click();
    const tab = page.locator('.chat-tab-on');
    const title = await tab.locator('.chat-tab-title').textContent();
    await walkDialog(page, { name: `Закрыть вкладку «${title}»?`, opener: () => tab.locator('.chat-tab-close') });
    assert.deepEqual(errors, []);
  });
});
