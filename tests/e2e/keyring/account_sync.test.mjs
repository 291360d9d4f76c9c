// The account in the page, against the real program and the loopback account service fake
// (tests/fakes/account_sync_service.py), inside the keyring session of tests/secrets/run.sh:
// sign in through the fake's browser page and the deep link, sync, and a card conflict made
// from a second data folder resolved in the page; the focus in the dialogs a signed-in account
// opens (its profile, sharing a map, the card versions), walked as the other dialogs are.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { walkDialog } from '../dialog_walk.mjs';
import { artifacts, launchBrowser } from '../harness.mjs';
import { eventually, skip, startAccountFake, startDevice } from './account_fake.mjs';

const NAME = 'Дарья Лебедева';

describe('account and map sync in the page', { skip }, () => {
  let root;
  let fake;
  let browser;
  const programs = [];

  before(async () => {
    root = await mkdtemp(join(tmpdir(), 'mirrowlane-account-e2e-'));
    fake = await startAccountFake(root);
    browser = await launchBrowser();
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    for (const program of programs) await program.stop();
    fake?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  // A device: the program on its own data folder, with the fake as its account service.
  async function device(name) {
    const d = await startDevice(fake, root, name);
    programs.push(d.program);
    // Follows the sign-in page the program opened to the deep link the browser would be sent
    // to, and hands that to the running instance the way a second launch does.
    const finishSignIn = async (before) => {
      const page = await eventually(async () => (await d.opened())[before], { what: 'the sign-in page' });
      const reply = await fetch(page, { redirect: 'manual' });
      assert.equal(reply.status, 302, page);
      const link = reply.headers.get('location');
      assert.match(link, /^mirrowlane:\/\/account\/complete\?/);
      await d.launchWith(link);
    };
    return { ...d, finishSignIn };
  }

  // Opens a page on `d`'s program; resolves once start-up is done.
  async function openPage(d, { locale = 'ru-RU', colorScheme = 'dark' } = {}) {
    const context = await browser.newContext({ locale, colorScheme, viewport: { width: 1320, height: 860 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(d.program.address);
    await page.locator('.start-heading, .library-row').first().waitFor();
    return { page, errors, context };
  }

  // Signs `d` in through the browser page and the deep link, as the fake's test user.
  async function signIn(d) {
    const before = (await d.opened()).length;
    await d.call('account_start_browser_login', { language: 'ru' });
    await d.finishSignIn(before);
    await eventually(async () => (await d.call('account_profile'))?.id, { what: 'the sign-in' });
  }

  test('sign in through the browser, sync, and resolve a card conflict from another device', async () => {
    const a = await device('a');
    const context = await browser.newContext({ locale: 'ru-RU', colorScheme: 'dark', viewport: { width: 1320, height: 860 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(a.program.address);
    await page.locator('.start-heading, .library-row').first().waitFor();

    // Signed out: the badge offers the sign-in, and there is no sync button.
    const badge = page.locator('.account-badge');
    assert.equal(await badge.getAttribute('aria-label'), 'Войти в Mirrowlane');
    assert.equal(await page.locator('.sync-state').count(), 0);
    await page.screenshot({ path: join(artifacts, 'account-signed-out-ru-dark.png') });
    const openedBefore = (await a.opened()).length;
    await badge.click();
    await page.getByText('Войдите или зарегистрируйтесь в браузере.').waitFor();
    await a.finishSignIn(openedBefore);

    await page.locator('.account-badge .account-name', { hasText: NAME }).waitFor();
    assert.equal(await page.locator('.account-badge').getAttribute('aria-label'), 'Профиль Mirrowlane');
    await page.locator('.sync-state', { hasText: 'Синхронизировано' }).waitFor();

    // A map made on this device goes to the service with the manual sync.
    const created = await a.call('create_project', { title: 'Поход', language: 'ru' });
    const id = created.project.projectId;
    await a.call('edit_diagram', {
      id,
      edit: {
        cards: [
          { id: 'leg', title: 'Первый этап' },
          { id: 'overview', body: 'Смотрите [этап](card:leg).' },
        ],
        relations: [],
        removeIds: [],
      },
    });
    await page.reload();
    await page.locator('.library-row', { hasText: 'Поход' }).first().click();
    await page.locator('.sync-state').click();
    await page.getByText('Карты синхронизированы').waitFor();

    // The second device: the same account on another data folder, signed in the same way.
    const b = await device('b');
    const openedByB = (await b.opened()).length;
    await b.call('account_start_browser_login', { language: 'ru' });
    await b.finishSignIn(openedByB);
    await eventually(async () => (await b.call('account_profile'))?.id, { what: 'the second device signed in' });
    assert.ok((await b.call('sync_now')) >= 1);

    // Both change the same card; the other device syncs first, so this one gets the conflict.
    await b.call('edit_card', { id, cardId: 'leg', title: 'Первый этап', body: 'Пешком через **перевал**.' });
    await b.call('sync_now');
    await a.call('edit_card', { id, cardId: 'leg', title: 'Первый этап', body: 'На поезде до станции.' });
    await page.locator('.sync-state').click();
    const conflictButton = page.locator('.conflict-button');
    await conflictButton.waitFor();
    assert.equal((await conflictButton.textContent()).trim(), '1');
    await conflictButton.click();
    const dialog = page.locator('.conflicts-dialog');
    await dialog.locator('.conflict-block').first().waitFor();
    const versions = dialog.locator('.conflict-version');
    assert.deepEqual(await dialog.locator('.conflict-version h3').allTextContents(), ['Текущая версия', 'Другой вариант']);
    const bodies = [await versions.nth(0).textContent(), await versions.nth(1).textContent()].join('\n');
    assert.match(bodies, /перевал/);
    assert.match(bodies, /поезде/);
    await page.screenshot({ path: join(artifacts, 'account-card-versions-ru-dark.png') });
    const alternative = (await versions.nth(1).textContent()).includes('поезде') ? 'поезде' : 'перевал';

    await dialog.getByRole('button', { name: 'Выбрать другой вариант' }).click();
    await eventually(async () => (await dialog.locator('.conflict-block').count()) === 0, { what: 'the block to go' });
    assert.equal(await dialog.count(), 1, 'the dialog stays open');
    const card = (await a.call('get_project', { id })).project.cards.find((entry) => entry.id === 'leg');
    assert.match(card.body, new RegExp(alternative));
    assert.equal(await page.locator('.conflict-button').count(), 0);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // The choice travels to the other device.
    await eventually(
      async () => {
        await page.locator('.sync-state:not([disabled])').waitFor();
        await b.call('sync_now');
        const there = (await b.call('get_project', { id })).project.cards.find((entry) => entry.id === 'leg');
        return there.body.includes(alternative);
      },
      { what: 'the chosen version on the other device' },
    );

    // Signing out from the account dialog.
    await page.locator('.account-badge').click();
    await page.locator('.account-dialog strong', { hasText: NAME }).waitFor();
    await page.screenshot({ path: join(artifacts, 'account-dialog-ru-dark.png') });
    await page.getByRole('button', { name: 'Выйти из Mirrowlane' }).click();
    await page.locator('.account-badge[aria-label="Войти в Mirrowlane"]').waitFor();
    assert.equal(await page.locator('.sync-state').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the signed-in dialogs keep Tab inside, close on Escape and give the focus back', async () => {
    const a = await device('focus-a');
    await signIn(a);
    const created = await a.call('create_project', { title: 'Фокус', language: 'ru' });
    const id = created.project.projectId;
    await a.call('edit_diagram', {
      id,
      edit: { cards: [{ id: 'leg', title: 'Этап', body: 'Исходный текст.' }], relations: [], removeIds: [] },
    });
    assert.ok((await a.call('sync_now')) >= 1);
    // The same card changed on a second device first: this one is left with a card conflict.
    const b = await device('focus-b');
    await signIn(b);
    assert.ok((await b.call('sync_now')) >= 1);
    await b.call('edit_card', { id, cardId: 'leg', title: 'Этап', body: 'Правка второго устройства.' });
    await b.call('sync_now');
    await a.call('edit_card', { id, cardId: 'leg', title: 'Этап', body: 'Правка этого устройства.' });
    await a.call('sync_now');
    assert.equal((await a.call('list_conflicts', { id })).length, 1);

    const { page, errors, context } = await openPage(a);
    await page.locator('.account-badge .account-name', { hasText: NAME }).waitFor();
    await page.locator('.library-row', { hasText: 'Фокус' }).first().click();
    await page.locator('.conflict-button').waitFor();
    for (const entry of [
      { name: 'Профиль Mirrowlane', opener: (p) => p.locator('.account-badge') },
      { name: 'Поделиться картой', opener: (p) => p.getByRole('button', { name: 'Действия проекта «Фокус»' }), item: 'Поделиться' },
      { name: 'Версии карточек', opener: (p) => p.locator('.conflict-button') },
    ])
      await walkDialog(page, entry);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('share a map by link to a second account and see an edit travel back', async () => {
    const owner = await device('owner');
    const { page, errors } = await openPage(owner, { locale: 'en-US', colorScheme: 'light' });
    const ownerOpened = (await owner.opened()).length;
    await page.getByRole('button', { name: 'Sign in to Mirrowlane' }).click();
    await owner.finishSignIn(ownerOpened);
    const guest = await device('guest');
    const sessionsBefore = await (await fetch(`${fake.origin}/__fake/sessions`)).json();
    await signIn(guest);
    // The guest's session becomes another account's.
    const sessionsAfter = await (await fetch(`${fake.origin}/__fake/sessions`)).json();
    const guestToken = sessionsAfter.find((token) => !sessionsBefore.includes(token));
    await fetch(`${fake.origin}/__fake/session`, {
      method: 'POST',
      body: JSON.stringify({ token: guestToken, user: { id: 'acct-oleg', name: 'Олег', email: 'oleg@example.com' } }),
    });
    assert.equal((await guest.call('account_profile')).id, 'acct-oleg');

    const created = await owner.call('create_project', { title: 'Общий поход', language: 'ru' });
    const id = created.project.projectId;
    await owner.call('edit_diagram', {
      id,
      edit: { cards: [{ id: 'leg', title: 'Этап', body: 'Исходный текст.' }], relations: [], removeIds: [] },
    });

    await page.locator('.account-badge .account-name', { hasText: NAME }).waitFor();
    await page.reload();
    await page.locator('.library-row', { hasText: 'Общий поход' }).first().waitFor();
    await page.getByRole('button', { name: 'Actions for “Общий поход”' }).click();
    await page.getByRole('menuitem').first().waitFor();
    await page.getByRole('menuitem', { name: 'Share' }).click();
    const dialog = page.locator('.share-dialog');
    await dialog.getByText('Share map').waitFor();
    await dialog.getByLabel('Allow editing').check();
    await dialog.getByRole('button', { name: 'Create link' }).click();
    const field = dialog.getByLabel('Project link');
    await field.waitFor();
    const url = await field.inputValue();
    assert.match(url, new RegExp(`^${fake.origin}/p/`));
    await dialog.getByRole('button', { name: 'Copy link' }).waitFor();
    await page.screenshot({ path: join(artifacts, 'share-dialog-en-light.png') });
    // Changing the permission forgets the link.
    await dialog.getByLabel('Allow editing').uncheck();
    await dialog.getByRole('button', { name: 'Create link' }).waitFor();
    await dialog.getByLabel('Allow editing').check();
    await dialog.getByRole('button', { name: 'Create link' }).click();
    const code = new URL(await field.inputValue()).pathname.split('/').pop();
    await dialog.getByText('Close', { exact: true }).click();

    // The guest joins elsewhere; the guest's page receives the project through its links loop.
    const joined = await guest.call('project_link_request', { request: { action: 'join', code } });
    const linkProject = joined.projectId;
    const guestPage = await openPage(guest);
    await guestPage.page.locator('.library-row', { hasText: 'Общий поход' }).first().waitFor({ timeout: 20000 });
    const there = await guest.call('get_project', { id: linkProject });
    assert.equal(there.access, 'edit');

    // An edit on the guest's copy is published by the guest's page and reaches the owner.
    await guest.call('edit_card', { id: linkProject, cardId: 'leg', title: 'Этап', body: 'Правка гостя.' });
    await eventually(
      async () => {
        const mine = (await owner.call('get_project', { id })).project.cards.find((card) => card.id === 'leg');
        return mine?.body === 'Правка гостя.';
      },
      { timeoutMs: 30000, what: 'the guest edit on the owner side' },
    );
    // The guest's copy shows in the guest's library as the shared project.
    assert.equal(await guestPage.page.locator('.library-row', { hasText: 'Общий поход' }).count(), 1);
    await guestPage.page.screenshot({ path: join(artifacts, 'shared-project-guest-ru-dark.png') });
    await page.screenshot({ path: join(artifacts, 'shared-edit-en-light.png') });

    // Removing the link project leaves the link: the account lists it no more, so the links
    // loop does not bring the project back.
    const guestView = guestPage.page;
    await guestView.getByRole('button', { name: 'Действия проекта «Общий поход»' }).click();
    await guestView.getByRole('menuitem', { name: 'Удалить' }).click();
    await guestView.getByRole('dialog', { name: 'Удалить проект' }).getByRole('button', { name: 'Удалить' }).click();
    await guestView.getByText('Проект удалён из библиотеки').waitFor();
    const listed = await guest.call('project_link_request', { request: { action: 'list' } });
    assert.equal(listed.some((link) => link.projectId === linkProject), false, JSON.stringify(listed));
    assert.equal(await guestView.locator('.library-row', { hasText: 'Общий поход' }).count(), 0);
    assert.deepEqual(errors, []);
    assert.deepEqual(guestPage.errors, []);
  });
});
