// Every way an order, close, cancel or locate leaves a page, against every hazard that has sent an
// order nobody meant: a double press, a press on another path while the first is on its way, a
// symbol switch with a price typed, a lost feed, depth switched off, the broker's own feed losing
// the broker and coming back, a close pressed twice. Each cell ends in exactly the requests meant
// or in a refusal the trader can read where they are looking.
//
// The bridge holds every order, close and cancel reply, so "on its way" lasts as long as a cell
// needs it to.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, dismissOverlay, emit, keptPages, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE, depthPayload } from './fixtures.js';

let env;
// The table's cells take their pages from these, each loaded afresh for its cell.
let mainPages;
let locatorPages;
before(async () => {
  env = await startBrowser();
  mainPages = keptPages(env, MAIN_OPTIONS);
  locatorPages = keptPages(env, LOCATOR_OPTIONS);
});
after(async () => {
  await mainPages?.close();
  await locatorPages?.close();
  await env?.close();
});

const HOTKEYS = `[
  { key: 's', action: 'limit_sell', quantity: 200, price_offset: 0.02 },
  { key: 'x', action: 'market_buy', quantity: null, price_offset: null },
  { key: 'F2', action: 'close_position' },
  { key: 'F3', action: 'close_half' },
]`;

const WORKING = { orderChainId: 'w1', instrument: 'ACME', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 9.5, status: 'WORKING', transactionTime: '2024-05-01T14:20:00Z' };
const STATE = {
  ...TRADING_STATE,
  positions: [{ symbol: 'ACME', quantity: 100, costBasis: 9.5, cost: 950 }],
  orders: [WORKING],
  // The broker's quote, away from the book so that a price shows where it came from.
  prices: { ACME: { symbol: 'ACME', bid: 12.0, ask: 12.02 } },
};
const BOOK = depthPayload({ bid: 10.0, ask: 10.05 });
const HELD = `place_order: { hold: true }, close_symbol_position: { hold: true }, cancel_order: { hold: true }`;

const MAIN_OPTIONS = {
  viewport: { width: 1400, height: 800 },
  replies: `{ get_hotkeys: { ok: ${HOTKEYS} }, get_order_settings: { ok: { close_order_type: 'limit', close_price_offset: 0.02 } }, ${HELD} }`,
};

// The main window with the book and both panes on screen; from `pages` when given.
async function mainPage({ protocol = 'quic', state = STATE, storage = {}, pages } = {}) {
  const opened = pages != null ? await pages.take() : await openPage(env, { ...MAIN_OPTIONS, storage });
  const { page } = opened;
  await startedUp(page);
  await dismissOverlay(page);
  await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  await emit(page, 'state-update', { state });
  await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol, level: 'l2' });
  await emit(page, 'depth-update', BOOK);
  await nextFrames(page);
  await page.keyboard.press('o'); // the positions and orders panes
  await page.waitForSelector('.close-btn');
  return opened;
}

// The "Positions & Orders" window with `state` and the close settings, once it has its settings.
async function detachedPage(state, settings) {
  const opened = await openPage(env, {
    query: '?view=detached',
    replies: `{
      get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(state)} } },
      get_order_settings: { ok: ${JSON.stringify(settings)} },
      ${HELD},
    }`,
  });
  await opened.page.waitForFunction(() => window.__corvexFakeBridge.callsOf('get_order_settings').length === 1);
  return opened;
}

const text = (page, selector) => page.$eval(selector, (el) => (el.hidden ? '' : el.textContent));
const blur = (page) => page.evaluate(() => document.activeElement?.blur());
const requests = async (page) => ({
  place_order: await calls(page, 'place_order'),
  close_symbol_position: await calls(page, 'close_symbol_position'),
  cancel_order: await calls(page, 'cancel_order'),
});
// Waits for a text where the trader is looking.
const shows = (page, selector, wanted) => page.waitForFunction(([s, w]) => {
  const el = document.querySelector(s);
  return el != null && !el.hidden && el.textContent === w;
}, [selector, wanted]);

