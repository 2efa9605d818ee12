// Screenshots of the views fed with realistic data, saved in test-results/ for a person to look
// at after every run. The run itself fails only on page errors.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { VERSION, dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { LOCATE_REQUESTS, POSITIONS, SESSION_ORDERS, TRADING_STATE, depthPayload, tradePrints } from './fixtures.js';

const OUT = fileURLToPath(new URL('../../test-results/', import.meta.url));

const REPLIES = `{
  get_version: { ok: ${JSON.stringify(VERSION)} },
  get_config: { ok: { broker_type: 'dxtrade' } },
  get_l2_settings: { ok: { depth: 15 } },
  get_hotkeys: { ok: [
    { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
    { key: '@', action: 'limit_sell', quantity: 100, price_offset: 0.02 },
    { key: 'F1', action: 'close_position', quantity: null, price_offset: null },
  ] },
  get_ui_settings: { ok: { splash_timeout_secs: 0, auto_connect_broker: false } },
}`;

let env;
before(async () => {
  env = await startBrowser();
  await mkdir(OUT, { recursive: true });
});
after(() => env?.close());

const DAY_STATE = { ...TRADING_STATE, positions: POSITIONS, orders: SESSION_ORDERS };

async function feed(page, state = TRADING_STATE) {
  await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  await emit(page, 'state-update', { state });
  await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  await emit(page, 'company-info', { long_name: 'Acme Widgets Holdings Incorporated', industry: 'Tools', category: 'Hardware' });
  await emit(page, 'luld-update', { symbol: 'ACME', limit_up: 11.05, limit_down: 9.04, indicator: null });
  await emit(page, 'depth-update', depthPayload());
  await nextFrames(page);
  await emit(page, 'trades-batch', tradePrints(60));
  await nextFrames(page);
}

test('main window in each layout, with the hotkey overview at start', async () => {
  for (const layout of ['standard', 'wide', 'compact']) {
    const { page, context, errors } = await openPage(env, {
      replies: REPLIES,
      viewport: { width: 1400, height: 800 },
      storage: { 'corvex2-layout': layout, 'corvex2-show-price-colors': layout === 'wide' ? 'true' : 'false' },
    });
    await startedUp(page);
    if (layout === 'standard') {
      await page.waitForTimeout(300); // the overview's fade-in
      await page.screenshot({ path: `${OUT}main-overlay.png` });
    }
    await dismissOverlay(page);
    await feed(page);
    await page.screenshot({ path: `${OUT}main-${layout}.png` });
    assert.deepEqual(errors, [], layout);
    await context.close();
  }
});

test('the depth book while its feed is lost', async () => {
  const { page, context, errors } = await openPage(env, { replies: REPLIES, viewport: { width: 1400, height: 800 } });
  await startedUp(page);
  await dismissOverlay(page);
  await feed(page);
  await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  await emit(page, 'depth-status', 'Market data connection lost, reconnecting...');
  await nextFrames(page);
  await page.screenshot({ path: `${OUT}main-feed-lost.png` });
  await page.locator('.depth-book').screenshot({ path: `${OUT}depth-feed-lost.png` });
  assert.deepEqual(errors, []);
  await context.close();
});

test('trading views: orders shown, settings tabs, the two panel windows', async () => {
  const errorsSeen = [];
  const main = await openPage(env, {
    replies: `{ ${REPLIES.slice(1, -1)}
      get_config: { ok: { broker_type: 'dxtrade', base_url: 'https://trade.example.test', username: 'trader1', password: 'x', gateway_address: '', client_id: null, account_id: 'ACC-1', allow_live: false, auto_connect_broker: false } },
      get_order_settings: { ok: { default_order_type: 'limit', default_quantity: 100, default_tif: 'DAY', default_price_offset: 0.01, close_order_type: 'limit', close_price_offset: 0.02 } } }`,
    viewport: { width: 1400, height: 800 },
    errors: errorsSeen,
  });
  const { page } = main;
  await startedUp(page);
  await dismissOverlay(page);
  await feed(page, DAY_STATE);
  await page.keyboard.press('o');
  await page.fill('.oe-price', '10.01');
  await page.screenshot({ path: `${OUT}main-orders.png` });
  for (const tab of ['broker', 'orders', 'tradeKeys']) {
    if (tab === 'broker') await page.keyboard.press('Escape');
    else await page.click(`.st-tab[data-tab="${tab}"]`);
    await page.waitForTimeout(150);
    await page.screenshot({ path: `${OUT}settings-${tab}.png` });
  }
  await main.context.close();

  const detached = await openPage(env, {
    query: '?view=detached',
    viewport: { width: 420, height: 600 }, // the window's size when it opens
    replies: `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(DAY_STATE)} } } }`,
    errors: errorsSeen,
  });
  await detached.page.waitForFunction(() => window.__corvexFakeBridge.calls.some((c) => c.name === 'get_order_settings'));
  await detached.page.waitForSelector('.orders tbody tr');
  await detached.page.screenshot({ path: `${OUT}panel-positions-orders.png` });
  await detached.context.close();

  const locator = await openPage(env, {
    query: '?view=locator',
    viewport: { width: 420, height: 360 },
    replies: `{ get_short_locate_destinations: { ok: ['LOCATE-A', 'LOCATE-B'] }, get_short_locate_requests: { ok: ${JSON.stringify(LOCATE_REQUESTS)} } }`,
    errors: errorsSeen,
  });
  await locator.page.waitForSelector('.sl-row');
  await locator.page.fill('.sl-symbol', 'acme');
  await locator.page.screenshot({ path: `${OUT}panel-short-locates.png` });
  await locator.context.close();
  assert.deepEqual(errorsSeen, []);
});

