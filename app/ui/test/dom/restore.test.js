// What a page shows of things the native side keeps: the order log's trouble and losses, and a
// page started over in a window whose program runs on (the session's orders, the broker state,
// the connection's loss, the panes it had open).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { box, calls, dismissOverlay, drag, emit, openPage, overviewGone, startBrowser, startedUp } from './harness.js';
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

  test('the panel windows it had open are open, the panes as they were dragged', async () => {
    const { page, context, errors } = await openPage(env, { viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    await dismissOverlay(page);
    await page.keyboard.press('o');
    await drag(page, '.panes > .resizer-h', -100, 0);          // the right panel wider
    await drag(page, '.left-panel > .resizer-v', 0, 40);        // the positions taller
    const standard = { right: (await box(page, '.right-panel')).w, positions: (await box(page, '.left-panel .pane-slot')).h };
    assert.equal(standard.right, 480);
    await page.keyboard.press('t');
    await page.keyboard.press('l');
    await drag(page, '.wide-top > .resizer-h', 60, 0);          // the tape narrower
    const tape = (await box(page, '.wide-top .tape-pane')).w;
    assert.equal(tape, 320);
    await page.reload();
    await page.waitForFunction(() => window.__corvexFakeBridge?.store != null);
    await startedUp(page);
    // Still open: the main window shows no positions of its own, and each key closes its window.
    assert.equal(await page.$eval('.panes', (el) => el.className), 'panes panes-wide');
    assert.equal((await box(page, '.wide-top .tape-pane')).w, tape);
    await dismissOverlay(page);
    await page.keyboard.press('t');
    await page.keyboard.press('l');
    assert.deepEqual(await calls(page, 'close_detached_panel'), [{}]);
    assert.deepEqual(await calls(page, 'close_locator_panel'), [{}]);
    assert.equal((await calls(page, 'open_detached_panel')).length, 0, 'the key reopened a window that was open');
    assert.equal((await box(page, '.right-panel')).w, standard.right);
    assert.equal((await box(page, '.left-panel .pane-slot')).h, standard.positions);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a panel window closed while the page was away is shown closed', async () => {
    // As the shell hands a page that starts over what it kept: the panel's close, heard while
    // no page was there.
    const { page, context } = await openPage(env, {
      viewport: { width: 1400, height: 800 },
      replies: `{ get_version: (args, fake) => {
                    if (sessionStorage.getItem('reloaded') === '1') fake.emit('detached-panel-closed', null);
                    return '0.1';
                  } }`,
    });
    await startedUp(page);
    await dismissOverlay(page);
    await page.keyboard.press('t');
    await page.keyboard.press('l');
    await page.evaluate(() => sessionStorage.setItem('reloaded', '1'));
    await page.reload();
    await page.waitForFunction(() => window.__corvexFakeBridge?.store != null);
    await startedUp(page);
    await page.waitForFunction(() => document.querySelector('.panes').className === 'panes panes-standard');
    await dismissOverlay(page);
    await page.keyboard.press('t');
    await page.keyboard.press('l');
    assert.deepEqual(await calls(page, 'open_detached_panel'), [{ alwaysOnTop: false }], 'closed: the key opens it');
    assert.deepEqual(await calls(page, 'close_locator_panel'), [{}], 'the other is still open');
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
