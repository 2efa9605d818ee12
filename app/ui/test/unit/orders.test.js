import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fifoPnl, orderClock, orderRows } from '../../src/orders.js';

function fill(id, time, side, effect, qty, avg, extra = {}) {
  return {
    orderChainId: id, transactionTime: time, instrument: 'ACME', side, status: 'FILLED',
    filledQuantity: qty, averagePrice: avg, legs: [{ positionEffect: effect }], ...extra,
  };
}

test('realised profit or loss, first in first out', () => {
  const cases = [
    ['buy 100 at 10.00, sell 60 at 10.50, sell 50 at 9.80 leaves 10 unmatched',
      [fill('o1', 't1', 'BUY', 'OPENING', 100, 10.0), fill('c1', 't2', 'SELL', 'CLOSING', 60, 10.5), fill('c2', 't3', 'SELL', 'CLOSING', 50, 9.8)],
      { c1: 30, c2: -8 }],
    ['a short covered: the closing buy sets the sign',
      [fill('o1', 't1', 'SELL', 'OPENING', -100, 10.0), fill('c1', 't2', 'BUY', 'CLOSING', 100, 9.5)],
      { c1: 50 }],
    ['lots are used oldest first across two openings',
      [fill('o2', 't2', 'BUY', 'OPENING', 50, 11.0), fill('o1', 't1', 'BUY', 'OPENING', 50, 10.0), fill('c1', 't3', 'SELL', 'CLOSING', 75, 12.0)],
      { c1: 100 + 25 }],
    ['every opening is queued before any close, even a later one',
      [fill('c1', 't1', 'SELL', 'CLOSING', 10, 11.0), fill('o1', 't2', 'BUY', 'OPENING', 10, 10.0)],
      { c1: 10 }],
    ['a close whose opening the window never saw has none',
      [fill('c1', 't2', 'SELL', 'CLOSING', 60, 10.5)], {}],
    ['a close after the queue ran dry has none',
      [fill('o1', 't1', 'BUY', 'OPENING', 10, 10.0), fill('c1', 't2', 'SELL', 'CLOSING', 10, 10.5), fill('c2', 't3', 'SELL', 'CLOSING', 5, 10.5)],
      { c1: 5 }],
    ['other instruments have their own queue',
      [fill('o1', 't1', 'BUY', 'OPENING', 10, 10.0, { instrument: 'ZZZ' }), fill('c1', 't2', 'SELL', 'CLOSING', 10, 10.5)], {}],
    ['working, unfilled or unpriced fills do not count',
      [fill('o1', 't1', 'BUY', 'OPENING', 10, 10.0, { status: 'WORKING' }), fill('o2', 't1', 'BUY', 'OPENING', 0, 10.0),
        fill('o3', 't1', 'BUY', 'OPENING', 10, null), fill('c1', 't2', 'SELL', 'CLOSING', 10, 10.5)], {}],
  ];
  for (const [name, orders, want] of cases) {
    const got = Object.fromEntries([...fifoPnl(orders)].map(([k, v]) => [k, Math.round(v * 1e6) / 1e6]));
    assert.deepEqual(got, want, name);
  }
});

test('rows: newest first, with profit or loss and the final flag', () => {
  const map = new Map([
    ['o1', fill('o1', '2024-05-01T14:00:00Z', 'BUY', 'OPENING', 100, 10.0)],
    ['w1', { orderChainId: 'w1', transactionTime: '2024-05-01T14:20:00Z', status: 'WORKING', instrument: 'ACME' }],
    ['c1', fill('c1', '2024-05-01T14:10:00Z', 'SELL', 'CLOSING', 60, 10.5)],
    ['n1', { orderId: 'n1', status: 'CANCELED' }],
  ]);
  const rows = orderRows(map).map((r) => [r.key, r.pnl == null ? null : Number(r.pnl.toFixed(2)), r.final]);
  assert.deepEqual(rows, [['w1', null, false], ['c1', 30, true], ['o1', null, true], ['n1', null, true]]);
});

// A request of unknown outcome goes among the orders by when it left (epoch milliseconds, as the
// native side times it), not by its status: it stands where the order it becomes will stand.
test('rows: a request of unknown outcome by when it left', () => {
  const made = (id, minute) => [id, { orderChainId: id, issueTime: `2024-05-01T14:${minute}:00Z`,
    transactionTime: '2024-05-01T15:00:00Z', status: 'WORKING', instrument: id }];
  const map = new Map([made('a', '10'), made('c', '12')]);
  const request = { instrument: 'B', status: 'OUTCOME UNKNOWN', transactionTime: String(Date.parse('2024-05-01T14:11:00Z')) };
  const rows = orderRows(map, [request]);
  assert.deepEqual(rows.map((r) => [r.order.instrument, r.unknown === true, r.pnl, r.final]),
    [['c', false, null, false], ['B', true, null, false], ['a', false, null, false]]);
  assert.match(rows[1].key, /^unknown:/);
  assert.deepEqual(orderRows(new Map(), [request]).map((r) => r.order.instrument), ['B'], 'listed with no connection');
});

test('order time as a time of day', () => {
  const format = (d) => d.toISOString().slice(11, 19);
  const cases = [
    [{ transactionTime: '2024-05-01T14:03:09Z' }, '14:03:09'],
    [{ transactionTime: null, issueTime: '2024-05-01T09:30:00Z' }, '09:30:00'],
    [{ transactionTime: '1714572189000' }, '14:03:09'],
    [{ transactionTime: 'not a time' }, '--'],
    [{}, '--'],
  ];
  for (const [order, want] of cases) assert.equal(orderClock(order, format), want, JSON.stringify(order));
});
