import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventRegistry } from '../../src/bridge.js';
import { createFakeBridge } from '../../src/fake_bridge.js';
import { AppStore } from '../../src/store.js';
import { orderRows } from '../../src/orders.js';

// A store wired to the fake bridge, with animation frames run by hand and a memory storage.
function setUp({ replies = {}, items = {} } = {}) {
  const events = new EventRegistry();
  const win = { __corvexDispatch: (n, t) => events.deliver(n, t) };
  const fake = createFakeBridge(events, { replies }, win);
  const frames = {
    pending: new Map(), next: 1, requested: 0,
    request(fn) { this.requested++; const id = this.next++; this.pending.set(id, fn); return id; },
    cancel(id) { this.pending.delete(id); },
    run() { const fns = [...this.pending.values()]; this.pending.clear(); fns.forEach((fn) => fn()); },
  };
  const memory = new Map(Object.entries(items));
  const storage = { getItem: (k) => (memory.has(k) ? memory.get(k) : null), setItem: (k, v) => memory.set(k, String(v)) };
  const store = new AppStore({ bridge: fake, storage, frames, now: () => 1000 });
  store.initListeners('main');
  return { store, fake, frames, memory, emit: fake.emit };
}

const settle = () => new Promise((done) => setTimeout(done, 0));

test('flags from local storage at creation', () => {
  const cases = [
    [{}, [true, false, true]],
    [{ 'corvex2-show-exchanges': 'false', 'corvex2-show-price-colors': 'true', 'corvex2-l2-stats': 'false' }, [false, true, false]],
    [{ 'corvex2-show-exchanges': 'no', 'corvex2-show-price-colors': 'yes', 'corvex2-l2-stats': '' }, [true, false, true]],
  ];
  for (const [items, want] of cases) {
    const { store } = setUp({ items });
    assert.deepEqual([store.showExchanges, store.showPriceColors, store.showL2Stats], want, JSON.stringify(items));
  }
});

