// What a market-data session tells of its symbol (bands, company, status) is shown only with that
// symbol: bands name theirs, and the others of a session being replaced are dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventRegistry } from '../../src/bridge.js';
import { createFakeBridge } from '../../src/fake_bridge.js';
import { AppStore } from '../../src/store.js';

function setUp() {
  const events = new EventRegistry();
  const win = { __corvexDispatch: (n, t) => events.deliver(n, t) };
  const fake = createFakeBridge(events, { replies: {} }, win);
  const frames = { request: () => 1, cancel() {}, run() {} };
  const memory = new Map();
  const storage = { getItem: (k) => (memory.has(k) ? memory.get(k) : null), setItem: (k, v) => memory.set(k, String(v)) };
  const store = new AppStore({ bridge: fake, storage, frames, now: () => 1000 });
  store.initListeners('main');
  return { store, emit: fake.emit };
}

// AAPL's bands were shown; the trader enters MSFT, whose session sends no bands (its source has
// none, or its bands are slow). Seen: AAPL's LU/LD stay drawn above MSFT's book, and a band of
// AAPL still in flight after the entry replaces them, though depth and prints of the old session
// are dropped in that window.
test('another symbol\'s price bands are never shown with this symbol\'s book', () => {
  const { store, emit } = setUp();
  emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
  emit('luld-update', { symbol: 'AAPL', limit_up: 11.05, limit_down: 9.04, indicator: null });
  assert.deepEqual(store.luldData, { limitUp: 11.05, limitDown: 9.04 });

  store.enterSymbol('MSFT');
  assert.equal(store.luldData, null, 'AAPL\'s bands still shown once MSFT was entered');
  emit('luld-update', { symbol: 'AAPL', limit_up: 12, limit_down: 8, indicator: null });
  assert.equal(store.luldData, null, 'a band of the session being replaced reached MSFT\'s book');
  emit('l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'broker', level: 'l2' });
  assert.equal(store.luldData, null, 'AAPL\'s bands shown over the broker session of MSFT');
});

// AAPL's feed is lost and comes back on a new connection that has sent no bands yet. Bands move
// (every few minutes, and when the price does): the ones the lost connection gave are not drawn
// beside the new connection's live book as if they were current.
test('a feed back after a loss draws no band of the lost connection', () => {
  const { store, emit } = setUp();
  emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
  emit('luld-update', { symbol: 'AAPL', limit_up: 11.05, limit_down: 9.04, indicator: null });
  emit('l2-connection-status', { connected: false, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
  emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
  assert.equal(store.luldData, null, 'the lost connection\'s bands drawn beside the live book');
  emit('luld-update', { symbol: 'AAPL', limit_up: 11.2, limit_down: 9.1, indicator: null });
  assert.deepEqual(store.luldData, { limitUp: 11.2, limitDown: 9.1 });
});

// The trader leaves AAPL for MSFT; AAPL's session still had its company description and a status
// text (its server's refusal) on the way. Depth and prints of the session being replaced are
// dropped until MSFT's own status arrives; these are not. Seen: the toolbar names AAPL's company
// beside MSFT, and AAPL's refusal stays on the status line of MSFT's live session (whose feed never
// showed a text of its own, so never clears it).
test('the session being replaced cannot name its company or its refusal under the new symbol', () => {
  const { store, emit } = setUp();
  emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
  store.enterSymbol('MSFT');
  emit('company-info', { long_name: 'Apple Inc', industry: 'Tech', category: 'Computers' });
  emit('depth-status', 'AAPL: symbol not entitled');
  emit('l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'ws', level: 'l2' });
  assert.deepEqual([store.companyInfo?.long_name ?? null, store.depthStatus], [null, null],
    'AAPL\'s company named beside MSFT, or AAPL\'s refusal shown on MSFT\'s live session');
});
