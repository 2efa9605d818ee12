// What the gate says when the native side does not carry a request out: a failure in the caller's
// words, and a request that may have reached the broker as an unknown outcome, never as a failure
// that invites sending it again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { OrderGate } from '../../src/order_gate.js';

const UNANSWERED = 'The platform may have received the order and did not answer: check the orders before sending again';
const UNACKNOWLEDGED = 'sent to TWS, not acknowledged within 5 s: check the orders before sending again';

test('an unanswered order, cancel or close is said as an unknown outcome; other failures in the caller\'s words', async () => {
  const store = { brokerConnected: true, l2Symbol: 'ACME' };
  const view = { closeOrderType: 'market', closeOffset: 0 };
  const send = {
    order: (gate, say) => gate.placeOrder({ symbol: 'ACME', side: 'BUY', orderType: 'MARKET', quantity: 1 }, say,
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
