// The chat view's reading workspace against the real headless program, in both interface
// languages: a map with a follow-up question and an explanation of a passage, its route saved
// through the back-end; the turns read as a conversation, a card link opens the explanation
// beside the text and "Return to the text" closes it by cutting the route. Screenshots go to
// MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import {
  callProgram,
  programPath,
  programSuite,
} from './harness.mjs';

const TEXTS = {
  ru: {
    mainText: 'Основной текст',
    explanations: 'Пояснения',
    back: 'Вернуться к тексту',
    related: 'Связанные карточки',
    connectAi: 'Подключить AI',
  },
  en: {
    mainText: 'Main text',
    explanations: 'Explanations',
    back: 'Return to the text',
    related: 'Related cards',
    connectAi: 'Connect AI',
  },
};

describe(
  'reading workspace',
  {
    skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build',
  },
  () => {
    const { freshPage, shot } = programSuite();
    const folders = [];
    after(async () => {
      for (const folder of folders)
        await rm(folder, { recursive: true, force: true });
    });

    for (const [language, colorScheme] of [
      ['ru', 'dark'],
      ['en', 'light'],
    ]) {
      test(`reads the route as a conversation and opens an explanation beside it (${language}, ${colorScheme})`, async () => {
        const text = TEXTS[language];
        const base = await mkdtemp(join(tmpdir(), 'mirrowlane-reading-'));
        folders.push(base);
        const projectId = `reading-${language}`;
        const map = {
          schemaVersion: 1,
          projectId,
          title: 'Orders',
          rootCardId: 'root',
          cards: [
            {
              id: 'root',
              title: 'Orders',
              body: 'How an order moves.',
              children: ['intake', 'billing'],
            },
            {
              id: 'intake',
              title: 'Intake',
              body: 'The request is checked for [idempotency](card:idem) first.',
              children: ['checks'],
              sequence: ['checks'],
            },
            {
              id: 'checks',
              title: 'Checks',
              body: 'The body and the key are validated.',
              origin: {
                parentId: 'intake',
                selection: '',
                question: 'What is checked?',
              },
            },
            {
              id: 'idem',
              title: 'Idempotency',
              layerTitle: 'Explanation',
              body: 'A repeated key returns the first answer.',
              origin: {
                parentId: 'intake',
                selection: 'idempotency',
                question: 'Explain “idempotency” in the context of this card.',
              },
            },
            {
              id: 'billing',
              title: 'Billing',
              body: 'Billing follows intake.',
            },
          ],
        };
        const mapPath = join(base, 'map.json');
        await writeFile(mapPath, JSON.stringify(map));
        const { page, errors } = await freshPage(language, {
          colorScheme,
          args: ['import', mapPath],
          beforeOpen: async (program) => {
            for (let tries = 0; tries < 200; tries++) {
              const list = await callProgram(program, 'list_projects', {});
              if (list.some((project) => project.id === projectId)) break;
              await new Promise((resolve) => setTimeout(resolve, 25));
            }
            await callProgram(program, 'save_route', {
              id: projectId,
              route: ['root', 'intake', 'checks'],
            });
          },
        });
        const source = page.getByRole('region', { name: text.mainText });
        await source.locator('.reading-title', { hasText: 'Checks' }).waitFor();
        // The pane shows the thread of the route's last card: the card and its follow-up, under
        // the question that led to it.
        assert.deepEqual(
          await source.locator('.reading-title').allTextContents(),
          ['Intake', 'Checks'],
        );
        assert.deepEqual(
          await source.locator('.reading-question').allTextContents(),
          ['What is checked?'],
        );
        assert.equal(
          await page.getByRole('region', { name: text.explanations }).count(),
          0,
        );
        // Without an AI connection the follow-up field offers the connection instead.
        await source.getByRole('button', { name: text.connectAi }).waitFor();
        await shot(page, `reading-${language}-${colorScheme}`);

        await source.getByRole('link', { name: 'idempotency' }).first().click();
        const answer = page.getByRole('region', { name: text.explanations });
        await answer.locator('.reading-turn').waitFor();
        assert.deepEqual(
          await answer.locator('.reading-title').allTextContents(),
          ['Idempotency'],
        );
        assert.equal(
          await answer.locator('.reading-passage').textContent(),
          'idempotency',
        );
        // The generic passage question is not shown above the explanation.
        assert.equal(await answer.locator('.reading-question').count(), 0);
        // The pane slides in over 220 ms; the picture is taken once it is in place.
        await page.waitForTimeout(300);
        await shot(page, `reading-two-panes-${language}-${colorScheme}`);

        // The link was followed from Intake's turn: the route goes up to that turn, then the
        // explanation; returning cuts it back to the text.
        assert.deepEqual(
          await source.locator('.reading-title').allTextContents(),
          ['Intake'],
        );
        await answer.getByRole('button', { name: text.back }).click();
        await answer.waitFor({ state: 'detached' });
        assert.deepEqual(
          await source.locator('.reading-title').allTextContents(),
          ['Intake'],
        );
        assert.deepEqual(errors, []);
      });
    }

    // The narrow layout follows the workspace's own width: a window wider than 560 pixels whose
    // sidebar leaves the workspace less than that stacks the panes.
    test('the answer pane covers the text when the workspace is narrow, whatever the window', async () => {
      const base = await mkdtemp(join(tmpdir(), 'mirrowlane-reading-'));
      folders.push(base);
      const projectId = 'reading-narrow';
      const map = {
        schemaVersion: 1,
        projectId,
        title: 'Orders',
        rootCardId: 'root',
        cards: [
          { id: 'root', title: 'Orders', body: 'Orders are kept [idempotent](card:idem).' },
          {
            id: 'idem',
            title: 'Idempotency',
            body: 'A repeated key returns the first answer.',
            origin: { parentId: 'root', selection: 'idempotent', question: 'Explain “idempotent”.' },
          },
        ],
      };
      const mapPath = join(base, 'map.json');
      await writeFile(mapPath, JSON.stringify(map));
      const { page, errors } = await freshPage('en', {
        colorScheme: 'light',
        args: ['import', mapPath],
        beforeLoad: (p) => p.addInitScript(() => localStorage.setItem('mirrowlane.sidebar-width', '420')),
      });
      await page.setViewportSize({ width: 1100, height: 700 });
      const source = page.getByRole('region', { name: TEXTS.en.mainText });
      await source.locator('.reading-title', { hasText: 'Orders' }).waitFor();
      await source.getByRole('link', { name: 'idempotent' }).first().click();
      const answer = page.getByRole('region', { name: TEXTS.en.explanations });
      await answer.locator('.reading-turn').waitFor();
      const layout = () =>
        page.evaluate(() => {
          const [text, explanations] = [...document.querySelectorAll('.reading-pane')].map((pane) => pane.getBoundingClientRect());
          const workspace = document.querySelector('.reading').getBoundingClientRect().width;
          return {
            workspace: Math.round(workspace),
            covered: Math.round(explanations.left) === Math.round(text.left) && Math.round(explanations.width) === Math.round(text.width),
            textInert: document.querySelector('.reading-pane').inert,
          };
        });
      const wait = (covered) => page.waitForFunction((covered) => document.querySelector('.reading').classList.contains('reading-narrow') === covered, covered);
      // 1100 − 420: the panes stand side by side.
      assert.deepEqual(await layout(), { workspace: 680, covered: false, textInert: false });
      // 960 − 420: the window is wide, the workspace is not.
      await page.setViewportSize({ width: 960, height: 700 });
      await wait(true);
      assert.deepEqual(await layout(), { workspace: 540, covered: true, textInert: true });
      await shot(page, 'reading-narrow-workspace-en-light');
      await page.setViewportSize({ width: 1100, height: 700 });
      await wait(false);
      assert.deepEqual(await layout(), { workspace: 680, covered: false, textInert: false });
      assert.deepEqual(errors, []);
    });
  },
);

