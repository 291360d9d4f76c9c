// The AI runs on the map against the real headless program, with the provider fake of ai_fakes
// behind it answering as a model would, in both interface languages: a research over a copy of
// the checked-in fixture folder, its progress bar and live answer watched while the fake holds its
// stream; a changed linked file seen in the sources panel and refreshed from the top bar; a card
// regenerated from its dialog. Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { cp, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  callProgram,
  programPath,
  programSuite,
  responsesText,
} from './harness.mjs';

const FIXTURE = new URL('../research/fixture/', import.meta.url).pathname;
const BODY =
  'Orders live in one SQLite table, and every put runs in a transaction of its own, so a failed write leaves nothing half done.';

const TEXTS = {
  ru: {
    research: 'Исследовать',
    researchDialog: 'Исследовать проект',
    clarification: 'Уточнение (необязательно)',
    singleCard: 'Весь ответ в одной карточке, без ответвлений.',
    researchBar: 'Ход исследования',
    added: 'Карточек добавлено — 1',
    sources: 'Источники',
    closeSources: 'Закрыть панель источников',
    refresh: 'Актуализировать',
    refreshBar: 'Прогресс актуализации',
    refreshed: /^Проверено \d+ · обновлено 1 · уточнено ссылок \d+$/,
    diagram: 'Схема',
    options: 'Параметры перегенерации',
    regenerateDialog: 'Перегенерировать карточку',
    note: 'Комментарий для модели',
    count: 'Карточек к обновлению — 1',
    regenerate: 'Перегенерировать',
    regenerateBar: 'Прогресс перегенерации',
    regenerated: 'Карточка обновлена',
    filesRead: /Прочитано файлов — \d+/,
  },
  en: {
    research: 'Research',
    researchDialog: 'Research project',
    clarification: 'Clarification (optional)',
    singleCard: 'The entire answer goes in one card, with no subcards.',
    researchBar: 'Research progress',
    added: 'Cards added — 1',
    sources: 'Sources',
    closeSources: 'Close sources panel',
    refresh: 'Refresh',
    refreshBar: 'Refresh progress',
    refreshed: /^Checked \d+ · updated 1 · links adjusted \d+$/,
    diagram: 'Diagram',
    options: 'Regeneration options',
    regenerateDialog: 'Regenerate card',
    note: 'Note for the model',
    count: 'Cards to update — 1',
    regenerate: 'Regenerate',
    regenerateBar: 'Regeneration progress',
    regenerated: 'Card updated',
    filesRead: /Files read — \d+/,
  },
};

// A Responses stream whose text is `answer`, in two pieces.
const streamed = (answer) => responsesText(answer, 2);

