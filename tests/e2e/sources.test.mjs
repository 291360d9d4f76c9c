// The sources panel against the real headless program, in both interface languages: a map whose
// cards cite a file of a linked folder and a web page; the panel lists them, shows the excerpt
// matching its snapshot, then the line differences once the file changes on disk, and keeps the
// card review checks of that version. Screenshots go to MIRROWLANE_E2E_ARTIFACTS.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, realpath, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { callProgram, programPath, programSuite } from './harness.mjs';

const TEXTS = {
  ru: {
    sources: 'Источники',
    close: 'Закрыть панель источников',
    filter: 'Файл, ссылка или карточка',
    files: 'Файлы',
    web: 'Веб',
    matches: 'Текст фрагмента совпадает со снимком.',
    reload: 'Перечитать файл',
    changes: 'Изменения',
    differs: 'Найдено отличие от снимка',
    added: 'Добавлено строк — 1',
    removed: 'Удалено строк — 1',
    recheck: 'Карточки, которые стоит перепроверить',
    reviewed: (done, all) => `Проверено ${done} из ${all}`,
    reviewedBox: (title) => `Карточка «${title}» проверена`,
    dependsOn: (title) => `Зависит от «${title}»`,
    back: 'К списку источников',
    openInChat: 'Открыть в чате',
    markAndReturn: 'Отметить и вернуться',
    allReviewed: 'Все карточки проверены',
    noMatch: 'Нет источников по этому запросу',
    lines: 'строки 5–7',
  },
  en: {
    sources: 'Sources',
    close: 'Close sources panel',
    filter: 'File, link, or card',
    files: 'Files',
    web: 'Web',
    matches: 'This excerpt matches the snapshot.',
    reload: 'Reload file',
    changes: 'Changes',
    differs: 'Difference from snapshot found',
    added: 'Lines added — 1',
    removed: 'Lines removed — 1',
    recheck: 'Cards to recheck',
    reviewed: (done, all) => `${done} of ${all} reviewed`,
    reviewedBox: (title) => `“${title}” has been reviewed`,
    dependsOn: (title) => `Depends on “${title}”`,
    back: 'Back to source list',
    openInChat: 'Open in Chat',
    markAndReturn: 'Mark reviewed and return',
    allReviewed: 'All cards reviewed',
    noMatch: 'No sources match your search',
    lines: 'lines 5–7',
  },
};

const fileLines = (changed) =>
  Array.from({ length: 30 }, (_, i) =>
    i === 5
      ? changed
        ? '  const total = sum(order.items, tax);'
        : '  const total = sum(order.items);'
      : `// line ${i + 1}`,
  );

