// What a page shows of things the native side keeps: the order log's trouble and losses, and a
// page started over in a window whose program runs on (the session's orders, the broker state,
// the connection's loss, the panes it had open).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, dismissOverlay, emit, openPage, overviewGone, startBrowser, startedUp } from './harness.js';
import { SESSION_ORDERS, TRADING_STATE } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const shown = (page, selector) => page.$eval(selector, (el) => el.checkVisibility());

describe('the order log in the status bar', () => {
  test('an error shows with the updates waiting, a loss stays until there is none to tell', async () => {
    const { page, context, errors } = await openPage(env, { viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    await dismissOverlay(page);
    assert.equal(await shown(page, '.order-log-alert'), false);
    const steps = [
      [{ ok: false, error: 'database or disk is full', waiting: 1300, lost: 0 },
        'Order log: cannot write (database or disk is full), 1300 updates waiting'],
      [{ ok: false, error: 'database is locked', waiting: 250000, lost: 980 },
        'Order log: cannot write (database is locked), 250000 updates waiting \u00b7 Order log: 980 updates lost'],
      [{ ok: true, error: null, waiting: 0, lost: 980 }, 'Order log: 980 updates lost'],
      [{ ok: true, error: null, waiting: 0, lost: 0, kept: '/c/orders.db could not be used; it is kept as /c/orders.db.invalid' },
        'Order log: /c/orders.db could not be used; it is kept as /c/orders.db.invalid'],
    ];
    // The order log's word comes with the connection's status, whatever the connection's state.
    const connected = { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' };
    const down = { connected: false, account: null, status: 'Disconnected' };
    for (const [i, [orderLog, expected]] of steps.entries()) {
      await emit(page, 'connection-status', { ...(i === 0 ? down : connected), order_log: orderLog });
      assert.equal(await text(page, '.order-log-alert'), expected);
      assert.equal(await shown(page, '.order-log-alert'), true);
    }
    // A status without it: nothing to tell any more.
    await emit(page, 'connection-status', connected);
    assert.equal(await shown(page, '.order-log-alert'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('a page started over while the program runs', () => {
  test('connected: the broker state as it is and the session orders from the log', async () => {
    const { page, context, errors } = await openPage(env, {
      viewport: { width: 1400, height: 800 },
      replies: `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(TRADING_STATE)} } },
                  get_session_orders: { ok: ${JSON.stringify(SESSION_ORDERS)} } }`,
    });
    await startedUp(page);
    assert.equal(await text(page, '.broker-status'), 'Connected');
    assert.equal((await calls(page, 'get_session_orders')).length, 1);
    await overviewGone(page);
    await page.keyboard.press('o');
    // The state holds no orders: what the table shows came from the log.
    await page.waitForFunction(() => document.querySelector('.main-view').textContent.includes('CRANKSHAFT'));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the connection lost meanwhile: the loss is shown and the session orders too', async () => {
    // As the shell hands a page that starts over what it kept, at its first call: the status,
    // marked as lost; here just before the trading state's answer.
    const { page, context, errors } = await openPage(env, {
      viewport: { width: 1400, height: 800 },
      replies: `{ get_session_orders: { ok: ${JSON.stringify(SESSION_ORDERS)} },
                  get_trading_state: (args, fake) => {
                    fake.emit('connection-status', { connected: false, account: null, status: 'Disconnected', lost: true });
                    return { connected: false, account: null, state: null };
                  } }`,
    });
    await startedUp(page);
    assert.equal(await text(page, '.broker-status'), 'Connection lost');
    assert.equal(await page.$eval('.connect-btn', (el) => el.classList.contains('lost')), true);
    assert.equal((await calls(page, 'get_session_orders')).length, 1);
    // A connection that is up again ends the mark, as it does for a page that saw the loss.
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    assert.equal(await page.$eval('.connect-btn', (el) => el.classList.contains('lost')), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a fresh page asks for no logged orders', async () => {
    const { page, context } = await openPage(env, { viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    assert.equal((await calls(page, 'get_session_orders')).length, 0);
    await context.close();
  });

  test('the panes it had open are open again', async () => {
    const { page, context } = await openPage(env, { viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    await dismissOverlay(page);
    assert.equal(await page.$('.left-panel'), null);
    await page.keyboard.press('o');
    await page.click('.swap-btn');
    const tapeFirst = await page.$eval('.depth-block', (el) => el.firstElementChild.className);
    await page.reload();
    await page.waitForFunction(() => window.__corvexFakeBridge?.store != null);
    await startedUp(page);
    assert.ok(await page.$('.left-panel .positions-pane'), 'the orders and positions are shown again');
    assert.equal(await page.$eval('.depth-block', (el) => el.firstElementChild.className), tapeFirst);
    await context.close();
  });
});