test('market-data connection status', () => {
  const cases = [
    [{ connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' }, { l2Connected: true, l2Symbol: 'ACME', l2Protocol: 'quic', dataLevel: 'l2', l2Status: 'QUIC: L2 Connected' }, 'ACME'],
    [{ connected: true, symbol: 'ACME', protocol: 'broker' }, { dataLevel: 'l2', l2Status: 'BROKER: L2 Connected' }, 'ACME'],
    [{ connected: true, symbol: 'ACME', protocol: null, level: 'l1' }, { dataLevel: 'l1', l2Status: ': L1 Connected' }, 'ACME'],
    [{ connected: false, symbol: 'ZZZ', protocol: null, level: null }, { l2Connected: false, l2Symbol: 'ZZZ', dataLevel: null, l2Status: 'L2 unavailable' }, 'ZZZ'],
    [{ connected: false, symbol: null, protocol: null }, { l2Symbol: null, l2Status: 'Disconnected' }, 'OLD'],
  ];
  for (const [payload, want, lastSymbol] of cases) {
    const { store, emit, memory, frames } = setUp({ items: { 'corvex2-last-symbol': 'OLD' } });
    store.depthData = { best_bid: 1 };
    store.trades = [{ side: 'buy' }];
    emit('depth-update', { best_bid: 2 });
    emit('trade-update', { price: 1, size: 1, time: 't', exchange: 'Q' });
    emit('l2-connection-status', payload);
    frames.run();
    for (const [k, v] of Object.entries(want)) assert.equal(store[k], v, `${JSON.stringify(payload)}: ${k}`);
    // The depth and prints of the previous symbol are gone, including those waiting for a frame.
    assert.equal(store.depthData, null);
    assert.deepEqual(store.trades, []);
    assert.equal(memory.get('corvex2-last-symbol'), lastSymbol);
  }
});

test('an entered symbol is on screen at once; the replaced session\'s events never reach it', () => {
  const { store, emit, frames } = setUp();
  emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  emit('depth-update', { best_bid: 10 });
  frames.run();
  assert.equal(store.marketDataLive, true);

  store.enterSymbol('ZZZ');
  assert.deepEqual([store.l2Symbol, store.awaitingSymbol, store.marketDataLive, store.depthData], ['ZZZ', 'ZZZ', false, null]);
  // Still on their way from the old session: its book, prints and its own status.
  emit('depth-update', { best_bid: 10.01 });
  emit('trades-batch', [{ time: 't', price: 10, size: 1, exchange: 'Q' }]);
  emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  frames.run();
  assert.deepEqual([store.l2Symbol, store.depthData, store.trades.length, store.marketDataLive], ['ZZZ', null, 0, false]);

  emit('l2-connection-status', { connected: true, symbol: 'zzz', protocol: 'quic', level: 'l2' });
  emit('depth-update', { best_bid: 4.2 });
  frames.run();
  assert.deepEqual([store.l2Symbol, store.awaitingSymbol, store.marketDataLive, store.depthData], ['zzz', null, true, { best_bid: 4.2 }]);

  // Its feed goes down and comes back.
  emit('l2-connection-status', { connected: false, symbol: 'ZZZ', protocol: 'quic', level: 'l2' });
  assert.equal(store.marketDataLive, false);
  emit('l2-connection-status', { connected: true, symbol: 'ZZZ', protocol: 'quic', level: 'l2' });
  assert.equal(store.marketDataLive, true);
});

test('a refused symbol entry gives the earlier symbol back, its data flowing again', () => {
  const { store, emit, frames } = setUp();
  emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' });
  store.enterSymbol('BAD1');
  store.enterSymbol('BAD2'); // a second entry before the first was answered
  store.symbolEntryFailed('BAD1', 'late answer of the first');
  assert.equal(store.l2Symbol, 'BAD2', 'an answer for an older entry changes nothing but the status');
  store.symbolEntryFailed('BAD2', 'Symbol cannot be empty');
  assert.deepEqual([store.l2Symbol, store.awaitingSymbol, store.l2Status, store.marketDataLive],
    ['ACME', null, 'Error: Symbol cannot be empty', true]);
  emit('depth-update', { best_bid: 10 });
  frames.run();
  assert.deepEqual(store.depthData, { best_bid: 10 });
});

test('depth toggle keeps the protocol and drops a pending frame only for L1', () => {
  const { store, emit, frames } = setUp();
  emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' });
  emit('depth-update', { best_bid: 1 });
  emit('depth-toggle', { level: 'l2' });
  frames.run();
  assert.deepEqual(store.depthData, { best_bid: 1 });
  emit('depth-update', { best_bid: 2 });
  emit('depth-toggle', { level: 'l1' });
  frames.run();
  assert.deepEqual(store.depthData, { best_bid: 1 }, 'the depth already shown stays');
  assert.equal(store.l2Status, 'WS: L1 Connected');
  assert.equal(store.dataLevel, 'l1');
});

// Depth switched back on while the session is not live (the broker's depth refused, a feed lost,
// no session for the symbol): the dot's tooltip keeps saying so, never "Connected"; once the
// session is live again it says so.
test('a depth switch leaves the session\'s word on its liveness as it is', () => {
  const cases = [
    ['refused, as a lost feed', { connected: false, symbol: 'ACME', protocol: 'broker', level: 'l2' }, 'BROKER: feed lost, reconnecting'],
    ['no session for the symbol', { connected: false, symbol: 'ACME', protocol: null, level: null }, 'L2 unavailable'],
  ];
  for (const [name, notLive, said] of cases) {
    const { store, emit } = setUp();
    emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'broker', level: 'l2' });
    emit('depth-toggle', { level: 'l1' });
    emit('l2-connection-status', notLive);
    emit('depth-toggle', { level: 'l2' });
    assert.deepEqual([store.l2Connected, store.l2Status], [false, said], name);
    emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'broker', level: 'l2' });
    emit('depth-toggle', { level: 'l1' });
    assert.deepEqual([store.l2Connected, store.l2Status], [true, 'BROKER: L1 Connected'], `${name}, then live`);
  }
});