// ---- the paths of the main window ----------------------------------------------------------
// press: one press of the path; cmd: the command it sends; args(price): what it sends when the
// book or quote gives `price` (the bid for a sell and a close of a long, the ask for a buy);
// where: the selector of the place its refusals are shown.
const SEND_ARGS = { symbol: 'ACME', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 10.01, stopPrice: null, tif: 'DAY' };
const PATHS = {
  'Send': {
    press: async (page, { type = true } = {}) => {
      if (type) await page.fill('.oe-price', '10.01');
      await page.click('.oe-send', { force: true });
    },
    cmd: 'place_order', args: () => SEND_ARGS, where: '.oe-status', typed: true,
  },
  'Enter on Send': {
    press: async (page, { type = true } = {}) => {
      if (type) await page.fill('.oe-price', '10.01');
      await page.focus('.oe-send');
      await page.keyboard.press('Enter');
    },
    cmd: 'place_order', args: () => SEND_ARGS, where: '.oe-status', typed: true,
  },
  'limit hotkey': {
    hotkey: true,
    press: async (page) => { await blur(page); await page.keyboard.press('s'); },
    cmd: 'place_order',
    args: (bid, ask) => ({ symbol: 'ACME', side: 'SELL', orderType: 'LIMIT', quantity: 200, price: Number((ask - 0.02).toFixed(2)), stopPrice: null, tif: 'DAY' }),
    where: '.order-error', priced: 'LIMIT order',
  },
  'market hotkey': {
    hotkey: true,
    press: async (page) => { await blur(page); await page.keyboard.press('x'); },
    cmd: 'place_order', args: () => ({ symbol: 'ACME', side: 'BUY', orderType: 'MARKET', quantity: 1, stopPrice: null, tif: 'DAY' }),
    where: '.order-error',
  },
  'close hotkey': {
    hotkey: true,
    press: async (page) => { await blur(page); await page.keyboard.press('F2'); },
    cmd: 'close_symbol_position', args: (bid) => ({ symbol: 'ACME', fraction: 1, price: Number((bid - 0.02).toFixed(2)) }),
    where: '.order-error', priced: 'LIMIT close', close: true,
  },
  'close-half hotkey': {
    hotkey: true,
    press: async (page) => { await blur(page); await page.keyboard.press('F3'); },
    cmd: 'close_symbol_position', args: (bid) => ({ symbol: 'ACME', fraction: 0.5, price: Number((bid - 0.02).toFixed(2)) }),
    where: '.order-error', priced: 'LIMIT close', close: true,
  },
  'positions X': {
    press: async (page) => page.click('.positions .close-btn', { force: true }),
    cmd: 'close_symbol_position', args: (bid) => ({ symbol: 'ACME', fraction: 1, price: Number((bid - 0.02).toFixed(2)) }),
    where: '.order-error', priced: 'LIMIT close', close: true,
  },
  'orders Cancel': {
    press: async (page) => page.click('.orders .cancel-btn', { force: true }),
    cmd: 'cancel_order', args: () => ({ orderChainId: 'w1' }), where: '.order-error',
  },
};

// ---- the paths of the Short Locates window -------------------------------------------------
// Its form holds ACME for 100 shares at LOCATE-A; its list one quoted request, L2.
const QUOTED = { id: 'L2', symbol: 'ACME', requestedQuantity: 500, destination: 'LOCATE-A', status: 'QUOTED', createdAt: '2024-05-01T14:10:00Z', quote: { availableQuantity: 400, ratePerShare: 0.0125, totalCost: 5, expiresAt: '2024-05-01T14:15:00Z' } };
const LOCATE_ARGS = { symbol: 'ACME', quantity: 100, destination: 'LOCATE-A' };
const LOCATE_PATHS = {
  'locate Request': {
    locate: true,
    press: (page) => page.click('.sl-request', { force: true }),
    cmd: 'request_short_locate', args: () => LOCATE_ARGS, where: '.sl-message',
  },
  'locate Enter': {
    locate: true,
    press: (page) => page.press('.sl-symbol', 'Enter'),
    cmd: 'request_short_locate', args: () => LOCATE_ARGS, where: '.sl-message',
  },
  'locate Accept': {
    locate: true,
    press: (page) => page.click('.sl-accept', { force: true }),
    cmd: 'accept_short_locate', args: () => ({ locateId: 'L2' }), where: '.sl-message',
  },
};

const LOCATOR_OPTIONS = {
  query: '?view=locator',
  replies: `{
    get_short_locate_destinations: { ok: ['LOCATE-A'] },
    get_short_locate_requests: { ok: ${JSON.stringify([QUOTED])} },
    request_short_locate: { hold: true }, accept_short_locate: { hold: true }, decline_short_locate: { hold: true },
  }`,
};

async function locatorPage(pages) {
  const opened = await pages.take();
  const { page } = opened;
  await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  await page.waitForFunction(() => document.querySelector('.sl-dest').value === 'LOCATE-A');
  await page.waitForSelector('.sl-accept');
  await page.fill('.sl-symbol', 'acme');
  await page.fill('.sl-qty', '100');
  return opened;
}

// What one press of the path sends with the book on screen (bid 10.00, ask 10.05).
const fromBook = (p) => p.args(10.0, 10.05);

