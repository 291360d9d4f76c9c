#!/usr/bin/env node
// Writes src/i18n/backendMessages.json, the table of the back-end's messages with their English,
// from the Markdown text that holds the message table.
//
//   node scripts/extract-message-table.mjs TABLE.md [MORE.md ...]
//
// TABLE.md holds the table as the bullet list under its "Back-end message translation table"
// heading: `- "Russian"` or `- "Russian" (English: "English")`, in table order. A row without
// English takes the English that any of the given files pairs with the same Russian text in the
// form `"Russian" (English: "English")`, else our own wording from message-table-english.json.
// The rows of message-table-more.json (the back-end's other texts, with our English) follow the
// table's rows. It runs at development time only; the build and the tests read the written JSON.

import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const output = join(here, "..", "src", "i18n", "backendMessages.json");
const ownEnglishFile = join(here, "message-table-english.json");
const moreRowsFile = join(here, "message-table-more.json");

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: extract-message-table.mjs TABLE.md [MORE.md ...]");
  process.exit(2);
}

function fail(message) {
  console.error(`extract-message-table: ${message}`);
  process.exit(1);
}

// The lines of the table's section: from its heading to the next top-level heading.
function tableSection(text) {
  const lines = text.split("\n");
  const start = lines.findIndex((line) => /^# .*: Back-end message translation table$/.test(line));
  if (start < 0) return null;
  let end = lines.findIndex((line, i) => i > start && line.startsWith("# "));
  if (end < 0) end = lines.length;
  const section = lines.slice(start, end);
  // The rows sit between the algorithm heading and the section after it.
  const from = section.findIndex((line) => line.startsWith("**Algorithms**"));
  const to = section.findIndex((line, i) => i > from && /^\*\*[^*]+\*\*$/.test(line));
  return section.slice(from, to < 0 ? undefined : to);
}

const ROW = /^- "([^"]*)"(?: \(English: "([^"]*)"\))?$/;
const TWIN = /"([^"\n]*)" \(English: "([^"\n]*)"\)/g;

const texts = files.map((file) => readFileSync(file, "utf8"));
const section = texts.map(tableSection).find((found) => found !== null);
if (!section) fail("no file holds the message table");

const rows = [];
for (const line of section) {
  if (!line.startsWith("- ")) continue;
  const match = ROW.exec(line);
  if (!match) fail(`unreadable row: ${line}`);
  rows.push({ ru: match[1], en: match[2] ?? null });
}

const twins = new Map();
for (const text of texts) {
  for (const [, ru, en] of text.matchAll(TWIN)) {
    if (!twins.has(ru)) twins.set(ru, new Set());
    twins.get(ru).add(en);
  }
}

const ownEnglish = JSON.parse(readFileSync(ownEnglishFile, "utf8"));
const usedOwn = new Set();
for (const row of rows) {
  if (row.en !== null) continue;
  const found = [...(twins.get(row.ru) ?? [])];
  if (found.length > 1) fail(`several English texts for "${row.ru}": ${found.map((en) => `"${en}"`).join(", ")}`);
  row.en = found[0] ?? null;
  if (row.en === null && Object.hasOwn(ownEnglish, row.ru)) {
    row.en = ownEnglish[row.ru];
    usedOwn.add(row.ru);
  }
  if (row.en === null) fail(`no English for "${row.ru}": add it to message-table-english.json`);
}
for (const ru of Object.keys(ownEnglish)) {
  if (!usedOwn.has(ru)) fail(`message-table-english.json has "${ru}", which no row without English uses`);
}
// The back-end's texts the table leaves out follow its rows, with our English.
for (const [ru, en] of JSON.parse(readFileSync(moreRowsFile, "utf8"))) rows.push({ ru, en });

const placeholders = (text) =>
  [...text.matchAll(/\{(\d+)\}/g)]
    .map((m) => Number(m[1]))
    .sort((a, b) => a - b)
    .join(",");
const seen = new Set();
for (const row of rows) {
  if (seen.has(row.ru)) fail(`"${row.ru}" appears twice`);
  seen.add(row.ru);
  if (placeholders(row.ru) !== placeholders(row.en)) fail(`placeholders differ: "${row.ru}" / "${row.en}"`);
}

const lines = rows.map((row) => "  " + JSON.stringify([row.ru, row.en]));
writeFileSync(output, "[\n" + lines.join(",\n") + "\n]\n");
console.log(`extract-message-table: ${rows.length} rows written to ${output}`);
