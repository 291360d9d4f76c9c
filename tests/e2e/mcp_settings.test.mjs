// The MCP servers of the settings against the real program and the reference server
// (server-everything, run by node over stdio): add it, test it, remove it.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { programPath, programSuite } from './harness.mjs';

const EVERYTHING = fileURLToPath(
  new URL('../mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url),
);

const TEXTS = {
  ru: {
    settings: 'Настройки',
    empty: 'Подключённых серверов пока нет.',
    add: 'Добавить сервер',
    name: 'Название сервера',
    command: 'Команда запуска',
    args: 'Аргументы, по одному на строку',
    test: 'Проверить подключение',
    remove: 'Удалить сервер',
  },
  en: {
    settings: 'Settings',
    empty: 'No servers connected yet.',
    add: 'Add server',
    name: 'Server name',
    command: 'Launch command',
    args: 'Arguments, one per line',
    test: 'Test connection',
    remove: 'Remove server',
  },
};

const skip = !programPath
  ? 'MIRROWLANE_BIN names no program in this build'
  : !existsSync(EVERYTHING)
    ? 'server-everything is not installed (scripts/setup installs it under tests/mcp)'
    : false;

describe('MCP servers in the settings', { skip }, () => {
  const { freshPage, shot } = programSuite();
  const runs = [
    { language: 'en', colorScheme: 'light', viewport: { width: 1920, height: 1080 } },
    { language: 'ru', colorScheme: 'dark', viewport: { width: 760, height: 560 } },
  ];
  for (const { language, colorScheme, viewport } of runs) {
    it(`adds the reference server, lists its tools and removes it (${language}, ${colorScheme}, ${viewport.width}x${viewport.height})`, async () => {
      const t = TEXTS[language];
      const { page, errors } = await freshPage(language, { colorScheme });
      await page.setViewportSize(viewport);
      await page.getByRole('button', { name: t.settings, exact: true }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText(t.empty).waitFor();

      await dialog.getByRole('button', { name: t.add }).click();
      await dialog.getByLabel(t.name).fill('Everything');
      await dialog.getByLabel(t.command).fill(process.execPath);
      await dialog.getByLabel(t.args).fill(`${EVERYTHING}\nstdio\n`);
      await dialog.locator('.mcp-form button[type="submit"]').click();
      const row = dialog.locator('.provider-row[data-mcp-server]', { hasText: 'Everything' });
      await row.waitFor();
      assert.equal(await dialog.locator('.mcp-form').count(), 0);

      await row.getByRole('button', { name: t.test }).click();
      const tools = row.locator('.mcp-tools');
      await tools.waitFor({ timeout: 60000 });
      const names = (await tools.textContent()).split(', ');
      for (const tool of ['echo', 'get-env']) assert.ok(names.includes(tool), names.join(', '));
      await row.scrollIntoViewIfNeeded();
      await shot(page, `mcp-settings-${language}-${colorScheme}`);

      await row.getByRole('button', { name: t.remove }).click();
      await dialog.getByText(t.empty).waitFor();
      assert.deepEqual(errors, []);
    });
  }
});
