// The page's types of the commands' answers against what the real program answers: for each
// command of the table the answer (or each element of a list answer) has every key its type
// requires and no key the type does not name. The types are read from the front-end's source,
// so a key renamed on either side fails here.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callProgram, programPath, startAiFakes, startProgram } from './harness.mjs';

const ts = createRequire(import.meta.url)('../../frontend/node_modules/typescript');
const SOURCES = ['backend/types.ts', 'mcp/mcpDirectory.ts', 'history/historyRules.ts'];

// Every interface of the page's sources by name: its keys, and whether each is optional.
function interfaces() {
  const found = new Map();
  for (const path of SOURCES) {
    const file = new URL(`../../frontend/src/${path}`, import.meta.url);
    const source = ts.createSourceFile(path, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
    for (const statement of source.statements) {
      if (!ts.isInterfaceDeclaration(statement)) continue;
      const keys = new Map();
      for (const member of statement.members)
        if (ts.isPropertySignature(member)) keys.set(member.name.getText(source), member.questionToken !== undefined);
      found.set(statement.name.text, keys);
    }
  }
  return found;
}

// The keys of `value` that `type` does not name, and those it requires that `value` lacks.
function keyMismatch(keys, value) {
  const present = Object.keys(value);
  const extra = present.filter((key) => !keys.has(key));
  const missing = [...keys].filter(([key, optional]) => !optional && !present.includes(key)).map(([key]) => key);
  return { extra, missing };
}

// A registry page of one server with an icon and one without, as the MCP Registry answers it.
const REGISTRY_PAGE = {
  servers: [
    {
      server: {
        name: 'com.weatherly/forecast',
        title: 'Weather forecasts',
        description: 'Forecasts for agents',
        websiteUrl: 'https://weatherly.com',
        icons: [{ src: 'https://registry.modelcontextprotocol.io/icon.png' }],
        remotes: [{ type: 'streamable-http', url: 'https://mcp.weatherly.com/mcp' }],
      },
    },
    { server: { name: 'io.example/plain', description: 'No icon', websiteUrl: 'https://plain.example.io' } },
  ],
  metadata: {},
};

describe('answers against their page types', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const types = interfaces();
  let program;
  let registry;
  let fakes;
  let base;

  before(async () => {
    registry = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(REGISTRY_PAGE));
    });
    await new Promise((resolve) => registry.listen(0, '127.0.0.1', resolve));
    fakes = await startAiFakes();
    base = await mkdtemp(join(tmpdir(), 'mirrowlane-answers-'));
    const endpoints = join(base, 'endpoints.json');
    await writeFile(endpoints, JSON.stringify({ openai: fakes.provider, mcp_registry: `http://127.0.0.1:${registry.address().port}` }));
    const env = { MIRROWLANE_ENDPOINTS: endpoints, OPENAI_API_KEY: 'sk-e2e-answers' };
    for (const name of Object.keys(process.env)) if (name.endsWith('_API_KEY') && !(name in env)) env[name] = '';
    program = await startProgram(programPath, { env });
  });
  after(async () => {
    await program?.stop();
    await new Promise((resolve) => registry?.close(resolve));
    await fakes?.stop();
    if (base) await rm(base, { recursive: true, force: true });
  });

  const call = (command, args = {}) => callProgram(program, command, args);
  const browse = () => call('mcp_browse', { source: 'registry', query: '', cursor: null, refresh: false });
  // Each case: the command, its answer (a list, or the one answer in a list) and the type of each
  // element. They run in order: the server list and the history read what the cases before made.
  const CASES = [
    {
      command: 'mcp_add',
      type: 'McpServerView',
      answer: () => call('mcp_add', { input: { name: 'Local', transport: { type: 'stdio', command: 'node', args: ['server.js'] } } }),
    },
    {
      command: 'mcp_add',
      type: 'McpServerView',
      answer: () => call('mcp_add', { input: { name: 'Remote', transport: { type: 'http', url: 'http://127.0.0.1:9/mcp' } } }),
    },
    { command: 'mcp_servers', type: 'McpServerView', answer: () => call('mcp_servers') },
    { command: 'mcp_catalog', type: 'CatalogEntry', answer: () => call('mcp_catalog') },
    { command: 'mcp_browse', type: 'McpDirectoryRecord', answer: async () => [await browse()] },
    // One listing with icons and one without.
    { command: 'mcp_browse', type: 'McpListingRecord', answer: async () => (await browse()).items, count: 2 },
    { command: 'chatgpt_status', type: 'ChatGptAccounts', answer: async () => [await call('chatgpt_status')] },
    {
      command: 'ai_models',
      type: 'ModelRecord',
      answer: async () => {
        await fakes.reply({ data: [{ id: 'gpt-5' }, { id: 'gpt-plain' }] });
        return call('ai_models', { provider: 'openai' });
      },
      count: 2,
    },
    {
      command: 'history_operation',
      type: 'HistoryOperation',
      answer: async () => {
        const { project } = await call('open_demo', { language: 'en' });
        const card = project.cards[0];
        await call('edit_card', { id: project.projectId, cardId: card.id, title: card.title, body: 'Edited for the answers test.' });
        const [latest] = await call('project_history', { id: project.projectId });
        return [await call('history_operation', { id: project.projectId, operation: latest.id, cardId: null })];
      },
    },
    {
      command: 'project_history',
      type: 'HistoryEntry',
      answer: async () => call('project_history', { id: (await call('list_projects'))[0].id }),
    },
  ];

  for (const { command, type, answer, count } of CASES)
    test(`${command} answers ${type}`, async () => {
      const keys = types.get(type);
      assert.ok(keys, `the page has no interface ${type}`);
      const values = await answer();
      assert.ok(Array.isArray(values) && values.length > 0, `an answer to check: ${JSON.stringify(values)}`);
      if (count !== undefined) assert.equal(values.length, count);
      for (const value of values) assert.deepEqual(keyMismatch(keys, value), { extra: [], missing: [] }, JSON.stringify(value));
    });
});
