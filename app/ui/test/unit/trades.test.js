import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TRADE_LIMIT, bufferTrades, classifyTrade, mergeTradeBlock } from '../../src/trades.js';

test('classification against the book on screen', () => {
  const book = { best_bid: 10.0, best_ask: 10.02 };
  const cases = [
    [10.02, book, 'buy'], [10.05, book, 'buy'], [10.0, book, 'sell'], [9.9, book, 'sell'], [10.01, book, 'neutral'],
    // Crossed book: the ask test comes first.
    [10.0, { best_bid: 10.0, best_ask: 10.0 }, 'buy'],
    [10.0, null, 'neutral'],
    [10.0, { best_bid: null, best_ask: null }, 'neutral'],
    [10.0, { best_bid: 10.0, best_ask: null }, 'sell'],
    [10.5, { best_bid: null, best_ask: 10.2 }, 'buy'],
  ];
  for (const [price, depth, want] of cases) assert.equal(classifyTrade(price, depth), want, `${price} vs ${JSON.stringify(depth)}`);
});

const rows = (from, n) => Array.from({ length: n }, (_, i) => ({ id: from + i }));

test('a flushed block goes on top, newest first, and the list keeps the newest 200', () => {
  // 250 prints in one frame: the newest 200 are shown, the newest at the top.
  const big = mergeTradeBlock([], rows(1, 250));
  assert.equal(big.length, TRADE_LIMIT);
  assert.equal(big[0].id, 250);
  assert.equal(big.at(-1).id, 51);

  // 150 shown and 60 new: the 60 on top newest first, then the newest 140 of the old ones.
  const shown = mergeTradeBlock([], rows(1, 150));
  const next = mergeTradeBlock(shown, rows(151, 60));
  assert.equal(next.length, 200);
  assert.deepEqual(next.slice(0, 3).map((r) => r.id), [210, 209, 208]);
  assert.equal(next[59].id, 151);
  assert.equal(next[60].id, 150);
  assert.equal(next.at(-1).id, 11);
});

test('the waiting buffer never holds more than 200 rows and keeps the newest', () => {
  const buffer = [];
  for (let i = 0; i < 30; i++) bufferTrades(buffer, rows(i * 50 + 1, 50));
  assert.equal(buffer.length, TRADE_LIMIT);
  assert.equal(buffer[0].id, 1301);
  assert.equal(buffer.at(-1).id, 1500);
  // A batch far larger than the limit must not blow the call stack.
  bufferTrades(buffer, rows(1501, 300_000));
  assert.equal(buffer.length, TRADE_LIMIT);
  assert.equal(buffer.at(-1).id, 301_500);
});