test('refusals: a limit hotkey without live data, a rejected order, a locate of no shares', async () => {
  const errorsSeen = [];
  const rejection = 'The platform refused the order: the order would exceed the buying power left on account ACC-1 after the open orders '
    + 'and the pending closes are counted (available 101,360.48, needed 250,000.00); reduce the quantity or cancel an order';
  const main = await openPage(env, {
    replies: `{ ${REPLIES.slice(1, -1)} connect_symbol: { hold: true }, place_order: { err: ${JSON.stringify(rejection)} } }`,
    viewport: { width: 1100, height: 700 },
    errors: errorsSeen,
  });
  const { page } = main;
  await startedUp(page);
  await dismissOverlay(page);
  await feed(page);
  await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  await emit(page, 'depth-status', 'Feed lost, reconnecting');
  await nextFrames(page);
  await page.keyboard.press('Shift+Digit1');
  await page.screenshot({ path: `${OUT}refused-book-not-live.png` });

  await page.fill('.symbol-input', 'bolt');
  await page.press('.symbol-input', 'Enter');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Shift+Digit1');
  await page.screenshot({ path: `${OUT}refused-new-symbol.png` });

  await page.fill('.oe-qty', '25000');
  await page.fill('.oe-price', '10.01');
  await page.click('.oe-send');
  await page.waitForFunction(() => document.querySelector('.oe-status').textContent.startsWith('The platform refused'));
  await page.screenshot({ path: `${OUT}refused-order-rejected.png` });
  await main.context.close();

  const locator = await openPage(env, {
    query: '?view=locator',
    viewport: { width: 420, height: 360 },
    replies: `{ get_short_locate_destinations: { ok: ['LOCATE-A', 'LOCATE-B'] }, get_short_locate_requests: { ok: ${JSON.stringify(LOCATE_REQUESTS)} } }`,
    errors: errorsSeen,
  });
  await locator.page.waitForSelector('.sl-row');
  await locator.page.fill('.sl-symbol', 'acme');
  await locator.page.fill('.sl-qty', '0.4');
  await locator.page.click('.sl-request');
  await locator.page.screenshot({ path: `${OUT}refused-locate-quantity.png` });
  await locator.context.close();
  assert.deepEqual(errorsSeen, []);
});

test('the connection control: a first start that cannot connect, and a lost connection', async () => {
  const { page, context, errors } = await openPage(env, {
    replies: `{ ${REPLIES.slice(1, -1)}
      connect_broker: { err: 'Connection failed: config error: Failed to load credentials: No matching entry found in secure storage — No credentials saved. Open Settings (Esc) to enter your login.' } }`,
    viewport: { width: 1400, height: 800 },
  });
  await startedUp(page);
  await dismissOverlay(page);
  await page.click('.connect-btn');
  await page.waitForFunction(() => document.querySelector('.broker-status').textContent.startsWith('Error'));
  await page.screenshot({ path: `${OUT}first-start-connect-error.png` });
  await feed(page);
  await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
  await nextFrames(page);
  await page.screenshot({ path: `${OUT}broker-connection-lost.png` });
  assert.deepEqual(errors, []);
  await context.close();
});

test('the depth key on a feed that gives depth only to a session that asked for it at its start', async () => {
  // The native side's answer to the key, word for word.
  const refusal = 'Depth cannot be switched back on for this feed: enter the symbol again';
  const { page, context, errors } = await openPage(env, {
    replies: `{ ${REPLIES.slice(1, -1)} toggle_depth_on: { err: ${JSON.stringify(refusal)} } }`,
    viewport: { width: 1400, height: 800 },
  });
  await startedUp(page);
  await dismissOverlay(page);
  await feed(page);
  await emit(page, 'depth-toggle', { level: 'l1' });
  await nextFrames(page);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('b');
  await page.waitForFunction((t) => document.querySelector('.order-error')?.textContent === t, refusal);
  await page.screenshot({ path: `${OUT}depth-key-on-feed.png` });
  assert.deepEqual(errors, []);
  await context.close();
});
