// What the gate says when the native side does not carry a request out: a failure in the caller's
// words, and a request that may have reached the broker as an unknown outcome, never as a failure
// that invites sending it again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { OrderGate, failureText, fractionProblem, orderProblem, priceSources, quantityStep } from '../../src/order_gate.js';
import { fieldQuantity, fieldWidthChars } from '../../src/order_entry.js';

const UNANSWERED = 'The platform may have received the order and did not answer: check the orders before sending again';
const UNACKNOWLEDGED = 'sent to TWS, not acknowledged within 5 s: check the orders before sending again';

test('an unanswered order, cancel or close is said as an unknown outcome; other failures in the caller\'s words', async () => {
  const store = { brokerConnected: true, l2Symbol: 'ACME' };
  const view = { closeOrderType: 'market', closeOffset: 0 };
  const send = {
    order: (gate, say) => gate.placeOrder({ symbol: 'ACME', side: 'BUY', orderType: 'MARKET', quantity: 1, tif: 'DAY' }, say,
      { failed: (e) => `Error: ${e}` }),
    cancel: (gate, say) => gate.cancel('c1', say, { failed: (e) => `Cancel failed: ${e}` }),
    close: (gate, say) => gate.close('ACME', 'SELL', 1, say, { failed: (e) => `Close failed: ${e}` }),
  };
  const cases = [
    { path: 'order', answer: UNANSWERED, said: `Outcome unknown: ${UNANSWERED}` },
    { path: 'order', answer: UNACKNOWLEDGED, said: `Outcome unknown: ${UNACKNOWLEDGED}` },
    { path: 'order', answer: 'Insufficient buying power', said: 'Error: Insufficient buying power' },
    { path: 'cancel', answer: UNANSWERED.replace('order', 'cancel'), said: `Outcome unknown: ${UNANSWERED.replace('order', 'cancel')}` },
    { path: 'cancel', answer: 'HTTP 404', said: 'Cancel failed: HTTP 404' },
    { path: 'close', answer: UNANSWERED, said: `Outcome unknown: ${UNANSWERED}` },
    { path: 'close', answer: 'Not connected', said: 'Close failed: Not connected' },
  ];
  for (const c of cases) {
    const bridge = { invoke: async () => { throw c.answer; } };
    const gate = new OrderGate({ store, bridge, view });
    const said = [];
    const taken = await send[c.path](gate, (text, kind) => said.push([kind, text]));
    assert.equal(taken, false, c.answer);
    assert.deepEqual(said.at(-1), ['failed', c.said], `${c.path}: ${c.answer}`);
  }
});

