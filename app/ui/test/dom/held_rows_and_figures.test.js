// Rows under a resting pointer and texts read whole, on the paths around the tables: a reconnect
// that lists positions above the orders, what the toolbar gains, rows that leave and come back,
// position figures in a narrow window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE, workingOrder } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const order = workingOrder;
const A = order('aaa', 10);
const B = order('bbb', 11);
const C = order('ccc', 12);
const UNKNOWN = {
  account: 'ACC-1', instrument: 'UNK', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 5, status: 'OUTCOME UNKNOWN',
  // It left after the orders were made (14:20): the newest, the first row.
  rejectReason: 'The connection was closed before the broker answered', transactionTime: '1714573200000',
};
const state = (orders, extra = {}) => ({ ...TRADING_STATE, orders, ...extra });
const POSITIONS = ['P1', 'P2', 'P3', 'P4'].map((symbol, i) => ({
  symbol, quantity: 100 + i, costBasis: 10, cost: 1000, positionKey: { positionCode: `pc-${i}` },
}));

function underPointer(page, x, y) {
  return page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('tr')?.cells[0]?.textContent ?? null, [x, y]);
}
const rowTops = (page) => page.$$eval('.orders tbody tr:not(.gap)', (rs) => rs.map((r) => [r.cells[0].textContent, Math.round(r.getBoundingClientRect().top)]));
const middleOf = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return { x: Math.min(r.x + 20, r.x + r.width / 2), y: r.y + r.height / 2 };
});
async function rest(page, selector) {
  const at = await middleOf(page, selector);
  await page.mouse.move(at.x - 2, at.y);
  await page.mouse.move(at.x, at.y);
  return at;
}

async function mainWindow(width, first, { height = 700 } = {}) {
  const opened = await openPage(env, { viewport: { width, height } });
  const { page } = opened;
  await startedUp(page);
  await dismissOverlay(page).catch(() => {});
  await page.keyboard.press('o');
  await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  await emit(page, 'state-update', { state: first });
  await page.waitForFunction((n) => document.querySelectorAll('.orders tbody tr:not(.gap)').length === n, first.orders.length);
  return opened;
}