test('depth updates: one store change per frame, the newest payload wins', async () => {
  const { store, emit, frames } = setUp();
  let renders = 0;
  store.watch(['depthData'], () => renders++);
  for (let i = 1; i <= 30; i++) emit('depth-update', { update_count: i });
  assert.equal(frames.requested, 1);
  assert.equal(store.depthData, null, 'nothing is shown before the frame');
  frames.run();
  await settle();
  assert.equal(store.depthData.update_count, 30);
  assert.equal(renders, 1);
});

test('trades are classified on arrival against the depth on screen, then flushed per frame', () => {
  const { store, emit, frames } = setUp();
  emit('trade-update', { time: 'a', price: 10.0, size: 1, exchange: 'Q', side: 'sell' });
  emit('depth-update', { best_bid: 10.0, best_ask: 10.02 });
  emit('trades-batch', [{ time: 'b', price: 10.02 }, { time: 'c', price: 10.01 }]);
  frames.run();
  // Depth was still pending when these arrived: neutral, and the sender's own side is ignored.
  assert.deepEqual(store.trades.map((t) => [t.time, t.side]), [['c', 'neutral'], ['b', 'neutral'], ['a', 'neutral']]);
  emit('trades-batch', [{ time: 'd', price: 10.0 }, { time: 'e', price: 10.05 }, null, 'junk']);
  emit('trades-batch', 'not a list');
  frames.run();
  assert.deepEqual(store.trades.slice(0, 3).map((t) => [t.time, t.side]), [['e', 'buy'], ['d', 'sell'], ['c', 'neutral']]);
});

test('a hidden window (no frames) never buffers more than 200 prints', () => {
  const { store, emit, frames } = setUp();
  for (let i = 0; i < 20; i++) emit('trades-batch', Array.from({ length: 512 }, (_, j) => ({ time: String(i * 512 + j), price: 1 })));
  assert.equal(store._tradeBuffer.length, 200);
  frames.run();
  assert.equal(store.trades.length, 200);
  assert.equal(store.trades[0].time, String(20 * 512 - 1));
});

test('broker connection status: session orders, short-locate fetch on the rising edge only', async () => {
  const { store, emit, fake } = setUp({
    replies: {
      get_short_locate_destinations: { ok: ['LOCATE-A'] },
      get_short_locate_requests: { ok: [] },
    },
  });
  store.shortLocateRequests = [{ id: 'old' }];
  store.mergeOrders([{ orderChainId: 'c1', transactionTime: '1' }]);
  emit('connection-status', { connected: true, account: 'A1', status: 'dxTrade: Connected' });
  await settle();
  assert.equal(store.brokerConnected, true);
  assert.equal(store.brokerAccount, 'A1');
  assert.equal(store.brokerStatus, 'dxTrade: Connected');
  assert.equal(store.sessionOrders.size, 0, 'a new account empties the session orders');
  assert.deepEqual(store.shortLocateRequests, [], 'emptied; the empty fetch result keeps it empty');
  assert.deepEqual(store.shortLocateDestinations, ['LOCATE-A']);
  assert.equal(fake.callsOf('get_short_locate_requests').length, 1);
  assert.deepEqual(fake.callsOf('diag_log').map((a) => a.msg), [
    'fetchShortLocateState() called',
    'get_short_locate_destinations resolved: ["LOCATE-A"]',
    'get_short_locate_requests resolved: 0 items',
  ]);

  store.mergeOrders([{ orderChainId: 'c2', transactionTime: '1' }]);
  emit('connection-status', { connected: true, account: 'A1', status: 'dxTrade: Connected' });
  await settle();
  assert.equal(store.sessionOrders.size, 1, 'the same account keeps them');
  assert.equal(fake.callsOf('get_short_locate_requests').length, 1, 'no second fetch while connected');

  emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.equal(store.brokerAccount, null);
  assert.equal(store.sessionOrders.size, 1);
});

