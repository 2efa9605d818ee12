import { test } from 'node:test';
import assert from 'node:assert/strict';
import { closePrice, hotkeyOrder, priceIncrement, roundPrice, topOfBook } from '../../src/pricing.js';

const STATE = {
  instruments: [{ symbol: 'NICKEL', priceIncrement: 0.05 }, { symbol: 'ACME', priceIncrement: null }],
  prices: { ACME: { symbol: 'ACME', bid: 9.9, ask: 9.95 }, PENNY: { symbol: 'PENNY', bid: 0.5123, ask: 0.5150 }, NICKEL: { bid: 20.05, ask: 20.1 } },
};

test('prices are rounded to the increment, else to cents from 1.00 and hundredths of a cent below', () => {
  const cases = [
    [10.05 - 0.02, null, 10.03], [10.0 + 0.02, undefined, 10.02], [0.1 + 0.2, null, 0.3],
    [0.51234, null, 0.5123], [0.99995, null, 1.0], [1.004, null, 1.0], [20.07, 0.05, 20.05], [20.08, 0.05, 20.1],
    [101.3, 0.25, 101.25], [5.0, 0, 5.0], [Number.NaN, null, null], [null, 0.01, null],
  ];
  for (const [price, inc, want] of cases) assert.equal(roundPrice(price, inc), want, `${price} by ${inc}`);
  assert.equal(priceIncrement(STATE, 'nickel'), 0.05);
  assert.equal(priceIncrement(STATE, 'ACME'), null, 'no increment known');
  assert.equal(priceIncrement({ instruments: 'x' }, 'ACME'), null);
});

test('top of book: the depth for the active symbol, the quote otherwise', () => {
  const depth = { best_bid: 10.0, best_ask: 10.05 };
  const cases = [
    [{ symbol: 'ACME', activeSymbol: 'acme', depth }, { bid: 10.0, ask: 10.05 }],
    [{ symbol: 'ACME', activeSymbol: 'ACME', depth: { best_bid: null, best_ask: 10.05 } }, { bid: 9.9, ask: 10.05 }],
    [{ symbol: 'ACME', activeSymbol: 'ACME', depth: null }, { bid: 9.9, ask: 9.95 }],
    [{ symbol: 'ACME', activeSymbol: 'OTHER', depth }, { bid: 9.9, ask: 9.95 }],
    [{ symbol: 'NONE', activeSymbol: 'OTHER', depth }, { bid: null, ask: null }],
    [{ symbol: 'constructor', activeSymbol: null, depth: null }, { bid: null, ask: null }],
  ];
  for (const [args, want] of cases) assert.deepEqual(topOfBook({ ...args, tradingState: STATE }), want, JSON.stringify(args));
});

test('hotkey orders: side, type, quantity and a limit price that joins the near side', () => {
  const depth = { best_bid: 10.0, best_ask: 10.05 };
  const base = { stopPrice: null, tif: 'DAY' };
  const cases = [
    [{ action: 'limit_sell', quantity: 100, price_offset: 0.02 }, 'ACME', depth,
      { symbol: 'ACME', side: 'SELL', orderType: 'LIMIT', quantity: 100, price: 10.03, ...base }],
    [{ action: 'limit_buy', quantity: 100, price_offset: 0.02 }, 'ACME', depth,
      { symbol: 'ACME', side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 10.02, ...base }],
    [{ action: 'limit_buy', quantity: null, price_offset: null }, 'ACME', null,
      { symbol: 'ACME', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 9.9, ...base }],
    [{ action: 'limit_buy', quantity: 0 }, 'PENNY', null,
      { symbol: 'PENNY', side: 'BUY', orderType: 'LIMIT', quantity: 0, price: 0.5123, ...base }],
    [{ action: 'limit_buy', quantity: 10, price_offset: 0.01 }, 'NICKEL', null,
      { symbol: 'NICKEL', side: 'BUY', orderType: 'LIMIT', quantity: 10, price: 20.05, ...base }],
    // Market orders carry no price at all, and need no book.
    [{ action: 'market_sell', quantity: 5, price_offset: 0.3 }, 'NONE', null,
      { symbol: 'NONE', side: 'SELL', orderType: 'MARKET', quantity: 5, ...base }],
  ];
  for (const [binding, symbol, d, want] of cases) {
    const got = hotkeyOrder(binding, { symbol, depth: d, tradingState: STATE });
    assert.deepEqual(got, { args: want }, JSON.stringify(binding));
    assert.equal(Object.hasOwn(got.args, 'price'), want.orderType === 'LIMIT');
  }
  for (const action of ['limit_buy', 'limit_sell']) {
    assert.deepEqual(hotkeyOrder({ action }, { symbol: 'NONE', depth: null, tradingState: STATE }),
      { error: 'No price data available for LIMIT order' });
  }
  // One side of the book is enough for the order that needs it.
  assert.equal(hotkeyOrder({ action: 'limit_sell' }, { symbol: 'X', depth: { best_bid: null, best_ask: 3 }, tradingState: null }).args.price, 3);
});

test('close prices cross the book by the offset; a limit close without a price is marked missing', () => {
  const depth = { best_bid: 10.0, best_ask: 10.05 };
  const limit = { closeOrderType: 'limit', closeOffset: 0.02, activeSymbol: 'ACME', depth, tradingState: STATE };
  const cases = [
    ['SELL', 'ACME', limit, { price: 9.98 }],
    ['BUY', 'ACME', limit, { price: 10.07 }],
    ['BUY', 'ACME', { ...limit, closeOffset: undefined }, { price: 10.05 }],
    ['SELL', 'ACME', { ...limit, depth: null }, { price: 9.88 }],
    ['SELL', 'PENNY', limit, { price: 0.4923 }],
    ['BUY', 'NONE', limit, { price: null, missing: true }],
    ['SELL', 'ACME', { ...limit, closeOrderType: 'market' }, { price: null }],
    ['SELL', 'NONE', { ...limit, closeOrderType: 'MARKET' }, { price: null }],
  ];
  for (const [side, symbol, settings, want] of cases) {
    assert.deepEqual(closePrice(side, symbol, settings), want, `${side} ${symbol} ${JSON.stringify(settings.closeOrderType)}`);
  }
});
