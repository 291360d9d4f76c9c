// The map assistant's chat in the page against the real headless program, the model played by the
// provider fake of tests/fakes/ai (through the ai_fakes process): a conversation beside the
// diagram that edits the map with one approval granted and one refused, a request paused and
// resumed, one cancelled by steering it with a new message; local commands in the tool journal
// with where they ran; and the model and reasoning effort chosen in the sidebar reaching the next
// request. Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, callProgram, eventually, launchBrowser, programPath, startAiFakes, startProgram } from './harness.mjs';

async function startFakes() {
  const fakes = await startAiFakes();
  return {
    ...fakes,
    sse: (gapMs, events) => fakes.expectOk(`sse ${gapMs} ${JSON.stringify(events)}`),
    hold: () => fakes.expectOk('hold'),
    release: (body) => fakes.expectOk(`release ${JSON.stringify(body)}`),
    requests: async () => (await fakes.requests()).filter((r) => r.fake === 'provider'),
  };
}

const waitFor = (check, what, timeoutMs = 20000) => eventually(check, { what, timeoutMs });

// One model turn of a chat-completions provider: the tool calls it makes.
const turn = (...calls) => ({
  choices: [
    {
      message: {
        role: 'assistant',
        content: null,
        tool_calls: calls.map(([id, name, args]) => ({ id, type: 'function', function: { name, arguments: JSON.stringify(args) } })),
      },
    },
  ],
});

const MAP = {
  schemaVersion: 1,
  projectId: 'assist',
  title: 'Assist',
  rootCardId: 'a',
  cards: [
    { id: 'a', title: 'A', body: 'See [B](card:b).', position: { x: 0, y: 0 }, children: ['b'] },
    { id: 'b', title: 'B', body: 'Text of B.', position: { x: 360, y: 0 } },
  ],
};

const TEXTS = {
  ru: {
    diagram: 'Схема',
    mapChat: 'Чат карты',
    field: 'Вопрос или команда для карты',
    send: 'Отправить вопрос',
    stop: 'Остановить',
    resume: 'Продолжить',
    approval: 'Разрешить действие?',
    changeLine: 'Модель запрашивает изменение схемы проекта.',
    allow: 'Разрешить один раз',
    decline: 'Отклонить',
    toolCalls: 'Вызовы инструментов',
    ourTool: 'Инструмент Mirrowlane',
    review: 'Посмотреть изменения',
    changes: 'Изменения в этом сообщении',
    paused: 'Работа на паузе',
    stopped: 'Работа остановлена',
    editB: 'Измени карточку B',
    editA: 'Измени карточку A',
    renamed: 'Карточка B переименована.',
    kept: 'Оставил как было.',
    ask: 'Что на карте?',
    answer: 'На карте две карточки: A и Bee.',
    more: 'Расскажи подробнее про A',
    looking: 'Смотрю карточку A',
    steer: 'Коротко, пожалуйста',
    short: 'Коротко: A ведёт к Bee.',
    chat: 'Чат',
    openConversation: 'Открыть переписку',
    backToCards: 'К карточкам',
    topic: 'Продолжить тему…',
    which: 'Опиши одну карточку',
    clarify: 'Уточнение по карте',
    question: 'Какую карточку описать?',
    own: 'Свой вариант или уточнение',
    described: 'Bee — вторая карточка.',
  },
  en: {
    diagram: 'Diagram',
    mapChat: 'Map chat',
    field: 'Question or instruction for the map',
    send: 'Send question',
    stop: 'Stop',
    resume: 'Resume',
    approval: 'Allow this action?',
    changeLine: 'The model requests a change to the project diagram.',
    allow: 'Allow once',
    decline: 'Decline',
    toolCalls: 'Tool calls',
    ourTool: 'Mirrowlane tool',
    review: 'Review changes',
    changes: 'Changes in this message',
    paused: 'Work paused',
    stopped: 'Work stopped',
    editB: 'Update card B',
    editA: 'Update card A',
    renamed: 'Card B renamed.',
    kept: 'Kept it as it was.',
    ask: 'What is on the map?',
    answer: 'Two cards: A and Bee.',
    more: 'Tell me more about A',
    looking: 'Looking at card A',
    steer: 'Briefly, please',
    short: 'Briefly: A leads to Bee.',
    chat: 'Chat',
    openConversation: 'Open conversation',
    backToCards: 'Back to cards',
    topic: 'Continue the topic…',
    which: 'Describe one card',
    clarify: 'Clarification about the map',
    question: 'Which card should I describe?',
    own: 'Your own answer or extra details',
    described: 'Bee is the second card.',
  },
};

const skip = programPath ? false : 'MIRROWLANE_BIN names no program in this build';