// The study branch in the top bar, the reading place kept per card, the follow-up field's draft
// and the questions sent to the map assistant (the provider fake answering in the chat), in both
// interface languages.
const STUDY = {
  ru: {
    trail: 'Ветка изучения',
    mainText: 'Основной текст',
    continue: 'Продолжить тему…',
    openConversation: 'Открыть переписку',
    diagram: 'Схема',
    chat: 'Чат',
    popup: 'Вопрос о выделенном тексте',
    explain: 'Объяснить',
    explainSelection: 'Объяснить выделенное',
    passage: 'Выделенный фрагмент',
    related: 'Связанные карточки',
  },
  en: {
    trail: 'Study branch',
    mainText: 'Main text',
    continue: 'Continue the topic…',
    openConversation: 'Open conversation',
    diagram: 'Diagram',
    chat: 'Chat',
    popup: 'Question about selected text',
    explain: 'Explain',
    explainSelection: 'Explain selection',
    passage: 'Selected passage',
    related: 'Related cards',
  },
};

// The map assistant's one turn: an answer in the chat.
const answerInChat = (text) => ({
  choices: [
    {
      message: {
        role: 'assistant',
        content: null,
        tool_calls: [
          {
            id: 'a1',
            type: 'function',
            function: {
              name: 'answer_in_chat',
              arguments: JSON.stringify({ text }),
            },
          },
        ],
      },
    },
  ],
});

