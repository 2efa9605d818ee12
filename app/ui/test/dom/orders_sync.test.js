// The orders every window lists: the main window and the Positions & Orders window, fed the same
// events as the native side sends them, list the same rows after each change of the connection,
// and an order the broker no longer has is shown as working in neither.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { dismissOverlay, emit, openPage, overviewGone, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

// What the native side holds, kept in session storage so that a page loaded again finds it: the
// connection as `get_trading_state` answers it and the order log as `get_session_orders` does.
const REPLIES = `{
  get_trading_state: () => JSON.parse(sessionStorage.getItem('t-native') ?? 'null')?.trading ?? null,
  get_session_orders: () => JSON.parse(sessionStorage.getItem('t-native') ?? 'null')?.log ?? [],
}`;

function setNative(page, native) {
  return page.evaluate((text) => sessionStorage.setItem('t-native', text), JSON.stringify(native));
}

function readRows(page) {
  return page.$$eval('.orders tbody tr', (rs) => rs.map((r) => (r.cells.length === 1
    ? r.cells[0].textContent
    : `${r.cells[0].textContent} ${r.cells[7].firstChild?.textContent ?? r.cells[7].textContent}`)));
}

// Waits for the rows to settle on `expected` (the log's answer comes after the event), then
// returns them as they are, so a mismatch shows what the window lists.
async function rowsOf(page, expected, timeout = 5000) {
  const until = Date.now() + timeout;
  for (;;) {
    const rows = await readRows(page);
    if (JSON.stringify(rows) === JSON.stringify(expected) || Date.now() > until) return rows;
    await page.waitForTimeout(20);
  }
}

// One order as the native side lists it; `minute` orders the rows (newest first).
function order(key, symbol, status, minute, account = 'ACC-1') {
  return {
    orderChainId: key, orderId: key, account, instrument: symbol, side: 'BUY', type: 'LIMIT', quantity: 10,
    limitPrice: 5, status, transactionTime: `2024-05-01T14:${String(minute).padStart(2, '0')}:00Z`,
  };
}

const UNKNOWN = {
  instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 100, limitPrice: 10.5, status: 'OUTCOME UNKNOWN',
  finalStatus: false, rejectReason: 'The connection was lost before the broker answered',
  transactionTime: String(Date.parse('2024-05-01T14:40:00Z')),
};

// The two brokers name their orders differently (the TWS ones by client and order number) and
// call their connection by their own name; what the windows must show is the same.
const BROKERS = [
  { name: 'dxTrade', id: (n) => `chain-${n}` },
  { name: 'IBKR', id: (n) => `7:${n}` },
];

