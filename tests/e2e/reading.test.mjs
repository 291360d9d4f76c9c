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
import { callProgram, programPath, programSuite } from './harness.mjs';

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
  },
);
