// The MCP directory browser and the MCP chat against the real program: the reference server
// (server-everything over stdio) added in the settings, the three directories played by a
// loopback fake on the program's directory endpoints (a registry with two pages, a README list
// of 30 servers, a README list that fails once), and the chat's model played by the scripted
// provider fake of tests/fakes/ai.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { artifacts, callProgram, launchBrowser, programPath, responsesText, startAiFakes, startProgram } from './harness.mjs';

const EVERYTHING = fileURLToPath(
  new URL('../mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url),
);
const COMMUNITY_PATH = '/modelcontextprotocol/servers/main/README.md';
const REMOTE_PATH = '/jaw9c/awesome-remote-mcp-servers/main/README.md';

const TEXTS = {
  ru: {
    settings: 'Настройки',
    add: 'Добавить сервер',
    name: 'Название сервера',
    command: 'Команда запуска',
    args: 'Аргументы, по одному на строку',
    browse: 'Обзор MCP',
    remoteDown: 'Источник Awesome Remote MCP Servers временно недоступен.',
    retry: 'Повторить',
    more: 'Показать ещё',
    connect: 'Подключить',
    install: 'Установить',
    connecting: 'Подключаем…',
    source: 'Источник',
    short: 'Поиск в MCP Registry начинается с трёх символов.',
    connectedTab: 'Подключённые',
    openChat: 'Открыть чат',
    composer: 'Что нужно сделать?',
    done: 'Выполнено',
    back: 'К каталогу MCP',
    backToChat: 'Вернуться в чат MCP',
    configure: 'Настроить MCP',
    search: 'Название сервера, репозиторий или задача',
  },
  en: {
    settings: 'Settings',
    add: 'Add server',
    name: 'Server name',
    command: 'Launch command',
    args: 'Arguments, one per line',
    browse: 'Browse MCP',
    remoteDown: 'Awesome Remote MCP Servers is temporarily unavailable.',
    retry: 'Retry',
    more: 'Show more',
    connect: 'Connect',
    install: 'Install',
    connecting: 'Connecting…',
    source: 'Source',
    short: 'Search MCP Registry with at least three characters.',
    connectedTab: 'Connected',
    openChat: 'Open chat',
    composer: 'What would you like to do?',
    done: 'Completed',
    back: 'Back to MCP directory',
    backToChat: 'Back to MCP chat',
    configure: 'Configure MCP',
    search: 'Server name, repository, or task',
  },
};

// The AI fakes' process: scripted replies and what the provider saw.
async function startFakes() {
  const fakes = await startAiFakes();
  return {
    ...fakes,
    // One model turn of the MCP chat: the JSON the chat asks the model to answer with.
    turn: (answer) =>
      fakes.expectOk(`sse 0 ${JSON.stringify(responsesText(JSON.stringify(answer)))}`),
  };
}

const communityReadme = () => {
  let text = '# Servers\n## Servers\n### Tools\n';
  for (let i = 0; i < 30; i++) text += `- [server-${100 + i}](https://s${i}.example.com) - number ${i}\n`;
  return text;
};
const registryPage = (cursor) =>
  cursor === 'page-2'
    ? {
        servers: [
          {
            server: {
              name: 'io.example/second',
              title: 'Second page server',
              description: 'From page two',
              websiteUrl: 'https://second.example.io',
            },
          },
        ],
        metadata: {},
      }
    : {
        servers: [
          {
            server: {
              name: 'com.weatherly/forecast',
              title: 'Weather forecasts',
              description: 'Forecasts for agents',
              websiteUrl: 'https://weatherly.com',
              remotes: [
                {
                  type: 'streamable-http',
                  url: 'https://mcp.weatherly.com/mcp',
                },
              ],
            },
          },
        ],
        metadata: { nextCursor: 'page-2' },
      };

// The three directories on one loopback origin; the remote list fails `failRemote` times.
async function startDirectory() {
  const seen = [];
  const state = { failRemote: 0 };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    seen.push(req.url);
    if (url.pathname === '/v0.1/servers') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(registryPage(url.searchParams.get('cursor'))));
    } else if (url.pathname === COMMUNITY_PATH) {
      res.writeHead(200, { ETag: '"c1"' });
      res.end(communityReadme());
    } else if (url.pathname === REMOTE_PATH && state.failRemote-- > 0) {
      res.writeHead(503);
      res.end('down');
    } else if (url.pathname === REMOTE_PATH) {
      res.writeHead(200, { ETag: '"r1"' });
      res.end(
        '## Servers\n### Notes\n- [Remote notes](https://notes.example.org) - Notes `https://mcp.notes.example.org/mcp`\n',
      );
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    seen,
    state,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const skip = !programPath
  ? 'MIRROWLANE_BIN names no program in this build'
  : !existsSync(EVERYTHING)
    ? 'server-everything is not installed (scripts/setup installs it under tests/mcp)'
    : false;

describe('MCP directory browser and MCP chat', { skip }, () => {
  let browser;
  let fakes;
  let directory;
  let root;
  const programs = [];
  before(async () => {
    browser = await launchBrowser();
    fakes = await startFakes();
    directory = await startDirectory();
    root = await mkdtemp(join(tmpdir(), 'mirrowlane-mcp-e2e-'));
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    for (const program of programs) await program.stop();
    fakes?.stop();
    await directory?.close();
    if (root) await rm(root, { recursive: true, force: true });
  });

  const runs = [
    {
      language: 'ru',
      colorScheme: 'dark',
      viewport: { width: 1920, height: 1080 },
    },
    {
      language: 'en',
      colorScheme: 'light',
      viewport: { width: 760, height: 560 },
    },
  ];
  for (const { language, colorScheme, viewport } of runs) {
    it(`browses the directories, pages, connects, and chats with the reference server's tools (${language}, ${colorScheme}, ${viewport.width}x${viewport.height})`, async () => {
      const t = TEXTS[language];
      const endpoints = join(root, `endpoints-${language}.json`);
      await writeFile(
        endpoints,
        JSON.stringify({
          openai: fakes.provider,
          mcp_registry: directory.origin,
          mcp_community: directory.origin,
          mcp_remote: directory.origin,
        }),
      );
      const env = {
        MIRROWLANE_ENDPOINTS: endpoints,
        OPENAI_API_KEY: 'sk-e2e-mcp-chat',
        MIRROWLANE_TEST_MCP_CONNECT_LIMIT_MS: '5000',
      };
      for (const name of Object.keys(process.env)) if (name.endsWith('_API_KEY') && !(name in env)) env[name] = '';
      directory.state.failRemote = 1;
      const program = await startProgram(programPath, { env });
      programs.push(program);
      await callProgram(program, 'set_model', {
        provider: 'openai',
        model: 'gpt-5',
      });
      const context = await browser.newContext({
        locale: language === 'ru' ? 'ru-RU' : 'en-US',
        colorScheme,
        viewport,
      });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      const shot = (name) =>
        page.screenshot({
          path: join(artifacts, `mcp-${name}-${language}-${colorScheme}.png`),
        });
      await page.goto(program.address);
      await page.locator('.start-heading, .library-row').first().waitFor();

      // The reference server, added by hand in the settings.
      await page.getByRole('button', { name: t.settings, exact: true }).click();
      const settings = page.getByRole('dialog');
      await settings.getByRole('button', { name: t.add }).click();
      await settings.getByLabel(t.name).fill('Everything');
      await settings.getByLabel(t.command).fill(process.execPath);
      await settings.getByLabel(t.args).fill(`${EVERYTHING}\nstdio\n`);
      await settings.locator('.mcp-form button[type="submit"]').click();
      await settings.locator('.provider-row[data-mcp-server]', { hasText: 'Everything' }).waitFor();
      const [server] = await callProgram(program, 'mcp_servers', {});
      const tools = await callProgram(program, 'mcp_probe', { id: server.id });
      const echo = tools.indexOf('echo');
      assert.ok(echo >= 0, tools.join(', '));

      // The directory: the catalog, the registry and the 30-server list; the remote list is down.
      await settings.getByRole('button', { name: t.browse }).click();
      const dialog = page.locator('.mcp-browser');
      await dialog.locator('[data-mcp-item="catalog:deepwiki"]').waitFor();
      await dialog.locator('[data-mcp-item="registry:com.weatherly/forecast"]').waitFor();
      await dialog.locator('[data-mcp-item^="community:"]').first().waitFor();
      await dialog.getByText(t.remoteDown).waitFor();
      assert.equal(await dialog.locator('[data-mcp-item^="community:"]').count(), 24);
      // The publisher's own domain names the registry listing's origin.
      assert.equal(
        await dialog
          .locator('[data-mcp-item="registry:com.weatherly/forecast"] .mcp-origin')
          .getAttribute('data-origin'),
        'publisher',
      );
      await shot('directory');

      // Show more: the next page of every source that has one.
      await dialog.getByRole('button', { name: t.more }).click();
      await dialog.locator('[data-mcp-item="registry:io.example/second"]').waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-mcp-item^="community:"]').length === 30);
      assert.equal(await dialog.getByRole('button', { name: t.more }).count(), 0);
      assert.ok(
        directory.seen.some((url) => url.includes('cursor=page-2')),
        directory.seen.join('\n'),
      );

      // The failed source again: its listing joins the results.
      await dialog.getByRole('button', { name: t.retry }).click();
      await dialog.getByText('Remote notes').waitFor();
      assert.equal(await dialog.getByText(t.remoteDown).count(), 0);

      // A listing's direct address goes to the back-end, whose refusal shows on the item.
      const weather = dialog.locator('[data-mcp-item="registry:com.weatherly/forecast"]');
      await weather.getByRole('button', { name: t.connect }).click();
      await weather.locator('.dialog-error').waitFor({ timeout: 30000 });

      // The catalog install shows its busy state while the back-end works, then its answer.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route('**/ipc/mcp_install', async (route) => {
        await held;
        await route.continue();
      });
      const deepwiki = dialog.locator('[data-mcp-item="catalog:deepwiki"]');
      await deepwiki.getByRole('button', { name: t.install }).click();
      await deepwiki.getByRole('button', { name: t.connecting }).waitFor();
      assert.equal(await dialog.locator('.modal-close').isDisabled(), true);
      await shot('installing');
      release();
      await deepwiki.locator('.dialog-error, .mcp-tools').first().waitFor({ timeout: 30000 });
      assert.equal(await dialog.locator('.modal-close').isDisabled(), false);

      // The registry with a query of two characters asks for three.
      await dialog.getByLabel(t.source).selectOption('registry');
      await dialog.getByLabel(t.search).fill('ab');
      await dialog.getByText(t.short).waitFor();

      // The connected server opens its chat, with that server checked.
      await dialog.getByRole('tab', { name: t.connectedTab }).click();
      await dialog.locator('.mcp-search').fill('EVERY');
      await dialog.locator(`[data-mcp-server="${server.id}"]`).getByRole('button', { name: t.openChat }).click();
      const chat = page.locator('.mcp-chat');
      await chat.waitFor();
      assert.equal(await page.locator('.mcp-browser').count(), 0, 'the browser is hidden');
      const box = chat.getByRole('checkbox', { name: 'Everything' });
      await box.waitFor();
      assert.equal(await box.isChecked(), true);

      await fakes.turn({
        toolIndex: echo,
        argumentsJson: JSON.stringify({ message: 'через чат' }),
        answer: '',
      });
      await fakes.turn({
        toolIndex: -1,
        argumentsJson: '{}',
        answer: 'The echo tool answered **через чат**.',
      });
      const composer = chat.getByLabel(t.composer);
      await composer.fill('Call echo, please');
      await composer.press('Enter');
      const answer = chat.locator('.mcp-chat-assistant:not(.mcp-chat-live)');
      await answer.locator('.markdown', { hasText: 'The echo tool answered' }).waitFor({ timeout: 30000 });
      assert.equal(await answer.locator('.mcp-event').textContent(), `Everything · echo · ${t.done}`);
      assert.equal(await chat.locator('.mcp-chat-user').textContent(), 'Call echo, please');
      const sent = (await fakes.requests()).filter((r) => r.fake === 'provider').slice(-2);
      assert.match(sent[1].body, /Echo: через чат/);
      await shot('chat');

      // Back to the directory: its state is kept and the focus returns to the button used.
      await chat.getByRole('button', { name: t.back }).click();
      await page.locator('.mcp-browser').waitFor();
      await page.waitForFunction(
        (id) => document.activeElement?.getAttribute('data-opener') === `server:${id}`,
        server.id,
      );
      assert.equal(await page.locator('.mcp-search').inputValue(), 'EVERY');

      // From the directory to the settings, a server's own chat there, and back from the settings
      // to the chat that opened them (the conversation is still there).
      await page.locator('.mcp-footer').getByRole('button', { name: t.settings }).click();
      const row = page.locator(`.provider-row[data-mcp-server="${server.id}"]`);
      await row.getByRole('button', { name: t.openChat }).click();
      await chat.waitFor();
      assert.equal(await chat.getByRole('button', { name: t.back }).count(), 0);
      assert.equal(await chat.locator('.mcp-chat-user').count(), 1);
      await chat.getByRole('button', { name: t.configure }).click();
      await row.waitFor();
      // The settings' first button leads back to the chat.
      const back = page.locator('.modal-body').locator('button').first();
      assert.equal(await back.textContent(), t.backToChat);
      await back.click();
      await chat.waitFor();
      assert.equal(await chat.locator('.mcp-chat-user').count(), 1);
      await chat.getByRole('button', { name: t.configure }).click();
      await row.waitFor();
      await page.keyboard.press('Escape');
      await chat.waitFor();
      await page.keyboard.press('Escape');
      await chat.waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