// The page refuses what the native side refuses, in the same words, and names the argument that
// is wrong so that the order bar can show the reason at its field.
test('every argument of an order is checked, with its reason and its field', () => {
  const good = { symbol: 'ACME', side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 10.01, stopPrice: null, tif: 'DAY' };
  const rule = 'a quantity must be a number above 0 and below 10000000';
  const cases = [
    [{}, null],
    [{ side: 'SELL', tif: 'GTC' }, null],
    [{ orderType: 'STOP_LIMIT', stopPrice: 9.5, tif: 'IOC' }, null],
    [{ orderType: 'MARKET', price: null, quantity: 9999999, tif: 'GTX' }, null],
    [{ symbol: '' }, ['symbol', 'No symbol selected']],
    [{ side: 'buy' }, ['side', 'Invalid side buy: an order is BUY or SELL']],
    [{ orderType: 'STOP' }, ['orderType', 'Unknown order type STOP: an order is MARKET, LIMIT, STOP_MARKET or STOP_LIMIT']],
    [{ tif: 'gtc' }, ['tif', 'Unknown time in force gtc: an order is DAY, GTC, GTX or IOC']],
    [{ quantity: null }, ['quantity', `No quantity given: ${rule}`]],
    [{ quantity: 0 }, ['quantity', `Invalid quantity 0: ${rule}`]],
    [{ quantity: -5 }, ['quantity', `Invalid quantity -5: ${rule}`]],
    [{ quantity: 1000000000 }, ['quantity', `Invalid quantity 1000000000: ${rule}`]],
    [{ quantity: 10000000 }, ['quantity', `Invalid quantity 10000000: ${rule}`]],
    [{ quantity: NaN }, ['quantity', `Invalid quantity NaN: ${rule}`]],
    [{ quantity: '5' }, ['quantity', `Invalid quantity 5: ${rule}`]],
    [{ price: null }, ['price', 'A LIMIT order needs a price']],
    [{ price: 0 }, ['price', 'Invalid price 0: a price must be a number above 0']],
    [{ price: -150.25 }, ['price', 'Invalid price -150.25: a price must be a number above 0']],
    [{ orderType: 'STOP_MARKET', price: null }, ['stopPrice', 'A STOP order needs a stop price']],
    [{ orderType: 'STOP_LIMIT', stopPrice: -1 }, ['stopPrice', 'Invalid stop price -1: a price must be a number above 0']],
  ];
  for (const [change, expected] of cases) {
    const problem = orderProblem({ ...good, ...change });
    assert.deepEqual(problem && [problem.field, problem.text], expected, JSON.stringify(change));
  }
  // The instrument's unit of quantity, when the broker describes one.
  const state = { instruments: [{ symbol: 'ACME', quantityPrecision: 0 }, { symbol: 'LOTS', quantityIncrement: 100 }] };
  assert.equal(quantityStep(state, 'acme'), 1);
  assert.equal(quantityStep(state, 'LOTS'), 100);
  assert.equal(quantityStep(state, 'ZZZ'), null);
  assert.deepEqual(orderProblem({ ...good, quantity: 2.5 }, 1), { field: 'quantity', text: 'Invalid quantity 2.5: whole shares only' });
  assert.deepEqual(orderProblem({ ...good, quantity: 150 }, 100),
    { field: 'quantity', text: 'Invalid quantity 150: a quantity must be a multiple of 100' });
  assert.equal(orderProblem({ ...good, quantity: 0.3 }, 0.1), null);
  for (const f of [1, 0.5, 2]) assert.equal(fractionProblem(f), null, String(f));
  for (const f of [0, -1, NaN, null]) assert.match(fractionProblem(f), /^Invalid fraction .*: a close takes a fraction above 0/, String(f));
});

test('the order bar sends an empty quantity as none, never as 0, and sizes its field to the number typed', () => {
  assert.equal(fieldQuantity(''), null);
  assert.equal(fieldQuantity('  '), null);
  assert.equal(fieldQuantity('-5'), -5);
  assert.equal(fieldQuantity('1000000000'), 1000000000);
  assert.equal(fieldWidthChars('1'), 6);
  assert.ok(fieldWidthChars('1000000000') > '1000000000'.length);
});

// A request refused by the page never crosses the bridge; a late failure names the symbol it was
// for once the screen shows another one.
test('refusals send nothing; a late failure names its symbol when the screen moved on', async () => {
  const store = { brokerConnected: true, l2Symbol: 'ACME' };
  const invoked = [];
  let fail;
  const bridge = { invoke: (cmd, args) => { invoked.push([cmd, args]); return new Promise((_, reject) => { fail = reject; }); } };
  const gate = new OrderGate({ store, bridge, view: { closeOrderType: 'market', closeOffset: 0 } });
  const said = [];
  const say = (text, kind, field) => said.push([kind, text, field]);
  assert.equal(await gate.placeOrder({ symbol: 'ACME', side: 'BUY', orderType: 'MARKET', quantity: 0, tif: 'DAY' }, say), false);
  assert.equal(await gate.close('ACME', 'SELL', 0, say), false);
  assert.deepEqual(invoked, []);
  assert.deepEqual(said.map(([kind, , field]) => [kind, field]), [['error', 'quantity'], ['error', undefined]]);

  const order = gate.placeOrder({ symbol: 'ACME', side: 'BUY', orderType: 'MARKET', quantity: 5, tif: 'DAY' }, say,
    { failed: (e) => `Error: ${e}` });
  store.l2Symbol = 'ZZZ';
  fail('Insufficient buying power');
  assert.equal(await order, false);
  assert.deepEqual(said.at(-1), ['failed', 'ACME: Error: Insufficient buying power', undefined]);
  // Still on the same symbol: said as it is.
  const close = gate.close('ZZZ', 'SELL', 1, say, { failed: (e) => `Close failed: ${e}` });
  fail('HTTP 500');
  await close;
  assert.deepEqual(said.at(-1), ['failed', 'Close failed: HTTP 500', undefined]);
});

