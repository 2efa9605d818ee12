// A limit close or a limit hotkey on a session whose source cannot
// give a book at all (the broker's own stream on an IBKR connection, which gives no depth of its
// own). The refusal must name a way that works; waiting for a book that can never come is none.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const NO_DEPTH = 'The IBKR connection gives no depth of its own: choose IBKR (L2) as the source';
const HOTKEYS = `[
  { key: 's', action: 'limit_sell', quantity: 200, price_offset: 0.02 },
  { key: 'F2', action: 'close_position' },
]`;
const STATE = {
  ...TRADING_STATE,
  positions: [{ symbol: 'ACME', quantity: 100, costBasis: 9.5, cost: 950 }],
  orders: [],
  prices: { ACME: { symbol: 'ACME', bid: 12.0, ask: 12.02 } },
};

for (const [path, key] of [['close hotkey', 'F2'], ['limit hotkey', 's']]) {
  test(`${path} on the broker's stream of an IBKR connection: the refusal names a way that works`, async () => {
    const { page, context } = await openPage(env, {
      viewport: { width: 1400, height: 800 },
      replies: `{ get_hotkeys: { ok: ${HOTKEYS} }, get_order_settings: { ok: { close_order_type: 'limit', close_price_offset: 0.02 } },
        place_order: { hold: true }, close_symbol_position: { hold: true } }`,
    });
    await startedUp(page);
    await dismissOverlay(page);
    await emit(page, 'connection-status', { connected: true, account: 'DU111111', status: 'IBKR: Connected' });
    await emit(page, 'state-update', { state: STATE });
    // What the native side tells of such a session: started, never live, and why.
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'broker', level: 'l2' });
    await emit(page, 'depth-status', NO_DEPTH);
    await nextFrames(page);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press(key);
    await page.waitForFunction(() => (document.querySelector('.order-error')?.textContent ?? '') !== '');
    const said = await page.$eval('.order-error', (el) => el.textContent);
    const sent = await page.evaluate(() => [...window.__corvexFakeBridge.callsOf('close_symbol_position'), ...window.__corvexFakeBridge.callsOf('place_order')]);
    assert.deepEqual(sent, [], 'nothing is priced without a book');
    assert.doesNotMatch(said, /wait for the book to come back/, `a fix that cannot work: "${said}"`);
    assert.match(said, /IBKR \(L2\)|no depth/, `the refusal does not say why no book can come: "${said}"`);
    await context.close();
  });
}
