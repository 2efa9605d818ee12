// The rows of the orders table hold still under the pointer, in both windows: whatever arrives
// while the trader aims, the row under the pointer is the order it was, and a Cancel there cancels
// that order. What was held back is drawn once the pointer leaves.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE, workingOrder } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const order = workingOrder;

const A = order('aaa', 10);
const B = order('bbb', 11);
const C = order('ccc', 12);
const D = order('ddd', 13);
const state = (orders) => ({ ...TRADING_STATE, orders });

// The first Cancel is refused, so that its message shows while the pointer stays; the second goes.
const REPLIES = `{
  get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(state([A, B, C]))} } },
  cancel_order: (args, fake) => {
    if (fake.callsOf('cancel_order').length === 1) throw 'Order bbb is already being cancelled';
    return null;
  },
}`;

// The order of the row under the pointer: its symbol, limit and status.
function underPointer(page, x, y) {
  return page.evaluate(([px, py]) => {
    const tr = document.elementFromPoint(px, py)?.closest('tr');
    if (!tr) return null;
    return [tr.cells[0].textContent, tr.cells[4].textContent, tr.cells[7].firstChild?.textContent ?? ''];
  }, [x, y]);
}

const symbols = (page) => page.$$eval('.orders tbody tr:not(.gap)', (rs) => rs.map((r) => r.cells[0].textContent));

// A window with the orders A, B and C listed (or those of `first`, in the main window); the main window
// with its orders pane shown, and `symbol` on screen when given (its order bar then shows).
async function ordersPage(query, replies, { width = 1400, height = 800, symbol = null, first = state([A, B, C]) } = {}) {
  const opened = await openPage(env, { query, replies, viewport: { width, height } });
  const { page } = opened;
  if (query) {
    await page.waitForFunction(() => window.__corvexFakeBridge.calls.some((c) => c.name === 'get_order_settings'));
  } else {
    await startedUp(page);
    await dismissOverlay(page).catch(() => {});
    await page.keyboard.press('o');
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await emit(page, 'state-update', { state: first });
    if (symbol) await emit(page, 'l2-connection-status', { connected: true, symbol, protocol: 'quic', level: 'l2' });
  }
  const listed = query ? 3 : first.orders.length;
  await page.waitForFunction((n) => document.querySelectorAll('.orders tbody tr:not(.gap)').length === n, listed);
  return opened;
}

// The middle of a row's first cell, or of the element `inside` it.
const middleOf = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return { x: Math.min(r.x + 20, r.x + r.width / 2), y: r.y + r.height / 2 };
});

