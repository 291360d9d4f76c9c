// The walk of one modal dialog that the focus tests share: opened from its control, the focus
// starts inside, Tab and Shift+Tab stay inside, Escape closes it and the focus comes back.

import assert from 'node:assert/strict';

// Where the focus is: 'dialog' inside the open dialog named `name`, 'body', or the element's text.
export const focusIn = (page, name) =>
  page.evaluate((name) => {
    const active = document.activeElement;
    if (!active || active === document.body) return 'body';
    const dialog = active.closest("[role='dialog']");
    const label = dialog && document.getElementById(dialog.getAttribute('aria-labelledby'))?.textContent;
    return label === name ? 'dialog' : `${active.tagName} ${active.getAttribute('aria-label') ?? active.textContent}`;
  }, name);

// The opener is marked so that the focus coming back to it can be seen after the dialog closed.
const markOpener = (locator) => locator.evaluate((element) => element.setAttribute('data-e2e-opener', ''));
const openerHasFocus = (page) => page.evaluate(() => document.activeElement?.hasAttribute('data-e2e-opener') ?? false);

// Opens the dialog from its control, presses Tab and Shift+Tab inside it, closes it with Escape
// and checks that the focus is back on the control; `before` brings the control into view (a
// selection, a panel) and `after` takes that away again; `via` names the dialog and its button
// that lead on to this one.
export async function walkDialog(page, { name, opener, item, via, before, after }) {
  if (before) await before(page);
  const control = opener(page);
  await markOpener(control);
  await control.focus();
  await page.keyboard.press('Enter');
  if (item) await page.getByRole('menuitem', { name: item }).click();
  // A dialog reached through another one: the focus comes back to the control that opened the first.
  if (via) {
    const first = page.getByRole('dialog', { name: via.dialog });
    await first.getByRole('button', { name: via.button, exact: true }).click();
    await first.waitFor({ state: 'detached' });
  }
  const dialog = page.getByRole('dialog', { name });
  await dialog.waitFor();
  await page.waitForFunction(() => document.activeElement?.closest("[role='dialog']"));
  assert.equal(await focusIn(page, name), 'dialog', `${name}: the focus starts inside`);
  for (let press = 0; press < 12; press++) {
    await page.keyboard.press(press % 4 === 3 ? 'Shift+Tab' : 'Tab');
    assert.equal(await focusIn(page, name), 'dialog', `${name}: Tab ${press + 1} stays inside`);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await openerHasFocus(page), `${name}: the focus is back on its control`);
  await control.evaluate((element) => element.removeAttribute('data-e2e-opener'));
  if (after) await after(page);
}
