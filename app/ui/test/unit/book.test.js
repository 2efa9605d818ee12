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

test('with the breakdown: rows per exchange, each with its level\'s price', () => {
  const depth = {
    bids: [level(10, [['Q', 100], ['N', 200], ['', 50]]), { price: 9.99, total_size: 700, exchanges: [] }],
    asks: [level(10.02, [['ZZ', 2_500_000]]), level(10.03, [['Q', 300], ['N', 100]])],
  };
  const rows = bookRows(depth, true);
  assert.deepEqual(rows.map((r) => [r.bidExch, r.bidSize, r.bidPrice, r.askPrice, r.askExch, r.askSize, r.colorIdx]), [
    ['NASDAQ', '100', '10.00', '10.02', 'ZZ', '2.50M', 0],
    ['NYSE', '200', '10.00', '', '', '', 0],
    ['L1', '50', '10.00', '', '', '', 0],
    // A level with no exchange pairs still gets its row, with its total.
    ['', '700', '9.99', '10.03', 'NASDAQ', '300', 1],
    ['', '', '', '10.03', 'NYSE', '100', 1],
  ]);
  // No line shows a size without its price.
  for (const r of rows) {
    assert.equal(r.bidSize === '' || r.bidPrice !== '', true);
    assert.equal(r.askSize === '' || r.askPrice !== '', true);
  }
});

test('missing or malformed sides give no rows instead of failing', () => {
  assert.deepEqual(bookRows(null, true), []);
  assert.deepEqual(bookRows({}, false), []);
  assert.deepEqual(bookRows({ bids: 'x', asks: [level(1, [])] }, true).length, 1);
});
