import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { VERSION, calls, emit, openPage, pauseClock, startBrowser, startedUp, storeField } from './harness.js';
import { TRADING_STATE, depthPayload } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

describe('page and views', () => {
  test('the view query parameter picks the root view', async () => {
    const cases = [
      ['', '.main-view', 'main'], ['?view=nonsense', '.main-view', 'main'],
      ['?view=detached', '.detached-view', 'detached'], ['?view=locator', '.locator-view', 'locator'],
    ];
    for (const [query, selector, name] of cases) {
      const { page, context, errors } = await openPage(env, { query });
      await page.waitForSelector(selector);
      assert.equal(await page.title(), 'corvex2');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.view), name);
      // Served with a policy that forbids inline script: nothing may have been refused.
      assert.deepEqual(errors, [], query);
      await context.close();
    }
  });

  test('main view start-up: loads in order, window title, last symbol, auto-connect', async () => {
    const { page, context } = await openPage(env, {
      storage: { 'corvex2-last-symbol': 'ACME', 'corvex2-aot': 'true' },
      replies: `{
        get_version: { ok: ${JSON.stringify(VERSION)} },
        get_config: { ok: { broker_type: 'ibkr' } },
        get_ui_settings: { ok: { splash_timeout_secs: 30, auto_connect_broker: true } },
        connect_broker: { err: 'IBKR client disconnected' },
      }`,
    });
    await startedUp(page);
    const order = await page.evaluate(() => window.__corvexFakeBridge.calls.map((c) => c.name));
    const firstOf = (name) => order.indexOf(name);
    // The parts load first (toolbar, depth book, status bar, settings dialog, overview), then the
    // view's own steps; the dialog asks for the market-data settings once its config has come.
    assert.deepEqual(order.slice(0, 5), ['get_config', 'get_l2_settings', 'get_version', 'get_config', 'get_hotkeys']);
    assert.equal(order.filter((n) => n === 'get_l2_settings').length, 2, order.join(','));
    const own = ['set_title', 'set_always_on_top', 'get_ui_settings', 'get_order_settings'].map(firstOf);
    assert.deepEqual([...own].sort((a, b) => a - b), own, order.join(','));
    assert.deepEqual(await calls(page, 'set_title', 'win'), [{ title: `Corvex2 v${VERSION}` }]);
    assert.deepEqual(await calls(page, 'set_always_on_top', 'win'), [{ on: true }]);
    assert.equal(await storeField(page, 'l2Symbol'), 'ACME');
    assert.equal(await storeField(page, 'l2Connected'), false, 'no market data is asked for');
    await page.waitForFunction(() => window.__corvexFakeBridge.store.brokerStatus.startsWith('Error'));
    assert.equal(await storeField(page, 'brokerStatus'), 'Error: IBKR client disconnected');
    assert.equal(await page.textContent('.connect-btn'), 'Connect IBKR');
    assert.equal(await page.textContent('.status-bar .version'), `v${VERSION}`);
    await context.close();
  });

  // The shell loads a page again when its web process ended, and hands it the state events it
  // missed at its first call; the page itself asks for the trading state.
  test('a page loaded again while the program runs resumes the session instead of starting one', async () => {
    const { page, context } = await openPage(env, {
      storage: { 'corvex2-last-symbol': 'OLD' },
      replies: `{
        get_config: (args, fake) => {
          // As the shell does: events are tasks of their own, after the script that called.
          setTimeout(() => {
            fake.emit('connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
            fake.emit('l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
            fake.emit('depth-update', ${JSON.stringify(depthPayload({ levels: 3 }))});
          });
          return { broker_type: 'dxtrade' };
        },
        get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(TRADING_STATE)} } },
        get_ui_settings: { ok: { splash_timeout_secs: 60, auto_connect_broker: true } },
      }`,
    });
    await startedUp(page);
    await page.waitForSelector('.hk-overlay', { state: 'detached' });
    assert.deepEqual(await calls(page, 'connect_broker'), [], 'the running connection is kept');
    assert.equal(await page.textContent('.broker-status'), 'dxTrade: Connected');
    assert.equal(await storeField(page, 'l2Symbol'), 'ACME');
    assert.equal(await page.getAttribute('.symbol-input', 'placeholder'), 'ACME');
    assert.equal(await page.$$eval('.book tbody tr', (rs) => rs.length) > 0, true);
    assert.ok((await page.textContent('.metrics-bar')).includes('25340.12'));
    await context.close();
  });

  test('geometry: restored at start, saved 500 ms after the last move or resize', async () => {
    const cases = [
      [JSON.stringify({ width: 1200, height: 700, x: 40, y: 50 }), [{ width: 1200, height: 700 }], [{ x: 40, y: 50 }]],
      [JSON.stringify({ width: 0, height: 700, x: 40, y: 50 }), [], [{ x: 40, y: 50 }]],
      [JSON.stringify({ width: 1200, height: 700 }), [{ width: 1200, height: 700 }], []],
      ['{broken', [], []],
    ];
    for (const [stored, sizes, positions] of cases) {
      const { page, context } = await openPage(env, { storage: { 'corvex2-window-geo': stored } });
      await startedUp(page);
      assert.deepEqual(await calls(page, 'set_size', 'win'), sizes, stored);
      assert.deepEqual(await calls(page, 'set_position', 'win'), positions, stored);
      await context.close();
    }

    const { page, context } = await openPage(env, {
      replies: `{ 'win:inner_size': { ok: { width: 1500, height: 900 } }, 'win:outer_position': { ok: { x: 7, y: 9 } } }`,
    });
    await startedUp(page);
    // The page's clock stands still between the steps, so that a busy machine cannot stretch the
    // pauses between the moves past the save delay.
    await pauseClock(page);
    await emit(page, 'window:resized', { width: 1500, height: 900 });
    await page.clock.runFor(300);
    await emit(page, 'window:moved', { x: 7, y: 9 });
    await page.clock.runFor(300);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-window-geo')), null, 'still moving');
    await page.clock.runFor(250);
    await page.clock.resume();
    await page.waitForFunction(() => localStorage.getItem('corvex2-window-geo') !== null);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('corvex2-window-geo'))), { width: 1500, height: 900, x: 7, y: 9 });
    assert.equal((await calls(page, 'inner_size', 'win')).length, 1, 'one save for the burst');
    await context.close();
  });

  test('panel views start up with their own calls and listeners', async () => {
    const detached = await openPage(env, {
      query: '?view=detached',
      replies: `{
        get_trading_state: { ok: { connected: true, account: 'A1', state: { orders: [], accounts: [] } } },
        get_session_orders: { ok: [{ orderChainId: 'c1', status: 'FILLED', transactionTime: '2024-01-02T10:00:00Z' }] },
      }`,
    });
    await detached.page.waitForFunction(() => window.__corvexFakeBridge.calls.some((c) => c.name === 'get_order_settings'));
    assert.equal(await storeField(detached.page, 'brokerConnected'), true);
    assert.equal(await storeField(detached.page, 'brokerAccount'), 'A1');
    assert.deepEqual(Object.keys(await storeField(detached.page, 'sessionOrders')), ['c1']);
    await emit(detached.page, 'company-info', { long_name: 'Acme' });
    assert.equal((await storeField(detached.page, 'companyInfo')).long_name, 'Acme');
    await detached.context.close();

    const locator = await openPage(env, { query: '?view=locator', replies: `{ get_short_locate_destinations: { ok: ['D1'] } }` });
    await locator.page.waitForFunction(() => window.__corvexFakeBridge.store.shortLocateDestinations.length === 1);
    // Only the three locator listeners exist in this window.
    await emit(locator.page, 'company-info', { long_name: 'Acme' });
    await emit(locator.page, 'short-locate-update', { id: 'r1', status: 'PENDING' });
    assert.equal(await storeField(locator.page, 'companyInfo'), null);
    assert.equal((await storeField(locator.page, 'shortLocateRequests')).length, 1);
    await locator.context.close();
  });
});