describe('the map assistant chat', { skip }, () => {
  let fakes;
  let browser;
  let root;
  before(async () => {
    fakes = await startFakes();
    browser = await launchBrowser();
    root = await mkdtemp(join(tmpdir(), 'mirrowlane-assistant-e2e-'));
    await writeFile(join(root, 'map.json'), JSON.stringify(MAP));
  });
  after(async () => {
    await browser?.close();
    fakes?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  // The program with every provider on the fake and only the key named in `keys`.
  async function program(language, keys) {
    const endpoints = join(root, `endpoints-${language}.json`);
    await writeFile(
      endpoints,
      JSON.stringify(Object.fromEntries(['openai', 'claude', 'kimi', 'grok', 'gemini', 'openrouter'].map((n) => [n, fakes.provider]))),
    );
    const env = { MIRROWLANE_ENDPOINTS: endpoints, ...keys };
    for (const name of Object.keys(process.env)) if (name.endsWith('_API_KEY') && !(name in keys)) env[name] = '';
    return startProgram(programPath, { args: ['import', join(root, 'map.json')], env });
  }

  async function openPage(started, language, colorScheme, viewport) {
    const context = await browser.newContext({ locale: language === 'ru' ? 'ru-RU' : 'en-US', colorScheme, viewport });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(started.address);
    await page.locator('.library-row').first().waitFor();
    if ((await page.locator('.library-open[aria-current="true"]').count()) === 0) await page.locator('.library-open').first().click();
    await page.locator('.library-open[aria-current="true"]').waitFor();
    return { context, page, errors };
  }

  const runs = [
    { language: 'ru', colorScheme: 'dark', viewport: { width: 1920, height: 1080 } },
    { language: 'en', colorScheme: 'light', viewport: { width: 760, height: 560 } },
  ];
  for (const { language, colorScheme, viewport } of runs) {
    it(`edits the map with one approval granted and one refused, pauses, resumes and is steered (${language}, ${colorScheme}, ${viewport.width}x${viewport.height})`, async () => {
      const t = TEXTS[language];
      const started = await program(language, { XAI_API_KEY: 'xai-e2e-key' });
      const { context, page, errors } = await openPage(started, language, colorScheme, viewport);
      const shot = (name) => page.screenshot({ path: join(artifacts, `assistant-${name}-${language}.png`) });
      try {
        await callProgram(started, 'set_model', { provider: 'grok', model: 'grok-4.5' });
        await callProgram(started, 'set_tool_access', { access: 'sensitive' });
        await page.reload();
        await page.locator('.library-open[aria-current="true"]').waitFor();
        await page.getByRole('radio', { name: t.diagram }).click();
        await page.locator('.map-card', { hasText: 'B' }).first().waitFor();
        await page.getByRole('button', { name: t.mapChat }).click();
        const panel = page.getByRole('region', { name: t.mapChat });
        await panel.waitFor();
        const field = panel.getByRole('textbox', { name: t.field });
        const said = (text) => panel.locator('.chat-message-assistant', { hasText: text }).waitFor();
        const seen = async () => (await fakes.requests()).length;

        // 1. An edit, approved: the card is renamed and the answer offers its changes.
        await fakes.reply(turn(['p1', 'report_progress', { text: 'Renaming B' }], ['s1', 'save_cards', { cards: [{ id: 'b', title: 'Bee', body: null, layerIcon: null }] }]));
        await fakes.reply(turn(['f1', 'finish_edit', { text: t.renamed }]));
        await field.fill(t.editB);
        await field.press('Enter');
        const prompt = page.getByRole('dialog', { name: t.approval });
        await prompt.waitFor();
        await prompt.getByText(t.changeLine).waitFor();
        await prompt.getByText('save_cards', { exact: true }).waitFor();
        await shot('approval');
        await prompt.getByRole('button', { name: t.allow }).click();
        await said(t.renamed);
        await page.locator('.map-card', { hasText: 'Bee' }).first().waitFor();
        const answered = panel.locator('.chat-message-assistant', { hasText: t.renamed });
        await answered.getByText(t.toolCalls).click();
        await answered.getByText(t.ourTool).first().waitFor();
        assert.equal(await answered.locator('.tool-entry').count(), 2);
        await shot('changed');
        await answered.getByRole('button', { name: t.review }).click();
        const changes = page.getByRole('dialog', { name: t.changes });
        await changes.getByText('Bee').first().waitFor();
        await shot('message-changes');
        await changes.locator('.modal-close').click();
        await changes.waitFor({ state: 'detached' });

        // 2. An edit refused: nothing is saved.
        await fakes.reply(turn(['s2', 'save_cards', { cards: [{ id: 'a', title: 'Ay', body: null, layerIcon: null }] }]));
        await fakes.reply(turn(['a2', 'answer_in_chat', { text: t.kept }]));
        await field.fill(t.editA);
        await field.press('Enter');
        await prompt.waitFor();
        await prompt.getByRole('button', { name: t.decline }).click();
        await said(t.kept);
        const stored = await callProgram(started, 'get_project', { id: 'assist' });
        assert.deepEqual(stored.project.cards.map((c) => c.title), ['A', 'Bee']);

        // 3. Paused while the model thinks, then resumed: the turn is asked again.
        await fakes.hold();
        const beforeAsk = await seen();
        await field.fill(t.ask);
        await field.press('Enter');
        await waitFor(async () => (await seen()) > beforeAsk, 'the held model request');
        await panel.getByRole('button', { name: t.stop }).click();
        await panel.getByText(t.paused).waitFor();
        await shot('paused');
        await panel.getByRole('button', { name: t.resume }).click();
        await waitFor(async () => (await seen()) > beforeAsk + 1, 'the model asked again after resuming');
        await fakes.release(turn(['a3', 'answer_in_chat', { text: t.answer }]));
        await said(t.answer);
        assert.equal(await panel.getByText(t.paused).count(), 0);

        // 4. A paused request steered by a new message: it ends as stopped, the new one is answered.
        await fakes.reply(turn(['p4', 'report_progress', { text: t.looking }], ['r4', 'read_cards', { ids: ['a'] }]));
        await fakes.hold();
        const beforeMore = await seen();
        await field.fill(t.more);
        await field.press('Enter');
        await waitFor(async () => (await seen()) > beforeMore + 1, 'the second turn of the request');
        await panel.getByText(t.looking).waitFor();
        await panel.getByRole('button', { name: t.stop }).click();
        await panel.getByText(t.paused).waitFor();
        await fakes.reply(turn(['a5', 'answer_in_chat', { text: t.short }]));
        await field.fill(t.steer);
        await field.press('Enter');
        await said(t.short);
        const stopped = panel.locator('.chat-message-assistant', { hasText: t.stopped });
        await stopped.getByText(t.looking).waitFor();
        await fakes.release({});
        await shot('steered');
        // The last request carried the conversation without the stopped answer.
        const last = JSON.parse((await fakes.requests()).at(-1).body);
        const sent = JSON.stringify(last.messages);
        assert.equal(last.model, 'grok-4.5');
        assert.ok(sent.includes(t.steer) && sent.includes(t.renamed), sent);
        assert.equal(sent.includes(t.looking), false);

        // Everything stays over a reload: the conversation is the page's own.
        await page.reload();
        await page.locator('.library-open[aria-current="true"]').waitFor();
        await page.getByRole('button', { name: t.mapChat }).click();
        await said(t.short);
        await panel.locator('.chat-message-assistant', { hasText: t.stopped }).waitFor();

        // 5. The same chat as the chat view's body, and a clarification answered in its dialog.
        await page.getByRole('radio', { name: t.chat }).click();
        await page.getByRole('button', { name: t.openConversation }).click();
        const body = page.getByRole('region', { name: t.chat, exact: true });
        await body.locator('.chat-message-assistant', { hasText: t.short }).waitFor();
        await fakes.reply(turn(['q6', 'ask_user', { question: t.question, options: ['A', 'Bee'] }]));
        await fakes.reply(turn(['a6', 'answer_in_chat', { text: t.described }]));
        const topic = body.getByRole('textbox', { name: t.topic });
        await topic.fill(t.which);
        await topic.press('Enter');
        const clarify = page.getByRole('dialog', { name: t.clarify });
        await clarify.getByText(t.question).waitFor();
        await clarify.getByRole('radio', { name: 'Bee' }).check();
        await clarify.getByRole('textbox', { name: t.own }).fill('!');
        await shot('clarify');
        await clarify.getByRole('button', { name: t.send }).click();
        await clarify.waitFor({ state: 'detached' });
        await body.locator('.chat-message-assistant', { hasText: t.described }).waitFor();
        await body.locator('.chat-message-user', { hasText: /^Bee\n!$/ }).waitFor();
        // The question is kept with its options, numbered.
        await body.locator('.chat-message-assistant', { hasText: `${t.question}` }).getByRole('listitem').filter({ hasText: /^Bee$/ }).waitFor();
        await shot('chat-view');
        await body.getByRole('button', { name: t.backToCards }).click();
        await page.getByRole('button', { name: t.openConversation }).waitFor();
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
        await started.stop();
      }
    });
  }

  it('shows a local command as run directly on this Linux machine, and one for a WSL distribution refused', async () => {
    const started = await program('journal', { XAI_API_KEY: 'xai-e2e-key' });
    const { context, page, errors } = await openPage(started, 'ru', 'light', { width: 1320, height: 860 });
    try {
      await callProgram(started, 'set_model', { provider: 'grok', model: 'grok-4.5' });
      // Local commands run without a dialog at this level.
      await callProgram(started, 'set_tool_access', { access: 'sensitive' });
      await page.reload();
      await page.locator('.library-open[aria-current="true"]').waitFor();
      await page.getByRole('radio', { name: 'Схема' }).click();
      await page.getByRole('button', { name: 'Чат карты' }).click();
      const panel = page.getByRole('region', { name: 'Чат карты' });
      await fakes.reply(
        turn(
          ['c1', 'run_local_command', { environment: 'host', distribution: null, program: 'df', args: ['-h', '/'] }],
          ['c2', 'run_local_command', { environment: 'wsl', distribution: 'Debian', program: 'uname', args: [] }],
        ),
      );
      await fakes.reply(turn(['a1', 'answer_in_chat', { text: 'Места на диске хватает.' }]));
      await panel.getByRole('textbox', { name: 'Вопрос или команда для карты' }).fill('Сколько места на диске?');
      await panel.getByRole('button', { name: 'Отправить вопрос' }).click();
      const answered = panel.locator('.chat-message-assistant', { hasText: 'Места на диске хватает.' });
      await answered.waitFor();
      await answered.getByText('Вызовы инструментов').click();
      const entries = answered.locator('.tool-entry');
      assert.equal(await entries.count(), 2);

      const host = entries.nth(0);
      assert.equal(await host.locator('.tool-env').textContent(), 'Linux · прямой запуск');
      assert.equal(await host.locator('.tool-status').count(), 0);
      await host.locator('.tool-entry-head').click();
      assert.equal(await host.locator('.tool-command code').textContent(), 'df -h /');
      const output = JSON.parse(await host.locator('.tool-text').textContent());
      assert.equal(output.exitCode, 0);
      assert.match(output.stdout, /^Filesystem/);

      const wsl = entries.nth(1);
      assert.equal(await wsl.locator('.tool-env').textContent(), 'WSL · Debian');
      assert.equal(await wsl.locator('.tool-status').textContent(), 'Ошибка');
      await wsl.locator('.tool-entry-head').click();
      assert.equal(await wsl.locator('.tool-command code').textContent(), 'uname');
      assert.equal(await wsl.locator('.tool-text').textContent(), 'The selected WSL distribution is not running');
      await page.screenshot({ path: join(artifacts, 'assistant-local-commands.png') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await started.stop();
    }
  });

  it('sends the next request with the model and reasoning effort chosen in the sidebar', async () => {
    const started = await program('model', { OPENAI_API_KEY: 'sk-e2e-openai-0123456789abcdef' });
    const { context, page, errors } = await openPage(started, 'en', 'dark', { width: 1320, height: 860 });
    try {
      await fakes.reply({ data: [{ id: 'gpt-5' }, { id: 'gpt-5.5' }] });
      await page.locator('.model-trigger').click();
      const popover = page.locator('.model-popover');
      await popover.locator('.model-option', { hasText: /^gpt-5$/ }).click();
      await popover.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: /^Reasoning effort/ }).click();
      await page.locator('.effort-slider').focus();
      await page.keyboard.press('End');
      await page.getByRole('button', { name: 'Reasoning effort · High' }).waitFor();
      await page.keyboard.press('Escape');

      await page.getByRole('radio', { name: 'Diagram' }).click();
      await page.getByRole('button', { name: 'Map chat' }).click();
      const panel = page.getByRole('region', { name: 'Map chat' });
      const call = { type: 'function_call', id: 'fc_1', call_id: 'call_1', name: 'answer_in_chat', arguments: JSON.stringify({ text: 'Two cards.' }) };
      await fakes.sse(0, [
        { type: 'response.output_item.added', item: { ...call, arguments: '' } },
        { type: 'response.function_call_arguments.delta', item_id: 'fc_1', delta: call.arguments },
        { type: 'response.output_item.done', item: call },
        { type: 'response.completed', response: { output: [call] } },
      ]);
      const before = (await fakes.requests()).length;
      await panel.getByRole('textbox').fill('What is on the map?');
      await panel.getByRole('button', { name: 'Send question' }).click();
      await panel.locator('.chat-message-assistant', { hasText: 'Two cards.' }).waitFor();
      const sent = (await fakes.requests()).slice(before).find((r) => r.path.includes('/responses'));
      assert.ok(sent, 'a Responses request');
      const body = JSON.parse(sent.body);
      assert.equal(body.model, 'gpt-5');
      assert.equal(body.reasoning?.effort, 'high');
      await page.screenshot({ path: join(artifacts, 'assistant-model-effort.png') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await started.stop();
    }
  });
});
