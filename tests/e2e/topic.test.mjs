// A topic study from a card of a topic map against the real headless program, with the provider
// fake of ai_fakes answering the one structured request of the study, in both interface
// languages: the topic dialog, the progress and the live answer while the fake holds the end of
// its stream, and the new card under the one studied. Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';
import {
  callProgram,
  programPath,
  programSuite,
  responsesText,
} from './harness.mjs';

const TEXTS = {
  ru: {
    diagram: 'Схема',
    research: 'Исследовать',
    dialog: 'Исследовать карточку',
    clarification: 'Уточнение (необязательно)',
    placement: 'Куда добавить карточки',
    submit: 'Добавить карточки',
    bar: 'Ход исследования',
    added: 'Карточек добавлено — 1',
  },
  en: {
    diagram: 'Diagram',
    research: 'Research',
    dialog: 'Research card',
    clarification: 'Clarification (optional)',
    placement: 'Where to add cards',
    submit: 'Add cards',
    bar: 'Research progress',
    added: 'Cards added — 1',
  },
};

const SUMMARY =
  'Start on a training hill with an instructor: ground handling first, then short glides.';

// A Responses stream whose text is `answer`, in two pieces.
const streamed = (answer) => responsesText(answer, 2);

describe(
  'topic study',
  {
    skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build',
  },
  () => {
    const { freshPage, shot, aiWorkspace } = programSuite();

    for (const [language, colorScheme] of [
      ['ru', 'dark'],
      ['en', 'light'],
    ]) {
      test(`studies a card of a topic map (${language}, ${colorScheme})`, async () => {
        const text = TEXTS[language];
        const { fakes, base } = await aiWorkspace('mirrowlane-topic-');
        const endpoints = join(base, 'endpoints.json');
        await writeFile(endpoints, JSON.stringify({ openai: fakes.provider }));
        // A topic map without folders: its overview and one step.
        const map = {
          schemaVersion: 1,
          projectId: `topic-${language}`,
          title: 'Paragliding',
          topic: 'Paragliding',
          rootCardId: 'overview',
          cards: [
            {
              id: 'overview',
              title: 'Paragliding',
              body: 'How to start flying.',
              children: ['school'],
            },
            {
              id: 'school',
              title: 'School',
              body: 'Find a school with a training hill.',
            },
          ],
        };
        const mapPath = join(base, 'map.json');
        await writeFile(mapPath, JSON.stringify(map));
        const { page, errors, program } = await freshPage(language, {
          colorScheme,
          args: ['import', mapPath],
          env: {
            MIRROWLANE_ENDPOINTS: endpoints,
            OPENAI_API_KEY: 'sk-e2e-topic',
          },
          beforeOpen: async (program) => {
            await callProgram(program, 'set_model', {
              provider: 'openai',
              model: 'gpt-topic',
            });
          },
        });
        await page.locator('.library-open[aria-current="true"]').waitFor();
        await page.getByRole('radio', { name: text.diagram }).click();
        await page.locator('.map-card', { hasText: 'School' }).first().click();
        await page
          .locator(".map-card[aria-current='true']", { hasText: 'School' })
          .waitFor();
        await page
          .locator(".map-card[aria-current='true']")
          .getByRole('button', { name: text.research, exact: true })
          .click();
        const dialog = page.getByRole('dialog', { name: text.dialog });
        await dialog
          .getByRole('textbox', { name: text.clarification })
          .fill('How do I start?');
        // A card whose parent holds no sequence of steps cannot widen its level.
        assert.equal(await dialog.getByText(text.placement).count(), 0);
        await fakes.sse(
          streamed(
            JSON.stringify({
              card: {
                title: 'First glides',
                summary: SUMMARY,
                layerTitle: 'First glides',
                layerIcon: 'workflow',
              },
            }),
          ),
          { held: true },
        );
        await dialog
          .getByRole('button', { name: text.submit, exact: true })
          .click();

        // The answer is held before its end: the preview shows what has streamed. A refused
        // study says why in the dialog.
        const alert = dialog.getByRole('alert');
        for (
          const deadline = Date.now() + 20000;
          (await fakes.held()) < 1;
          await sleep(25)
        ) {
          if ((await alert.count()) > 0) assert.fail(await alert.textContent());
          if (Date.now() > deadline)
            assert.fail('the study sent the provider no request');
        }
        await dialog.getByRole('progressbar', { name: text.bar }).waitFor();
        const preview = dialog.locator('.run-preview');
        await preview.locator('h3', { hasText: 'First glides' }).waitFor();
        const shown = (await preview.locator('p').first().textContent()).trim();
        assert.ok(
          shown.length > 0 && SUMMARY.startsWith(shown),
          `the preview holds the answer so far: ${shown}`,
        );
        await shot(page, `run-topic-preview-${language}-${colorScheme}`);
        await fakes.release();
        await dialog.waitFor({ state: 'detached' });
        await page.locator('.notice', { hasText: text.added }).waitFor();

        // The request was the study's one structured request, and its card went under School.
        const request = (await fakes.requests())
          .filter((r) => r.fake === 'provider')
          .at(-1);
        assert.equal(
          JSON.parse(request.body).text.format.name,
          'fernhold_topic',
        );
        const cards = (
          await callProgram(program, 'get_project', { id: map.projectId })
        ).project.cards;
        const added = cards.find((card) => card.title === 'First glides');
        assert.ok(added, 'the new card is stored');
        assert.ok(
          cards
            .find((card) => card.id === 'school')
            .children?.includes(added.id),
        );
        await page
          .locator(".map-card[aria-current='true']", {
            hasText: 'First glides',
          })
          .waitFor();
        await shot(page, `run-topic-done-${language}-${colorScheme}`);
        assert.deepEqual(errors, []);
      });
    }
  },
);
