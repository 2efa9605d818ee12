// Refusals read on screen where the window has room for them: a refused connect in the compact
// layout, a platform's refusal in the Positions & Orders window's message line.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { dismissOverlay, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE, workingOrder } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const order = workingOrder;
const A = order('aaa', 10);
const B = order('bbb', 11);
const C = order('ccc', 12);
const state = (orders, extra = {}) => ({ ...TRADING_STATE, orders, ...extra });
const POSITIONS = [{ symbol: 'P1', quantity: 300, costBasis: 10, cost: 3000, positionKey: { positionCode: 'pc-0' } }];

// The compact layout: the connect key and the connect dot ask the platform, which refuses. The
// compact toolbar has no status text, and the status bar shows only "OFF": the platform's words
// (why, and what to do) must still be read on screen, not only in the dot's tooltip.
describe('a refused connect in the compact layout', () => {
  const error = 'login failed: the platform answered HTTP 401: Invalid username or password for domain "default"';
  for (const how of ['the connect key', 'the connect dot']) {
    test(`compact layout, ${how}: the platform's refusal is shown on screen`, async () => {
      const { page, context, errors } = await openPage(env, {
        replies: `{ connect_broker: { err: ${JSON.stringify(error)} } }`,
        storage: { 'corvex2-layout': 'compact' },
        viewport: { width: 420, height: 700 },
      });
      await startedUp(page);
      await dismissOverlay(page).catch(() => {});
      if (how === 'the connect key') await page.keyboard.press('c');
      else await page.click('.connect-dot');
      await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('connect_broker').length === 1);
      await page.waitForFunction(() => /401/.test(document.querySelector('.connect-dot')?.title ?? ''));
      await nextFrames(page);
      // Text drawn on screen (not a tooltip), in a visible element.
      const onScreen = await page.evaluate(() => {
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        const seen = [];
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const el = n.parentElement;
          if (el && el.checkVisibility({ visibilityProperty: true }) && /401|Invalid username/.test(n.data)) seen.push(n.data);
        }
        return seen;
      });
      assert.ok(onScreen.length > 0, `${how}: the refusal is only in the dot's tooltip`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// The Positions & Orders window's message line (its only place for a refused cancel or close) at
// the width it opens: the platform's refusal of a cancel, as the native side words it, is read
// whole there, not its first two lines with the rest scrolled out of the line's fixed box.
describe('the Positions & Orders window\'s message line', () => {
  const refusals = [
    'The platform refused the cancel: Order cannot be cancelled while a replace of it is pending; wait for the replace to complete and try again (409 CONFLICT)',
    'The platform refused the close: Insufficient position quantity for a closing order on P1: position 300, quantity of working closing orders 300',
  ];
  for (const text of refusals) {
    test(`420 px: "${text.slice(0, 40)}…" is read whole`, async () => {
      const first = state([A, B, C], { positions: POSITIONS.slice(0, 1) });
      const replies = `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(first)} } },
        get_order_settings: { ok: { close_order_type: 'market', close_price_offset: 0 } },
        cancel_order: { err: ${JSON.stringify(text)} }, close_symbol_position: { err: ${JSON.stringify(text)} } }`;
      const { page, context, errors } = await openPage(env, { query: '?view=detached', replies, viewport: { width: 420, height: 600 } });
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 3);
      await page.click(text.includes('close') && !text.includes('cancel') ? '.positions .close-btn' : '.orders tbody tr:nth-child(2) .cancel-btn');
      await page.waitForFunction(() => /platform refused/.test(document.querySelector('.panel-message')?.textContent ?? ''));
      await nextFrames(page);
      const shown = await page.$eval('.panel-message', (el) => ({ text: el.textContent, lines: `${el.clientHeight}px of ${el.scrollHeight}px` }));
      assert.equal(shown.lines.split(' of ')[0], shown.lines.split(' of ')[1], `the message is cut at its box: "${shown.text}" (${shown.lines})`);
      assert.deepEqual(errors.filter((e) => !e.includes('platform refused')), []);
      await context.close();
    });
  }
});