// Exactly these requests went out, and nothing else.
async function sentExactly(page, path, list) {
  if (list.length > 0) {
    await page.waitForFunction(([c, n]) => window.__corvexFakeBridge.callsOf(c).length >= n, [path.cmd, list.length]);
  }
  await nextFrames(page);
  const all = await requests(page);
  for (const [cmd, got] of Object.entries(all)) assert.deepEqual(got, cmd === path.cmd ? list : [], cmd);
}

const release = (page, name) => page.evaluate((n) => window.__corvexFakeBridge.release(n, { ok: 'ok' }), name);
const locateRequests = async (page) => ({
  request_short_locate: await calls(page, 'request_short_locate'),
  accept_short_locate: await calls(page, 'accept_short_locate'),
  decline_short_locate: await calls(page, 'decline_short_locate'),
});

// Exactly these locate requests, accepts and declines went out (by command), and nothing else.
async function locatesExactly(page, wanted) {
  for (const [cmd, list] of Object.entries(wanted)) {
    await page.waitForFunction(([c, n]) => window.__corvexFakeBridge.callsOf(c).length >= n, [cmd, list.length]);
  }
  await nextFrames(page);
  const all = await locateRequests(page);
  for (const [cmd, got] of Object.entries(all)) assert.deepEqual(got, wanted[cmd] ?? [], cmd);
}


