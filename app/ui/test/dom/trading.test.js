// The main window's trading: trade hotkeys, closes, the order-entry bar, the positions and orders
// tables, the shared connect guard and a refused account switch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp, storeField } from './harness.js';
import { TRADING_STATE, depthPayload } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const HOTKEYS = `[
  { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
  { key: 's', action: 'limit_sell', quantity: 200, price_offset: 0.02 },
  { key: 'x', action: 'market_buy', quantity: null, price_offset: null },
  { key: 'F2', action: 'close_position' },
  { key: 'F3', action: 'close_half' },
]`;

async function tradingPage({ replies = '', state = TRADING_STATE, depth = depthPayload({ bid: 10.0, ask: 10.05 }), ...options } = {}) {
  const opened = await openPage(env, {
    viewport: { width: 1400, height: 800 },
    replies: `{ get_hotkeys: { ok: ${HOTKEYS} }, get_order_settings: { ok: { close_order_type: 'limit', close_price_offset: 0.02 } }, ${replies} }`,
    ...options,
  });
  const { page } = opened;
  await startedUp(page);
  await dismissOverlay(page);
  await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  await emit(page, 'state-update', { state });
  await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  if (depth) await emit(page, 'depth-update', depth);
  await nextFrames(page);
  return opened;
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const waitCalls = (page, name, n) => page.waitForFunction(([c, k]) => window.__corvexFakeBridge.callsOf(c).length >= k, [name, n]);

describe('trade hotkeys', () => {
  test('limit keys join the book by their offset; Shift+1 is the stored "!"; a held key sends once', async () => {
    const { page, context, errors } = await tradingPage();
    await page.keyboard.press('Shift+Digit1');
    await page.keyboard.press('s');
    await page.keyboard.down('x');
    await page.keyboard.down('x'); // auto-repeat of the held key
    await page.keyboard.down('x');
    await page.keyboard.up('x');
    await waitCalls(page, 'place_order', 3);
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, 'place_order'), [
      { symbol: 'ACME', side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 10.02, stopPrice: null, tif: 'DAY' },
      { symbol: 'ACME', side: 'SELL', orderType: 'LIMIT', quantity: 200, price: 10.03, stopPrice: null, tif: 'DAY' },
      { symbol: 'ACME', side: 'BUY', orderType: 'MARKET', quantity: 1, stopPrice: null, tif: 'DAY' },
    ]);
    // A held toggle key does not flip its toggle back and forth either.
    await page.keyboard.down('o');
    await page.keyboard.down('o');
    await page.keyboard.up('o');
    assert.ok(await page.$('.left-panel .orders-pane'), 'the orders pane opened once and stayed');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('no price: a limit key is refused with a message, a market key still sends; failures show their text, success clears them', async () => {
    const { page, context } = await tradingPage({
      depth: null,
      state: { ...TRADING_STATE, prices: {} },
      replies: `place_order: (args) => { if (args.orderType === 'MARKET') throw 'Not connected'; return 'ok'; }`,
    });
    await page.keyboard.press('s');
    assert.equal(await text(page, '.order-error'), 'No ACME book yet — LIMIT order not sent: wait for it to show');
    await page.keyboard.press('x');
    await waitCalls(page, 'place_order', 1);
    await page.waitForFunction(() => document.querySelector('.order-error').textContent === 'Not sent: Not connected');
    assert.equal((await calls(page, 'place_order')).length, 1, 'only the market order went out');

    // A quote in the trading state is shown nowhere: it prices nothing. The book, once it shows, does.
    await emit(page, 'state-update', { state: { ...TRADING_STATE, prices: { ACME: { symbol: 'ACME', bid: 8.9, ask: 8.97 } } } });
    await page.keyboard.press('s');
    assert.equal(await text(page, '.order-error'), 'No ACME book yet — LIMIT order not sent: wait for it to show');
    assert.equal((await calls(page, 'place_order')).length, 1);
    await emit(page, 'depth-update', depthPayload({ bid: 9.9, ask: 9.97 }));
    await nextFrames(page);
    await page.keyboard.press('s');
    await waitCalls(page, 'place_order', 2);
    assert.equal((await calls(page, 'place_order'))[1].price, 9.95);
    await page.waitForFunction(() => document.querySelector('.order-error').hidden, null, { timeout: 1000 });
    await context.close();
  });

  test('close keys: side from the position, limit price across the book, refused without a price', async () => {
    const state = { ...TRADING_STATE, positions: [{ symbol: 'ACME', quantity: 300, costBasis: 9.5, cost: 2850 }, { symbol: 'ZZZ', quantity: -5 }] };
    const { page, context } = await tradingPage({ state, replies: `close_symbol_position: { err: 'Position for ACME has zero quantity' }` });
    await page.keyboard.press('F2');
    await page.keyboard.press('F3');
    await waitCalls(page, 'close_symbol_position', 2);
    assert.deepEqual(await calls(page, 'close_symbol_position'), [
      { symbol: 'ACME', fraction: 1, price: 9.98 },
      { symbol: 'ACME', fraction: 0.5, price: 9.98 },
    ]);
    await page.waitForFunction(() => document.querySelector('.order-error').textContent === 'Not sent: Position for ACME has zero quantity');

    // A new symbol without depth or quote: the limit close is refused, not sent at market.
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ZZZ', protocol: 'quic', level: 'l2' });
    await nextFrames(page);
    await page.keyboard.press('F2');
    assert.equal(await text(page, '.order-error'), 'No ZZZ book yet — LIMIT close not sent: wait for it to show');
    assert.equal((await calls(page, 'close_symbol_position')).length, 2);
    await context.close();
  });
});

describe('order-entry bar', () => {
  test('shown while connected outside the compact layout; sends what the form holds', async () => {
    const { page, context } = await tradingPage({
      replies: `place_order: (args) => { if (args.side === 'BUY') throw 'live account guard: account ACC-1 is not a paper account'; return 'ok'; }`,
    });
    assert.equal(await text(page, '.oe-symbol'), 'ACME');
    assert.equal(await page.inputValue('.oe-qty'), '1');
    assert.deepEqual(await page.$$eval('.oe-type option', (os) => os.map((o) => o.textContent)), ['LMT', 'MKT', 'STP', 'STP LMT']);
    assert.equal(await page.isVisible('.oe-stop'), false);

    await page.fill('.oe-price', '10.01');
    await page.fill('.oe-qty', '25');
    await page.click('.oe-send');
    await page.waitForFunction(() => document.querySelector('.oe-status').textContent.startsWith('Not sent'));
    assert.equal(await text(page, '.oe-status'), 'Not sent: live account guard: account ACC-1 is not a paper account');

    await page.click('.oe-sell');
    await page.selectOption('.oe-type', 'STOP_LIMIT');
    await page.fill('.oe-stop', '9.9');
    await page.selectOption('.oe-tif', 'GTC');
    await page.click('.oe-send');
    await page.waitForFunction(() => document.querySelector('.oe-status').textContent === 'Sent');
    await page.selectOption('.oe-type', 'MARKET'); // the hidden price fields no longer count
    await page.click('.oe-send');
    await waitCalls(page, 'place_order', 3);
    assert.deepEqual(await calls(page, 'place_order'), [
      { symbol: 'ACME', side: 'BUY', orderType: 'LIMIT', quantity: 25, price: 10.01, stopPrice: null, tif: 'DAY' },
      { symbol: 'ACME', side: 'SELL', orderType: 'STOP_LIMIT', quantity: 25, price: 10.01, stopPrice: 9.9, tif: 'GTC' },
      { symbol: 'ACME', side: 'SELL', orderType: 'MARKET', quantity: 25, price: null, stopPrice: null, tif: 'GTC' },
    ]);
    await page.waitForFunction(() => document.querySelector('.oe-status').textContent === '', null, { timeout: 3000 });

    // Gone when disconnected; back fresh (BUY, LMT, 1, DAY) when connected again.
    await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
    await nextFrames(page);
    assert.equal(await page.isVisible('.order-entry'), false);
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await nextFrames(page);
    assert.deepEqual([await page.inputValue('.oe-qty'), await page.inputValue('.oe-type'), await page.inputValue('.oe-tif'),
      await page.$eval('.oe-buy', (b) => b.classList.contains('chosen'))], ['1', 'LIMIT', 'DAY', true]);
    await page.keyboard.press('m'); // standard -> wide
    await page.keyboard.press('m'); // wide -> compact
    assert.equal(await page.isVisible('.order-entry'), false);
    await context.close();
  });
});

describe('orders the trader meant, once', () => {
  const held = (page, name) => page.evaluate((n) => window.__corvexFakeBridge.release(n, { ok: 'ok' }), name);

  // What the native side would refuse is refused on the page, at the field it is about, and
  // nothing crosses the bridge; the quantity field shows the whole number typed.
  test('Send: a quantity, price or stop the order cannot have is refused at its field and not sent', async () => {
    const { page, context } = await tradingPage();
    const rule = 'a quantity must be a number above 0 and below 10000000';
    const cells = [
      { qty: '', type: 'LIMIT', price: '10.01', field: '.oe-qty', says: `No quantity given: ${rule}` },
      { qty: '0', type: 'LIMIT', price: '10.01', field: '.oe-qty', says: `Invalid quantity 0: ${rule}` },
      { qty: '-5', type: 'LIMIT', price: '10.01', field: '.oe-qty', says: `Invalid quantity -5: ${rule}` },
      { qty: '1000000000', type: 'LIMIT', price: '10.01', field: '.oe-qty', says: `Invalid quantity 1000000000: ${rule}` },
      { qty: '10', type: 'STOP_MARKET', stop: '', field: '.oe-stop', says: 'A STOP order needs a stop price' },
      { qty: '10', type: 'STOP_LIMIT', price: '10.01', stop: '-1', field: '.oe-stop', says: 'Invalid stop price -1: a price must be a number above 0' },
      { qty: '10', type: 'LIMIT', price: '', field: '.oe-price', says: 'A LIMIT order needs a price' },
    ];
    for (const c of cells) {
      await page.selectOption('.oe-type', c.type);
      await page.fill('.oe-qty', c.qty);
      if (c.price != null) await page.fill('.oe-price', c.price);
      if (c.stop != null) await page.fill('.oe-stop', c.stop);
      await page.click('.oe-send');
      await page.waitForFunction((w) => document.querySelector('.oe-status').textContent === w, c.says);
      const field = await page.$eval(c.field, (el) => ({ invalid: el.classList.contains('invalid'), title: el.title }));
      assert.deepEqual(field, { invalid: true, title: c.says }, JSON.stringify(c));
      assert.equal(await page.$$eval('.order-entry .invalid', (els) => els.length), 1, JSON.stringify(c));
    }
    // The quantity field shows every digit of what is typed in it: the text, as the field's font
    // draws it, fits between its paddings (it has no spin buttons to share them with).
    for (const typed of ['1000000000', '9999999999', '12']) {
      await page.fill('.oe-qty', typed);
      const room = await page.$eval('.oe-qty', (el) => {
        const cs = getComputedStyle(el);
        const pen = document.createElement('canvas').getContext('2d');
        pen.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        return { text: pen.measureText(el.value).width, inside: el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) };
      });
      assert.ok(room.text <= room.inside, `${typed}: ${JSON.stringify(room)}`);
    }
    // Editing the field clears its mark; a good order goes.
    await page.selectOption('.oe-type', 'LIMIT');
    await page.fill('.oe-qty', '25');
    await page.fill('.oe-price', '10.01');
    assert.equal(await page.$$eval('.order-entry .invalid', (els) => els.length), 0);
    await page.click('.oe-send');
    await waitCalls(page, 'place_order', 1);
    assert.deepEqual((await calls(page, 'place_order')).map((a) => [a.quantity, a.orderType, a.price]), [[25, 'LIMIT', 10.01]]);
    await context.close();
  });

  test('a hotkey bound to 0 shares sends nothing and says why; a late failure names the symbol it was for', async () => {
    const { page, context } = await tradingPage({
      replies: `place_order: { hold: true }, get_hotkeys: { ok: [{ key: 'z', action: 'market_sell', quantity: 0 }, { key: 'x', action: 'market_buy', quantity: 5 }] }`,
    });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('z');
    await page.waitForFunction(() => document.querySelector('.order-error')?.textContent
      === 'Invalid quantity 0: a quantity must be a number above 0 and below 10000000');
    assert.deepEqual(await calls(page, 'place_order'), []);

    // An order for ACME on its way while the trader moves to ZZZ: its failure says it was ACME's.
    await page.keyboard.press('x');
    await waitCalls(page, 'place_order', 1);
    await page.fill('.symbol-input', 'zzz');
    await page.press('.symbol-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('.oe-symbol').textContent === 'ZZZ');
    await page.evaluate(() => window.__corvexFakeBridge.release('place_order', { err: 'Insufficient buying power' }));
    await page.waitForFunction(() => document.querySelector('.order-error')?.textContent === 'ACME: Not sent: Insufficient buying power');
    await context.close();
  });

  test('Send: a double-click is one order, with the reply slow or fast; Send is disabled while an order is on its way', async () => {
    const { page, context } = await tradingPage({ replies: `place_order: { hold: true }` });
    await page.fill('.oe-price', '10.01');
    await page.dblclick('.oe-send');
    await waitCalls(page, 'place_order', 1);
    assert.equal(await page.$eval('.oe-send', (b) => b.disabled), true);
    assert.equal(await text(page, '.oe-status'), 'Sending...');
    await page.focus('.oe-price');
    await page.keyboard.press('Enter');
    assert.equal((await calls(page, 'place_order')).length, 1, 'Enter sends nothing while the order is pending');
    await held(page, 'place_order');
    await page.waitForFunction(() => !document.querySelector('.oe-send').disabled);

    // Answered at once: the second click of the double-click still is no second order.
    await page.evaluate(() => { window.__corvexFakeBridge.replies.place_order = { ok: 'ok' }; });
    await page.dblclick('.oe-send');
    await page.waitForFunction(() => document.querySelector('.oe-status').textContent === 'Sent');
    await page.waitForTimeout(200);
    // From the keyboard: Enter on the focused button is one order, however long it is held.
    await page.focus('.oe-send');
    await page.keyboard.down('Enter');
    await page.keyboard.down('Enter');
    await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
    await waitCalls(page, 'place_order', 3);
    await page.waitForTimeout(200); // room for a second one, which must not come
    assert.equal((await calls(page, 'place_order')).length, 3);
    await context.close();
  });

  test('a new symbol: from its entry every order is for it, and no price of the old one prices it', async () => {
    const state = { ...TRADING_STATE, prices: { ACME: { symbol: 'ACME', bid: 10.0, ask: 10.05 } } };
    const { page, context } = await tradingPage({ state, replies: `connect_symbol: { hold: true }` });
    await page.fill('.symbol-input', 'zzz');
    await page.press('.symbol-input', 'Enter');
    await page.evaluate(() => document.activeElement?.blur());
    // The old session is still streaming when the hotkeys are pressed.
    await emit(page, 'depth-update', depthPayload({ bid: 10.0, ask: 10.05 }));
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await nextFrames(page);
    await page.keyboard.press('s'); // limit sell
    await page.keyboard.press('F2'); // limit close
    assert.equal(await text(page, '.order-error'), 'No data yet for ZZZ — LIMIT close not sent: wait for its data');
    assert.equal(await text(page, '.oe-symbol'), 'ZZZ');
    await page.keyboard.press('x'); // market buy
    await page.fill('.oe-price', '4.2');
    await page.click('.oe-send');
    await waitCalls(page, 'place_order', 2);
    assert.deepEqual((await calls(page, 'place_order')).map((a) => [a.symbol, a.orderType, a.price ?? null]),
      [['ZZZ', 'MARKET', null], ['ZZZ', 'LIMIT', 4.2]]);
    assert.deepEqual(await calls(page, 'close_symbol_position'), []);

    // Its session is up, with neither book nor quote yet: still nothing from ACME's prices.
    await page.evaluate(() => window.__corvexFakeBridge.release('connect_symbol', { ok: null }));
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ZZZ', protocol: 'quic', level: 'l2' });
    await nextFrames(page);
    await page.keyboard.press('s');
    assert.equal(await text(page, '.order-error'), 'No ZZZ book yet — LIMIT order not sent: wait for it to show');
    await emit(page, 'depth-update', depthPayload({ bid: 4.1, ask: 4.15 }));
    await nextFrames(page);
    await page.keyboard.press('s');
    await waitCalls(page, 'place_order', 3);
    assert.deepEqual((await calls(page, 'place_order'))[2], { symbol: 'ZZZ', side: 'SELL', orderType: 'LIMIT', quantity: 200, price: 4.13, stopPrice: null, tif: 'DAY' });
    await context.close();
  });

  test('a book that is not live prices nothing; market orders and typed prices still go', async () => {
    const state = { ...TRADING_STATE, prices: { ACME: { symbol: 'ACME', bid: 10.0, ask: 10.05 } } };
    const { page, context } = await tradingPage({ state });
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await nextFrames(page);
    for (const [key, message] of [['Shift+Digit1', 'ACME book not live — LIMIT order not sent: wait for the book to come back'], ['F3', 'ACME book not live — LIMIT close not sent: wait for the book to come back']]) {
      await page.keyboard.press(key);
      assert.equal(await text(page, '.order-error'), message, key);
      assert.equal(await page.isVisible('.order-error'), true);
    }
    await page.keyboard.press('x');
    await page.fill('.oe-price', '10.01');
    await page.click('.oe-send');
    await waitCalls(page, 'place_order', 2);
    assert.deepEqual((await calls(page, 'place_order')).map((a) => [a.orderType, a.price ?? null]), [['MARKET', null], ['LIMIT', 10.01]]);
    assert.deepEqual(await calls(page, 'close_symbol_position'), []);

    // Live again: the hotkeys price from the book once more.
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-update', depthPayload({ bid: 10.0, ask: 10.05 }));
    await nextFrames(page);
    await page.keyboard.press('Shift+Digit1');
    await waitCalls(page, 'place_order', 3);
    assert.equal((await calls(page, 'place_order'))[2].price, 10.02);
    await context.close();
  });

  test('a rejected order\'s reason is shown whole; the next order that goes through clears an old error', async () => {
    const reason = 'The platform refused the order: the order would exceed the buying power left on account ACC-1 after the open orders '
      + 'and the pending closes are counted (available 101,360.48, needed 250,000.00); reduce the quantity or cancel an order';
    const { page, context } = await tradingPage({
      viewport: { width: 1000, height: 700 },
      replies: `place_order: (args) => { if (args.quantity > 10) throw ${JSON.stringify(reason)}; return 'ok'; }`,
    });
    await page.fill('.oe-qty', '500');
    await page.fill('.oe-price', '10.01');
    await page.click('.oe-send');
    await page.waitForFunction(() => document.querySelector('.oe-status').textContent.startsWith('The platform refused'));
    await page.keyboard.press('s'); // limit sell of 200 by hotkey
    await page.waitForFunction(() => document.querySelector('.order-error').textContent.startsWith('The platform refused'));
    for (const selector of ['.oe-status', '.order-error']) {
      const shown = await page.$eval(selector, (el) => {
        const r = el.getBoundingClientRect();
        return { cut: el.scrollWidth > el.clientWidth + 1, inside: r.right <= window.innerWidth };
      });
      assert.equal(shown.cut, false, `${selector} is not cut`);
      assert.equal(shown.inside, true, `${selector} stays inside the window`);
    }
    assert.ok((await text(page, '.oe-status')).endsWith('cancel an order'));

    // The platform's own rejection of an order, in the orders table.
    const rejected = { orderChainId: 'r9', instrument: 'ACME', side: 'BUY', type: 'LIMIT', quantity: 500, limitPrice: 10.01, status: 'REJECTED', rejectReason: reason, transactionTime: '2024-05-01T14:15:00Z' };
    await emit(page, 'state-update', { state: { ...TRADING_STATE, orders: [rejected] } });
    await page.keyboard.press('o');
    await nextFrames(page);
    assert.equal(await text(page, '.reject-reason'), reason);
    assert.equal(await page.$eval('.reject-reason', (el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1), false,
      'the rejection reason in the orders table is not cut');

    await page.fill('.oe-qty', '5');
    await page.click('.oe-send');
    await page.waitForFunction(() => document.querySelector('.oe-status').textContent === 'Sent');
    assert.equal(await page.isVisible('.order-error'), false, 'the hotkey\'s old error is gone');
    await context.close();
  });
});

const ORDERS = [
  { orderChainId: 'o1', instrument: 'ACME', side: 'BUY', type: 'MARKET', quantity: 100, filledQuantity: 100, averagePrice: 10.0, status: 'FILLED', transactionTime: '2024-05-01T14:00:00Z', legs: [{ positionEffect: 'OPENING' }] },
  { orderChainId: 'c1', instrument: 'ACME', side: 'SELL', type: 'LIMIT', quantity: 60, limitPrice: 10.5, filledQuantity: 60, averagePrice: 10.5, status: 'FILLED', transactionTime: '2024-05-01T14:05:00Z', legs: [{ positionEffect: 'CLOSING' }] },
  { orderChainId: 'c2', instrument: 'ACME', side: 'SELL', type: 'LIMIT', quantity: 50, limitPrice: 9.8, filledQuantity: 50, averagePrice: 9.8, status: 'FILLED', transactionTime: '2024-05-01T14:10:00Z', legs: [{ positionEffect: 'CLOSING' }] },
  { orderChainId: 'w1', instrument: 'ACME', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 9.5, status: 'WORKING', transactionTime: '2024-05-01T14:20:00Z' },
  { orderChainId: 'r1', instrument: 'ACME', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 9.5, status: 'REJECTED', rejectReason: 'Insufficient buying power for this order', transactionTime: '2024-05-01T14:15:00Z' },
  { instrument: 'NOKEY', status: 'WORKING' },
];

describe('positions and orders in the main window', () => {
  test('rows, realised P&L, cancel and close, with failures on the status line', async () => {
    const state = { ...TRADING_STATE, positions: [{ symbol: 'ACME', quantity: -40, costBasis: 10.2, cost: -408 }], orders: ORDERS };
    const { page, context } = await tradingPage({
      state,
      replies: `cancel_order: { err: 'Not connected' }, close_symbol_position: { hold: true }`,
    });
    await page.keyboard.press('o');
    await nextFrames(page);
    const rows = await page.$$eval('.orders tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => [r[0], r[1], r[6], r[7], r[9]]), [
      ['ACME', 'BUY', '--', 'WORKING', 'Cancel'],
      ['ACME', 'BUY', '--', 'REJECTEDInsufficient buying power for this order', ''],
      ['ACME', 'SELL', '-8.00', 'FILLED', ''],
      ['ACME', 'SELL', '+30.00', 'FILLED', ''],
      ['ACME', 'BUY', '--', 'FILLED', ''],
    ]);
    assert.equal(await text(page, '.order-count'), '5');
    assert.deepEqual(await page.$$eval('.orders tbody tr', (rs) => rs.map((r) => r.classList.contains('final'))), [false, true, true, true, true]);

    await page.click('.cancel-btn');
    await waitCalls(page, 'cancel_order', 1);
    assert.deepEqual(await calls(page, 'cancel_order'), [{ orderChainId: 'w1' }]);
    await page.waitForFunction(() => document.querySelector('.order-error').textContent === 'Cancel not sent: Not connected');

    // A short position closes with a buy, priced at the ask plus the offset; a second click while
    // the close is in flight sends nothing.
    assert.deepEqual(await page.$$eval('.positions tbody td', (cs) => cs.map((c) => c.textContent)), ['ACME', '-40', '10.20', '-408.00', 'X']);
    await page.click('.close-btn');
    await page.click('.close-btn', { force: true });
    assert.deepEqual(await calls(page, 'close_symbol_position'), [{ symbol: 'ACME', fraction: 1, price: 10.07 }]);
    await page.evaluate(() => window.__corvexFakeBridge.release('close_symbol_position', { err: 'No position found for ACME' }));
    await page.waitForFunction(() => document.querySelector('.order-error').textContent === 'Not sent: No position found for ACME');

    // The working order is cancelled: its button goes and the row fades.
    await emit(page, 'state-update', { state: { ...state, orders: [{ ...ORDERS[3], status: 'CANCELED', transactionTime: '2024-05-01T14:21:00Z' }] } });
    await nextFrames(page);
    assert.equal(await page.$('.cancel-btn'), null);
    assert.equal(await page.$eval('.orders tbody tr', (r) => r.classList.contains('final')), true);
    await context.close();
  });
});

describe('orders and positions tables updated in place', () => {
  test('a state update touches only the rows that changed; the others and their buttons stay as they were', async () => {
    const working = (n) => ({ orderChainId: `w${n}`, orderId: `${n}`, instrument: 'ACME', side: 'BUY', type: 'LIMIT', quantity: 10,
      limitPrice: 9 + n / 100, status: 'WORKING', transactionTime: `2024-05-01T14:${String(n).padStart(2, '0')}:00Z` });
    const orders = Array.from({ length: 30 }, (_, i) => working(i + 1));
    const positions = [{ symbol: 'ACME', quantity: 100, costBasis: 10, cost: 1000 }, { symbol: 'BETA', quantity: -5, costBasis: 4, cost: -20 }];
    const state = { ...TRADING_STATE, orders, positions };
    const { page, context } = await tradingPage({ state });
    await page.keyboard.press('o');
    await nextFrames(page);
    // Every row is marked and watched: a row that is rebuilt loses its mark, one that is written
    // shows in the records.
    await page.evaluate(() => {
      window.__rowWrites = new Map();
      for (const tr of document.querySelectorAll('.orders tbody tr, .positions tbody tr')) {
        tr.__mark = 'kept';
        tr.__button = tr.querySelector('button');
        new MutationObserver((records) => {
          window.__rowWrites.set(tr, (window.__rowWrites.get(tr) ?? 0) + records.length);
        }).observe(tr, { subtree: true, childList: true, characterData: true, attributes: true });
      }
    });
    // Order 7 fills, order 31 arrives; 29 orders are as they were.
    const next = orders.map((o) => (o.orderId === '7' ? { ...o, status: 'FILLED', filledQuantity: 10, averagePrice: 9.07 } : o));
    next.push(working(31));
    await emit(page, 'state-update', { state: { ...state, orders: next, positions: [{ ...positions[0], quantity: 150, cost: 1500 }, positions[1]] } });
    await nextFrames(page);
    const seen = await page.$$eval('.orders tbody tr', (rs) => rs.map((tr) => ({
      mark: tr.__mark ?? 'new',
      sameButton: tr.__button != null && tr.__button === tr.querySelector('button'),
      writes: window.__rowWrites.get(tr) ?? 0,
      status: tr.cells[7].textContent,
      limit: tr.cells[4].textContent,
    })));
    assert.equal(seen.length, 31);
    assert.deepEqual(seen[0], { mark: 'new', sameButton: false, writes: 0, status: 'WORKING', limit: '9.31' });
    const filled = seen.find((r) => r.status === 'FILLED');
    assert.equal(filled.mark, 'kept', 'the filled order keeps its row');
    assert.ok(filled.writes > 0);
    const untouched = seen.filter((r) => r.mark === 'kept' && r.status === 'WORKING');
    assert.equal(untouched.length, 29);
    assert.ok(untouched.every((r) => r.writes === 0 && r.sameButton), 'an unchanged row is not written and keeps its button');
    const held = await page.$$eval('.positions tbody tr', (rs) => rs.map((tr) => ({
      mark: tr.__mark ?? 'new',
      sameButton: tr.__button != null && tr.__button === tr.querySelector('button'),
      writes: window.__rowWrites.get(tr) ?? 0,
      cells: [...tr.cells].map((c) => c.textContent),
    })));
    assert.deepEqual(held.map((r) => [r.mark, r.sameButton, r.writes > 0, r.cells]), [
      ['kept', true, true, ['ACME', '150', '10.00', '1500.00', 'X']],
      ['kept', true, false, ['BETA', '-5', '4.00', '-20.00', 'X']],
    ]);
    await context.close();
  });
});

describe('a long orders list', () => {
  test('only the rows in view exist, the view is always full, and scrolling reaches every order', async () => {
    const at = (n) => `2024-05-01T${String(9 + Math.floor(n / 60)).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}:00Z`;
    const working = (n) => ({ orderChainId: `w${n}`, orderId: `${n}`, instrument: `S${n}`, side: 'BUY', type: 'LIMIT',
      quantity: n, limitPrice: 10, status: 'WORKING', transactionTime: at(n) });
    // The newest order is rejected with its reason on a second line: the first row is taller.
    const orders = Array.from({ length: 300 }, (_, i) => working(i + 1));
    orders.push({ ...working(301), status: 'REJECTED', rejectReason: 'Insufficient buying power for this order' });
    const state = { ...TRADING_STATE, orders };
    const { page, context } = await tradingPage({ state });
    await page.keyboard.press('o');
    await nextFrames(page);
    assert.equal(await text(page, '.order-count'), '301');
    // What the scroller shows: the symbols of the rows in view, and whether rows reach its bottom.
    const view = () => page.$eval('.orders-pane .table-scroll', (scroller) => {
      const box = scroller.getBoundingClientRect();
      const rows = [...scroller.querySelectorAll('tbody tr')];
      const inView = rows.filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      });
      const lastBottom = Math.max(...rows.map((tr) => tr.getBoundingClientRect().bottom));
      return { rows: rows.length, symbols: inView.map((tr) => tr.cells[0].textContent),
        full: lastBottom >= box.bottom - 1 || scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1 };
    });
    const consecutive = (symbols, newest) => symbols.every((s, i) => s === `S${newest - i}`);

    const top = await view();
    assert.ok(top.rows < 100, `${top.rows} rows in the page`);
    assert.ok(top.full, 'the rows fill the view');
    assert.equal(top.symbols[0], 'S301');
    assert.ok(consecutive(top.symbols, 301), top.symbols.join(' '));

    for (const where of ['middle', 'end']) {
      await page.$eval('.orders-pane .table-scroll', (scroller, w) => {
        scroller.scrollTop = w === 'end' ? scroller.scrollHeight : scroller.scrollHeight / 2;
      }, where);
      await nextFrames(page);
      const seen = await view();
      assert.ok(seen.full, `${where}: the rows fill the view`);
      assert.ok(seen.symbols.length > 3, `${where}: ${seen.symbols.join(' ')}`);
      const newest = Number(seen.symbols[0].slice(1));
      assert.ok(consecutive(seen.symbols, newest), `${where}: ${seen.symbols.join(' ')}`);
      if (where === 'end') assert.equal(seen.symbols.at(-1), 'S1', 'the oldest order is the last row');
    }

    // An order in view changes: its row shows it at once.
    await emit(page, 'state-update', { state: { ...state, orders: orders.map((o) => (o.orderId === '2' ? { ...o, status: 'FILLED',
      filledQuantity: 2, averagePrice: 10 } : o)) } });
    await nextFrames(page);
    const status = await page.$$eval('.orders tbody tr', (rs) => rs.filter((tr) => tr.cells[0].textContent === 'S2')
      .map((tr) => tr.cells[7].textContent));
    assert.deepEqual(status, ['FILLED']);
    await context.close();
  });
});

