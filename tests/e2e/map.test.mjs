// The map canvas against the real headless program, on the example project, in both interface
// languages: the footer status, selecting cards, dragging a card, creating a card from the
// context menu, drawing a relation in pick mode and the remembered view across a reload.
// Screenshots go to MIRROWLANE_E2E_ARTIFACTS (default tests/e2e/artifacts).

import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { callInPage, eventually, programPath, programSuite } from './harness.mjs';


// A generated map of 12,000 cards, the root first, each level fanning out as a large real map's
// might: `make(n, parent)` makes the n-th card, which goes under `parent`.
function generatedTree(root, make) {
  const cards = [root];
  let level = [root];
  for (const fanOut of [30, 6, 8, 9]) {
    const next = [];
    for (const parent of level) {
      for (let k = 0; k < fanOut && cards.length < 12000; k++) {
        const card = make(cards.length, parent);
        parent.children.push(card.id);
        cards.push(card);
        next.push(card);
      }
    }
    level = next;
  }
  return cards;
}

const TEXTS = {
  ru: {
    projectId: 'orders-reference',
    openExample: 'Открыть пример',
    diagram: 'Схема',
    status: '8 карточек · слой 1',
    statusAfterCreate: '9 карточек · слой 1',
    root: 'Запрос → заказ → событие',
    first: 'Входящий запрос',
    second: 'Хранение заказов',
    third: 'События Kafka',
    selected: 'Выбрано — 2 карточки',
    clearSelection: 'Снять выделение',
    drag: 'Перетащить карточку',
    createCard: 'Создать карточку',
    cardTitle: 'Заголовок карточки',
    database: 'База данных',
    connect: 'Связать с карточкой',
    pickBanner: 'Выберите на холсте карточку для связи с «Хранение заказов»',
    editConnection: 'Настроить связь',
    connectionType: 'Тип связи',
    dependency: 'Зависимость',
    label: 'Подпись, необязательно',
    save: 'Сохранить',
    // The relation is kept on the card with the smaller id, seen from there.
    relationName: 'События Kafka · Хранение заказов · Зависимость · От второй к первой · пишет',
  },
  en: {
    projectId: 'orders-reference-en',
    openExample: 'Open example',
    diagram: 'Diagram',
    status: '8 cards · layer 1',
    statusAfterCreate: '9 cards · layer 1',
    root: 'Request → order → event',
    first: 'Incoming request',
    second: 'Order storage',
    third: 'Kafka events',
    selected: 'Selected — 2 cards',
    clearSelection: 'Clear selection',
    drag: 'Drag card',
    createCard: 'Create card',
    cardTitle: 'Card title',
    database: 'Database',
    connect: 'Connect to a card',
    pickBanner: 'Select a card on the canvas to connect to “Order storage”',
    editConnection: 'Edit connection',
    connectionType: 'Connection type',
    dependency: 'Dependency',
    label: 'Label, optional',
    save: 'Save',
    relationName: 'Kafka events · Order storage · Dependency · From second to first · пишет',
  },
};