function steps({ name, id }) {
  const f1 = order(id(1), 'FIRST', 'FILLED', 10);
  const w1 = order(id(2), 'WORK1', 'WORKING', 11);
  const w1Filled = order(id(2), 'WORK1', 'FILLED', 13);
  const w2 = order(id(3), 'WORK2', 'WORKING', 12);
  const w3 = order(id(4), 'WORK3', 'WORKING', 30);
  const x1 = order(id(5), 'OTHER', 'WORKING', 20, 'ACC-2');
  const x9 = order(id(6), 'OTHERDONE', 'FILLED', 5, 'ACC-2');
  const status = (connected, account, extra = {}) => ({ connected, account, status: connected ? `${name}: Connected` : 'Disconnected', ...extra });
  const state = (orders, connected = true) => ({ ...TRADING_STATE, connected, orders });
  // The log, newest first, as the order log holds it by each step: every version it was given.
  const log0 = [w2, w1, f1];
  const log1 = [w1Filled, ...log0];
  const log2 = [x1, x9, ...log1];
  const log3 = [w3, ...log2];
  return [
    {
      what: 'connect: the connection\'s orders and the day\'s finished ones from the log',
      events: [['connection-status', status(true, 'ACC-1')], ['state-update', { state: state([w1, w2]) }]],
      native: { trading: { connected: true, account: 'ACC-1', state: state([w1, w2]) }, log: log0 },
      rows: ['WORK2 WORKING', 'WORK1 WORKING', 'FIRST FILLED'],
    },
    {
      what: 'an order moves on the stream: its row stays where it was made',
      events: [['state-update', { state: state([w1Filled, w2]) }]],
      native: { trading: { connected: true, account: 'ACC-1', state: state([w1Filled, w2]) }, log: log1 },
      rows: ['WORK2 WORKING', 'WORK1 FILLED', 'FIRST FILLED'],
    },
    {
      what: 'a refresh no longer lists a working order',
      events: [['state-update', { state: state([w1Filled]) }]],
      native: { trading: { connected: true, account: 'ACC-1', state: state([w1Filled]) }, log: log1 },
      rows: ['WORK1 FILLED', 'FIRST FILLED'],
    },
    {
      what: 'switched to another account: its orders only',
      events: [['connection-status', status(true, 'ACC-2')], ['state-update', { state: state([x1]) }]],
      native: { trading: { connected: true, account: 'ACC-2', state: state([x1]) }, log: log2 },
      rows: ['OTHER WORKING', 'OTHERDONE FILLED'],
    },
    {
      what: 'switched back: the account\'s finished orders again, beside its new list',
      events: [['connection-status', status(true, 'ACC-1')], ['state-update', { state: state([w3]) }]],
      native: { trading: { connected: true, account: 'ACC-1', state: state([w3]) }, log: log3 },
      rows: ['WORK3 WORKING', 'WORK1 FILLED', 'FIRST FILLED'],
    },
    {
      what: 'the connection is lost with a request on its way: that request is listed, its outcome unknown',
      events: [['connection-status', status(false, null, { lost: true })],
        ['state-update', { state: state([w3, UNKNOWN], false) }]],
      native: { trading: { connected: false, account: null, state: state([w3, UNKNOWN], false) }, log: log3 },
      rows: ['AAPL OUTCOME UNKNOWN'],
    },
    {
      what: 'reconnected: the broker no longer has an order that was working',
      events: [['connection-status', status(true, 'ACC-1')], ['state-update', { state: state([]) }]],
      native: { trading: { connected: true, account: 'ACC-1', state: state([]) }, log: log3 },
      rows: ['WORK1 FILLED', 'FIRST FILLED'],
    },
    {
      what: 'both pages loaded again',
      reload: true,
      rows: ['WORK1 FILLED', 'FIRST FILLED'],
    },
  ];
}

describe('orders in every window', () => {
  for (const broker of BROKERS) {
    test(`${broker.name}: both windows list the connection's current orders after each change`, async () => {
      const viewport = { width: 1400, height: 800 };
      const main = await openPage(env, { viewport, replies: REPLIES });
      await startedUp(main.page);
      await dismissOverlay(main.page);
      await main.page.keyboard.press('o');
      const detached = await openPage(env, { query: '?view=detached', viewport, replies: REPLIES });
      await detached.page.waitForFunction(() => window.__corvexFakeBridge.calls.some((c) => c.name === 'get_order_settings'));
      const pages = [main.page, detached.page];
      for (const step of steps(broker)) {
        if (step.reload) {
          for (const page of pages) {
            await page.reload();
            await page.waitForFunction(() => window.__corvexFakeBridge?.store != null);
          }
          await startedUp(main.page);
          await overviewGone(main.page);
        } else {
          // The native side's picture changes first, then it tells every window.
          for (const page of pages) await setNative(page, step.native);
          for (const [name, payload] of step.events) for (const page of pages) await emit(page, name, payload);
        }
        assert.deepEqual(await rowsOf(main.page, step.rows), step.rows, `main window: ${step.what}`);
        assert.deepEqual(await rowsOf(detached.page, step.rows), step.rows, `Positions & Orders: ${step.what}`);
      }
      assert.deepEqual([...main.errors, ...detached.errors], []);
      await main.context.close();
      await detached.context.close();
    });
  }
});