describe(
  'sources panel',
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

    // A folder with one source file and a map citing lines 5–7 of it, imported at start and the
    // folder linked before the page opens.
    async function projectWithSources(language, colorScheme) {
      const base = await mkdtemp(join(tmpdir(), 'mirrowlane-sources-'));
      folders.push(base);
      const code = join(base, 'shop');
      await mkdir(join(code, 'src'), { recursive: true });
      const file = join(code, 'src', 'orders.ts');
      await writeFile(file, fileLines(false).join('\n') + '\n');
      const folderId =
        'folder-' +
        createHash('sha256')
          .update(await realpath(code))
          .digest('hex')
          .slice(0, 24);
      const excerpt = fileLines(false).slice(4, 7).join('\n');
      const map = {
        schemaVersion: 1,
        projectId: `sources-${language}`,
        title: 'Shop',
        rootCardId: 'root',
        cards: [
          {
            id: 'root',
            title: 'Orders',
            body: 'Totals are summed in one place; see [the guide](https://guide.example.org/totals).',
            children: ['billing'],
            sources: [
              {
                path: 'src/orders.ts',
                folderId,
                startLine: 5,
                endLine: 7,
                excerpt,
              },
            ],
          },
          {
            id: 'billing',
            title: 'Billing',
            body: 'Billing reads the total.',
            dependsOn: ['root'],
          },
        ],
      };
      const mapPath = join(base, 'map.json');
      await writeFile(mapPath, JSON.stringify(map));
      const opened = await freshPage(language, {
        colorScheme,
        args: ['import', mapPath],
        beforeOpen: (program) =>
          callProgram(program, 'bind_repository', {
            id: map.projectId,
            path: code,
          }),
      });
      await opened.page.locator('.library-open[aria-current="true"]').waitFor();
      return { ...opened, file };
    }

    for (const [language, colorScheme] of [
      ['ru', 'dark'],
      ['en', 'light'],
    ]) {
      test(`lists the evidence, compares a changed file and keeps review checks (${language}, ${colorScheme})`, async () => {
        const text = TEXTS[language];
        const { page, errors, file } = await projectWithSources(
          language,
          colorScheme,
        );
        await page
          .getByRole('button', { name: text.sources, exact: true })
          .click();
        const panel = page.getByRole('complementary', { name: text.sources });
        await panel.locator('.sources-row').first().waitFor();
        assert.deepEqual(
          await panel.locator('.sources-group').allTextContents(),
          [text.files, text.web],
        );
        assert.deepEqual(
          await panel.locator('.sources-row-label').allTextContents(),
          ['orders.ts', 'the guide'],
        );
        assert.equal(
          await panel.locator('.sources-row-address').first().textContent(),
          'shop/src/orders.ts',
        );
        await shot(page, `sources-catalog-${language}-${colorScheme}`);

        await panel
          .getByRole('searchbox', { name: text.filter })
          .fill('nothing-like-this');
        await panel.getByText(text.noMatch).waitFor();
        await panel
          .getByRole('searchbox', { name: text.filter })
          .fill('SRC\\orders');
        assert.deepEqual(
          await panel.locator('.sources-row-label').allTextContents(),
          ['orders.ts'],
        );

        // Unchanged on disk: the excerpt matches its snapshot.
        await panel.locator('.sources-row', { hasText: 'orders.ts' }).click();
        await panel.getByText(text.matches).waitFor();

        // Changed on disk: reading again shows the one changed line, marked inside.
        await writeFile(file, fileLines(true).join('\n') + '\n');
        await panel.getByRole('button', { name: text.reload }).click();
        await panel
          .getByRole('tab', { name: text.changes })
          .getByRole('img', { name: text.differs })
          .waitFor();
        await panel
          .locator('.diff-count-added', { hasText: text.added })
          .waitFor();
        await panel
          .locator('.diff-count-removed', { hasText: text.removed })
          .waitFor();
        assert.deepEqual(
          await panel.locator('.diff-removed .diff-text').allTextContents(),
          ['  const total = sum(order.items);'],
        );
        assert.deepEqual(
          await panel.locator('.diff-added .diff-text').allTextContents(),
          ['  const total = sum(order.items, tax);'],
        );
        assert.deepEqual(
          await panel.locator('.diff-mark-added').allTextContents(),
          [', tax'],
        );
        assert.deepEqual(
          await panel
            .locator('.diff-row')
            .evaluateAll((rows) =>
              rows.map((row) =>
                [...row.querySelectorAll('.diff-number')]
                  .map((n) => n.textContent)
                  .join('/'),
              ),
            ),
          ['5/5', '6/', '/6', '7/7'],
        );

        // The card citing this snapshot and the one depending on it are to be rechecked.
        const review = panel.getByRole('region', { name: text.recheck });
        await review.getByText(text.reviewed(0, 2)).waitFor();
        await review.getByText(text.dependsOn('Orders')).waitFor();
        await review
          .getByRole('checkbox', { name: text.reviewedBox('Orders') })
          .check();
        await review.getByText(text.reviewed(1, 2)).waitFor();
        await shot(page, `sources-diff-${language}-${colorScheme}`);

        // The check belongs to this version of the excerpt: it is there after reopening the entry.
        await panel.getByRole('button', { name: text.back }).click();
        await panel.locator('.sources-row', { hasText: 'orders.ts' }).click();
        await review.getByText(text.reviewed(1, 2)).waitFor();
        assert.equal(
          await review
            .getByRole('checkbox', { name: text.reviewedBox('Orders') })
            .isChecked(),
          true,
        );

        // Opening the unchecked card shows it in the chat view with the way back; marking it
        // there returns to the same entry with every card reviewed.
        await review
          .getByRole('button', { name: `${text.openInChat}: Billing` })
          .click();
        await panel.waitFor({ state: 'detached' });
        await page.locator('.reading-title', { hasText: 'Billing' }).waitFor();
        await page.getByRole('button', { name: text.markAndReturn }).click();
        await review.getByText(text.allReviewed).waitFor();
        assert.equal(
          await panel.locator('.sources-detail-title').textContent(),
          'orders.ts',
        );

        await page.getByRole('button', { name: text.close }).click();
        await panel.waitFor({ state: 'detached' });
        assert.deepEqual(errors, []);
      });
    }
  },
);