describe('rows under the pointer', () => {
  for (const query of ['', '?view=detached']) {
    const name = query ? 'Positions & Orders window' : 'main window';
    test(`${name}: the row under the pointer stays its order until the pointer leaves`, async () => {
      const { page, context, errors } = await ordersPage(query, REPLIES);
      assert.deepEqual(await symbols(page), ['CCC', 'BBB', 'AAA']);
      // The pointer rests on B's Cancel.
      const btn = await page.$eval('.orders tbody tr:nth-child(2) .cancel-btn', (el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await page.mouse.move(btn.x - 3, btn.y);
      await page.mouse.move(btn.x, btn.y);
      const b1 = { ...B, limitPrice: 5.5 };
      const b2 = { ...b1, status: 'PARTIALLY_FILLED', filledQuantity: 4, transactionTime: '2024-05-01T14:20:00Z' };
      const steps = [
        ['an update of the row itself', [A, b1, C], ['BBB', '5.50', 'WORKING']],
        ['a new order, newer than all', [A, b1, C, D], ['BBB', '5.50', 'WORKING']],
        ['the order above no longer listed', [A, b1, D], ['BBB', '5.50', 'WORKING']],
        ['a status change with a later time', [A, b2, D], ['BBB', '5.50', 'PARTIALLY_FILLED']],
      ];
      for (const [what, orders, want] of steps) {
        await emit(page, 'state-update', { state: state(orders) });
        await nextFrames(page);
        assert.deepEqual(await underPointer(page, btn.x, btn.y), want, `${name}: ${what}`);
      }
      assert.deepEqual(await symbols(page), ['CCC', 'BBB', 'AAA'], `${name}: nothing came, went or moved`);
      assert.equal(await page.$eval('.orders tbody tr:nth-child(1)', (r) => r.classList.contains('leaving')), true,
        `${name}: the order no longer listed is marked as leaving`);
      // A message: the refused Cancel's words show, and no row moves for them.
      await page.mouse.down();
      await page.mouse.up();
      const message = query ? '.panel-message' : '.order-error';
      await page.waitForFunction((sel) => /already being cancelled/.test(document.querySelector(sel)?.textContent ?? ''), message);
      await nextFrames(page);
      assert.deepEqual(await underPointer(page, btn.x, btn.y), ['BBB', '5.50', 'PARTIALLY_FILLED'], `${name}: a message line`);
      // The second Cancel, at the same spot, cancels the same order.
      await page.mouse.down();
      await page.mouse.up();
      await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('cancel_order').length === 2);
      assert.deepEqual((await calls(page, 'cancel_order')).map((c) => c.orderChainId), ['bbb', 'bbb'], name);
      // The pointer leaves: the list is drawn as it is now.
      await page.mouse.move(5, 5);
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 3
        && document.querySelector('.orders tbody tr').cells[0].textContent === 'DDD');
      assert.deepEqual(await symbols(page), ['DDD', 'BBB', 'AAA'], name);
      assert.equal(await page.$('.orders tr.leaving'), null, name);
      assert.deepEqual(errors, [], name);
      await context.close();
    });
  }

  // A long text wraps in its fixed place, whole across (never cut at the window's edge), in a
  // wide and a narrow window; the bars keep their height and no row moves for it.
  for (const query of ['', '?view=detached']) {
    const name = query ? 'Positions & Orders window' : 'main window';
    test(`${name}: long texts wrap where they are shown and move no row`, async () => {
      const long = 'The platform refused the order: Order quantity exceeds the maximum allowed for this '
        + 'instrument and account type; reduce the quantity or ask the desk to raise the limit. '.repeat(3);
      const replies = REPLIES.replace("throw 'Order bbb is already being cancelled'", `throw ${JSON.stringify(long)}`);
      for (const width of [1400, 700]) {
        const { page, context, errors } = await ordersPage(query, replies, { width, symbol: 'ACME' });
        const places = query ? ['.panel-message']
          : ['.order-error', '.depth-warning', '.order-log-alert', ...(width > 1000 ? ['.oe-status'] : [])];
        const layout = () => page.evaluate(() => ({
          rows: [...document.querySelectorAll('.orders tbody tr, .positions tbody tr')].map((r) => r.getBoundingClientRect().top),
          // The status bar may grow once the pointer has rested 2 s (a loaded run gets there): it
          // moves no row, which is what is held here.
          bars: ['.order-entry', '.panel-message'].map((s) => document.querySelector(s)?.getBoundingClientRect().height ?? null),
        }));
        const before = await layout();
        const btn = await page.$eval('.orders tbody tr:nth-child(2) .cancel-btn', (el) => {
          const r = el.getBoundingClientRect();
          return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
        });
        await page.mouse.move(btn.x, btn.y);
        const aimed = await underPointer(page, btn.x, btn.y);
        await page.mouse.down();
        await page.mouse.up();
        if (!query) {
          await page.evaluate((text) => {
            const { store } = window.__corvexFakeBridge;
            store.orderError = `Error: ${text}`;
            store.orderNotice = text;
            store.orderLogStatus = { ok: false, error: text, waiting: 3 };
          }, long);
          await emit(page, 'depth-status', long);
        }
        for (const place of places) {
          await page.waitForFunction((sel) => (document.querySelector(sel)?.textContent ?? '').includes('raise the limit'), place);
        }
        await nextFrames(page);
        for (const place of places) {
          const shown = await page.$eval(place, (el) => ({
            across: el.scrollWidth <= el.clientWidth + 1,
            inWindow: el.getBoundingClientRect().right <= window.innerWidth,
            wraps: getComputedStyle(el).whiteSpace !== 'nowrap' && getComputedStyle(el).textOverflow !== 'ellipsis',
          }));
          assert.deepEqual(shown, { across: true, inWindow: true, wraps: true }, `${name} ${width}: ${place}`);
        }
        assert.deepEqual(await layout(), before, `${name} ${width}: the bars and rows stay where they were`);
        assert.deepEqual(await underPointer(page, btn.x, btn.y), aimed, `${name} ${width}: the row under the pointer`);
        assert.deepEqual(errors.filter((e) => !e.includes('raise the limit')), [], name);
        await context.close();
      }
    });
  }

  test('a pointer that rests still lets the list move after two seconds', async () => {
    const { page, context } = await openPage(env, { query: '?view=detached', replies: REPLIES, viewport: { width: 900, height: 600 } });
    await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 3);
    const row = await page.$eval('.orders tbody tr:nth-child(2)', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x + 10, y: r.y + r.height / 2 };
    });
    await page.evaluate(() => {
      window.addEventListener('pointermove', (e) => { window.__lastMove = e; }, true);
    });
    await page.mouse.move(row.x, row.y);
    // The engine reports the pointer again where it stands whenever the content under it changes
    // (a streaming book does that many times a second): those reports are no move of the trader's.
    await page.evaluate(() => {
      const last = window.__lastMove;
      window.__standing = setInterval(() => {
        document.elementFromPoint(last.clientX, last.clientY)?.dispatchEvent(new PointerEvent('pointermove', {
          bubbles: true, clientX: last.clientX, clientY: last.clientY, screenX: last.screenX, screenY: last.screenY,
        }));
      }, 200);
    });
    await emit(page, 'state-update', { state: state([A, B, C, D]) });
    await nextFrames(page);
    assert.deepEqual(await symbols(page), ['CCC', 'BBB', 'AAA'], 'held while the pointer is fresh');
    const start = Date.now();
    await page.waitForFunction(() => document.querySelector('.orders tbody tr')?.cells[0].textContent === 'DDD',
      null, { timeout: 8000 });
    assert.ok(Date.now() - start > 1200, 'not before the pointer has rested');
    assert.deepEqual(await symbols(page), ['DDD', 'CCC', 'BBB', 'AAA']);
    // A real move holds the rows again.
    await page.evaluate(() => clearInterval(window.__standing));
    await page.mouse.move(row.x + 20, row.y);
    await emit(page, 'state-update', { state: state([A, B, C]) });
    await nextFrames(page);
    assert.deepEqual(await symbols(page), ['DDD', 'CCC', 'BBB', 'AAA'], 'held again after a move');
    await context.close();
  });

  // What sits above a table keeps its place: the account's figures that come after its orders (a
  // platform that lists before it reports, a TWS whose account summary is slower than its open
  // orders) appear above the panes while the trader aims at an order.
  test('main window: the account figures arriving move no row under the pointer', async () => {
    const { page, context } = await ordersPage('', '{}', { first: { ...state([A, B, C]), metrics: null } });
    const at = await middleOf(page, '.orders tbody tr:nth-child(2) .cancel-btn');
    await page.mouse.move(at.x - 2, at.y);
    await page.mouse.move(at.x, at.y);
    assert.equal((await underPointer(page, at.x, at.y))[0], 'BBB');
    await emit(page, 'state-update', { state: state([A, B, C]) });
    await nextFrames(page);
    assert.equal(await page.isVisible('.metrics-bar'), true, 'the figures are shown');
    assert.equal((await underPointer(page, at.x, at.y))[0], 'BBB', 'the row under the pointer is still the order aimed at');
    await context.close();
  });

  // The connection is lost with a request of unknown outcome listed, the row that matters now, under
  // the pointer. In the main window the order bar and the figures go above the panes; in the
  // Positions & Orders window the positions above the orders go. The rows of the connection stay in
  // their places until the pointer leaves, marked not live, and go then.
  for (const query of ['', '?view=detached']) {
    const name = query ? 'Positions & Orders window' : 'main window';
    test(`${name}: a lost connection moves no row under the pointer; the rows it took are marked not live until it leaves`, async () => {
      const unknown = {
        account: 'ACC-1', instrument: 'UNK', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 5, status: 'OUTCOME UNKNOWN',
        rejectReason: 'The connection was closed before the broker answered', transactionTime: '1714572000000',
      };
      const positions = ['P1', 'P2', 'P3', 'P4'].map((symbol, i) => ({
        symbol, quantity: 100 + i, costBasis: 10, cost: 1000, positionKey: { positionCode: `pc-${i}` },
      }));
      const first = { ...state([A, B, unknown]), positions };
      const replies = `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(first)} } } }`;
      const { page, context, errors } = await ordersPage(query, replies, { first, width: query ? 900 : 1400, height: 600 });
      await page.waitForFunction(() => document.querySelectorAll('.positions tbody tr').length === 4);
      const at = await middleOf(page, '.orders tbody tr:nth-child(1)');
      await page.mouse.move(at.x - 2, at.y);
      await page.mouse.move(at.x, at.y);
      assert.equal((await underPointer(page, at.x, at.y))[0], 'UNK', name);
      await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
      await nextFrames(page);
      assert.equal((await underPointer(page, at.x, at.y))[0], 'UNK', `${name}: the row of unknown outcome is still under the pointer`);
      const marks = () => page.evaluate(() => ['.positions-pane', '.orders-pane'].map((pane) => ({
        notLive: document.querySelector(pane).classList.contains('not-live'),
        note: document.querySelector(`${pane} .stale-note`).checkVisibility() ? document.querySelector(`${pane} .stale-note`).textContent : null,
        leaving: [...document.querySelectorAll(`${pane} tbody tr.leaving`)].map((r) => r.cells[0].textContent),
      })));
      const note = 'Not connected — not live';
      // The main window's positions pane is of fixed size, and not under the pointer: it empties at once.
      const none = { notLive: false, note: null, leaving: [] };
      assert.deepEqual(await marks(), [
        query ? { notLive: true, note, leaving: ['P1', 'P2', 'P3', 'P4'] } : none,
        { notLive: true, note, leaving: ['BBB', 'AAA'] },
      ], `${name}: the rows of the lost connection are marked not live`);
      // The pointer leaves: the rows of the lost connection go, the request of unknown outcome stays.
      await page.mouse.move(2, 2);
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 1);
      assert.deepEqual(await symbols(page), ['UNK'], name);
      assert.equal(await page.textContent('.positions-pane .placeholder'), 'Connect to view positions', name);
      assert.deepEqual(await marks(), [none, none], `${name}: nothing left marked`);
      assert.deepEqual(errors, [], name);
      await context.close();
    });
  }
});