test('short-locate fetch failures are logged and leave the lists', async () => {
  const { store, fake } = setUp({
    replies: { get_short_locate_destinations: { err: 'Not connected' }, get_short_locate_requests: { err: 'Not connected' }, diag_log: { err: 'x' } },
  });
  store.shortLocateDestinations = ['KEEP'];
  await store.fetchShortLocateState();
  assert.deepEqual(store.shortLocateDestinations, ['KEEP']);
  assert.ok(fake.callsOf('diag_log').some((a) => a.msg === 'get_short_locate_requests REJECTED: Not connected'));
});

test('other events: company, depth warning, bands, locates, borrow status', () => {
  const { store, emit } = setUp();
  emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  emit('company-info', { long_name: 'Acme', industry: 'I', category: 'C' });
  emit('depth-status', 'Maximum depth is 30 levels');
  emit('luld-update', { symbol: 'ACME', limit_up: 11.05, limit_down: 9.04, indicator: null });
  emit('short-locate-destinations', ['D1', 'D2']);
  emit('short-locate-update', { id: '1', status: 'PENDING' });
  emit('short-locate-update', { id: '2', status: 'PENDING' });
  emit('short-locate-update', { id: '1', status: 'QUOTED' });
  assert.equal(store.companyInfo.long_name, 'Acme');
  assert.equal(store.depthStatus, 'Maximum depth is 30 levels');
  assert.deepEqual(store.luldData, { limitUp: 11.05, limitDown: 9.04 });
  assert.deepEqual(store.shortLocateDestinations, ['D1', 'D2']);
  assert.deepEqual(store.shortLocateRequests.map((r) => [r.id, r.status]), [['2', 'PENDING'], ['1', 'QUOTED']]);
  emit('depth-status', '');
  assert.equal(store.depthStatus, null);

  store.l2Symbol = 'acme';
  const state = (fields) => ({ state: { instruments: [{ symbol: 'OTHER', additionalFields: { EASY_TO_BORROW: 'true' } }, { symbol: 'ACME', additionalFields: fields }] } });
  emit('state-update', state({ IS_EASY_TO_BORROW: 'true' }));
  assert.equal(store.borrowStatus, 'ETB');
  emit('state-update', state({ X: '1', EASY_TO_BORROW_FLAG: 'false' }));
  assert.equal(store.borrowStatus, 'HTB');
  emit('state-update', state({ X: '1' }));
  assert.equal(store.borrowStatus, 'HTB', 'no flag leaves the badge');
  assert.ok(store.tradingState.instruments);
});

test('session orders keep the newest record per key', () => {
  const { store } = setUp();
  store.mergeOrders([
    { orderChainId: 'c1', status: 'WORKING', transactionTime: '2024-01-02T10:00:00Z' },
    { orderId: 'o2', issueTime: '2024-01-02T09:00:00Z' },
    { status: 'NO KEY' },
  ]);
  store.mergeOrders([
    { orderChainId: 'c1', status: 'STALE', transactionTime: '2024-01-02T09:59:59Z' },
    { orderChainId: 'o2', status: 'NEWER', transactionTime: '2024-01-02T09:30:00Z' },
  ]);
  assert.deepEqual([...store.sessionOrders.keys()], ['c1', 'o2']);
  assert.equal(store.sessionOrders.get('c1').status, 'WORKING');
  assert.equal(store.sessionOrders.get('o2').status, 'NEWER');
  assert.equal(store.sessionOrders.get('o2')._addedAt, 1000);
});