describe(
  'reading workspace: study branch, places and questions',
  {
    skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build',
  },
  () => {
    const { freshPage, shot, aiWorkspace } = programSuite();

    for (const [language, colorScheme] of [
      ['ru', 'light'],
      ['en', 'dark'],
    ]) {
      test(`study branch, reading places, drafts and questions (${language}, ${colorScheme})`, async () => {
        const text = STUDY[language];
        const { fakes, base } = await aiWorkspace('mirrowlane-study-');
        const endpoints = join(base, 'endpoints.json');
        await writeFile(endpoints, JSON.stringify({ grok: fakes.provider }));
        const projectId = `study-${language}`;
        // Intake and Checks are each longer than the pane; Checks follows Intake up.
        const paragraphs = (what) =>
          Array.from(
            { length: 30 },
            (_, i) => `Paragraph ${i + 1} of the ${what}.`,
          ).join('\n\n');
        const long = paragraphs('intake');
        const map = {
          schemaVersion: 1,
          projectId,
          title: 'Order service',
          rootCardId: 'root',
          cards: [
            {
              id: 'root',
              title: 'Orders',
              body: 'How an order moves.',
              children: ['intake'],
            },
            {
              id: 'intake',
              title: 'Intake',
              body: long,
              children: ['checks'],
              sequence: ['checks'],
            },
            {
              id: 'checks',
              title: 'Checks',
              body: `The body and the idempotency key are validated.\n\n${paragraphs('checks')}`,
              origin: {
                parentId: 'intake',
                selection: '',
                question: 'What is checked?',
              },
            },
          ],
        };
        const mapPath = join(base, 'map.json');
        await writeFile(mapPath, JSON.stringify(map));
        const { page, errors } = await freshPage(language, {
          colorScheme,
          args: ['import', mapPath],
          env: {
            MIRROWLANE_ENDPOINTS: endpoints,
            XAI_API_KEY: 'xai-e2e-reading',
          },
          beforeOpen: async (program) => {
            for (let tries = 0; tries < 200; tries++) {
              const list = await callProgram(program, 'list_projects', {});
              if (list.some((project) => project.id === projectId)) break;
              await new Promise((resolve) => setTimeout(resolve, 25));
            }
            await callProgram(program, 'set_model', {
              provider: 'grok',
              model: 'grok-4.5',
            });
            await callProgram(program, 'save_route', {
              id: projectId,
              route: ['root', 'intake', 'checks'],
            });
          },
        });
        const pane = page.getByRole('region', { name: text.mainText });
        const turns = pane.locator('.reading-turns');
        await pane.locator('.reading-title', { hasText: 'Checks' }).waitFor();

        // The branch: the route before the thread (the root named by the project), then the
        // thread up to the turn in view; the route's card opens at its own turn.
        const trail = page.getByRole('navigation', { name: text.trail });
        const steps = () => trail.locator('.trail-step').allTextContents();
        await trail.locator('.trail-current', { hasText: 'Checks' }).waitFor();
        assert.deepEqual(await steps(), ['Order service', 'Intake', 'Checks']);
        await shot(page, `reading-trail-${language}-${colorScheme}`);
        // Choosing a thread step scrolls to its turn, and the current step follows the scroll.
        await trail.getByRole('button', { name: 'Intake' }).click();
        await trail.locator('.trail-current', { hasText: 'Intake' }).waitFor();
        assert.deepEqual(await steps(), ['Order service', 'Intake']);

        // A place within the card is kept: back from the diagram, the pane is where it was.
        await turns.evaluate((node) => {
          node.scrollTop = 420;
        });
        await page.waitForFunction(
          () =>
            Math.abs(document.querySelector('.reading-turns').scrollTop - 420) <
            2,
        );
        const kept = await turns.evaluate((node) => node.scrollTop);
        await page.getByRole('radio', { name: text.diagram }).click();
        await page.locator('.map-card').first().waitFor();
        await page.getByRole('radio', { name: text.chat }).click();
        await pane.locator('.reading-title', { hasText: 'Checks' }).waitFor();
        assert.ok(
          Math.abs((await turns.evaluate((node) => node.scrollTop)) - kept) <=
            1,
        );

        // The follow-up field keeps its text as the chat's draft, across the views too.
        const field = pane.getByRole('textbox', { name: text.continue });
        await field.fill('Which key is checked?');
        await page.getByRole('radio', { name: text.diagram }).click();
        await page.getByRole('radio', { name: text.chat }).click();
        assert.equal(await field.inputValue(), 'Which key is checked?');

        // A refused send shows why under the field and keeps the text; the next one goes out with
        // the thread's last card in focus and clears it.
        await fakes.fail(400, {
          error: { message: 'Bad request from the test' },
        });
        await field.press('Enter');
        await pane.locator('.reading-follow-up [role="alert"]').waitFor();
        assert.equal(await field.inputValue(), 'Which key is checked?');
        await fakes.reply(answerInChat('The idempotency key.'));
        await field.press('Enter');
        await page.waitForFunction(
          () =>
            document.querySelector('.reading-follow-up textarea')?.value === '',
        );
        let asked = (await fakes.requests()).filter(
          (request) => request.fake === 'provider',
        );
        const followUp = JSON.parse(
          JSON.parse(asked.at(-1).body).messages.at(-1).content,
        );
        assert.equal(followUp.focusedCard, 'checks');
        assert.equal(
          followUp.conversation.at(-1).text,
          'Which key is checked?',
        );
        // The assistant may add answer cards: its card tools are offered.
        assert.ok(
          JSON.stringify(JSON.parse(asked.at(-1).body).tools).includes(
            'save_cards',
          ),
        );

        // A passage selected in a turn opens the question popup; "explain" sends it with the passage.
        await pane
          .locator('.reading-turn[data-turn="checks"] .reading-text p')
          .first()
          .evaluate((paragraph) => {
            paragraph.scrollIntoView({ block: 'center' });
            const node = paragraph.firstChild;
            const start = node.textContent.indexOf('idempotency key');
            const range = document.createRange();
            range.setStart(node, start);
            range.setEnd(node, start + 'idempotency key'.length);
            const selection = window.getSelection();
            selection.removeAllRanges();
            selection.addRange(range);
            paragraph.dispatchEvent(
              new MouseEvent('mouseup', { bubbles: true }),
            );
          });
        const popup = page.getByRole('form', { name: text.popup });
        await popup.waitFor();
        await shot(page, `reading-question-popup-${language}-${colorScheme}`);
        await fakes.reply(
          answerInChat('A key sent again returns the first answer.'),
        );
        await popup
          .getByRole('button', { name: text.explain, exact: true })
          .click();
        await popup.waitFor({ state: 'detached' });
        await page.waitForFunction(
          () => !document.querySelector('.reading-sending'),
        );
        asked = (await fakes.requests()).filter(
          (request) => request.fake === 'provider',
        );
        // The model is shown the question with its passage, about the turn's card.
        const shown = JSON.parse(
          JSON.parse(asked.at(-1).body).messages.at(-1).content,
        );
        assert.equal(shown.focusedCard, 'checks');
        assert.deepEqual(shown.conversation.at(-1), {
          role: 'user',
          text: `${text.explainSelection}\n\n${text.passage}:\nidempotency key`,
        });

        // Read on to Checks, then out of the thread and back into it at its first card: the pane
        // shows the thread as far as it was read, not only up to the route's card.
        await turns.evaluate((node) =>
          node.querySelector('[data-turn="checks"]').scrollIntoView(),
        );
        await trail.locator('.trail-current', { hasText: 'Checks' }).waitFor();
        await trail.getByRole('button', { name: 'Order service' }).click();
        await pane
          .locator('.reading-turn[data-turn="checks"]')
          .waitFor({ state: 'detached' });
        await pane
          .getByRole('navigation', { name: text.related })
          .getByRole('button', { name: 'Intake' })
          .click();
        await pane.locator('.reading-turn[data-turn="intake"]').waitFor();
        assert.deepEqual(
          await pane
            .locator('.reading-turn')
            .evaluateAll((turns) => turns.map((turn) => turn.dataset.turn)),
          ['intake', 'checks'],
        );

        // The questions and the answers given in words are kept in the project's chat.
        await page.getByRole('button', { name: text.openConversation }).click();
        await page.getByText('The idempotency key.').waitFor();
        await page
          .getByText('A key sent again returns the first answer.')
          .waitFor();
        assert.deepEqual(errors, []);
      });
    }
  },
);