// ---- the hazards ---------------------------------------------------------------------------
const HAZARDS = {
  // The same path twice while the first is on its way: one request; the second says why, or
  // finds its control disabled while the status says the first is on its way.
  'double press': async (page, path) => {
    await path.press(page);
    await page.waitForFunction((c) => window.__corvexFakeBridge.callsOf(c).length === 1, path.cmd);
    await path.press(page, { type: false });
    await sentExactly(page, path, [fromBook(path)]);
    const said = await text(page, path.where);
    if (path.typed) assert.equal(said, 'Sending...');
    else if (path.close) assert.match(said, /not sent: A close of ACME is already on its way$/i);
    else if (path.cmd === 'cancel_order') assert.equal(said, 'Cancel not sent: BUY 10 ACME LIMIT @ 9.50 is already being cancelled');
    else assert.match(said, /^Not sent: The same order is already on its way: /);
  },

  // Another path with the same intent while the first is on its way: refused where the trader
  // looks; a different order is never held back.
  'press on another path while pending': async (page, path) => {
    await path.press(page);
    await page.waitForFunction((c) => window.__corvexFakeBridge.callsOf(c).length === 1, path.cmd);
    if (path.close) {
      const other = path === PATHS['close hotkey'] ? PATHS['positions X'] : PATHS['close hotkey'];
      await other.press(page);
      await shows(page, '.order-error', 'Not sent: A close of ACME is already on its way');
      await sentExactly(page, path, [fromBook(path)]);
    } else if (path.cmd === 'place_order') {
      // The same order from the order bar: refused; one at another price: sent.
      const same = path.typed ? { price: '10.01' } : { ...fromBook(path) };
      await page.selectOption('.oe-type', same.orderType ?? 'LIMIT');
      if (!path.typed) {
        await page.click(same.side === 'SELL' ? '.oe-sell' : '.oe-buy');
        await page.fill('.oe-qty', String(same.quantity));
      }
      if ((same.orderType ?? 'LIMIT') === 'LIMIT') await page.fill('.oe-price', String(same.price));
      if (path.typed) {
        // The bar's own order is still on its way: its Send is disabled, the hotkeys still work.
        assert.equal(await page.$eval('.oe-send', (b) => b.disabled), true);
        await PATHS['limit hotkey'].press(page);
        await sentExactly(page, path, [fromBook(path), fromBook(PATHS['limit hotkey'])]);
        return;
      }
      await page.click('.oe-send');
      await shows(page, '.oe-status', `Not sent: The same order is already on its way: ${same.side} ${same.quantity} ACME ${same.orderType}${same.price != null ? ` @ ${same.price}` : ''}`);
      await page.fill('.oe-qty', String(same.quantity + 1));
      await page.click('.oe-send');
      await sentExactly(page, path, [fromBook(path), { ...fromBook(path), quantity: same.quantity + 1, price: same.price ?? null }]);
    } else {
      // A cancel: the positions table's X is another request and goes.
      await PATHS['positions X'].press(page);
      await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('close_symbol_position').length === 1);
      assert.deepEqual(await calls(page, 'cancel_order'), [fromBook(path)]);
    }
  },

  // A price typed for ACME is gone once ZZZ is on screen; hotkeys have no data for ZZZ yet.
  'symbol switch with a typed price': async (page, path) => {
    if (path.typed) await page.fill('.oe-price', '10.01');
    await page.fill('.symbol-input', 'zzz');
    await page.press('.symbol-input', 'Enter');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('connect_symbol').length === 1);
    await path.press(page, { type: false });
    if (path.typed) {
      assert.equal(await page.inputValue('.oe-price'), '');
      await shows(page, path.where, 'A LIMIT order needs a price');
      return sentExactly(page, path, []);
    }
    if (path.priced && path !== PATHS['positions X']) {
      await shows(page, path.where, `No data yet for ZZZ — ${path.priced} not sent: wait for its data`);
      return sentExactly(page, path, []);
    }
    if (path === PATHS['positions X']) {
      // ACME is no longer on screen: its close is not priced from a quote the screen does not show.
      await shows(page, path.where, 'Show ACME to close at a limit');
      return sentExactly(page, path, []);
    }
    if (path.cmd === 'place_order') return sentExactly(page, path, [{ ...fromBook(path), symbol: 'ZZZ' }]);
    return sentExactly(page, path, [fromBook(path)]);
  },

  // The feed is lost: nothing is priced from the book or the quote; what needs no price goes.
  'feed lost': async (page, path) => {
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await nextFrames(page);
    await path.press(page);
    if (path.priced) {
      await shows(page, path.where, `ACME book not live — ${path.priced} not sent: wait for the book to come back`);
      return sentExactly(page, path, []);
    }
    return sentExactly(page, path, [fromBook(path)]);
  },

  // Depth off: the book stays on screen dimmed as not live and prices nothing, nor does the
  // broker's quote, which the screen does not show: a priced path is refused with the way back to a
  // book (this QUIC feed gives depth only to a session that asked for it when it began).
  'depth off': async (page, path) => {
    await blur(page);
    await page.keyboard.press('b');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('toggle_depth_off').length === 1);
    await emit(page, 'depth-toggle', { level: 'l1' });
    await shows(page, '.feed-lost span:last-child', 'Depth off — book not live');
    assert.equal(await page.$eval('.depth-book', (el) => el.classList.contains('not-live')), true);
    // So are the figures taken from the book, above it.
    assert.deepEqual(await page.$eval('.depth-stats .book-figures', (el) => [el.classList.contains('not-live'), el.title,
      getComputedStyle(el).opacity]), [true, 'Depth off — book not live', '0.35']);
    await path.press(page);
    if (path.priced) {
      await shows(page, path.where, `Depth off — ${path.priced} not sent: enter ACME again to price it from the book`);
      return sentExactly(page, path, []);
    }
    return sentExactly(page, path, [fromBook(path)]);
  },

  // The broker's own feed: with the broker gone nothing leaves and the page says so; back again,
  // the old book prices nothing until the feed sends a new one.
  'broker-source connection lost and back': async (page, path) => {
    await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
    await shows(page, '.feed-lost span:last-child', 'Broker connection lost — book not live');
    if (path.hotkey) {
      await path.press(page);
      await shows(page, path.where, 'Not sent: Not connected — connect to the broker first');
    } else if (path.typed) {
      assert.equal(await page.isVisible('.order-entry'), false);
    } else {
      assert.deepEqual(await page.$$('.close-btn, .cancel-btn'), [], 'no rows to press without a connection');
    }
    await sentExactly(page, path, []);
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await emit(page, 'state-update', { state: { ...STATE, prices: {} } });
    await page.waitForSelector('.close-btn');
    await nextFrames(page);
    if (path.priced) {
      await path.press(page);
      await shows(page, path.where, `ACME book not live — ${path.priced} not sent: wait for the new book`);
      await sentExactly(page, path, []);
      await emit(page, 'depth-update', depthPayload({ bid: 11.0, ask: 11.05 }));
      await nextFrames(page);
      await path.press(page);
      return sentExactly(page, path, [path.args(11.0, 11.05)]);
    }
    await path.press(page);
    return sentExactly(page, path, [fromBook(path)]);
  },

  // An earlier order the same as this path's has an unknown outcome (the broker may have it): the
  // same order is refused for as long as the orders list it, and goes once they no longer do.
  // Closes, cancels and other orders are not held back by it.
  'the same order of unknown outcome listed': async (page, path) => {
    const order = path.cmd === 'place_order' ? fromBook(path) : fromBook(PATHS['limit hotkey']);
    const row = {
      account: 'ACC-1', instrument: order.symbol, side: order.side, type: order.orderType, quantity: order.quantity,
      limitPrice: order.price ?? null, status: 'OUTCOME UNKNOWN', transactionTime: '1714573200000',
      rejectReason: 'The platform may have received the order and did not answer: check the orders before sending again',
    };
    await emit(page, 'state-update', { state: { ...STATE, orders: [WORKING, row] } });
    await nextFrames(page);
    if (path.cmd !== 'place_order') {
      await path.press(page);
      return sentExactly(page, path, [fromBook(path)]);
    }
    await path.press(page);
    const words = `${order.side} ${order.quantity} ACME ${order.orderType}${order.price != null ? ` @ ${order.price}` : ''}`;
    await shows(page, path.where, `The same order's outcome is unknown: ${words} (not sent again)`);
    await sentExactly(page, path, []);
    await emit(page, 'state-update', { state: STATE });
    await nextFrames(page);
    await path.press(page);
    await sentExactly(page, path, [fromBook(path)]);
  },
};