test('an order keeps its place in the list whatever later changes its time', () => {
  // One broker names when each order was made, another only when it last changed, a third no time
  // at all: a cancel or a fill that moves the order's time never moves its row.
  const cases = [
    ['time of issue', (id, made, changed) => ({ orderChainId: id, issueTime: made, transactionTime: changed })],
    ['time of change only', (id, made, changed) => ({ orderChainId: id, transactionTime: changed ?? made })],
    ['no time', (id) => ({ orderChainId: id })],
  ];
  for (const [name, order] of cases) {
    const { store } = setUp();
    store.mergeOrders([order('a', '2024-01-02T10:00:00Z'), order('b', '2024-01-02T10:01:00Z'), order('c', '2024-01-02T10:02:00Z')]);
    const before = orderRows(store.sessionOrders).map((r) => r.key);
    assert.deepEqual(before, ['c', 'b', 'a'], name);
    store.mergeOrders([{ ...order('a', '2024-01-02T10:00:00Z', '2024-01-02T10:05:00Z'), status: 'CANCELED' }]);
    store.mergeOrders([{ ...order('b', '2024-01-02T10:01:00Z', '2024-01-02T10:06:00Z'), status: 'FILLED' }]);
    assert.deepEqual(orderRows(store.sessionOrders).map((r) => [r.key, r.order.status ?? null]),
      [['c', null], ['b', 'FILLED'], ['a', 'CANCELED']], name);
  }
});

// The broker's listing no longer names a working order: the native side lists it as of unknown
// outcome, with its own ids and a later time. It is the same order, in the same place; a request of
// unknown outcome, which has no id, is no order of the map's.
test('an order whose outcome becomes unknown stays the same order in its place', () => {
  const { store } = setUp();
  const order = (id, minute, extra = {}) => ({
    orderChainId: id, orderId: id, status: 'WORKING', transactionTime: `2024-01-02T10:0${minute}:00Z`, ...extra,
  });
  const request = { status: 'OUTCOME UNKNOWN', instrument: 'REQ', transactionTime: '1704189900000', rejectReason: 'Order: no answer' };
  store.takeConnectionOrders([order('a', 0), order('b', 1), order('c', 2)]);
  store.takeConnectionOrders([order('a', 0), order('b', 9, { status: 'OUTCOME UNKNOWN', rejectReason: 'No longer listed by the broker' }),
    order('c', 2), request]);
  assert.deepEqual(orderRows(store.sessionOrders).map((r) => [r.key, r.order.status, r.final]),
    [['c', 'WORKING', false], ['b', 'OUTCOME UNKNOWN', false], ['a', 'WORKING', false]]);
});

// A TWS connection's orders listed when it began carry no time at all, and TWS lists its open
// orders in whatever order it keeps them. The main window, open all along, and the Positions & Orders
// window, opened later, must list them alike; an order timed since (first seen on the stream) is
// newer than all of them in both.
test('orders of no time are listed alike in a window opened late', () => {
  const clock = { t: 1000 };
  const storeAt = () => new AppStore({
    bridge: { invoke: async () => null }, storage: { getItem: () => null, setItem: () => {} },
    frames: { request: () => 0, cancel: () => {} }, now: () => clock.t,
  });
  const tws = (id, symbol, extra = {}) => ({
    account: 'DU1', orderId: String(id), orderChainId: `7:${id}`, instrument: symbol, side: 'BUY', type: 'LIMIT',
    quantity: 100, limitPrice: 10, status: 'WORKING', ...extra,
  });
  const older = tws(17, 'OLD');
  const newer = tws(18, 'NEW');
  const placed = tws(19, 'PLACED', { issueTime: '2024-05-01T14:00:00Z' });
  const main = storeAt();
  main.takeConnectionOrders([older]);
  clock.t = 5000;
  main.takeConnectionOrders([newer, older]);
  main.takeConnectionOrders([newer, placed, older]);
  clock.t = 9000;
  const late = storeAt();
  late.takeConnectionOrders([placed, newer, older]);
  const names = (store) => orderRows(store.sessionOrders).map((r) => r.order.instrument);
  assert.deepEqual(names(main), ['PLACED', 'NEW', 'OLD']);
  assert.deepEqual(names(late), names(main));
});

