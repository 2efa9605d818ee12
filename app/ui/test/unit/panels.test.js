import { test } from 'node:test';
import assert from 'node:assert/strict';
import { locateClock, sortRequests, statusClass } from '../../src/locates.js';
import { OrderGate, failureText } from '../../src/order_gate.js';
import { showFor, showUntilNext } from '../../src/messages.js';
import { hotkeyRows, hotkeysToSave } from '../../src/settings.js';

// Timers run by hand: advance(ms) fires every timer due by then, in order.
function clock() {
  let now = 0;
  const timers = [];
  return {
    setTimeout(fn, ms) { timers.push({ at: now + ms, fn }); },
    advance(ms) {
      now += ms;
      for (const t of timers.filter((x) => x.at <= now).sort((a, b) => a.at - b.at)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
      }
    },
  };
}

test('timed messages clear only themselves', () => {
  const timers = clock();
  const owner = { orderError: null };
  showFor(owner, 'orderError', 'first', 8000, timers);
  timers.advance(3000);
  showFor(owner, 'orderError', 'second', 8000, timers);
  timers.advance(5000);
  assert.equal(owner.orderError, 'second', 'the older timer leaves the newer message');
  timers.advance(3000);
  assert.equal(owner.orderError, null);

  // The same text shown again gets its own full time.
  showFor(owner, 'orderError', 'same', 5000, timers);
  timers.advance(4000);
  showFor(owner, 'orderError', 'same', 5000, timers);
  timers.advance(2000);
  assert.equal(owner.orderError, 'same');
  // A message that stays until the next one is not cleared by an older timer.
  showUntilNext(owner, 'orderError', 'kept');
  timers.advance(10000);
  assert.equal(owner.orderError, 'kept');
});

test('locate list: newest first, requests without a time keep their place', () => {
  const r = (id, createdAt) => ({ id, createdAt });
  const cases = [
    [[r('a', '2024-05-01T10:00:00Z'), r('b', '2024-05-01T11:00:00Z'), r('c', '2024-05-01T09:00:00Z')], ['b', 'a', 'c']],
    [[r('a', '2024-05-01T10:00:00Z'), r('x'), r('b', '2024-05-01T11:00:00Z')], ['a', 'x', 'b']],
    [[r('a', 't'), r('b', 't')], ['a', 'b']],
  ];
  for (const [list, want] of cases) assert.deepEqual(sortRequests(list).map((x) => x.id), want);
  assert.deepEqual(['QUOTED', 'ACCEPTED', 'PENDING', 'DECLINED', 'EXPIRED', 'FAILED', 'ODD'].map(statusClass),
    ['status-quoted', 'status-accepted', 'status-pending', 'status-failed', 'status-failed', 'status-failed', '']);
  assert.match(locateClock('2024-05-01T10:00:05Z'), /^\d\d:\d\d:05$/);
  assert.equal(locateClock(undefined), '');
});

test('hotkey tabs: rows from the stored list and the list a save sends', () => {
  const stored = [
    { key: 'x', action: 'connect', quantity: null, price_offset: null },
    { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
    { key: 'h', action: 'fill_half_bp' },
    { key: 'F1', action: 'close_half', extra: 1 },
    null,
  ];
  const rows = hotkeyRows(stored);
  // The stored application binding first, then the built-ins of the actions it does not use.
  assert.deepEqual(rows.app.map((b) => `${b.key}:${b.action}`), [
    'x:connect', 'd:disconnect', 'o:toggle_orders', 'r:refresh', 'b:toggle_depth', '?:help',
    'l:toggle_locates', 'm:toggle_compact', 't:toggle_detached', 'a:toggle_aot',
  ]);
  assert.deepEqual(rows.trade, [
    { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
    { key: 'F1', action: 'close_half', quantity: null, price_offset: null },
  ]);

  const app = [{ key: 'x', action: 'connect', quantity: null, price_offset: null }, { key: '  ', action: 'refresh' }];
  const trade = [
    { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
    { key: '', action: 'limit_sell', quantity: 1, price_offset: null },
    { key: ' Ctrl+Shift+2 ', action: 'market_sell' },
  ];
  assert.deepEqual(hotkeysToSave(app, trade), [
    { key: 'x', action: 'connect', quantity: null, price_offset: null },
    { key: '!', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
    { key: 'Ctrl+@', action: 'market_sell', quantity: null, price_offset: null },
  ]);
});

// A locate request, accept or decline the native side did not carry out: the broker's answer to
// one that went reads as it stands, one that may have reached it as an unknown outcome, and one
// that never left reads as not sent, as an order's does; never as an error.
test('a locate the native side did not send reads as not sent; the broker\'s answer as it stands', async () => {
  const cases = [
    ['Not connected', 'Not sent: Not connected'],
    ['Invalid quantity: must be at least 1 share', 'Not sent: Invalid quantity: must be at least 1 share'],
    ['HTTP error: Short locate not supported', 'Not sent: HTTP error: Short locate not supported'],
    ['REJECTED: no shares', 'REJECTED: no shares'],
    ['HTTP error: REJECTED: no shares', 'HTTP error: REJECTED: no shares'],
    ['HTTP error: Short locate issue rejected: Symbol not shortable', 'HTTP error: Short locate issue rejected: Symbol not shortable'],
    ['HTTP error: Short locate accept failed: timed out', 'HTTP error: Short locate accept failed: timed out'],
    ['Locate sent, not answered: check the orders before sending again', 'Outcome unknown: Locate sent, not answered: check the orders before sending again'],
  ];
  for (const [answer, shown] of cases) assert.equal(failureText(answer), shown, answer);
  // Accept and decline of a quoted locate, refused by the native side: the same words.
  for (const cmd of ['accept_short_locate', 'decline_short_locate']) {
    const gate = new OrderGate({ store: { brokerConnected: true }, bridge: { invoke: async () => { throw 'Not connected'; } }, view: {} });
    const said = [];
    await gate.answerLocate(cmd, 'q-1', (text, kind) => said.push([kind, text]));
    assert.deepEqual(said.at(-1), ['failed', 'Not sent: Not connected'], cmd);
  }
});