describe(
  'AI runs on the map',
  {
    skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build',
  },
  () => {
    const { freshPage, shot, aiWorkspace } = programSuite();

    // A fresh program whose OpenAI connection is the fake, with a new project over a copy of the
    // fixture folder, opened in the page.
    async function projectOverFixture(language, colorScheme) {
      const { fakes, base } = await aiWorkspace('mirrowlane-runs-');
      const folder = join(base, 'orderbook');
      await cp(FIXTURE, folder, { recursive: true });
      const endpoints = join(base, 'endpoints.json');
      await writeFile(endpoints, JSON.stringify({ openai: fakes.provider }));
      // A map over the folder: its overview alone.
      const created = {
        schemaVersion: 1,
        projectId: `runs-${language}`,
        title: 'orderbook',
        rootCardId: 'overview',
        cards: [
          {
            id: 'overview',
            title: 'orderbook',
            body: 'The order book service.',
          },
        ],
      };
      const mapPath = join(base, 'map.json');
      await writeFile(mapPath, JSON.stringify(created));
      const opened = await freshPage(language, {
        colorScheme,
        args: ['import', mapPath],
        env: { MIRROWLANE_ENDPOINTS: endpoints, OPENAI_API_KEY: 'sk-e2e-runs' },
        beforeOpen: async (program) => {
          await callProgram(program, 'set_model', {
            provider: 'openai',
            model: 'gpt-research',
          });
          for (let tries = 0; tries < 200; tries++) {
            const list = await callProgram(program, 'list_projects', {});
            if (list.some((project) => project.id === created.projectId)) break;
            await new Promise((resolve) => setTimeout(resolve, 25));
          }
          await callProgram(program, 'bind_repository', {
            id: created.projectId,
            path: folder,
          });
        },
      });
      await opened.page.locator('.library-open[aria-current="true"]').waitFor();
      return { ...opened, fakes, folder, created };
    }

    const stored = async (program, id) =>
      (await callProgram(program, 'get_project', { id })).project;
    const barValue = (dialog, name) =>
      dialog
        .getByRole('progressbar', { name })
        .evaluate((bar) => Number(bar.getAttribute('value') ?? bar.value));

    for (const [language, colorScheme] of [
      ['ru', 'dark'],
      ['en', 'light'],
    ]) {
      test(`research, refresh from a changed file and regeneration (${language}, ${colorScheme})`, async () => {
        const text = TEXTS[language];
        const { page, errors, program, fakes, folder, created } =
          await projectOverFixture(language, colorScheme);
        const id = created.projectId;
        const root = 'storage';
        await fakes.research({
          cardId: root,
          parentId: 'overview',
          readPath: 'src/store/store.c',
          title: 'Storage',
          body: BODY,
          hold: true,
        });

        // The research dialog of a map over a folder: the question is optional.
        await page
          .locator('.topbar-actions')
          .getByRole('button', { name: text.research })
          .click();
        const dialog = page.getByRole('dialog', { name: text.researchDialog });
        await dialog.getByText(text.singleCard).waitFor();
        await dialog
          .getByRole('textbox', { name: text.clarification })
          .fill('Where are orders kept?');
        await dialog
          .getByRole('button', { name: text.research, exact: true })
          .click();

        // The model's first round is held: the run shows its progress, and no form.
        await fakes.waitHeld(1);
        const bar = dialog.getByRole('progressbar', { name: text.researchBar });
        await bar.waitFor();
        const early = await barValue(dialog, text.researchBar);
        assert.ok(early < 30, `the bar starts low, not at ${early}`);
        assert.equal(await dialog.getByRole('textbox').count(), 0);
        // A running dialog is not dismissed by Escape.
        await page.keyboard.press('Escape');
        await bar.waitFor();
        await shot(page, `run-research-started-${language}-${colorScheme}`);

        // The second round is held half-way through its card: the bar has moved and the answer
        // so far is shown.
        await fakes.release();
        await fakes.waitHeld(1);
        await page.waitForFunction(
          ([name]) =>
            Number(
              document.querySelector(`progress[aria-label="${name}"]`)?.value ??
                0,
            ) >= 30,
          [text.researchBar],
        );
        await dialog
          .getByRole('status')
          .filter({ hasText: /Reading the store \d+%/ })
          .waitFor();
        await dialog.getByText(text.filesRead).waitFor();
        const preview = dialog.locator('.run-preview');
        await preview.waitFor();
        const shown = (await preview.textContent()).trim();
        assert.ok(
          shown.length > 0 && BODY.startsWith(shown.slice(0, 20)),
          `the preview holds the answer: ${shown}`,
        );
        await shot(page, `run-research-preview-${language}-${colorScheme}`);

        await fakes.release();
        await dialog.waitFor({ state: 'detached' });
        await page.locator('.notice', { hasText: text.added }).waitFor();
        const researched = (await stored(program, id)).cards.find(
          (card) => card.id === root,
        );
        assert.equal(researched.title, 'Storage');
        assert.equal(researched.body, BODY);
        assert.equal(researched.sources[0].path, 'src/store/store.c');
        assert.deepEqual(
          [researched.sources[0].startLine, researched.sources[0].endLine],
          [4, 6],
        );
        await shot(page, `run-research-done-${language}-${colorScheme}`);

        // The cited lines change on disk: the sources panel reads them anew, and the refresh
        // the top bar now offers rewrites the card.
        const file = join(folder, 'src/store/store.c');
        const lines = (await readFile(file, 'utf8')).split('\n');
        lines[4] = 'struct store { sqlite3 *db; int puts; };';
        await writeFile(file, lines.join('\n'));
        await page
          .getByRole('button', { name: text.sources, exact: true })
          .click();
        const panel = page.getByRole('complementary', { name: text.sources });
        await panel.locator('.sources-row', { hasText: 'store.c' }).click();
        // The card keeps the file's and the lines' digests, not their text: the panel shows the
        // lines as they are now.
        await panel.locator('.sources-code', { hasText: lines[4] }).waitFor();
        await shot(page, `run-refresh-sources-${language}-${colorScheme}`);
        await page.getByRole('button', { name: text.closeSources }).click();
        // Changed files are checked again when the window gains the focus.
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        const refresh = page
          .locator('.topbar-actions')
          .getByRole('button', { name: text.refresh, exact: true });
        await refresh.waitFor();
        await fakes.sse(
          streamed(
            JSON.stringify({
              title: 'Storage',
              body: 'Orders live in one SQLite table; the store also counts its puts.',
              sourceIndexes: [0],
              cardIndexes: [],
              layerIcon: 'workflow',
            }),
          ),
          { held: true },
        );
        await refresh.click();
        await fakes.waitHeld(1);
        const refreshing = page.getByRole('dialog').filter({
          has: page.getByRole('progressbar', { name: text.refreshBar }),
        });
        await refreshing.waitFor();
        await shot(page, `run-refresh-progress-${language}-${colorScheme}`);
        await fakes.release();
        await page
          .locator('.notice')
          .filter({ hasText: text.refreshed })
          .waitFor();
        await refresh.waitFor({ state: 'detached' });
        const refreshed = (await stored(program, id)).cards.find(
          (card) => card.id === root,
        );
        assert.equal(
          refreshed.body,
          'Orders live in one SQLite table; the store also counts its puts.',
        );
        // It cites the file as it is now.
        assert.equal(
          refreshed.sources[0].sha256,
          createHash('sha256').update(lines.join('\n')).digest('hex'),
        );

        // Regeneration of the card in focus on the diagram, from its dialog with a note; the fake
        // holds the answer's end.
        await page.getByRole('radio', { name: text.diagram }).click();
        await page
          .locator(".map-card[aria-current='true']", { hasText: 'Answer' })
          .waitFor();
        await page.getByRole('button', { name: text.options }).click();
        const regenerate = page.getByRole('dialog', {
          name: text.regenerateDialog,
        });
        await regenerate.getByText(text.count).waitFor();
        await regenerate
          .getByRole('textbox', { name: text.note })
          .fill('shorter');
        await fakes.sse(
          streamed(
            JSON.stringify({
              cards: [
                {
                  id: root,
                  title: 'Order storage',
                  body: 'One table, one transaction a put.',
                  layerIcon: 'workflow',
                },
              ],
            }),
          ),
          { held: true },
        );
        await regenerate
          .getByRole('button', { name: text.regenerate, exact: true })
          .click();
        await fakes.waitHeld(1);
        await regenerate
          .getByRole('progressbar', { name: text.regenerateBar })
          .waitFor();
        await shot(page, `run-regenerate-progress-${language}-${colorScheme}`);
        await fakes.release();
        await regenerate.waitFor({ state: 'detached' });
        await page.locator('.notice', { hasText: text.regenerated }).waitFor();
        const regenerated = (await stored(program, id)).cards.find(
          (card) => card.id === root,
        );
        assert.equal(regenerated.title, 'Order storage');
        const asked = (await fakes.requests())
          .filter((request) => request.fake === 'provider')
          .at(-1);
        assert.equal(
          JSON.parse(JSON.parse(asked.body).input[0].content)
            .branchRevisionNote,
          'shorter',
        );
        await shot(page, `run-regenerate-done-${language}-${colorScheme}`);
        assert.deepEqual(errors, []);
      });
    }
  },
);
