// The history dialog against the real headless program, in both interface languages: a map
// imported at start and its card edited twice through the back-end; the dialog groups the two
// quick manual edits, compares the oldest and the newest version of the card, and narrows to one
// card. Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { callProgram, programPath, programSuite } from './harness.mjs';

const TEXTS = {
  ru: {
    open: 'История изменений',
    title: 'История изменений проекта',
    timeline: 'Лента изменений',
    manual: 'Ручная правка',
    imported: 'Создание или импорт',
    local: 'На этом устройстве',
    edits: 'Правок в группе — 2',
    changeOf: (n, all) => `Изменение ${n} из ${all}`,
    older: 'Более раннее изменение',
    cardTitle: 'Заголовок карточки',
    textChanges: 'Изменения текста',
    before: 'До',
    after: 'После',
    added: 'Карточка добавлена',
    cardHistory: 'История карточки',
    cardScope: 'Текущая карточка',
    wholeProject: 'Весь проект',
    connections: 'Переходы',
  },
  en: {
    open: 'Change history',
    title: 'Project change history',
    timeline: 'Change timeline',
    manual: 'Manual edit',
    imported: 'Created or imported',
    local: 'On this device',
    edits: 'Edits in this group — 2',
    changeOf: (n, all) => `Change ${n} of ${all}`,
    older: 'Older change',
    cardTitle: 'Card title',
    textChanges: 'Text changes',
    before: 'Before',
    after: 'After',
    added: 'Card added',
    cardHistory: 'Card history',
    cardScope: 'Current card',
    wholeProject: 'Whole project',
    connections: 'Connections',
  },
};

describe(
  'history dialog',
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
      ['ru', 'light'],
      ['en', 'dark'],
    ]) {
      test(`groups quick edits and compares card versions (${language}, ${colorScheme})`, async () => {
        const text = TEXTS[language];
        const base = await mkdtemp(join(tmpdir(), 'mirrowlane-history-'));
        folders.push(base);
        const projectId = `history-${language}`;
        const map = {
          schemaVersion: 1,
          projectId,
          title: 'Ledger',
          rootCardId: 'root',
          cards: [
            {
              id: 'root',
              title: 'Ledger',
              body: 'Entries are posted once.\nBalances are derived.',
              children: ['post'],
            },
            {
              id: 'post',
              title: 'Posting',
              body: 'Posting checks the period.',
            },
          ],
        };
        const mapPath = join(base, 'map.json');
        await writeFile(mapPath, JSON.stringify(map));
        const { page, errors } = await freshPage(language, {
          colorScheme,
          args: ['import', mapPath],
          beforeOpen: async (program) => {
            // Wait for the start-up import, then two quick manual edits of the root card.
            for (let tries = 0; tries < 200; tries++) {
              const list = await callProgram(program, 'list_projects', {});
              if (list.some((project) => project.id === projectId)) break;
              await new Promise((resolve) => setTimeout(resolve, 25));
            }
            const edit = (title, body) =>
              callProgram(program, 'edit_card', {
                id: projectId,
                cardId: 'root',
                title,
                body,
              });
            await edit(
              'Ledger rules',
              'Entries are posted once.\nBalances are derived.',
            );
            await edit(
              'Ledger rules',
              'Entries are posted exactly once.\nBalances are derived.\nCorrections are new entries.',
            );
          },
        });
        await page.locator('.library-open[aria-current="true"]').waitFor();
        await page.getByRole('button', { name: text.open }).click();
        const dialog = page.getByRole('dialog');
        await page.getByRole('dialog', { name: text.title }).waitFor();
        const timeline = dialog.getByRole('listbox', { name: text.timeline });
        await timeline.getByRole('option').first().waitFor();
        const rows = await timeline.getByRole('option').allTextContents();
        assert.equal(rows.length, 2);
        assert.ok(
          rows[0].startsWith(text.manual) &&
            rows[0].includes(text.local) &&
            rows[0].includes(text.edits),
          rows[0],
        );
        assert.ok(rows[1].startsWith(text.imported), rows[1]);
        await dialog.getByText(text.changeOf(1, 2)).waitFor();

        // The group's change of the card: the import's version before, the second edit's after.
        const field = dialog.locator('.history-field', {
          hasText: text.cardTitle,
        });
        assert.equal(await field.locator('del').textContent(), 'Ledger');
        assert.equal(await field.locator('ins').textContent(), 'Ledger rules');
        await dialog.getByRole('heading', { name: text.textChanges }).waitFor();
        assert.deepEqual(
          await dialog.locator('.diff-removed .diff-text').allTextContents(),
          ['Entries are posted once.'],
        );
        assert.deepEqual(
          await dialog.locator('.diff-added .diff-text').allTextContents(),
          ['Entries are posted exactly once.', 'Corrections are new entries.'],
        );
        await shot(page, `history-compare-${language}-${colorScheme}`);
        await dialog.getByRole('tab', { name: text.before }).click();
        await dialog
          .locator('.history-version', { hasText: 'Entries are posted once.' })
          .waitFor();

        // The import made both cards.
        await dialog.getByRole('button', { name: text.older }).click();
        await dialog.getByText(text.changeOf(2, 2)).waitFor();
        await dialog.getByText(text.added).waitFor();

        // Narrowed to one card the timeline keeps the changes touching it.
        await dialog.getByRole('radio', { name: text.cardScope }).click();
        await page.getByRole('dialog', { name: text.cardHistory }).waitFor();
        assert.equal(await timeline.getByRole('option').count(), 2);
        await shot(page, `history-card-${language}-${colorScheme}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        assert.deepEqual(errors, []);
      });

      // A leaf's body edit pins its (empty) child list; the comparison shows no connections row.
      test(`a leaf's body edit shows no connections change (${language}, ${colorScheme})`, async () => {
        const text = TEXTS[language];
        const base = await mkdtemp(join(tmpdir(), 'mirrowlane-history-'));
        folders.push(base);
        const projectId = `history-leaf-${language}`;
        const map = {
          schemaVersion: 1,
          projectId,
          title: 'Ledger',
          rootCardId: 'root',
          cards: [
            { id: 'root', title: 'Ledger', body: 'Entries.', children: ['post'] },
            { id: 'post', title: 'Posting', body: 'Posting checks the period.' },
          ],
        };
        const mapPath = join(base, 'map.json');
        await writeFile(mapPath, JSON.stringify(map));
        let stored;
        const { page, errors } = await freshPage(language, {
          colorScheme,
          args: ['import', mapPath],
          beforeOpen: async (program) => {
            for (let tries = 0; tries < 200; tries++) {
              const list = await callProgram(program, 'list_projects', {});
              if (list.some((project) => project.id === projectId)) break;
              await new Promise((resolve) => setTimeout(resolve, 25));
            }
            const view = await callProgram(program, 'edit_card', {
              id: projectId,
              cardId: 'post',
              title: 'Posting',
              body: 'Posting checks the open period.',
            });
            stored = view.project.cards.find((card) => card.id === 'post');
          },
        });
        assert.deepEqual(stored.children, []);
        await page.locator('.library-open[aria-current="true"]').waitFor();
        await page.getByRole('button', { name: text.open }).click();
        const dialog = page.getByRole('dialog', { name: text.title });
        await dialog.getByRole('heading', { name: text.textChanges }).waitFor();
        assert.equal(await dialog.locator('.history-field', { hasText: text.connections }).count(), 0);
        assert.deepEqual(await dialog.locator('.diff-added .diff-text').allTextContents(), ['Posting checks the open period.']);
        assert.deepEqual(errors, []);
      });
    }
  },
);
