import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bookRows } from '../../src/book.js';

const level = (price, exchanges) => ({ price, total_size: exchanges.reduce((s, [, n]) => s + n, 0), exchanges });

test('without the breakdown: one row per level, the shorter side left empty', () => {
  const bids = [0, 1, 2, 3, 4].map((i) => level(10 - i / 100, [['Q', 100]]));
  const asks = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => level(10.02 + i / 100, [['N', 1240]]));
  const rows = bookRows({ bids, asks }, false);
  assert.equal(rows.length, 8);
  assert.deepEqual(rows[0], { bidSize: '100', bidExch: '', bidPrice: '10.00', askPrice: '10.02', askExch: '', askSize: '1.2K', colorIdx: 0 });
  for (const row of rows.slice(5)) {
    assert.equal(row.bidSize + row.bidPrice, '');
    assert.notEqual(row.askPrice, '');
  }
  assert.deepEqual(rows.map((r) => r.colorIdx), [0, 1, 2, 3, 4, 5, 0, 1]);
});

test('with the breakdown: rows per exchange, prices on the first row of each level', () => {
  const depth = {
    bids: [level(10, [['Q', 100], ['N', 200], ['', 50]]), level(9.99, [])],
    asks: [level(10.02, [['ZZ', 2_500_000]])],
  };
  const rows = bookRows(depth, true);
  assert.deepEqual(rows.map((r) => [r.bidExch, r.bidSize, r.bidPrice, r.askPrice, r.askExch, r.askSize, r.colorIdx]), [
    ['NASDAQ', '100', '10.00', '10.02', 'ZZ', '2.50M', 0],
    ['NYSE', '200', '', '', '', '', 0],
    ['L1', '50', '', '', '', '', 0],
    // A level with no exchange pairs still gets its row.
    ['', '', '9.99', '', '', '', 1],
  ]);
});

test('missing or malformed sides give no rows instead of failing', () => {
  assert.deepEqual(bookRows(null, true), []);
  assert.deepEqual(bookRows({}, false), []);
  assert.deepEqual(bookRows({ bids: 'x', asks: [level(1, [])] }, true).length, 1);
});