// The same hazards in the Short Locates window. A locate carries no price: the market-data
// hazards (which never reach this window) leave it to go exactly once; the broker's loss is the
// native side's refusal, shown on the window's message line.
const sentOnce = (path) => ({ [path.cmd]: [path.args()] });
const LOCATE_HAZARDS = {
  'double press': async (page, path) => {
    await path.press(page);
    await page.waitForFunction((c) => window.__corvexFakeBridge.callsOf(c).length === 1, path.cmd);
    await path.press(page);
    await locatesExactly(page, sentOnce(path));
    if (path === LOCATE_PATHS['locate Enter']) await shows(page, path.where, 'Not sent: Already requested ACME');
    else {
      // The button pressed again is disabled while its request is on its way.
      const button = path === LOCATE_PATHS['locate Accept'] ? '.sl-accept' : '.sl-request';
      assert.equal(await page.$eval(button, (b) => b.disabled), true);
    }
  },

  // The same request from the form's other path is refused; a different one is never held back.
  'press on another path while pending': async (page, path) => {
    await path.press(page);
    await page.waitForFunction((c) => window.__corvexFakeBridge.callsOf(c).length === 1, path.cmd);
    if (path === LOCATE_PATHS['locate Accept']) {
      // Decline of the same request is held back; a locate request is another intent and goes.
      assert.equal(await page.$eval('.sl-decline', (b) => b.disabled), true);
      await page.click('.sl-decline', { force: true });
      await LOCATE_PATHS['locate Enter'].press(page);
      return locatesExactly(page, { ...sentOnce(path), request_short_locate: [LOCATE_ARGS] });
    }
    const other = path === LOCATE_PATHS['locate Enter'] ? LOCATE_PATHS['locate Request'] : LOCATE_PATHS['locate Enter'];
    await other.press(page);
    if (other === LOCATE_PATHS['locate Enter']) await shows(page, path.where, 'Not sent: Already requested ACME');
    else assert.equal(await page.$eval('.sl-request', (b) => b.disabled), true);
    await page.fill('.sl-qty', '200');
    await other.press(page);
    await locatesExactly(page, { request_short_locate: [LOCATE_ARGS, { ...LOCATE_ARGS, quantity: 200 }] });
  },

  'symbol switch with a typed price': async (page, path) => {
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ZZZ', protocol: 'quic', level: 'l2' });
    await path.press(page);
    await locatesExactly(page, sentOnce(path));
  },

  'feed lost': async (page, path) => {
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await path.press(page);
    await locatesExactly(page, sentOnce(path));
  },

  'depth off': async (page, path) => {
    await emit(page, 'depth-toggle', { level: 'l1' });
    await path.press(page);
    await locatesExactly(page, sentOnce(path));
  },

  'the same order of unknown outcome listed': async (page, path) => {
    const row = { ...WORKING, orderChainId: null, status: 'OUTCOME UNKNOWN' };
    await emit(page, 'state-update', { state: { ...STATE, orders: [row] } });
    await path.press(page);
    await locatesExactly(page, sentOnce(path));
  },

  // The native side refuses while the broker is gone: the refusal shows; back again, it goes.
  'broker-source connection lost and back': async (page, path) => {
    await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
    await page.evaluate((c) => { window.__corvexFakeBridge.replies[c] = { err: 'Not connected' }; }, path.cmd);
    await path.press(page);
    await shows(page, path.where, 'Not sent: Not connected');
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await page.evaluate((c) => { window.__corvexFakeBridge.replies[c] = { hold: true }; }, path.cmd);
    await path.press(page);
    await locatesExactly(page, { [path.cmd]: [path.args(), path.args()] });
  },
};

// Runs a cell on a kept page: given back for the next cell when the cell passed, closed when not.
async function onKeptPage(pages, opened, cell) {
  try {
    await cell(opened);
  } catch (err) {
    await pages.drop(opened);
    throw err;
  }
  pages.give(opened);
}