describe('rows under a resting pointer', () => {
  // The Positions & Orders window, connection lost with a request of unknown outcome listed: the
  // positions pane shows its placeholder. The trader rests the pointer on the unknown request; the
  // connection comes back with positions. The positions pane (not of fixed height in this window)
  // is drawn at once because it showed no rows, and pushes the orders down under the pointer.
  for (const [what, positions] of [['four positions', POSITIONS], ['no positions', []]]) {
    test(`Positions & Orders window: a reconnect that brings ${what} moves no order row under the pointer`, async () => {
      const first = state([A, UNKNOWN], { positions });
      const replies = `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(first)} } } }`;
      const { page, context, errors } = await openPage(env, { query: '?view=detached', replies, viewport: { width: 600, height: 600 } });
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 2);
      await page.mouse.move(2, 2);
      await emit(page, 'connection-status', { connected: false, account: null, status: 'Connection lost', lost: true });
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 1
        && document.querySelector('.positions-pane .placeholder') != null);
      const at = await rest(page, '.orders tbody tr:not(.gap) td:nth-child(1)');
      assert.equal(await underPointer(page, at.x, at.y), 'UNK');
      const before = await rowTops(page);
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await emit(page, 'state-update', { state: first });
      await nextFrames(page);
      await nextFrames(page);
      assert.deepEqual({ under: await underPointer(page, at.x, at.y), tops: await rowTops(page) }, { under: 'UNK', tops: before },
        'the row aimed at stays where it was while the pointer rests');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  // The main window: the trader rests on an order while the toolbar's own texts change: the symbol's
  // company name arrives after the symbol was entered (its session answers before the company
  // look-up does), or, with the name on screen, the connection is lost (the status reads
  // "Connection lost" in bold) or the trader presses the connect key ("Connecting...", the button
  // "..."). The toolbar wraps onto a second line and every row below moves.
  const cases = [
    ['the company name arrives', false, async (page) => { await emit(page, 'company-info', { long_name: 'Acme Consolidated Holdings Inc.' }); }],
    ['the connection is lost', true, async (page) => {
      await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected', lost: true });
    }],
    ['the borrow badge arrives', false, async (page) => {
      await emit(page, 'state-update', { state: state([A, B, C], { instruments: [{ symbol: 'ACME', additionalFields: { IS_EASY_TO_BORROW: 'false' } }] }) });
    }],
  ];
  for (const width of [800, 900, 1000]) for (const [what, named, change] of cases) {
    test(`main window ${width} px: ${what} while a row is aimed at moves no row`, async () => {
      const { page, context, errors } = await mainWindow(width, state([A, B, UNKNOWN], { instruments: [] }));
      await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
      if (named) await emit(page, 'company-info', { long_name: 'Acme Consolidated Holdings Inc.' });
      await nextFrames(page);
      const at = await rest(page, '.orders tbody tr:nth-child(1) td:nth-child(1)');
      const before = await rowTops(page);
      const bar = await page.$eval('.toolbar', (el) => el.getBoundingClientRect().height);
      await change(page);
      await nextFrames(page);
      await nextFrames(page);
      assert.deepEqual({ under: await underPointer(page, at.x, at.y), tops: await rowTops(page),
        toolbar: await page.$eval('.toolbar', (el) => el.getBoundingClientRect().height) },
      { under: 'UNK', tops: before, toolbar: bar }, `${width}: ${what}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('texts read whole', () => {
  // Positions of a normal day's size: the figures of the positions table are never fitted to their
  // texts, and end in an ellipsis ("12345.…") in the Positions & Orders window as it opens and in
  // the main window's standard layout at 700 px.
  const positions = [
    { symbol: 'AAPL', quantity: -2500, costBasis: 187.2513, cost: -468128.25, positionKey: { positionCode: 'a' } },
    { symbol: 'BRKB', quantity: 15000, costBasis: 412.05, cost: 6180750.0, positionKey: { positionCode: 'b' } },
  ];
  for (const [where, query, viewport] of [
    ['Positions & Orders at 420 px', '?view=detached', { width: 420, height: 600 }],
    ['main window at 700 px', '', { width: 700, height: 700 }],
  ]) {
    test(`${where}: a position's quantity, average and cost read whole`, async () => {
      const first = state([], { positions });
      let opened;
      if (query) {
        const replies = `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(first)} } } }`;
        opened = await openPage(env, { query, replies, viewport });
      } else {
        opened = await openPage(env, { viewport });
        await startedUp(opened.page);
        await dismissOverlay(opened.page).catch(() => {});
        await opened.page.keyboard.press('o');
        await emit(opened.page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
        await emit(opened.page, 'state-update', { state: first });
      }
      const { page, context, errors } = opened;
      await page.waitForFunction(() => document.querySelectorAll('.positions tbody tr').length === 2);
      await nextFrames(page);
      const cut = await page.$$eval('.positions tbody tr', (rows) => rows.flatMap((tr) => [1, 2, 3]
        .filter((i) => tr.cells[i].scrollWidth > tr.cells[i].clientWidth + 1)
        .map((i) => `${tr.cells[0].textContent} ${['', 'qty', 'avg', 'cost'][i]} "${tr.cells[i].textContent}" (${tr.cells[i].clientWidth}px of ${tr.cells[i].scrollWidth}px)`)));
      assert.deepEqual(cut, [], `${where}: figures cut`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// The trader cancels an order from its row in the main window and keeps the pointer where it
// was, to read what the broker made of it: the confirmed status reads whole at once, not
// "CANCELL…" until the pointer goes away (the column cannot grow under a resting pointer).
describe('the status of the row under the pointer', () => {
  for (const status of ['CANCELLED', 'PARTIALLY_FILLED']) {
    test(`main window at 700 px: ${status} confirmed on the row under the pointer reads whole`, async () => {
      const { page, context, errors } = await mainWindow(700, state([A, B, C]));
      await page.evaluate(() => document.querySelector('.orders tbody tr:nth-child(2) .cancel-btn').scrollIntoView({ inline: 'end' }));
      const at = await rest(page, '.orders tbody tr:nth-child(2) .cancel-btn');
      if (status === 'CANCELLED') {
        await page.mouse.down();
        await page.mouse.up();
        await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('cancel_order').length === 1);
      }
      const changed = { ...B, status, filledQuantity: status === 'PARTIALLY_FILLED' ? 4 : 0, transactionTime: '2024-05-01T14:20:00Z' };
      await emit(page, 'state-update', { state: state([A, changed, C]) });
      await page.waitForFunction((s) => document.querySelector('.orders tbody tr:nth-child(2) td.status')?.firstChild?.textContent === s, status);
      await nextFrames(page);
      const shown = await page.$eval('.orders tbody tr:nth-child(2) td.status', (td) => {
        const range = document.createRange();
        range.selectNode(td.firstChild);
        return { text: td.firstChild.textContent,
          whole: range.getBoundingClientRect().right <= td.getBoundingClientRect().right - 1 && td.scrollWidth <= td.clientWidth + 1 };
      });
      assert.equal(await underPointer(page, at.x, at.y), 'BBB', 'the row under the pointer is still the order cancelled');
      assert.deepEqual(shown, { text: status, whole: true });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// The order bar is of fixed height and on one line: at the widths the main window is used at, its
// Send button and its status (what the bar's own order came to) stay inside the window, with a
// stop and a limit field too.
describe('the order bar at a narrow main window', () => {
  const refusal = 'Not sent: the quantity must be a whole number of shares greater than zero';
  for (const width of [700, 800]) for (const type of ['LIMIT', 'STOP_LIMIT']) {
    test(`main window ${width} px, ${type}: the Send button and the bar's status stay inside the window`, async () => {
      const { page, context, errors } = await mainWindow(width, state([A]));
      await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
      await page.waitForSelector('.order-entry:not([hidden])');
      await page.selectOption('.oe-type', type);
      await page.fill('.oe-price', '1234.56');
      if (type === 'STOP_LIMIT') await page.fill('.oe-stop', '1230.5');
      await page.evaluate((t) => { window.__corvexFakeBridge.store.orderNotice = t; }, refusal);
      await nextFrames(page);
      const outside = await page.evaluate(() => ['.oe-send', '.oe-status', '.oe-price', '.oe-stop'].flatMap((s) => {
        const el = document.querySelector(s);
        const r = el.getBoundingClientRect();
        const cut = el.scrollWidth > el.clientWidth + 1;
        return r.width > 0 && (r.right > window.innerWidth || cut) ? [`${s} ${Math.round(r.left)}..${Math.round(r.right)} px of ${window.innerWidth}${cut ? ', cut' : ''}`] : [];
      }));
      assert.deepEqual(outside, []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// The connection is lost while the trader rests on an order: the rows of the connection stay in
// their places, struck through as leaving. The connection comes back (the trader presses the
// connect key, or it is back by itself) with the same orders and positions listed, the pointer
// still resting. Those rows are live again and must read so: not struck through, not greyed,
// neither while the pointer rests nor after it leaves.
describe('rows that left and came back', () => {
  for (const query of ['', '?view=detached']) {
    const name = query ? 'Positions & Orders window' : 'main window';
    test(`${name}: a connection lost and back while the pointer rests leaves no live row marked as leaving`, async () => {
      const first = state([A, B, C], { positions: POSITIONS });
      const replies = `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(first)} } } }`;
      let opened;
      if (query) {
        opened = await openPage(env, { query, replies, viewport: { width: 900, height: 600 } });
        await opened.page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 3);
      } else {
        opened = await mainWindow(1100, first);
      }
      const { page, context, errors } = opened;
      await page.waitForFunction(() => document.querySelectorAll('.positions tbody tr').length === 4);
      const at = await rest(page, '.orders tbody tr:nth-child(2) td:nth-child(1)');
      assert.equal(await underPointer(page, at.x, at.y), 'BBB');
      await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected', lost: true });
      await nextFrames(page);
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr.leaving').length === 3);
      // Back, with the same account, orders and positions, the pointer where it was.
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await emit(page, 'state-update', { state: first });
      await nextFrames(page);
      await nextFrames(page);
      const marked = () => page.evaluate(() => ({
        orders: [...document.querySelectorAll('.orders tbody tr.leaving')].map((r) => r.cells[0].textContent),
        positions: [...document.querySelectorAll('.positions tbody tr.leaving')].map((r) => r.cells[0].textContent),
        notLive: [...document.querySelectorAll('.pane.not-live')].length,
      }));
      const none = { orders: [], positions: [], notLive: 0 };
      const resting = await marked();
      await page.mouse.move(2, 2);
      await nextFrames(page);
      await nextFrames(page);
      assert.deepEqual({ resting, left: await marked() }, { resting: none, left: none },
        `${name}: live rows read as leaving (struck through) while the pointer rests, and after it left`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