// A limit is priced only from the live book of the symbol on screen: with depth off, a book not
// live, no book yet or a book without the side the price starts from, the broker's quote (which the
// screen does not show) prices nothing, and the refusal says what to do; another symbol is shown first.
test('what prices a limit of the symbol on screen, and the way back to a book when nothing does', async () => {
  const book = { best_bid: 10, best_ask: 10.05 };
  const instruments = [{ symbol: 'ACME', priceIncrement: 0.05 }];
  const tradingState = { prices: { ACME: { bid: 12, ask: 12.02 } }, instruments };
  const live = {
    brokerConnected: true, tradingState, l2Symbol: 'ACME', awaitingSymbol: null, marketDataLive: true,
    l2Protocol: 'quic', dataLevel: 'l2', bookLive: true, depthData: book,
  };
  const cases = [
    ['a live book', {}, { depth: book, tradingState: { instruments } }],
    ['no book yet, depth on', { depthData: null }, { reason: 'No ACME book yet', fix: 'wait for it to show' }],
    ['no book yet, session live', { depthData: null, bookLive: false }, { reason: 'No ACME book yet', fix: 'wait for it to show' }],
    ['a book of bids only', { depthData: { best_bid: 10, best_ask: null } }, { reason: 'ACME book has no asks', fix: 'wait for an ask' }],
    ['depth off, QUIC feed', { dataLevel: 'l1', bookLive: false }, { reason: 'Depth off', fix: 'enter ACME again to price it from the book' }],
    ['depth off, WebSocket feed', { l2Protocol: 'ws', dataLevel: 'l1', bookLive: false }, { reason: 'Depth off', fix: 'enter ACME again to price it from the book' }],
    ['depth off, broker feed', { l2Protocol: 'broker', dataLevel: 'l1', bookLive: false }, { reason: 'Depth off', fix: 'switch depth on to price it from the book' }],
    ['depth off, TWS through the tunnel', { l2Protocol: 'quic-tunnel', dataLevel: 'l1', bookLive: false, depthData: null }, { reason: 'Depth off', fix: 'switch depth on to price it from the book' }],
    ['depth back on, no new book yet', { bookLive: false }, { reason: 'ACME book not live', fix: 'wait for the new book' }],
    ['the session not live', { marketDataLive: false, bookLive: false }, { reason: 'ACME book not live', fix: 'wait for the book to come back' }],
  ];
  for (const [name, change, expected] of cases) {
    assert.deepEqual(priceSources({ ...live, ...change }, 'acme', 'ask'), expected, name);
    // Another symbol is shown first whatever the screen's book does.
    assert.deepEqual(priceSources({ ...live, ...change }, 'ZZZ', 'ask'), { offScreen: 'ZZZ' }, name);
  }

  // Every limit path refuses with the way to price it, and none goes at the quote's price.
  const limits = [
    ['no book yet: close of a short', { depthData: null, bookLive: false }, (g, say) => g.close('ACME', 'BUY', 1, say),
      'No ACME book yet — LIMIT close not sent: wait for it to show'],
    ['no book yet: limit buy hotkey', { depthData: null, bookLive: false },
      (g, say) => g.hotkeyOrder({ action: 'limit_buy', quantity: 100, price_offset: 0 }, say),
      'No ACME book yet — LIMIT order not sent: wait for it to show'],
    ['a book of bids only: close of a short', { depthData: { best_bid: 10, best_ask: null } }, (g, say) => g.close('ACME', 'BUY', 1, say),
      'ACME book has no asks — LIMIT close not sent: wait for an ask'],
    ['a book of asks only: limit buy hotkey', { depthData: { best_bid: null, best_ask: 10.05 } },
      (g, say) => g.hotkeyOrder({ action: 'limit_buy', quantity: 100, price_offset: 0 }, say),
      'ACME book has no bids — LIMIT order not sent: wait for a bid'],
    ['a symbol not on screen: close of a long', {}, (g, say) => g.close('ZZZ', 'SELL', 1, say), 'Show ZZZ to close at a limit'],
    ['depth off: limit buy hotkey', { dataLevel: 'l1', bookLive: false },
      (g, say) => g.hotkeyOrder({ action: 'limit_buy', quantity: 100, price_offset: 0 }, say),
      'Depth off — LIMIT order not sent: enter ACME again to price it from the book'],
    ['depth off: close of a long', { dataLevel: 'l1', bookLive: false }, (g, say) => g.close('ACME', 'SELL', 1, say),
      'Depth off — LIMIT close not sent: enter ACME again to price it from the book'],
  ];
  for (const [name, change, send, refusal] of limits) {
    const invoked = [];
    const gate = new OrderGate({ store: { ...live, ...change }, bridge: { invoke: async (cmd, args) => { invoked.push([cmd, args]); } },
      view: { closeOrderType: 'limit', closeOffset: 0 } });
    const said = [];
    assert.equal(await send(gate, (text, kind) => said.push([kind, text])), false, name);
    assert.deepEqual(said, [['error', refusal]], name);
    assert.deepEqual(invoked, [], name);
  }
  // The side the price starts from is there: the book prices it, at the instrument's increment; a
  // market order needs no price and goes with depth off.
  const invoked = [];
  const bridge = { invoke: async (cmd, args) => { invoked.push([cmd, args]); } };
  const view = { closeOrderType: 'limit', closeOffset: 0.03 };
  const gate = new OrderGate({ store: { ...live, depthData: { best_bid: 10, best_ask: null } }, bridge, view });
  assert.equal(await gate.close('ACME', 'SELL', 1, () => {}), true);
  assert.equal(await gate.hotkeyOrder({ action: 'limit_buy', quantity: 100, price_offset: 0.01 }, () => {}), true);
  const depthOff = new OrderGate({ store: { ...live, dataLevel: 'l1', bookLive: false }, bridge, view });
  assert.equal(await depthOff.hotkeyOrder({ action: 'market_buy', quantity: 100 }, () => {}), true);
  assert.deepEqual(invoked.map(([cmd, args]) => [cmd, args.price]),
    [['close_symbol_position', 9.95], ['place_order', 10], ['place_order', undefined]]);
});