// The cells are independent (each loads its page afresh, with empty storage), so a few run side
// by side.
describe('every order path through one gate, against every hazard', { concurrency: 4 }, () => {
  for (const [hazard, run] of Object.entries(HAZARDS)) {
    for (const [name, path] of Object.entries(PATHS)) {
      test(`${name} × ${hazard}`, async () => {
        const protocol = hazard.startsWith('broker-source') ? 'broker' : 'quic';
        await onKeptPage(mainPages, await mainPage({ protocol, pages: mainPages }), async ({ page, errors }) => {
          await run(page, path);
          assert.deepEqual(errors, []);
        });
      });
    }
    for (const [name, path] of Object.entries(LOCATE_PATHS)) {
      test(`${name} × ${hazard}`, async () => {
        await onKeptPage(locatorPages, await locatorPage(locatorPages), async ({ page, errors }) => {
          await LOCATE_HAZARDS[hazard](page, path);
          assert.deepEqual(errors.filter((e) => !e.startsWith('Locate request failed:')), []);
        });
      });
    }
  }
});

describe('what the gate says, and where', () => {
  test('a sent hotkey order is acknowledged where the order bar shows "Sent"; errors go with the account or symbol', async () => {
    const { page, context } = await mainPage();
    await PATHS['limit hotkey'].press(page);
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('place_order').length === 1);
    await release(page, 'place_order');
    await shows(page, '.oe-status', 'Sent SELL 200 ACME LIMIT @ 10.03');
    await PATHS['close hotkey'].press(page);
    await release(page, 'close_symbol_position');
    await shows(page, '.oe-status', 'Sent Close ACME @ 9.98');

    // An error about ACME on ACC-1 is gone once the account, or the symbol, changes.
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await PATHS['limit hotkey'].press(page);
    await shows(page, '.order-error', 'ACME book not live — LIMIT order not sent: wait for the book to come back');
    await emit(page, 'connection-status', { connected: true, account: 'ACC-2', status: 'dxTrade: Connected' });
    await page.waitForFunction(() => document.querySelector('.order-error').hidden);
    await PATHS['limit hotkey'].press(page);
    await shows(page, '.order-error', 'ACME book not live — LIMIT order not sent: wait for the book to come back');
    await page.fill('.symbol-input', 'zzz');
    await page.press('.symbol-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('.order-error').hidden);

    // No symbol, or no connection: a hotkey or Send says so.
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ZZZ', protocol: null });
    await emit(page, 'l2-connection-status', { connected: false, symbol: null, protocol: null });
    await page.waitForFunction(() => window.__corvexFakeBridge.store.l2Symbol == null);
    await PATHS['market hotkey'].press(page);
    await shows(page, '.order-error', 'Not sent: No symbol selected — enter a symbol first');
    await page.fill('.oe-price', '10.01');
    await page.click('.oe-send');
    await shows(page, '.oe-status', 'Not sent: No symbol selected — enter a symbol first');
    await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
    await PATHS['close hotkey'].press(page);
    await shows(page, '.order-error', 'Not sent: Not connected — connect to the broker first');
    assert.equal((await calls(page, 'place_order')).length, 1);
    assert.equal((await calls(page, 'close_symbol_position')).length, 1);
    await context.close();
  });

  test('a sent hotkey order is acknowledged where the trader looks in every layout', async () => {
    // layout, the place of the acknowledgement, the place that must not repeat it
    for (const [layout, where, elsewhere] of [
      ['standard', '.oe-status', '.status-bar .order-notice'],
      ['wide', '.oe-status', '.status-bar .order-notice'],
      ['compact', '.status-bar .order-notice', '.order-entry'],
    ]) {
      const { page, context } = await mainPage({ storage: { 'corvex2-layout': layout } });
      assert.equal(await page.$eval('.main-view', (el) => el.classList.contains('compact')), layout === 'compact', layout);
      await PATHS['limit hotkey'].press(page);
      await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('place_order').length === 1);
      await release(page, 'place_order');
      await shows(page, where, 'Sent SELL 200 ACME LIMIT @ 10.03');
      assert.equal(await page.isVisible(elsewhere), false, layout);
      await context.close();
    }
  });

  test('prices that are no prices are refused before they leave', async () => {
    const state = { ...STATE, prices: { ACME: { symbol: 'ACME', bid: -150.25, ask: 0 } } };
    const { page, context } = await mainPage({ state });
    await page.fill('.oe-price', '-3');
    await page.click('.oe-send');
    await shows(page, '.oe-status', 'Invalid price -3: a price must be a number above 0');
    // Depth off: the dimmed book prices nothing, nor does the quote behind it (whose figures are no
    // prices either): the way back to a book is named.
    await blur(page);
    await emit(page, 'depth-toggle', { level: 'l1' });
    await nextFrames(page);
    await PATHS['limit hotkey'].press(page);
    await shows(page, '.order-error', 'Depth off — LIMIT order not sent: enter ACME again to price it from the book');
    await PATHS['close hotkey'].press(page);
    await shows(page, '.order-error', 'Depth off — LIMIT close not sent: enter ACME again to price it from the book');
    assert.deepEqual(await requests(page), { place_order: [], close_symbol_position: [], cancel_order: [] });
    await context.close();
  });

  // Each table, in each window: a change that arrives between the press and the release would
  // move another row under the pointer; the rows hold still, the button acts on the row pressed,
  // and the table's own order is back after the release.
  test('a row under the pointer holds still from press to release; X and Cancel act on the row pressed', async () => {
    const orders = [
      { ...WORKING, orderChainId: 'a', transactionTime: '2024-05-01T14:20:00Z' },
      { ...WORKING, orderChainId: 'b', transactionTime: '2024-05-01T14:10:00Z', limitPrice: 9.4 },
    ];
    const positions = [
      { symbol: 'ACME', quantity: 100, costBasis: 9.5, cost: 950 },
      { symbol: 'BOLT', quantity: 50, costBasis: 20, cost: 1000 },
    ];
    const state = { ...STATE, orders, positions };
    const TABLES = [
      {
        table: 'orders', button: '.cancel-btn', cmd: 'cancel_order', pressed: { orderChainId: 'a' },
        // "b" changes and sorts to the top (newest first).
        change: { ...state, orders: [{ ...orders[1], transactionTime: '2024-05-01T14:30:00Z' }] },
        cell: 4, before: '9.50', after: '9.40',
      },
      {
        table: 'positions', button: '.close-btn', cmd: 'close_symbol_position', pressed: { symbol: 'ACME', fraction: 1 },
        // A new position comes first in the broker's list.
        change: { ...state, positions: [{ symbol: 'ZZZ', quantity: 10, costBasis: 1, cost: 10 }, ...positions] },
        cell: 0, before: 'ACME', after: 'ZZZ',
      },
    ];
    const WINDOWS = {
      main: () => mainPage({ state }),
      'Positions & Orders': () => detachedPage(state, { close_order_type: 'market', close_price_offset: 0 }),
    };
    for (const [win, open] of Object.entries(WINDOWS)) {
      for (const t of TABLES) {
        const where = `${win}, ${t.table}`;
        const { page, context } = await open();
        await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 2, `.${t.table} ${t.button}`);
        const box = await (await page.$(`.${t.table} tbody tr:nth-child(1) ${t.button}`)).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await emit(page, 'state-update', { state: t.change });
        await nextFrames(page);
        const firstRow = `.${t.table} tbody tr:nth-child(1)`;
        assert.equal(await page.$eval(firstRow, (r, i) => r.cells[i].textContent, t.cell), t.before, `${where}: the rows held still`);
        await page.mouse.up();
        await page.waitForFunction((c) => window.__corvexFakeBridge.callsOf(c).length === 1, t.cmd);
        const sent = await calls(page, t.cmd);
        assert.deepEqual(sent.map((a) => Object.fromEntries(Object.keys(t.pressed).map((k) => [k, a[k]]))), [t.pressed], where);
        // Released: the table's own order is back.
        await page.waitForFunction(([sel, i, want]) => document.querySelector(sel)?.cells[i].textContent === want,
          [firstRow, t.cell, t.after]);
        await context.close();
      }
    }
  });
  // In the Positions & Orders window the positions and the message line sit above the orders:
  // neither a position that comes nor a message that shows may move the order row under the
  // pointer between the press and the release.
  test('Positions & Orders: what comes above the orders never moves the row pressed', async () => {
    const orders = [
      { ...WORKING, orderChainId: 'a', transactionTime: '2024-05-01T14:20:00Z' },
      { ...WORKING, orderChainId: 'b', transactionTime: '2024-05-01T14:10:00Z', limitPrice: 9.4 },
    ];
    const state = { ...STATE, orders, positions: [{ symbol: 'ACME', quantity: 100, costBasis: 9.5, cost: 950 }] };
    const { page, context } = await detachedPage(state, { close_order_type: 'market', close_price_offset: 0 });
    await page.waitForFunction(() => document.querySelectorAll('.orders .cancel-btn').length === 2);
    const rowTop = () => page.$eval('.orders tbody tr:nth-child(1) .cancel-btn', (b) => b.getBoundingClientRect().top);
    // A close on its way, to fail while the pointer is down.
    await page.click('.positions .close-btn');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('close_symbol_position').length === 1);
    const top = await rowTop();
    const box = await (await page.$('.orders tbody tr:nth-child(1) .cancel-btn')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const more = [
      { symbol: 'BOLT', quantity: 50, costBasis: 20, cost: 1000 },
      { symbol: 'ZZZ', quantity: 10, costBasis: 1, cost: 10 },
      ...state.positions,
    ];
    await emit(page, 'state-update', { state: { ...state, positions: more } });
    await page.evaluate(() => window.__corvexFakeBridge.release('close_symbol_position', { err: 'HTTP 500' }));
    await shows(page, '.panel-message', 'ACME: Not sent: HTTP 500');
    await nextFrames(page);
    assert.equal(await rowTop(), top, 'the row held still under the pointer');
    await page.mouse.up();
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('cancel_order').length === 1);
    assert.deepEqual(await calls(page, 'cancel_order'), [{ orderChainId: 'a' }]);
    // The message line keeps its place: a message that goes (or comes) moves no row.
    await page.waitForFunction(() => document.querySelectorAll('.positions .close-btn').length === 3);
    const settled = await rowTop();
    await page.evaluate(() => window.__corvexFakeBridge.release('cancel_order', { err: 'HTTP 404' }));
    await shows(page, '.panel-message', 'Cancel not sent: HTTP 404');
    await nextFrames(page);
    assert.equal(await rowTop(), settled);
    await context.close();
  });
});