describe('broker connection and accounts', () => {
  test('one connect at a time, whichever control starts it', async () => {
    const { page, context } = await openPage(env, {
      replies: `{ connect_broker: { hold: true }, get_ui_settings: { ok: { splash_timeout_secs: 0, auto_connect_broker: true } } }`,
    });
    await startedUp(page);
    await dismissOverlay(page);
    await waitCalls(page, 'connect_broker', 1);
    assert.equal(await text(page, '.connect-btn'), '...');
    await page.click('.connect-btn', { force: true });
    await page.keyboard.press('c');
    assert.equal((await calls(page, 'connect_broker')).length, 1, 'auto-connect is still running');
    await page.evaluate(() => window.__corvexFakeBridge.release('connect_broker', { err: 'login failed: bad password' }));
    await page.waitForFunction(() => !window.__corvexFakeBridge.store.brokerConnecting);
    await page.keyboard.press('c');
    await page.keyboard.press('c');
    assert.equal((await calls(page, 'connect_broker')).length, 2);
    await context.close();
  });

  test('a refused account switch puts the picker back and says why', async () => {
    const { page, context } = await tradingPage({ replies: `switch_account: { err: 'Not connected' }` });
    await page.selectOption('.account-picker', 'ACC-2');
    await page.waitForFunction(() => document.querySelector('.order-error').textContent === 'Account not switched: Not connected');
    assert.equal(await page.inputValue('.account-picker'), 'ACC-1');
    assert.deepEqual(await calls(page, 'switch_account'), [{ accountId: 'ACC-2' }]);
    assert.equal(await storeField(page, 'brokerAccount'), 'ACC-1');
    await context.close();
  });
});

describe('a limit key or close key refused for want of a book says what to do', () => {
  const cases = [
    ['the market-data session is lost', async (page) => {
      await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    }],
    ['a symbol was entered and its data has not come yet', async (page) => {
      await page.evaluate(() => window.__corvexFakeBridge.store.enterSymbol('ACME'));
    }],
  ];
  for (const [what, act] of cases) {
    for (const key of ['s', 'F2']) {
      test(`${what}: key ${key}`, async () => {
        const { page, context, errors } = await tradingPage({ state: { ...TRADING_STATE, positions: [{ symbol: 'ACME', quantity: 300, costBasis: 9.5, cost: 2850 }] } });
        await act(page);
        await nextFrames(page);
        await page.keyboard.press(key);
        await page.waitForFunction(() => (document.querySelector('.order-error')?.textContent ?? '') !== '');
        const shown = await text(page, '.order-error');
        assert.equal((await calls(page, 'place_order')).length + (await calls(page, 'close_symbol_position')).length, 0, shown);
        // "<why> — LIMIT … not sent: <what to do>"
        assert.match(shown, /not sent: \S/, `${what}, ${key}: says why, and what to do`);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