test('an order restated as it is held changes nothing; any difference, however deep, replaces it', async () => {
  const { store } = setUp();
  const working = { orderChainId: 'c1', status: 'WORKING', filledQuantity: 0, legs: [{ price: 10, quantity: 100 }], transactionTime: 'T1' };
  store.mergeOrders([working]);
  await settle();
  let notified = 0;
  store.watch(['sessionOrders'], () => { notified += 1; });
  const held = store.sessionOrders.get('c1');
  store.mergeOrders([structuredClone(working)]);
  await settle();
  assert.equal(notified, 0, 'the same order again wakes no table');
  assert.equal(store.sessionOrders.get('c1'), held);
  const changes = [
    { ...working, legs: [{ price: 10, quantity: 100, filledQuantity: 50 }] },
    { ...working, legs: [{ price: 10.01, quantity: 100, filledQuantity: 50 }] },
    { ...working, filledQuantity: 50, legs: [{ price: 10.01, quantity: 100, filledQuantity: 50 }] },
    { orderChainId: 'c1', status: 'WORKING', transactionTime: 'T1' },
    { orderChainId: 'c1', status: 'WORKING', transactionTime: 'T1', rejectReason: null },
  ];
  for (const [i, change] of changes.entries()) {
    store.mergeOrders([change]);
    await settle();
    assert.equal(notified, i + 1, `change ${i} is taken`);
    const { _addedAt, _createdAt, ...stored } = store.sessionOrders.get('c1');
    assert.deepEqual(stored, change);
    assert.equal(_addedAt, held._addedAt, 'the time the order was first seen stays');
    assert.equal(_createdAt, held._createdAt, 'and so does the time it was made');
  }
});

test('listeners register once per page, whichever set comes first', () => {
  const { store, emit } = setUp();
  store.initListeners('main');
  store.initLocatorListeners();
  // A second registration would put a new request in twice.
  emit('short-locate-update', { id: 'n1', status: 'PENDING' });
  assert.deepEqual(store.shortLocateRequests.map((r) => r.id), ['n1']);
});

// What a session said of its data is said by that session only: a session of another source or
// symbol starts with nothing said, and a session that loses its feed and is back keeps its word.
test('a session\'s word on its data goes with it: another source or symbol replaces it', () => {
  const { store, emit } = setUp();
  const waiting = "Waiting for the broker's market data...";
  const steps = [
    ['the broker as source, waiting', { connected: false, symbol: 'AAPL', protocol: 'broker', level: 'l2' }, waiting, waiting],
    ['the same session again', { connected: false, symbol: 'AAPL', protocol: 'broker', level: 'l2' }, undefined, waiting],
    ['settings saved with the QUIC feed as source', { connected: false, symbol: 'AAPL', protocol: 'quic', level: 'l2' }, undefined, null],
    ['the feed refuses', null, 'Subscription refused', 'Subscription refused'],
    ['the feed up', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' }, undefined, 'Subscription refused'],
    ['another symbol on the same feed', { connected: false, symbol: 'MSFT', protocol: 'quic', level: 'l2' }, undefined, null],
    ['the feed says why', null, 'Market data connection lost, reconnecting...', 'Market data connection lost, reconnecting...'],
    ['the session ended', { connected: false, symbol: 'MSFT', protocol: null }, undefined, null],
  ];
  for (const [name, status, text, shown] of steps) {
    if (status) emit('l2-connection-status', status);
    if (text !== undefined) emit('depth-status', text);
    assert.equal(store.depthStatus, shown, name);
  }
  emit('depth-status', waiting);
  store.enterSymbol('TSLA');
  assert.equal(store.depthStatus, null, 'an entered symbol');
});