// The broker's answer to a request that went reads as it stands: a refusal by the platform or by
// TWS is no request "not sent"; words that say it may have gone are an unknown outcome.
test('a broker\'s refusal of a request that went reads in its words, never as not sent', () => {
  const cases = [
    ['The platform refused the order: Not enough buying power', 'The platform refused the order: Not enough buying power'],
    ['TWS refused the order: TWS error 201: Order rejected - reason: no trading permissions',
      'TWS refused the order: TWS error 201: Order rejected - reason: no trading permissions'],
    ['TWS refused the order: it reports it inactive (not working)', 'TWS refused the order: it reports it inactive (not working)'],
    ['TWS refused the cancel: TWS error 10148: OrderId 17 that needs to be cancelled cannot be cancelled, state: Filled.',
      'TWS refused the cancel: TWS error 10148: OrderId 17 that needs to be cancelled cannot be cancelled, state: Filled.'],
    ['Order sent to TWS, not acknowledged within 5 s: check the orders before sending again',
      'Outcome unknown: Order sent to TWS, not acknowledged within 5 s: check the orders before sending again'],
    ['Not connected', 'Cancel not sent: Not connected'],
  ];
  for (const [answer, shown] of cases) assert.equal(failureText(answer, (text) => `Cancel not sent: ${text}`), shown, answer);
});
