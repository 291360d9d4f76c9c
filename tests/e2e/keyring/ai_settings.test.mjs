// The settings' AI connections against the provider and sign-in fakes: an OpenAI key, the
// OpenRouter browser sign-in (cancelled once, then approved), and a model and an effort chosen in
// the sidebar and kept by the program. Runs inside the private keyring session
// of tests/secrets/run.sh, so the keys land in a real keyring.

import assert from 'node:assert/strict';
import { readFile, writeFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, callProgram, eventually, launchBrowser, programPath, startAiFakes, startProgram } from '../harness.mjs';

const OPENAI_KEY = 'sk-e2e-openai-0123456789abcdef';

// Every address the program opened, from its opener log.
async function opened(log) {
  try {
    return (await readFile(log, 'utf8')).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

const waitFor = (check, what, timeoutMs = 15000) => eventually(check, { what, timeoutMs });

const TEXTS = {
  ru: {
    settings: 'Настройки',
    connect: 'Подключить',
    connected: 'Подключён',
    openRouter: 'Войти в OpenRouter',
    approve: 'Подтвердите вход в браузере.',
    cancel: 'Отмена',
    effort: 'Уровень размышлений',
    high: 'Высокий',
  },
  en: {
    settings: 'Settings',
    connect: 'Connect',
    connected: 'Connected',
    openRouter: 'Sign in to OpenRouter',
    approve: 'Approve the sign-in in your browser.',
    cancel: 'Cancel',
    effort: 'Reasoning effort',
    high: 'High',
  },
};

describe('AI connections in the settings', () => {
  let browser;
  let fakes;
  let root;
  before(async () => {
    browser = await launchBrowser();
    fakes = await startAiFakes();
    root = await mkdtemp(join(tmpdir(), 'mirrowlane-ai-e2e-'));
  });
  after(async () => {
    await browser?.close();
    fakes?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  const runs = [
    { language: 'ru', colorScheme: 'dark', viewport: { width: 1920, height: 1080 } },
    { language: 'en', colorScheme: 'light', viewport: { width: 760, height: 560 } },
  ];
  for (const { language, colorScheme, viewport } of runs) {
    it(`connects by key and by browser sign-in, and keeps the chosen model and effort (${language}, ${colorScheme}, ${viewport.width}x${viewport.height})`, async () => {
      const t = TEXTS[language];
      const endpoints = join(root, `endpoints-${language}.json`);
      const openerLog = join(root, `opened-${language}.txt`);
      await writeFile(endpoints, JSON.stringify({ openai: fakes.provider, openrouter: fakes.oauth }));
      const env = { MIRROWLANE_ENDPOINTS: endpoints, MIRROWLANE_OPENER_LOG: openerLog };
      for (const name of Object.keys(process.env)) if (name.endsWith('_API_KEY')) env[name] = '';
      const program = await startProgram(programPath, { env });
      const context = await browser.newContext({
        locale: language === 'ru' ? 'ru-RU' : 'en-US',
        colorScheme,
        viewport,
      });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      try {
        await page.goto(program.address);
        await page.locator('.start-heading').waitFor();
        const shot = (name) => page.screenshot({ path: join(artifacts, `ai-settings-${name}-${language}.png`) });

        await page.getByRole('button', { name: t.settings, exact: true }).click();
        const dialog = page.getByRole('dialog');
        const openai = dialog.locator('.provider-row[data-provider="openai"]');
        const openrouter = dialog.locator('.provider-row[data-provider="openrouter"]');

        // The key: typed, sent trimmed, never kept by the page.
        await openai.getByRole('button', { name: t.connect, exact: true }).click();
        await openai.locator('input[type="password"]').fill(`  ${OPENAI_KEY} `);
        await fakes.reply({ data: [{ id: 'gpt-5' }, { id: 'gpt-5.5' }] });
        await openai.locator('button[type="submit"]').click();
        await openai.getByText(t.connected, { exact: true }).waitFor();
        const connectRequest = (await fakes.requests()).findLast((r) => r.fake === 'provider');
        assert.equal(connectRequest.headers.authorization, `Bearer ${OPENAI_KEY}`);
        const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.documentElement.outerHTML);
        assert.equal(kept.includes(OPENAI_KEY), false);

        // A sign-in waits on the browser; cancelling it ends the wait quietly and connects nothing.
        const before = (await opened(openerLog)).length;
        await openrouter.getByRole('button', { name: t.openRouter }).click();
        await openrouter.getByText(t.approve).waitFor();
        await shot('waiting');
        await openrouter.getByRole('button', { name: t.cancel }).click();
        await openrouter.getByText(t.approve).waitFor({ state: 'detached' });
        await openrouter.getByRole('button', { name: t.openRouter }).waitFor();
        assert.equal(await openrouter.getByText(t.connected, { exact: true }).count(), 0);
        assert.equal(await openrouter.getByRole('alert').count(), 0);

        // The approved sign-in: the browser follows the opened address back to the program.
        await openrouter.getByRole('button', { name: t.openRouter }).click();
        const address = await waitFor(async () => (await opened(openerLog)).slice(before + 1)[0], 'the sign-in address');
        assert.ok(address.startsWith(`${fakes.oauth}/auth?`), address);
        const answer = await fetch(address);
        assert.equal(answer.status, 200);
        await openrouter.getByText(t.connected, { exact: true }).waitFor();
        assert.equal(await openrouter.getByRole('alert').count(), 0);
        await dialog.locator('.provider-row[data-provider="openai"]').scrollIntoViewIfNeeded();
        await shot('connected');
        await dialog.locator('.modal-close').click();
        await dialog.waitFor({ state: 'detached' });

        // The model and the effort, from the sidebar.
        await fakes.reply({ data: [{ id: 'gpt-5' }, { id: 'gpt-5.5' }] });
        await page.locator('.model-trigger').click();
        const popover = page.locator('.model-popover');
        await popover.locator('.model-option', { hasText: /^gpt-5$/ }).click();
        await popover.waitFor({ state: 'detached' });
        await page.locator('.model-trigger-name', { hasText: /^gpt-5$/ }).waitFor();
        await page.getByRole('button', { name: new RegExp(`^${t.effort}`) }).click();
        const slider = page.locator('.effort-slider');
        await slider.focus();
        await page.keyboard.press('End');
        await page.getByRole('button', { name: `${t.effort} · ${t.high}` }).waitFor();
        await shot('effort');
        await page.keyboard.press('Escape');

        // The choice is the back-end's, and the page shows it again after a reload.
        const chosen = await callProgram(program, 'get_settings', {});
        assert.deepEqual(
          [chosen.preferences.provider, chosen.preferences.model, chosen.preferences.effort],
          ['openai', 'gpt-5', 'high'],
        );
        await page.reload();
        await page.locator('.model-trigger-name', { hasText: /^gpt-5$/ }).waitFor();
        await page.getByRole('button', { name: `${t.effort} · ${t.high}` }).waitFor();
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
        await program.stop();
      }
    });
  }
});
