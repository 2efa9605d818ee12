// The two panel windows: "Positions & Orders" and "Short Locates".
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, nextFrames, openPage, overviewGone, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const waitCalls = (page, name, n) => page.waitForFunction(([c, k]) => window.__corvexFakeBridge.callsOf(c).length >= k, [name, n]);

describe('positions and orders window', () => {
  test('logged orders: the latest version wins even with equal or missing times', async () => {
    // The log answers newest first; two versions of c1 carry the same time, two of c2 none.
    const logged = [
      { orderChainId: 'c1', instrument: 'ACME', status: 'FILLED', transactionTime: '2024-05-01T14:00:00Z' },
      { orderChainId: 'c2', instrument: 'ACME', status: 'CANCELED' },
      { orderChainId: 'c1', instrument: 'ACME', status: 'WORKING', transactionTime: '2024-05-01T14:00:00Z' },
      { orderChainId: 'c2', instrument: 'ACME', status: 'WORKING' },
    ];
    const { page, context } = await openPage(env, {
      query: '?view=detached',
      replies: `{
        get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify({ ...TRADING_STATE, orders: [] })} } },
        get_session_orders: { ok: ${JSON.stringify(logged)} },
      }`,
    });
    await waitCalls(page, 'get_order_settings', 1);
    await nextFrames(page);
    const rows = await page.$$eval('.orders tbody tr', (rs) => rs.map((r) => [r.cells[7].textContent, r.cells[9].textContent]));
    assert.deepEqual(rows.sort(), [['CANCELED', ''], ['FILLED', '']]);
    await context.close();
  });

  test('every window lists the connection\'s orders and the requests of unknown outcome', async () => {
    const working = { orderChainId: 'w2', instrument: 'ACME', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 9.5, status: 'WORKING', transactionTime: '2024-05-01T14:20:00Z' };
    // The log still holds an order the broker no longer has, last logged as working.
    const logged = [
      { orderChainId: 'gone', instrument: 'ACME', status: 'WORKING', transactionTime: '2024-05-01T14:30:00Z' },
      working,
      { orderChainId: 'f1', instrument: 'ACME', status: 'FILLED', transactionTime: '2024-05-01T14:10:00Z' },
    ];
    // As the native side lists a request whose outcome is unknown: no order id, its reason, the
    // time it left.
    const unknown = {
      instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 100, limitPrice: 10.5, status: 'OUTCOME UNKNOWN',
      finalStatus: false, rejectReason: 'The platform may have received the order and did not answer',
      transactionTime: String(Date.parse('2024-05-01T14:40:00Z')),
    };
    const lost = { ...unknown, rejectReason: 'The connection was lost before the broker answered' };
    for (const query of ['', '?view=detached']) {
      const state = { ...TRADING_STATE, orders: [working] };
      const { page, context, errors } = await openPage(env, {
        query,
        viewport: { width: 1400, height: 800 },
        replies: `{
          get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(state)} } },
          get_session_orders: { ok: ${JSON.stringify(logged)} },
        }`,
      });
      if (query) {
        await waitCalls(page, 'get_order_settings', 1);
      } else {
        await startedUp(page);
        // The page resumes a running connection, so its overview goes by itself; once it has, the
        // key opens the positions and orders panes.
        await overviewGone(page);
        await page.keyboard.press('o');
        await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
        await emit(page, 'state-update', { state });
      }
      await page.waitForSelector('.orders tbody tr', { state: 'attached' });
      await nextFrames(page);
      const rows = () => page.$$eval('.orders tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.firstChild?.textContent ?? c.textContent)));
      const statuses = async () => (await rows()).map((r) => r[r.length - 3]);
      // Both start on a running connection and list the same: the finished orders from the log and
      // the working ones from the connection's own list, never the log's "gone" as working.
      const expectedAtStart = ['WORKING', 'FILLED'];
      assert.deepEqual(await statuses(), expectedAtStart, query);

      // An order the platform did not answer: listed by when it left (the newest), with its reason and no Cancel.
      await emit(page, 'state-update', { state: { ...state, orders: [working, unknown] } });
      await nextFrames(page);
      assert.deepEqual(await statuses(), ['OUTCOME UNKNOWN', ...expectedAtStart], query);
      const first = await page.$eval('.orders tbody tr', (r) => ({
        cls: r.className, sym: r.cells[0].textContent, reason: r.querySelector('.reject-reason')?.textContent,
        cancel: r.querySelector('.cancel-btn') != null,
      }));
      assert.deepEqual(first, { cls: 'outcome-unknown', sym: 'AAPL', reason: unknown.rejectReason, cancel: false }, query);

      // The connection goes with an order on its way: it stays listed, its outcome unknown.
      await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
      await emit(page, 'state-update', { state: { ...state, connected: false, orders: [working, lost] } });
      await nextFrames(page);
      assert.deepEqual((await rows()).map((r) => [r[0], r[1], r[7]]), [['AAPL', 'BUY', 'OUTCOME UNKNOWN']], query);

      // The new connection's list is what every window shows: nothing of the old one as working,
      // the day's finished order from the log, and the unknown rows go once the native side drops
      // them.
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await emit(page, 'state-update', { state: { ...TRADING_STATE, orders: [] } });
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr .status').length === 1
        && !document.querySelector('.outcome-unknown'));
      assert.deepEqual(await statuses(), ['FILLED'], query);
      assert.deepEqual(errors, [], query);
      await context.close();
    }
  });

  test('a limit close is refused with the way to send it; failures on the message line; columns resize', async () => {
    const state = {
      ...TRADING_STATE,
      positions: [{ symbol: 'ACME', quantity: 200, costBasis: 10, cost: 2000 }, { symbol: 'ZZZ', quantity: -10, costBasis: 3, cost: -30 }],
      prices: { ACME: { symbol: 'ACME', bid: 10.05, ask: 10.07 } },
      orders: [{ orderChainId: 'w1', instrument: 'ACME', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 9.5, status: 'WORKING', transactionTime: '2024-05-01T14:20:00Z' }],
    };
    // The window opens while the main window shows ACME: it is told so with the trading state, and
    // knows it from its first moment, before any session begins.
    const { page, context, errors } = await openPage(env, {
      query: '?view=detached',
      viewport: { width: 900, height: 500 },
      replies: `{
        get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(state)},
          market_data: { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' } } },
        get_order_settings: { ok: { close_order_type: 'limit', close_price_offset: 0.02 } },
        cancel_order: { err: 'No account ID available' },
      }`,
    });
    await waitCalls(page, 'get_order_settings', 1);
    await page.waitForFunction(() => document.querySelectorAll('.close-btn').length === 2);
    // The symbol on screen is ACME, its book in the main window: the quote this window has is shown
    // nowhere and prices nothing. ZZZ is not on screen. Each refusal names the way to close it.
    await page.click('.positions tbody tr:nth-child(1) .close-btn');
    await page.waitForFunction(() => document.querySelector('.panel-message').textContent !== '');
    assert.equal(await text(page, '.panel-message'), 'ACME book not in this window — LIMIT close not sent: close it from the main window, where its book is shown');
    await page.click('.positions tbody tr:nth-child(2) .close-btn');
    assert.equal(await text(page, '.panel-message'), 'Show ZZZ to close at a limit');
    assert.deepEqual(await calls(page, 'close_symbol_position'), []);
    await page.click('.cancel-btn');
    await page.waitForFunction(() => document.querySelector('.panel-message').textContent === 'Cancel not sent: No account ID available');

    // Dragging the Symbol column's handle widens it by the pointer's movement, never below 30 px.
    const width = () => page.$eval('.orders col', (c) => c.getBoundingClientRect().width || parseFloat(c.style.width));
    assert.equal(await width(), 40);
    const handle = await page.$('.orders th .col-handle');
    const b = await handle.boundingBox();
    await page.mouse.move(b.x + 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + 42, b.y + b.height / 2);
    await page.mouse.up();
    assert.equal(await width(), 80);
    await page.mouse.move(b.x + 42, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x - 300, b.y + b.height / 2);
    await page.mouse.up();
    assert.equal(await width(), 30);
    assert.equal(await page.$$eval('.orders th .col-handle', (hs) => hs.length), 9);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('the symbol on screen, in the Positions & Orders window from its first moment', () => {
  // What the main window shows when the panel opens (the market-data session as the windows were
  // last told of it), and what a limit close of ACME does in the panel at once: never priced from
  // the quote, and refused with the way that fits what the main window shows.
  const state = {
    ...TRADING_STATE,
    positions: [{ symbol: 'ACME', quantity: 200, costBasis: 10, cost: 2000 }],
    prices: { ACME: { symbol: 'ACME', bid: 10.05, ask: 10.07 } },
    orders: [],
  };
  const cases = [
    { name: 'ACME on screen', session: { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' },
      refusal: 'ACME book not in this window — LIMIT close not sent: close it from the main window, where its book is shown' },
    { name: 'another symbol on screen', session: { connected: true, symbol: 'ZZZ', protocol: 'ws', level: 'l2' } },
    { name: 'no symbol on screen', session: { connected: false, symbol: null, protocol: null } },
    { name: 'a native side that does not say', session: undefined },
    // The main window shows ACME with depth switched off: its book is dimmed, the quote not shown.
    { name: 'ACME on screen, depth off', session: { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l1' },
      refusal: 'ACME book not in this window — LIMIT close not sent: close it from the main window, where its book is shown' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const answer = { connected: true, account: 'ACC-1', state, ...(c.session === undefined ? {} : { market_data: c.session }) };
      const { page, context, errors } = await openPage(env, {
        query: '?view=detached',
        replies: `{
          get_trading_state: { ok: ${JSON.stringify(answer)} },
          get_order_settings: { ok: { close_order_type: 'limit', close_price_offset: 0.02 } },
        }`,
      });
      await waitCalls(page, 'get_order_settings', 1);
      await page.waitForSelector('.close-btn');
      await page.click('.close-btn');
      await page.waitForFunction(() => document.querySelector('.panel-message').textContent !== '');
      assert.equal(await text(page, '.panel-message'), c.refusal ?? 'Show ACME to close at a limit');
      assert.deepEqual(await calls(page, 'close_symbol_position'), []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('a status that comes while the state is on its way is newer than the answer', async () => {
    const answer = { connected: true, account: 'ACC-1', state, market_data: { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' } };
    const { page, context } = await openPage(env, {
      query: '?view=detached',
      replies: `{
        get_trading_state: { hold: true },
        get_order_settings: { ok: { close_order_type: 'limit', close_price_offset: 0.02 } },
      }`,
    });
    await waitCalls(page, 'get_trading_state', 1);
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ZZZ', protocol: 'ws', level: 'l2' });
    await page.evaluate((a) => window.__corvexFakeBridge.release('get_trading_state', { ok: a }), answer);
    await waitCalls(page, 'get_order_settings', 1);
    await page.waitForSelector('.close-btn');
    await page.click('.close-btn');
    await page.waitForFunction(() => document.querySelector('.panel-message').textContent !== '');
    assert.equal(await text(page, '.panel-message'), 'Show ACME to close at a limit');
    await context.close();
  });
});

// The trader clicked in the Positions & Orders window (a Cancel, an X) and presses a trade key:
// the key is the trader's as in the main window, so it trades or says why not where the trader is.
describe('a trade key pressed in the Positions & Orders window', () => {
  test('a market buy key pressed there trades or says why not', async () => {
    const { page, context } = await openPage(env, {
      query: '?view=detached',
      replies: `{
        get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(TRADING_STATE)},
          market_data: { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' } } },
        get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null }] },
      }`,
    });
    await waitCalls(page, 'get_order_settings', 1);
    await nextFrames(page);
    await page.click('.orders-pane .pane-header');
    await page.keyboard.press('F3');
    await nextFrames(page);
    await page.waitForTimeout(200);
    const orders = await calls(page, 'place_order');
    const said = await text(page, '.panel-message');
    assert.ok(orders.length === 1 || said !== '',
      `the buy key neither traded (${orders.length} orders sent) nor said why (message line "${said}")`);
    await context.close();
  });

  // Hotkeys are the main window's, in either panel window: the key sends nothing there and the
  // window's message line says where it works. A key typed into a field is typing.
  for (const [name, query, ready, line] of [
    ['Positions & Orders', '?view=detached', '.orders-pane .pane-header', '.panel-message'],
    ['Short Locates', '?view=locator', '.sl-list', '.sl-message'],
  ]) {
    test(`${name}: a trade key sends nothing and says it is a key of the main window`, async () => {
      const { page, context, errors } = await openPage(env, {
        query,
        replies: `{ get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null },
          { key: 'z', action: 'limit_sell', quantity: 100, price_offset: null }] } }`,
      });
      await waitCalls(page, 'get_hotkeys', 1);
      await nextFrames(page);
      if (query === '?view=locator') {
        await page.type('.sl-symbol', 'z');
        await nextFrames(page);
        assert.deepEqual([await page.inputValue('.sl-symbol'), await text(page, line)], ['z', ''], 'typing in a field');
      }
      await page.click(ready);
      await page.keyboard.press('F3');
      await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '', line);
      assert.equal(await text(page, line), 'Not sent: Market Buy (F3) is a key of the main window; press it there');
      assert.deepEqual(await calls(page, 'place_order'), []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('short locates window', () => {
  const quoted = { id: 'L2', symbol: 'ACME', requestedQuantity: 500, destination: 'LOCATE-A', status: 'QUOTED', createdAt: '2024-05-01T14:10:00Z', quote: { availableQuantity: 400, ratePerShare: 0.0125, totalCost: 5, expiresAt: '2024-05-01T14:15:00Z' } };
  const pending = { id: 'L1', symbol: 'ZZZ', requestedQuantity: 100, destination: 'LOCATE-A', status: 'PENDING', createdAt: '2024-05-01T14:00:00Z', quote: null };

  test('request form: rounding, disabled states and the message texts', async () => {
    const { page, context, errors } = await openPage(env, {
      query: '?view=locator',
      replies: `{
        get_short_locate_destinations: { hold: true },
        request_short_locate: (args) => {
          if (args.symbol === 'BAD') throw 'The platform refused the short locate request: no shares available';
          if (args.symbol === 'LATE') throw 'HTTP error: Short locate issue failed: timed out';
          if (args.symbol === 'NOPE') throw 'HTTP error: Short locate not supported';
          return null;
        },
      }`,
    });
    await page.waitForSelector('.sl-request');
    assert.deepEqual(await page.$$eval('.sl-dest option', (os) => os.map((o) => o.textContent)), ['No destinations']);
    await page.fill('.sl-symbol', 'acme');
    assert.equal(await page.$eval('.sl-request', (b) => b.disabled), true, 'no destination yet');
    await page.evaluate(() => window.__corvexFakeBridge.release('get_short_locate_destinations', { ok: ['LOCATE-A', 'LOCATE-B'] }));
    await page.waitForFunction(() => !document.querySelector('.sl-request').disabled);
    assert.equal(await page.inputValue('.sl-dest'), 'LOCATE-A');

    await page.fill('.sl-qty', '150.6');
    await page.press('.sl-symbol', 'Enter');
    await page.waitForFunction(() => document.querySelector('.sl-message').textContent === 'Requested ACME');
    assert.ok(await page.$eval('.sl-message', (m) => m.classList.contains('tone-positive')));
    // The broker's answer reads as it stands; a request the native side did not send, as not sent.
    const cases = [['bad', '100', 'The platform refused the short locate request: no shares available'],
      ['late', '100', 'HTTP error: Short locate issue failed: timed out'], ['nope', '100', 'Not sent: HTTP error: Short locate not supported']];
    for (const [symbol, qty, message] of cases) {
      await page.fill('.sl-symbol', symbol);
      await page.fill('.sl-qty', qty);
      await page.selectOption('.sl-dest', 'LOCATE-B');
      await page.click('.sl-request');
      await page.waitForFunction((m) => document.querySelector('.sl-message').textContent === m, message);
      assert.ok(await page.$eval('.sl-message', (m) => m.classList.contains('tone-negative')), message);
    }
    // A quantity that rounds to nothing is refused and says so; a blank symbol sends nothing.
    await page.fill('.sl-qty', '0.4');
    await page.click('.sl-request');
    assert.equal(await text(page, '.sl-message'), 'Not sent: quantity must be at least 1 share');
    assert.equal(await page.isVisible('.sl-message'), true);
    await page.fill('.sl-qty', '100');
    await page.fill('.sl-symbol', '   ');
    await page.press('.sl-symbol', 'Enter');
    assert.deepEqual(await calls(page, 'request_short_locate'), [
      { symbol: 'ACME', quantity: 151, destination: 'LOCATE-A' },
      { symbol: 'BAD', quantity: 100, destination: 'LOCATE-B' },
      { symbol: 'LATE', quantity: 100, destination: 'LOCATE-B' },
      { symbol: 'NOPE', quantity: 100, destination: 'LOCATE-B' },
    ]);
    assert.deepEqual(errors.filter((e) => !e.startsWith('Locate request failed:')), []);
    await context.close();
  });

  test('one request per submit, whatever mix of Enter and click, with the reply slow or fast', async () => {
    const { page, context } = await openPage(env, {
      query: '?view=locator',
      replies: `{ get_short_locate_destinations: { ok: ['LOCATE-A'] }, request_short_locate: { hold: true } }`,
    });
    await page.waitForFunction(() => document.querySelector('.sl-dest').value === 'LOCATE-A');
    await page.fill('.sl-symbol', 'acme');
    await page.press('.sl-symbol', 'Enter');
    await page.click('.sl-request', { force: true });
    await page.press('.sl-symbol', 'Enter');
    assert.equal((await calls(page, 'request_short_locate')).length, 1, 'while the first is pending');
    await page.evaluate(() => window.__corvexFakeBridge.release('request_short_locate', { ok: null }));
    await page.waitForFunction(() => document.querySelector('.sl-message').textContent === 'Requested ACME');

    // Answered at once: Enter, then a click on the button, is still the one submit.
    await page.evaluate(() => { window.__corvexFakeBridge.replies.request_short_locate = { ok: null }; });
    await page.fill('.sl-symbol', 'bolt');
    await page.press('.sl-symbol', 'Enter');
    await page.waitForFunction(() => document.querySelector('.sl-message').textContent === 'Requested BOLT');
    assert.equal(await page.$eval('.sl-request', (b) => b.disabled), true, 'the same form again is no new request');
    await page.click('.sl-request', { force: true });
    await page.press('.sl-qty', 'Enter');
    assert.equal(await text(page, '.sl-message'), 'Already requested BOLT');
    // A changed form is a new submit; a held Enter is one.
    await page.fill('.sl-qty', '200');
    await page.focus('.sl-qty');
    await page.keyboard.down('Enter');
    await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
    await waitCalls(page, 'request_short_locate', 3);
    await page.waitForTimeout(100); // room for a second one, which must not come
    assert.deepEqual(await calls(page, 'request_short_locate'), [
      { symbol: 'ACME', quantity: 100, destination: 'LOCATE-A' },
      { symbol: 'BOLT', quantity: 100, destination: 'LOCATE-A' },
      { symbol: 'BOLT', quantity: 200, destination: 'LOCATE-A' },
    ]);
    await context.close();
  });

  // The window listing two quotes, ACME (L2, the newer) above BOLT (L4), and the middle of BOLT's
  // Accept.
  async function twoQuotes() {
    const second = { ...quoted, id: 'L4', symbol: 'BOLT', createdAt: '2024-05-01T14:05:00Z' };
    const opened = await openPage(env, {
      query: '?view=locator',
      replies: `{ get_short_locate_destinations: { ok: ['LOCATE-A'] }, get_short_locate_requests: { ok: ${JSON.stringify([quoted, second])} } }`,
    });
    await opened.page.waitForSelector('.sl-row');
    const b = await (await opened.page.$$('.sl-accept'))[1].boundingBox();
    return { ...opened, aim: { x: b.x + b.width / 2, y: b.y + b.height / 2 } };
  }

  test('the row under the pointer stays put from press to release; a double-click answers once', async () => {
    const { page, context, aim } = await twoQuotes();
    await page.mouse.move(aim.x, aim.y);
    await page.mouse.down();
    // A new request arrives between the press and the release: it would go on top of the list.
    await emit(page, 'short-locate-update', { ...quoted, id: 'L9', symbol: 'NEW', createdAt: '2024-05-01T14:30:00Z' });
    await nextFrames(page);
    await page.mouse.up();
    await waitCalls(page, 'accept_short_locate', 1);
    assert.deepEqual(await calls(page, 'accept_short_locate'), [{ locateId: 'L4' }]);
    await nextFrames(page);
    const symbols = () => page.$$eval('.sl-row .sl-sym', (cs) => cs.map((c) => c.textContent));
    assert.deepEqual(await symbols(), ['ACME', 'BOLT'], 'the pointer still over the list: the rows hold');
    await page.mouse.move(5, 5);
    await nextFrames(page);
    assert.deepEqual(await symbols(), ['NEW', 'ACME', 'BOLT'], 'the update is shown once the pointer has left');

    await page.dblclick('.sl-row:first-child .sl-decline');
    await waitCalls(page, 'decline_short_locate', 1);
    await page.waitForTimeout(100); // room for a second answer, which must not come
    assert.deepEqual(await calls(page, 'decline_short_locate'), [{ locateId: 'L9' }]);
    await context.close();
  });

  // The trader aims at one quote's Accept and clicks a moment later; a request that arrives in
  // between (a quote for a new request) must not slide another quote's Accept under the pointer.
  test('a new quote arriving while the pointer rests on an Accept leaves that Accept under it', async () => {
    const { page, context, aim } = await twoQuotes();
    await page.mouse.move(aim.x - 2, aim.y);
    await page.mouse.move(aim.x, aim.y);
    await emit(page, 'short-locate-update', { ...quoted, id: 'L9', symbol: 'NEW', createdAt: '2024-05-01T14:30:00Z' });
    await nextFrames(page);
    await page.mouse.down();
    await page.mouse.up();
    await waitCalls(page, 'accept_short_locate', 1);
    assert.deepEqual(await calls(page, 'accept_short_locate'), [{ locateId: 'L4' }],
      'the click aimed at BOLT\'s Accept accepted another quote');
    await context.close();
  });

  test('list: newest first, quote details, accept and decline, updates in place', async () => {
    const { page, context } = await openPage(env, {
      query: '?view=locator',
      replies: `{
        get_short_locate_destinations: { ok: ['LOCATE-A'] },
        get_short_locate_requests: { ok: ${JSON.stringify([pending, quoted])} },
        decline_short_locate: { err: 'Not connected' },
      }`,
    });
    await page.waitForSelector('.sl-row');
    const rows = () => page.$$eval('.sl-table tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent).slice(1)));
    assert.deepEqual(await rows(), [
      ['ACME', '500', 'QUOTED', '0.0125', 'AcceptDecline'],
      [],
      ['ZZZ', '100', 'PENDING', '-', '-'],
    ]);
    assert.equal(await text(page, '.sl-detail'), 'Avail: 400 | Cost: $5.00 | Expires: 2024-05-01T14:15:00Z');
    assert.deepEqual(await page.$$eval('.sl-status', (cs) => cs.map((c) => c.className)), ['sl-status status-quoted', 'sl-status status-pending']);

    await page.click('.sl-accept');
    await page.click('.sl-decline');
    await waitCalls(page, 'decline_short_locate', 1);
    assert.deepEqual(await calls(page, 'accept_short_locate'), [{ locateId: 'L2' }]);
    assert.deepEqual(await calls(page, 'decline_short_locate'), [{ locateId: 'L2' }]);
    await page.waitForFunction(() => document.querySelector('.sl-message').textContent === 'Not sent: Not connected');

    // The pointer rests on Decline: ACME's row is answered where it stands; the new request, and
    // the quote line ACME no longer has, wait for the pointer to leave.
    await emit(page, 'short-locate-update', { ...quoted, status: 'ACCEPTED' });
    await emit(page, 'short-locate-update', { ...pending, id: 'L3', symbol: 'NEW', createdAt: '2024-05-01T14:20:00Z' });
    await nextFrames(page);
    assert.deepEqual((await rows()).map((r) => r.slice(0, 3).concat(r[4] ?? [])), [
      ['ACME', '500', 'ACCEPTED', '-'], [], ['ZZZ', '100', 'PENDING', '-'],
    ]);
    assert.deepEqual(await page.$$eval('.sl-table tbody tr.leaving', (rs) => rs.map((r) => r.className)), ['sl-detail leaving']);
    await page.mouse.move(5, 5);
    await nextFrames(page);
    assert.deepEqual((await rows()).map((r) => r.slice(0, 3).concat(r[4])), [
      ['NEW', '100', 'PENDING', '-'], ['ACME', '500', 'ACCEPTED', '-'], ['ZZZ', '100', 'PENDING', '-'],
    ]);
    await context.close();
  });
});

// The close settings are changed in the main window's settings dialog while the Positions & Orders
// window is open: from a close at market to a close at a limit, so that no close goes at market.
// The native side answers the new settings from then on; the open window's X must close as they
// now say (here: refused with the way to do it, its book being in the main window), never at market.
describe('settings switched while a window is open', () => {
  test('Positions & Orders: X after the close type was switched to limit sends no market close', async () => {
    const state = { ...TRADING_STATE, positions: [{ symbol: 'ACME', quantity: 200, costBasis: 10, cost: 2000 }] };
    const { page, context, errors } = await openPage(env, {
      query: '?view=detached',
      viewport: { width: 900, height: 500 },
      replies: `{
        get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(state)},
          market_data: { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' } } },
        get_order_settings: { ok: { close_order_type: 'market', close_price_offset: 0 } },
      }`,
    });
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('get_order_settings').length === 1);
    await page.waitForFunction(() => document.querySelectorAll('.close-btn').length === 1);
    await nextFrames(page);
    // Saved from the main window's dialog: the native side holds the new settings.
    await page.evaluate(() => {
      window.__corvexFakeBridge.replies.get_order_settings = { ok: { close_order_type: 'limit', close_price_offset: 0.02 } };
    });
    await page.click('.positions tbody tr:nth-child(1) .close-btn');
    await page.waitForTimeout(300);
    const sent = await calls(page, 'close_symbol_position');
    assert.deepEqual(sent.filter((c) => c.price == null), [], `a close went at market: ${JSON.stringify(sent)}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