const rowTops = (page) => page.$$eval('.orders tbody tr:not(.gap)', (rs) => rs.map((r) => [r.cells[0].textContent, Math.round(r.getBoundingClientRect().top)]));

// Rows are one line high whatever their texts, and a status never moves a row: an order refused
// with a reason of a few words, or one whose outcome became unknown, stays where it was made.
describe('a row whose status changes stays as high and where it was', () => {
  const reason = 'Insufficient buying power: the order needs 12,500.00 USD and the account has 3,120.55 USD available';
  for (const query of ['', '?view=detached']) {
    const name = query ? 'Positions & Orders window' : 'main window';
    test(`${name}: a rejection with its reason on the row above moves no row under the pointer`, async () => {
      const { page, context, errors } = await ordersPage(query, REPLIES, query ? { width: 420, height: 600 } : {});
      const at = await middleOf(page, '.orders tbody tr:nth-child(3) td:nth-child(1)');
      await page.mouse.move(at.x - 2, at.y);
      await page.mouse.move(at.x, at.y);
      const before = await rowTops(page);
      const rejected = { ...B, status: 'REJECTED', rejectReason: reason, transactionTime: '2024-05-01T14:20:00Z' };
      await emit(page, 'state-update', { state: state([A, rejected, C]) });
      await page.waitForFunction(() => [...document.querySelectorAll('.orders tbody tr')].some((r) => /REJECTED/.test(r.textContent)));
      await nextFrames(page);
      assert.deepEqual({ under: (await underPointer(page, at.x, at.y))?.[0], tops: await rowTops(page) }, { under: 'AAA', tops: before });
      assert.equal(await page.$eval('.orders tbody tr:nth-child(2) td.status', (td) => td.title), `REJECTED: ${reason}`,
        'the reason whole in the tooltip');
      assert.deepEqual(errors, []);
      await context.close();
    });

    test(`${name}: an order whose outcome becomes unknown keeps its place among the orders`, async () => {
      const { page, context, errors } = await ordersPage(query, REPLIES, query ? { width: 900, height: 600 } : {});
      const unknown = { ...B, status: 'OUTCOME UNKNOWN', rejectReason: 'No longer listed by the broker', transactionTime: '2024-05-01T14:20:00Z' };
      await emit(page, 'state-update', { state: state([A, unknown, C]) });
      await page.waitForFunction(() => [...document.querySelectorAll('.orders tbody tr')].some((r) => /OUTCOME UNKNOWN/.test(r.textContent)));
      await nextFrames(page);
      assert.deepEqual(await symbols(page), ['CCC', 'BBB', 'AAA'], `${name}: newest made first, whatever the status`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  // A request whose outcome is unknown (the native side lists it with no ids, timed by when it
  // left) is placed by that time among the orders; once the broker lists the order under the
  // request's id, that order takes its one row where the request stood: neither moves for it.
  for (const query of ['', '?view=detached']) {
    const name = query ? 'Positions & Orders window' : 'main window';
    test(`${name}: a request of unknown outcome that becomes its order stays where it stood`, async () => {
      const sent = '2024-05-01T14:11:00Z';
      const request = {
        account: 'ACC-1', instrument: 'BBB', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 5, status: 'OUTCOME UNKNOWN',
        rejectReason: 'The platform may have received the order and did not answer: check the orders before sending again',
        transactionTime: String(Date.parse(sent)),
      };
      const first = state([A, C, request]);
      const replies = `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(first)} } } }`;
      const { page, context, errors } = await ordersPage(query, replies, { first });
      await page.mouse.move(2, 2);
      const before = await symbols(page);
      const listed = { ...B, issueTime: sent, transactionTime: sent, clientOrderId: 'gwt-uid-1234-abc' };
      await emit(page, 'state-update', { state: state([A, listed, C]) });
      await page.waitForFunction(() => ![...document.querySelectorAll('.orders tbody tr')].some((r) => /OUTCOME UNKNOWN/.test(r.textContent)));
      await nextFrames(page);
      const after = await symbols(page);
      assert.deepEqual({ before, after }, { before: ['CCC', 'BBB', 'AAA'], after: ['CCC', 'BBB', 'AAA'] },
        `${name}: newest made first, the request among them by when it left`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  // The trader aims at the oldest order's Cancel; a newer order two rows up is refused meanwhile.
  test('main window: a Cancel aimed at one order cancels that order when a row above gains a reason', async () => {
    const { page, context, errors } = await ordersPage('', REPLIES, { first: state([A, B, C, D]) });
    const at = await middleOf(page, '.orders tbody tr:nth-child(4) .cancel-btn');
    await page.mouse.move(at.x - 2, at.y);
    await page.mouse.move(at.x, at.y);
    const rejected = { ...C, status: 'REJECTED', rejectReason: 'Not enough buying power', transactionTime: '2024-05-01T14:20:00Z' };
    await emit(page, 'state-update', { state: state([A, B, rejected, D]) });
    await page.waitForFunction(() => [...document.querySelectorAll('.orders tbody tr')].some((r) => /REJECTED/.test(r.textContent)));
    await nextFrames(page);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('cancel_order').length === 1);
    assert.deepEqual((await calls(page, 'cancel_order')).map((c) => c.orderChainId), ['aaa'], 'the Cancel aimed at AAA cancels AAA');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// What the toolbar shows changes with the connection: the account picker is blanked when it is
// lost. Where the toolbar takes two lines (a narrower window, a company name on screen), the panes
// below must not move for it: the pointer rests on the request of unknown outcome, the row that
// matters then.
describe('the toolbar and the status bar keep their lines while a row is aimed at', () => {
  const unknown = {
    account: 'ACC-1', instrument: 'UNK', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 5, status: 'OUTCOME UNKNOWN',
    rejectReason: 'The connection was closed before the broker answered', transactionTime: '1714572000000',
  };
  // The pointer rests on the first row of the main window's orders.
  async function aimedAt(replies, width, setup = async () => {}) {
    const opened = await ordersPage('', replies, { width, height: 700, first: state([A, B, unknown]) });
    await setup(opened.page);
    const at = await middleOf(opened.page, '.orders tbody tr:nth-child(1) td:nth-child(1)');
    await opened.page.mouse.move(at.x - 2, at.y);
    await opened.page.mouse.move(at.x, at.y);
    return { ...opened, at };
  }
  const shown = async (page, at) => ({ under: (await underPointer(page, at.x, at.y))?.[0], tops: await rowTops(page) });

  // The connection is lost with a request of unknown outcome under the pointer; the trader presses
  // the connect key and the platform refuses the connect. The error's own line waits until the
  // pointer leaves the rows: meanwhile the error stands on the controls' line, whole in its tooltip.
  test('main window: a failed reconnect by key moves no row; its error takes its own line once the pointer leaves', async () => {
    const error = 'login failed: the platform answered HTTP 503: Service Unavailable, try again in a few minutes or call the desk';
    const replies = `{ ...${REPLIES}, connect_broker: { err: ${JSON.stringify(error)} } }`;
    const { page, context, errors, at } = await aimedAt(replies, 1000);
    await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected', lost: true });
    await nextFrames(page);
    const before = await rowTops(page);
    await page.keyboard.press('c');
    await page.waitForFunction(() => /503/.test(document.querySelector('.broker-status')?.textContent ?? ''));
    await nextFrames(page);
    assert.deepEqual(await shown(page, at), { under: 'UNK', tops: before });
    const status = () => page.$eval('.broker-status', (el) => ({ text: el.textContent, title: el.title, ownLine: el.classList.contains('error-line') }));
    assert.deepEqual(await status(), { text: `Error: ${error}`, title: `Error: ${error}`, ownLine: false });
    await page.mouse.move(5, 5);
    await page.waitForFunction(() => document.querySelector('.broker-status').classList.contains('error-line'));
    assert.deepEqual(await status(), { text: `Error: ${error}`, title: '', ownLine: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  // A long message on the status bar while the pointer rests: the bar keeps its height (the
  // message scrolls in it) until the pointer leaves; then the bar grows and the message is whole.
  test('main window: a long status bar message moves no row; the bar grows to show it once the pointer leaves', async () => {
    const { page, context, errors, at } = await aimedAt(REPLIES, 800);
    const before = await rowTops(page);
    const text = 'The platform refused the order: Order quantity exceeds the maximum allowed for this instrument and account type, '
      + 'reduce the quantity or ask the desk to raise the limit for this account before sending it again';
    await page.evaluate((t) => { window.__corvexFakeBridge.store.orderError = t; }, text);
    await nextFrames(page);
    assert.deepEqual(await shown(page, at), { under: 'UNK', tops: before });
    const whole = () => page.$eval('.order-error', (el) => el.scrollHeight <= el.clientHeight + 1 && el.textContent);
    assert.equal(await whole(), false, 'the message scrolls in the bar while the row is aimed at');
    await page.mouse.move(5, 5);
    await page.waitForFunction(() => { const el = document.querySelector('.order-error'); return el.scrollHeight <= el.clientHeight + 1; });
    assert.equal(await whole(), text);
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The trader enters a symbol while the pointer rests on the orders: the feed's indicator, the
  // borrow badge and the company's long name come into the toolbar one after another.
  for (const width of [760, 800, 900]) {
    test(`main window ${width} px: what a new symbol brings into the toolbar moves no row`, async () => {
      const { page, context, errors, at } = await aimedAt(REPLIES, width);
      const before = await rowTops(page);
      await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic-tunnel', level: 'l2' });
      await page.evaluate(() => { window.__corvexFakeBridge.store.borrowStatus = 'HTB'; });
      await emit(page, 'company-info', { long_name: 'Acme Consolidated Widgets and Holdings International Incorporated' });
      await nextFrames(page);
      assert.deepEqual(await shown(page, at), { under: 'UNK', tops: before });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  for (const width of [800, 900]) {
    test(`main window ${width} px: a lost connection that takes the account picker moves no row`, async () => {
      const { page, context, errors, at } = await aimedAt(REPLIES, width, async (p) => {
        await emit(p, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
        await emit(p, 'company-info', { long_name: 'Acme Consolidated Holdings Inc.' });
        await nextFrames(p);
      });
      const before = await rowTops(page);
      await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
      await nextFrames(page);
      assert.deepEqual(await shown(page, at), { under: 'UNK', tops: before });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