describe('the other windows through their own gates', () => {
  test('Positions & Orders: X and Cancel pressed twice send once and say why; a limit close is never priced from the quote', async () => {
    const { page, context } = await detachedPage(STATE, { close_order_type: 'limit', close_price_offset: 0.02 });
    await page.waitForSelector('.orders .cancel-btn');
    // Another symbol on screen: no quote the trader cannot see prices its close.
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ZZZ', protocol: 'quic', level: 'l2' });
    await nextFrames(page);
    await page.click('.close-btn');
    await shows(page, '.panel-message', 'Show ACME to close at a limit');
    // ACME on screen in the main window (every open window hears of its session): its book is
    // there, not here, and the quote this window has is shown nowhere.
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await nextFrames(page);
    await page.click('.close-btn');
    await shows(page, '.panel-message', 'ACME book not in this window — LIMIT close not sent: close it from the main window, where its book is shown');
    assert.deepEqual(await calls(page, 'close_symbol_position'), []);
    await context.close();
    // At market, and a cancel: each goes once.
    const market = await detachedPage(STATE, { close_order_type: 'market', close_price_offset: 0 });
    await market.page.waitForSelector('.orders .cancel-btn');
    for (const [selector, cmd, refusal, args] of [
      ['.close-btn', 'close_symbol_position', 'Not sent: A close of ACME is already on its way', { symbol: 'ACME', fraction: 1, price: null }],
      ['.cancel-btn', 'cancel_order', 'Cancel not sent: BUY 10 ACME LIMIT @ 9.50 is already being cancelled', { orderChainId: 'w1' }],
    ]) {
      await market.page.click(selector);
      await market.page.waitForFunction((c) => window.__corvexFakeBridge.callsOf(c).length === 1, cmd);
      await market.page.click(selector);
      await shows(market.page, '.panel-message', refusal);
      assert.deepEqual(await calls(market.page, cmd), [args]);
    }
    await market.context.close();
  });

  test('Short Locates: a quantity of no shares is refused with its message; a second request while one is on its way is not sent', async () => {
    const { page, context } = await openPage(env, {
      query: '?view=locator',
      replies: `{ get_short_locate_destinations: { ok: ['LOCATE-A'] }, request_short_locate: { hold: true } }`,
    });
    await page.waitForFunction(() => !document.querySelector('.sl-request').disabled || document.querySelector('.sl-dest').value === 'LOCATE-A');
    await page.fill('.sl-symbol', 'acme');
    for (const qty of ['0', '-5', '', '0.4']) {
      await page.fill('.sl-qty', qty);
      await page.press('.sl-symbol', 'Enter');
      await shows(page, '.sl-message', 'Not sent: quantity must be at least 1 share');
    }
    assert.deepEqual(await calls(page, 'request_short_locate'), []);
    await page.fill('.sl-qty', '100');
    await page.press('.sl-symbol', 'Enter');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('request_short_locate').length === 1);
    await page.press('.sl-symbol', 'Enter');
    await page.click('.sl-request', { force: true });
    await nextFrames(page);
    assert.deepEqual(await calls(page, 'request_short_locate'), [{ symbol: 'ACME', quantity: 100, destination: 'LOCATE-A' }]);
    await context.close();
  });
});