describe('map canvas', { skip: programPath ? false : 'MIRROWLANE_BIN names no program in this build' }, () => {
  const { freshPage, shot } = programSuite();

  // A fresh program with the example open in the diagram view.
  async function exampleDiagram(language) {
    const { program, page, errors } = await freshPage(language, { colorScheme: language === 'ru' ? 'dark' : 'light' });
    await page.getByRole('button', { name: TEXTS[language].openExample }).click();
    await page.locator('.library-row').waitFor();
    await page.getByRole('radio', { name: TEXTS[language].diagram }).click();
    await page.locator('.map-card').first().waitFor();
    return { program, page, errors };
  }

  const card = (page, title) => page.locator('.map-card', { hasText: title });
  const stored = async (page, program, language) => (await callInPage(page, 'get_project', { id: TEXTS[language].projectId }, { token: program.token })).body.project;

  for (const [language, text] of Object.entries(TEXTS)) {
    test(`in ${language}: status, selection, drag and the remembered view`, async () => {
      const { program, page, errors } = await exampleDiagram(language);
      assert.equal(await page.locator('.map-status').textContent(), text.status);
      await page.getByRole('button', { name: language === 'ru' ? 'Показать всю карту' : 'Show entire map' }).click();
      await page.waitForTimeout(700);
      await shot(page, `map-${language}-overview`);

      // Ctrl-click selects two cards; the bar counts them.
      await card(page, text.first).click({ modifiers: ['Control'] });
      await card(page, text.second).click({ modifiers: ['Control'] });
      const bar = page.locator('.map-selection-bar');
      await bar.getByRole('button', { name: text.selected }).waitFor();
      assert.equal(await page.locator('.map-card.is-selected').count(), 2);
      await shot(page, `map-${language}-selection`);

      // The selection and the diagram view survive a reload.
      await page.reload();
      await bar.getByRole('button', { name: text.selected }).waitFor();
      assert.equal(await page.locator('.map-card.is-selected').count(), 2);
      const remembered = await page.evaluate((id) => JSON.parse(localStorage.getItem(`slatecue.project-view.${id}`)), text.projectId);
      assert.equal(remembered.mode, 'scheme');
      assert.equal(remembered.version, 2);
      assert.deepEqual([...remembered.selectedIds].sort(), ['http', 'store']);
      await bar.getByRole('button', { name: text.clearSelection }).click();
      await bar.waitFor({ state: 'detached' });

      // Dragging the grip stores the new place, moved by the pointer over the scale.
      const target = card(page, text.third);
      await target.hover();
      const before = await target.boundingBox();
      const grip = target.getByRole('button', { name: text.drag });
      const at = await grip.boundingBox();
      await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
      await page.mouse.down();
      await page.mouse.move(at.x + 40, at.y + 60, { steps: 4 });
      await page.mouse.move(at.x + 160, at.y + 120, { steps: 6 });
      await page.mouse.up();
      await page.locator('.map-status', { hasText: text.status }).waitFor();
      await page.waitForTimeout(300);
      const after = await target.boundingBox();
      const dx = 160 - at.width / 2;
      const dy = 120 - at.height / 2;
      assert.ok(Math.abs(after.x - before.x - dx) <= 2 && Math.abs(after.y - before.y - dy) <= 2, `card moved by ${after.x - before.x}, ${after.y - before.y}`);
      // The stored place is whole plane units, as far from the root card as the screen shows.
      const cards = (await stored(page, program, language)).cards;
      const moved = cards.find((c) => c.id === 'events').position;
      assert.equal(Number.isInteger(moved.x) && Number.isInteger(moved.y), true);
      const scale = after.width / 480;
      const rootBox = await card(page, text.root).boundingBox();
      const rootPlace = { x: (rootBox.x - after.x) / scale + moved.x, y: (rootBox.y - after.y) / scale + moved.y };
      assert.ok(Math.abs(rootPlace.x - 0) < 2 && Math.abs(rootPlace.y - 0) < 2, `root at ${rootPlace.x}, ${rootPlace.y}`);
      assert.deepEqual(errors, []);
    });

    test(`in ${language}: a card from the context menu and a relation from pick mode`, async () => {
      const { program, page, errors } = await exampleDiagram(language);
      await page.getByRole('button', { name: language === 'ru' ? 'Показать всю карту' : 'Show entire map' }).click();
      await page.waitForTimeout(600);

      // Right-click on empty canvas, "Create card", a title and an icon.
      const viewport = page.locator('.map-viewport');
      const box = await viewport.boundingBox();
      await page.mouse.click(box.x + box.width - 160, box.y + 90, { button: 'right' });
      await page.getByRole('menuitem', { name: text.createCard }).click();
      const form = page.getByRole('dialog', { name: text.createCard });
      await form.getByRole('textbox', { name: text.cardTitle }).fill('Кэш заказов');
      await form.getByRole('radio', { name: text.database }).click();
      await form.getByRole('button', { name: text.createCard }).click();
      await form.waitFor({ state: 'detached' });
      await page.locator('.map-status', { hasText: text.statusAfterCreate }).waitFor();
      const created = (await stored(page, program, language)).cards.find((c) => c.title === 'Кэш заказов');
      assert.match(created.id, /^card-[0-9a-f-]{36}$/);
      assert.equal(created.layerIcon, 'database');
      assert.equal(Number.isInteger(created.position.x), true);
      await card(page, 'Кэш заказов').waitFor();

      // "Connect to a card" on one card, a click on another, the form, save.
      const source = card(page, text.second);
      await source.hover();
      await source.getByRole('button', { name: text.connect }).click();
      await page.getByRole('status').filter({ hasText: text.pickBanner }).waitFor();
      await card(page, text.third).click();
      const link = page.getByRole('dialog', { name: text.editConnection });
      await link.getByRole('combobox', { name: text.connectionType }).selectOption('dependency');
      await link.getByRole('textbox', { name: text.label }).fill('пишет');
      await shot(page, `map-${language}-relation-form`);
      await link.getByRole('button', { name: text.save, exact: true }).click();
      await link.waitFor({ state: 'detached' });
      const relation = page.getByRole('button', { name: text.relationName });
      await relation.waitFor();
      const owner = (await stored(page, program, language)).cards.find((c) => c.id === 'events');
      assert.deepEqual(owner.relations, [{ target: 'store', kind: 'dependency', direction: 'reverse', label: 'пишет' }]);
      await page.waitForTimeout(400);
      await shot(page, `map-${language}-relation`);
      assert.deepEqual(errors, []);
    });
  }

  // The focused card as the rule scales it, with its action row above the footer; the shade;
  // the map's steps; a neighbour clicked where it shows; and the keys that give the focus back.
  test('in ru: focusing, stepping, the shade and the keys', async () => {
    const text = TEXTS.ru;
    const { page, errors } = await exampleDiagram('ru');
    const focused = page.locator(".map-card[aria-current='true']");
    const focusedTitle = async () => (await focused.locator('.map-card-title').textContent()).trim();
    await card(page, text.second).click();
    await page.getByRole('button', { name: 'Следующая карточка' }).waitFor();
    await page.getByRole('button', { name: 'Предыдущая карточка' }).waitFor();
    await page.waitForTimeout(900);
    // On a loaded machine the shade may still be fading in after that: it is measured once it
    // has settled at its opacity.
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.map-shade')).opacity === '0.72');

    const geometry = await page.evaluate(() => {
      const box = (element) => element.getBoundingClientRect();
      const viewport = box(document.querySelector('.map-viewport'));
      const card = box(document.querySelector(".map-card[aria-current='true']"));
      const footer = box(document.querySelector('.map-footer'));
      const actions = box(document.querySelector(".map-card[aria-current='true'] .map-card-actions"));
      const shade = getComputedStyle(document.querySelector('.map-shade'));
      return { viewport: { width: viewport.width, top: viewport.top }, card: { width: card.width, height: card.height }, footerTop: footer.top, actionsBottom: actions.bottom, shade: { opacity: shade.opacity, blur: shade.backdropFilter } };
    });
    const scale = geometry.card.width / 480;
    const focusHeight = geometry.footerTop - geometry.viewport.top - 24;
    const rule = Math.min(Math.min(550, 0.9 * geometry.viewport.width) / 480, focusHeight / (geometry.card.height / scale + 47));
    assert.ok(Math.abs(scale - rule) < 0.005, `scale ${scale}, the rule gives ${rule}`);
    assert.ok(geometry.actionsBottom <= geometry.footerTop, `actions end at ${geometry.actionsBottom}, the footer starts at ${geometry.footerTop}`);
    assert.equal(geometry.shade.opacity, '0.72');
    assert.match(geometry.shade.blur, /^blur\(/);
    await shot(page, 'map-ru-focused');

    // In the overview's sequence the next card is the next step, the previous one the step before.
    await page.getByRole('button', { name: 'Следующая карточка' }).click();
    await focused.filter({ hasText: text.third }).waitFor();
    await page.getByRole('button', { name: 'Предыдущая карточка' }).click();
    await focused.filter({ hasText: text.second }).waitFor();
    await page.waitForTimeout(700);

    // A neighbour under the shade takes a click on a part of it that shows.
    const point = await page.evaluate((title) => {
      const viewport = document.querySelector('.map-viewport').getBoundingClientRect();
      const covering = document.querySelector(".map-card[aria-current='true']").getBoundingClientRect();
      const target = [...document.querySelectorAll('.map-card')].find((element) => element.querySelector('.map-card-title')?.textContent.trim() === title);
      const box = target.getBoundingClientRect();
      for (let y = Math.max(box.top, viewport.top) + 4; y < Math.min(box.bottom, viewport.bottom) - 4; y += 6) {
        for (let x = Math.max(box.left, viewport.left) + 4; x < Math.min(box.right, viewport.right) - 4; x += 6) {
          const inside = x >= covering.left && x <= covering.right && y >= covering.top && y <= covering.bottom;
          if (!inside && document.elementFromPoint(x, y)?.closest('.map-card') === target) return { x, y };
        }
      }
      return null;
    }, text.first);
    assert.ok(point, 'the neighbour shows somewhere');
    await page.mouse.click(point.x, point.y);
    await focused.filter({ hasText: text.first }).waitFor();

    // One Escape closes the details and keeps the focused card.
    await page.getByRole('button', { name: 'Сведения о карточке' }).click();
    const panel = page.getByRole('complementary', { name: 'Сведения о карточке' });
    await panel.waitFor();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await focusedTitle(), text.first);

    // Escape in the card menu gives the focus back to the card.
    await focused.focus();
    await page.keyboard.press('Shift+F10');
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.map-card')?.dataset.cardId), 'http');

    // Tab stays inside a dialog; closing it gives the focus back to the button that opened it.
    const search = page.getByRole('button', { name: 'Найти карточку (Ctrl+F / ⌘F)' });
    await search.click();
    const dialog = page.getByRole('dialog', { name: 'Найти карточку' });
    await dialog.waitFor();
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null), true, `Tab ${i} left the dialog`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await search.evaluate((element) => element === document.activeElement), true);
    assert.deepEqual(errors, []);
  });

  // The smallest window: the trail gives way before the top-bar actions, the library scrolls
  // with the sidebar's footer in view, the map footer keeps to one row, details do not scroll
  // the shell, and a notice stands above the footer.
  test('in ru at 760x560: the shell keeps its parts in place', async () => {
    const text = TEXTS.ru;
    const { program, page, errors } = await exampleDiagram('ru');
    const oneRow = () =>
      page.evaluate(() => {
        const tools = [...document.querySelectorAll('.map-tools > button')].map((button) => button.getBoundingClientRect());
        const bar = document.querySelector('.map-toolbar').getBoundingClientRect();
        return tools.length > 0 && tools.every((box) => box.top === tools[0].top && box.right <= bar.right) && bar.height < 56;
      });
    assert.equal(await oneRow(), true, 'the footer is one row at 1320 px');

    for (let i = 0; i < 14; i++) {
      await callInPage(page, 'create_project', { path: null, title: `Проект с длинным названием номер ${i + 1}`, edit: { cards: [{ id: 'overview', title: `Карточка ${i + 1}`, icon: 'component', position: { x: 0, y: 0 } }] }, language: 'ru' }, { token: program.token });
    }
    await page.setViewportSize({ width: 760, height: 560 });
    await page.reload();
    await page.locator('.map-card').first().waitFor();
    await page.locator('.library-row').nth(14).waitFor();
    for (const title of [text.first, 'Создание заказа', 'Публикация OrderCreated']) {
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press('Control+f');
      const dialog = page.getByRole('dialog', { name: 'Найти карточку' });
      await dialog.getByRole('searchbox').fill(title);
      await dialog.locator('.card-search-result').first().click();
      await page.locator(".map-card[aria-current='true']", { hasText: title }).waitFor();
    }
    await page.waitForTimeout(700);
    const shell = await page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const list = document.querySelector('.library-list');
      return {
        trailRight: box('.trail').right,
        actionsLeft: box('.topbar-actions').left,
        trailStart: document.querySelector('.trail li')?.textContent,
        footerBottom: box('.sidebar-footer').bottom,
        listScrolls: list.scrollHeight > list.clientHeight && getComputedStyle(list).overflowY === 'auto',
      };
    });
    assert.ok(shell.trailRight <= shell.actionsLeft, `trail ends at ${shell.trailRight}, the actions start at ${shell.actionsLeft}`);
    assert.equal(shell.trailStart, '…');
    assert.ok(shell.footerBottom <= 560, `the sidebar footer ends at ${shell.footerBottom}`);
    assert.equal(shell.listScrolls, true);
    assert.equal(await oneRow(), true, 'the footer is one row at 760 px');
    await shot(page, 'map-ru-760');

    // Whatever does not fit is in the footer's menu.
    const more = page.getByRole('button', { name: 'Другие действия' });
    if ((await more.count()) > 0) {
      await more.click();
      await page.getByRole('menu', { name: 'Другие действия' }).waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await more.evaluate((element) => element === document.activeElement), true);
    }

    await page.getByRole('button', { name: 'Сведения о карточке' }).or(page.getByRole('menuitem', { name: 'Сведения о карточке' })).first().click().catch(async () => {
      await more.click();
      await page.getByRole('menuitem', { name: 'Сведения о карточке' }).click();
    });
    await page.getByRole('complementary', { name: 'Сведения о карточке' }).waitFor();
    const scrolled = await page.evaluate(() => [document.scrollingElement, ...document.querySelectorAll('*')].filter((element) => element.scrollTop !== 0 || element.scrollLeft !== 0).map((element) => element.className));
    assert.deepEqual(scrolled, []);
    await page.keyboard.press('Escape');

    // The document dialog from the selection bar fits the small window, its save button in view.
    await page.locator(".map-card[aria-current='true']").click({ modifiers: ['Control'] });
    await page.locator('.map-selection-bar').getByRole('button', { name: 'Создать документ' }).click();
    const dialog = page.getByRole('dialog', { name: 'Документ по карточкам' });
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 560 && box.x >= 0 && box.x + box.width <= 760, JSON.stringify(box));
    const save = await dialog.getByRole('button', { name: 'Сохранить файл', exact: true }).boundingBox();
    assert.ok(save.y + save.height <= box.y + box.height, JSON.stringify(save));
    await shot(page, 'map-ru-760-document');
    assert.deepEqual(errors, []);
  });
  // A map large enough to be laid out on the page's worker: the cards around the root stand
  // exactly where the page's own thread puts them when the page has no workers.
  test('a large map: the worker lays it out as the page itself would', async () => {
    const dir = await mkdtemp(join(tmpdir(), 'mirrowlane-large-map-'));
    try {
      const cards = generatedTree({ id: 'root', title: 'Root', body: 'The map', children: [] }, (n, parent) => {
        const card = { id: `c${n}`, title: `Card ${n}`, body: 'word '.repeat(1 + (n % 40)).trim(), children: [] };
        // Some cards run their first children as a sequence.
        if (n % 5 === 0) card.sequence = [];
        if (parent.sequence && parent.sequence.length < 3) parent.sequence.push(card.id);
        return card;
      });
      for (const card of cards) if (card.sequence?.length === 0) delete card.sequence;
      const mapPath = join(dir, 'large.json');
      await writeFile(mapPath, JSON.stringify({ schemaVersion: 1, projectId: 'large-map', title: 'Large map', rootCardId: 'root', cards }));

      const drawn = async (withWorker) => {
        const { page, errors } = await freshPage('en', {
          args: ['import', mapPath],
          beforeLoad: withWorker ? undefined : (p) => p.addInitScript(() => delete globalThis.Worker),
        });
        const workers = [];
        page.on('worker', (worker) => workers.push(worker.url()));
        await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 30000 });
        await page.getByRole('radio', { name: 'Diagram' }).click();
        await page.locator('.map-card').first().waitFor({ timeout: 30000 });
        await page.locator('.map-viewport:not([aria-busy])').waitFor({ timeout: 60000 });
        // Zoomed out round the root, far enough for dozens of cards.
        await page.mouse.move(660, 430);
        await page.keyboard.down('Control');
        for (let turn = 0; turn < 14; turn++) await page.mouse.wheel(0, 240);
        await page.keyboard.up('Control');
        await page.waitForTimeout(800);
        await page.locator('.map-viewport:not([aria-busy])').waitFor({ timeout: 60000 });
        const places = await page.locator('.map-card').evaluateAll((nodes) =>
          nodes.map((node) => `${node.dataset.cardId} ${node.style.transform}`).sort(),
        );
        assert.deepEqual(errors, []);
        return { places, workers };
      };
      const onWorker = await drawn(true);
      const onPage = await drawn(false);
      assert.equal(onWorker.workers.length, 1);
      assert.match(onWorker.workers[0], /layout\.worker/);
      assert.deepEqual(onPage.workers, []);
      assert.ok(onWorker.places.length > 40, `${onWorker.places.length} cards drawn`);
      assert.ok(onWorker.places.some((place) => place.startsWith('root ')));
      assert.deepEqual(onWorker.places, onPage.places);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  // A map the user has dragged into shape: every card carries its stored place. Its first view
  // fits the whole map, so every card is near the view; only the ones nearest the view's centre
  // become elements, each at its stored place, the others are drawn as boxes.
  test('a large map with stored places mounts a few hundred cards, each at its place', async () => {
    const dir = await mkdtemp(join(tmpdir(), 'mirrowlane-placed-map-'));
    try {
      const cards = generatedTree({ id: 'root', title: 'Root', body: 'The map', children: [], position: { x: 0, y: 0 } }, (n) => ({
        id: `c${n}`,
        title: `Card ${n}`,
        body: 'word '.repeat(1 + (n % 7)).trim(),
        children: [],
        position: { x: (n % 110) * 560, y: Math.floor(n / 110) * 240 },
      }));
      const mapPath = join(dir, 'placed.json');
      await writeFile(mapPath, JSON.stringify({ schemaVersion: 1, projectId: 'placed-map', title: 'Placed map', rootCardId: 'root', cards }));
      const stored = new Map(cards.map((card) => [card.id, `translate(${card.position.x}px, ${card.position.y}px)`]));

      const { page, errors } = await freshPage('en', { args: ['import', mapPath] });
      await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 30000 });
      await page.getByRole('radio', { name: 'Diagram' }).click();
      await page.locator('.map-card').first().waitFor({ timeout: 30000 });
      await page.locator('.map-viewport:not([aria-busy])').waitFor({ timeout: 60000 });
      await page.waitForTimeout(500);
      const mounted = () => page.locator('.map-card').evaluateAll((nodes) => nodes.map((node) => [node.dataset.cardId, node.style.transform]));
      const check = async (what) => {
        const places = await mounted();
        assert.ok(places.length >= 100 && places.length < 1000, `${what}: ${places.length} cards mounted`);
        for (const [id, transform] of places) assert.equal(transform, stored.get(id), `${what}: ${id}`);
        return places;
      };
      const whole = await check('the whole map');
      // The mounted ones are the middle of the map, not its first cards.
      assert.ok(!whole.some(([id]) => id === 'root'), 'the root, in a corner, is drawn as a box');
      // Panning the whole map along keeps the count, with other cards mounted.
      await page.mouse.move(700, 430);
      for (let turn = 0; turn < 4; turn++) await page.mouse.wheel(40, 0);
      await page.waitForTimeout(600);
      const panned = await check('panned');
      assert.notDeepEqual(panned.map(([id]) => id).sort(), whole.map(([id]) => id).sort());
      // Zoomed in on the middle, the cards there stand where they were stored too.
      await page.keyboard.down('Control');
      for (let turn = 0; turn < 10; turn++) await page.mouse.wheel(0, -240);
      await page.keyboard.up('Control');
      await page.waitForTimeout(800);
      const places = await mounted();
      assert.ok(places.length > 0 && places.length < 500, `${places.length} cards mounted close up`);
      for (const [id, transform] of places) assert.equal(transform, stored.get(id), id);
      assert.equal(await page.locator('.map-viewport[aria-busy]').count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  // The page's layout worker, its results held back while `layoutHeld` is set and handed on by
  // `releaseLayout()`: the page goes on as though the worker were still at work.
  const holdLayout = (page) =>
    page.addInitScript(() => {
      const Native = globalThis.Worker;
      const held = [];
      globalThis.layoutHeld = true;
      globalThis.releaseLayout = () => {
        globalThis.layoutHeld = false;
        for (const deliver of held.splice(0)) deliver();
      };
      globalThis.Worker = class extends Native {
        addEventListener(type, listener, options) {
          if (type !== 'message') return super.addEventListener(type, listener, options);
          const deliver = (event) => (typeof listener === 'function' ? listener.call(this, event) : listener.handleEvent(event));
          return super.addEventListener(type, (event) => (globalThis.layoutHeld ? held.push(() => deliver(event)) : deliver(event)), options);
        }
      };
    });

  // A card asked for while the worker lays the map out (found by the search, so the route ends
  // at it) is focused and in view once the layout that places it is back: a far card while the
  // first layout runs, and a card just made while the map is laid out again with it.
  test('a large map: a card asked for during its layout takes the focus once it is laid out', async () => {
    const dir = await mkdtemp(join(tmpdir(), 'mirrowlane-pending-focus-'));
    try {
      const cards = generatedTree({ id: 'root', title: 'Root', body: 'The map', children: [] }, (n) => ({
        id: `c${n}`,
        title: `Card ${n}`,
        body: 'word',
        children: [],
      }));
      const mapPath = join(dir, 'pending.json');
      await writeFile(mapPath, JSON.stringify({ schemaVersion: 1, projectId: 'pending-map', title: 'Pending map', rootCardId: 'root', cards }));
      const { page, errors } = await freshPage('en', { args: ['import', mapPath], beforeLoad: holdLayout });
      await page.locator('.library-open[aria-current="true"]').waitFor({ timeout: 30000 });
      await page.getByRole('radio', { name: 'Diagram' }).click();
      await page.locator('.map-card').first().waitFor({ timeout: 30000 });

      const search = async (title) => {
        await page.locator('.map-viewport').focus();
        await page.keyboard.press('Control+F');
        const field = page.getByRole('searchbox', { name: 'Card title, ID or text' });
        await field.fill(title);
        await page.locator('.card-search-result', { hasText: title }).first().waitFor();
        await field.press('Enter');
        await field.waitFor({ state: 'detached' });
      };
      const focusedInView = async (id, what) => {
        const card = page.locator(`.map-card[data-card-id="${id}"][aria-current="true"]`);
        await card.waitFor({ timeout: 30000 });
        const view = await page.locator('.map-viewport').boundingBox();
        // Once the camera has come to rest there.
        let box = null;
        await eventually(
          async () => {
            box = await card.boundingBox();
            return box.x >= view.x && box.x + box.width <= view.x + view.width && box.y >= view.y && box.y < view.y + view.height;
          },
          { timeoutMs: 10000, what: `${what} in view` },
        ).catch(() => assert.fail(`${what}: ${JSON.stringify({ box, view })}`));
      };

      // The first layout still runs: the far card is not there yet.
      assert.equal(await page.locator('.map-viewport[aria-busy="true"]').count(), 1);
      await search('Card 11999');
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.map-card[data-card-id="c11999"]').count(), 0);
      await page.evaluate(() => globalThis.releaseLayout());
      await page.locator('.map-viewport:not([aria-busy])').waitFor({ timeout: 60000 });
      await focusedInView('c11999', 'the far card');

      // A card made now is laid out with the map again; the search finds it meanwhile. (The
      // focused card's measured height is laid out first.)
      await page.waitForTimeout(1000);
      await page.locator('.map-viewport:not([aria-busy])').waitFor({ timeout: 60000 });
      await page.evaluate(() => (globalThis.layoutHeld = true));
      await page.locator('.map-footer').getByRole('button', { name: 'Create card' }).click();
      const form = page.getByRole('dialog', { name: 'Create card' });
      await form.getByRole('textbox', { name: 'Card title' }).fill('Freshly made');
      await form.getByRole('button', { name: 'Create card' }).click();
      await form.waitFor({ state: 'detached' });
      await page.locator('.map-viewport[aria-busy="true"]').waitFor();
      await search('Freshly made');
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.map-card', { hasText: 'Freshly made' }).count(), 0);
      await page.evaluate(() => globalThis.releaseLayout());
      await page.locator('.map-viewport:not([aria-busy])').waitFor({ timeout: 60000 });
      const made = await page.locator('.map-card', { hasText: 'Freshly made' }).getAttribute('data-card-id', { timeout: 30000 });
      await focusedInView(made, 'the card just made');
      assert.deepEqual(errors, []);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
});
