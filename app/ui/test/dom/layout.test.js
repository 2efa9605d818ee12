import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { box, calls, dismissOverlay, drag, emit, nextFrames, openPage, pauseClock, startBrowser, startedUp, storeField } from './harness.js';
import { POSITIONS, SESSION_ORDERS, TRADING_STATE } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

async function mainPage(options = {}) {
  const opened = await openPage(env, { viewport: { width: 1400, height: 800 }, ...options });
  await startedUp(opened.page);
  await dismissOverlay(opened.page);
  return opened;
}

const arrangementOf = (page) => page.$eval('.panes', (el) => el.className.replace('panes panes-', ''));

describe('layouts', () => {
  test('the layout cycles compact -> standard -> wide and is kept in local storage', async () => {
    const { page, context } = await mainPage({ storage: { 'corvex2-layout': 'compact' } });
    const seen = [];
    for (let i = 0; i < 3; i++) {
      seen.push([await arrangementOf(page), await page.getAttribute('.layout-btn', 'title'), await page.evaluate(() => localStorage.getItem('corvex2-layout'))]);
      if (i === 0) await page.click('.layout-btn');
      else await page.keyboard.press('m');
    }
    seen.push([await arrangementOf(page), await page.getAttribute('.layout-btn', 'title'), await page.evaluate(() => localStorage.getItem('corvex2-layout'))]);
    assert.deepEqual(seen, [
      ['compact', 'Compact · m to cycle', 'compact'],
      ['standard', 'Standard · m to cycle', 'standard'],
      ['wide', 'Wide · m to cycle', 'wide'],
      ['compact', 'Compact · m to cycle', 'compact'],
    ]);
    await page.reload();
    await page.waitForSelector('.main-view');
    assert.equal(await arrangementOf(page), 'compact');
    await context.close();
  });

  test('compact layout: compact toolbar, no metrics strip even when connected', async () => {
    const { page, context } = await mainPage({ storage: { 'corvex2-compact': 'true' } });
    await emit(page, 'connection-status', { connected: true, account: 'A', status: 'dxTrade: Connected' });
    await emit(page, 'state-update', { state: { metrics: { equity: 1 }, accounts: [] } });
    await nextFrames(page);
    assert.ok(await page.$eval('.main-view', (el) => el.classList.contains('compact')));
    assert.equal(await page.$('.connect-btn'), null);
    assert.equal(await page.getAttribute('.connect-dot', 'title'), 'dxTrade: Connected');
    assert.equal(await page.$('.metrics-bar'), null, 'the compact layout has no figures strip');
    await context.close();
  });

  test('positions and orders: o shows them on the left; the positions window forces the wide arrangement', async () => {
    const { page, context } = await mainPage();
    assert.equal(await arrangementOf(page), 'standard');
    assert.equal(await page.$('.left-panel'), null);
    await page.keyboard.press('o');
    assert.ok(await page.$('.left-panel .positions-pane'));
    await page.keyboard.press('t');
    assert.deepEqual(await calls(page, 'open_detached_panel'), [{ alwaysOnTop: false }]);
    assert.equal(await arrangementOf(page), 'wide');
    assert.equal(await page.$('.positions-pane'), null, 'no positions in the main window while the panel is open');
    await emit(page, 'detached-panel-closed', null);
    assert.equal(await arrangementOf(page), 'standard');
    await page.keyboard.press('t');
    assert.equal((await calls(page, 'open_detached_panel')).length, 2, 'a panel closed by its own button opens again at once');
    await context.close();
  });

  test('the right panel at its default width shows whole prices and sizes of a four-digit stock', async () => {
    const { page, context } = await mainPage({ storage: { 'corvex2-layout': 'standard' } });
    await emit(page, 'connection-status', { connected: true, account: 'A', status: 'dxTrade: Connected' });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'BIG', protocol: 'quic', level: 'l2' });
    await emit(page, 'luld-update', { symbol: 'BIG', limit_up: 2047.35, limit_down: 1852.35, indicator: null });
    const level = (price, size) => ({ price, total_size: size, exchanges: [['Q', size]] });
    await emit(page, 'depth-update', {
      bids: [level(1949.85, 12500), level(1949.8, 300)], asks: [level(1950.15, 20400), level(1950.2, 100)],
      spread: 0.3, best_bid: 1949.85, best_ask: 1950.15, update_count: 2, pressure: 1.24, pressure_z: 0.83,
      cum100: 312.5, cum20: 40, cum5: -12.25, upticks: 17, downticks: 23, total_volume: 1_253_000, vwap: 1950.02,
    });
    await page.keyboard.press('o'); // the orders pane narrows the right panel to its default width
    await nextFrames(page);
    assert.equal(Math.round((await box(page, '.depth-book')).w) <= 400, true);
    const hidden = await page.$$eval('.depth-stats .stat', (stats) => stats
      .filter((el) => el.getBoundingClientRect().right > el.closest('.depth-stats').getBoundingClientRect().right + 0.5)
      .map((el) => el.textContent));
    assert.deepEqual(hidden, [], 'every figure of the stats bar is inside the pane');
    const cut = await page.$$eval('.depth-book td, .depth-book th', (cells) => cells
      .filter((c) => c.textContent.trim() !== '' && c.scrollWidth > c.clientWidth)
      .map((c) => c.textContent.trim()));
    assert.deepEqual(cut, []);
    const overflow = await page.$$eval('.depth-book table', (tables) =>
      tables.map((t) => t.getBoundingClientRect().right - t.parentElement.getBoundingClientRect().right));
    assert.ok(overflow.every((px) => px <= 0.5), `book wider than its pane by ${overflow}`);
    await context.close();
  });

  test('dividers clamp the panes to their ranges', async () => {
    const { page, context } = await mainPage();
    await page.keyboard.press('o');
    await drag(page, '.panes > .resizer-h', -500, 0);
    assert.equal((await box(page, '.right-panel')).w, 800);
    await drag(page, '.panes > .resizer-h', 900, 0);
    assert.equal((await box(page, '.right-panel')).w, 280);
    await drag(page, '.panes > .resizer-h', -40, 0);
    assert.equal((await box(page, '.right-panel')).w, 320);

    // Time and sales below its divider: dragging up makes it taller; swapped, dragging down does.
    await drag(page, '.divider-row .resizer', 0, -50);
    assert.equal((await box(page, '.tape-pane')).h, 450);
    await page.click('.swap-btn');
    const order = await page.$$eval('.depth-block > *', (els) => els.map((e) => e.className));
    assert.deepEqual(order, ['pane tape-pane', 'divider-row', 'pane depth-pane']);
    await drag(page, '.divider-row .resizer', 0, 30);
    assert.equal((await box(page, '.tape-pane')).h, 480);
    await drag(page, '.divider-row .resizer', 0, -2000);
    assert.equal((await box(page, '.tape-pane')).h, 100);
    assert.equal(await page.evaluate(() => document.body.style.cursor), '', 'the cursor is restored after the drag');
    await context.close();
  });

  test('a panel window the shell could not open says so, and the next press tries to open it again', async () => {
    const { page, context } = await mainPage({ replies: `{ open_locator_panel: { err: 'no display for window "locator-panel"' }, open_detached_panel: { err: 'window system refused' } }` });
    await page.keyboard.press('o');
    await page.keyboard.press('l');
    await page.waitForFunction(() => document.querySelector('.order-error').textContent === 'Short Locates: no display for window "locator-panel"');
    await page.keyboard.press('l');
    await page.keyboard.press('t');
    await page.waitForFunction(() => document.querySelector('.order-error').textContent === 'Positions & Orders: window system refused');
    assert.equal(await arrangementOf(page), 'standard', 'the positions stay in the main window');
    assert.ok(await page.$('.left-panel .positions-pane'));
    assert.deepEqual([(await calls(page, 'open_locator_panel')).length, (await calls(page, 'close_locator_panel')).length], [2, 0]);
    await context.close();
  });

  test('always on top: applied, stored and passed to panels opened later', async () => {
    const { page, context } = await mainPage();
    await page.click('.aot-btn');
    assert.deepEqual(await calls(page, 'set_always_on_top', 'win'), [{ on: true }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-aot')), 'true');
    assert.ok(await page.$eval('.aot-btn', (el) => el.classList.contains('on')));
    await page.keyboard.press('l');
    assert.deepEqual(await calls(page, 'open_locator_panel'), [{ alwaysOnTop: true }]);
    await page.keyboard.press('a');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-aot')), 'false');
    await page.keyboard.press('l');
    assert.deepEqual(await calls(page, 'close_locator_panel'), [{}]);
    await context.close();
  });
});

describe('keys and the hotkey overview', () => {
  test('overview lists the bindings and blocks hotkeys until dismissed', async () => {
    const { page, context } = await openPage(env, {
      replies: `{
        get_hotkeys: { ok: [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.02 }, { key: 'x', action: 'refresh' }] },
        get_ui_settings: { ok: { splash_timeout_secs: 1 } },
      }`,
    });
    await startedUp(page);
    const rows = await page.$$eval('.hk-column', (cols) => cols.map((c) => [...c.querySelectorAll('.hk-row')].map((r) => r.textContent)));
    assert.deepEqual(rows[1], ['Shift+!Limit Buy (100, +0.02)']);
    assert.deepEqual(rows[0].slice(0, 4), ['EscSettings', 'Ctrl+wClose window', 'Shift+?Show hotkeys', 'aAlways On Top']);
    assert.ok(rows[0].includes('xRefresh'));
    await page.keyboard.press('m');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-layout')), null, 'the key only dismissed the overview');
    await page.waitForSelector('.hk-overlay', { state: 'detached' });
    // The page's clock stands still until the check, so that a busy machine cannot stretch the wait
    // past the configured timeout.
    await pauseClock(page);
    await page.keyboard.press('?');
    await page.waitForSelector('.hk-overlay');
    await page.clock.runFor(400);
    assert.ok(await page.$('.hk-overlay:not(.leaving)'), 'the key that opened it does not dismiss it');
    // The configured timeout (1 s) dismisses it on its own.
    await page.clock.resume();
    await page.waitForSelector('.hk-overlay', { state: 'detached', timeout: 3000 });
    await context.close();
  });

  test('key handling: Ctrl+w, Escape, typing in fields, Caps Lock', async () => {
    const { page, context } = await mainPage();
    await page.keyboard.press('Escape');
    assert.equal(await storeField(page, 'configModalOpen'), true);
    await page.keyboard.press('c');
    assert.deepEqual(await calls(page, 'connect_broker'), [], 'hotkeys are off while the settings are open');
    await page.keyboard.press('Escape');
    assert.equal(await storeField(page, 'configModalOpen'), false);

    await page.focus('.symbol-input');
    await page.keyboard.type('cm');
    assert.deepEqual(await calls(page, 'connect_broker'), []);
    await page.keyboard.press('Escape');
    assert.equal(await storeField(page, 'configModalOpen'), true, 'Escape still works in a field');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+w');
    assert.deepEqual(await calls(page, 'close_window'), [{}]);

    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Shift+C');
    assert.deepEqual(await calls(page, 'connect_broker'), [], 'Shift+C is not the binding c');
    await page.keyboard.press('c');
    assert.deepEqual(await calls(page, 'connect_broker'), [{}]);
    await context.close();
  });

  test('connect button: in flight, failure text, then the event decides', async () => {
    const { page, context } = await mainPage({ replies: `{ connect_broker: { hold: true }, get_config: { ok: { broker_type: 'dxtrade' } } }` });
    await page.click('.connect-btn');
    assert.equal(await page.textContent('.connect-btn'), '...');
    assert.equal(await page.$eval('.connect-btn', (el) => el.disabled), true);
    assert.equal(await page.textContent('.broker-status'), 'Connecting...');
    await page.evaluate(() => window.__corvexFakeBridge.release('connect_broker', { err: 'login failed: bad password' }));
    await page.waitForFunction(() => document.querySelector('.connect-btn').textContent === 'Connect dxTrade');
    assert.equal(await page.textContent('.broker-status'), 'Error: login failed: bad password');
    assert.ok(await page.$eval('.broker-status', (el) => el.classList.contains('tone-negative')));
    await context.close();
  });
});

// Whether each element's text is shown whole: its text is no wider than the box it is drawn in
// (an ellipsis or a clipped end shows as a text wider than the box).
function cutTexts(page, selector, { firstLineOnly = false } = {}) {
  return page.$$eval(selector, (els, first) => els.filter((el) => {
    if (el.textContent.trim() === '' || !el.checkVisibility()) return false;
    const range = document.createRange();
    if (first) range.selectNode(el.firstChild);
    else range.selectNodeContents(el);
    const style = getComputedStyle(el);
    const sides = ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth'].reduce((sum, k) => sum + parseFloat(style[k]), 0);
    const inner = el.getBoundingClientRect().width - sides;
    const widest = Math.max(...[...range.getClientRects()].map((r) => r.width), 0);
    return widest > inner + 0.01;
  }).map((el) => el.textContent), firstLineOnly);
}

const overlaps = (a, b) => a.x < b.x + b.w - 0.5 && b.x < a.x + a.w - 0.5 && a.y < b.y + b.h - 0.5 && b.y < a.y + a.h - 0.5;

describe('fits and says', () => {
  test('the Positions & Orders window at its default size shows every column, Cancel included', async () => {
    const orders = [...SESSION_ORDERS, { orderChainId: 'ch-1006', instrument: 'AAPL', side: 'SELL', type: 'LIMIT', quantity: -100,
      limitPrice: 150.2, filledQuantity: 0, status: 'WORKING', transactionTime: '2024-05-01T14:22:31Z', legs: [{ positionEffect: 'CLOSING' }] }];
    const { page, context, errors } = await openPage(env, {
      query: '?view=detached',
      viewport: { width: 420, height: 600 },
      replies: `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify({ ...TRADING_STATE, positions: POSITIONS, orders })} } } }`,
    });
    await page.waitForSelector('.orders tbody tr .cancel-btn');
    const width = await page.evaluate(() => document.documentElement.clientWidth);
    const headers = await page.$$eval('.orders th', (ths) => ths.map((th) => [th.textContent, th.getBoundingClientRect().right]));
    assert.deepEqual(headers.filter(([, right]) => right > width + 0.5), [], `columns past the window's ${width} px`);
    for (const button of await page.$$('.cancel-btn')) {
      const b = await button.boundingBox();
      assert.ok(b.x >= 0 && b.x + b.width <= width + 0.5, `Cancel at ${b.x}..${b.x + b.width}`);
    }
    assert.deepEqual(await cutTexts(page, '.orders th'), []);
    // Long symbols and order types end in an ellipsis, with the whole text as their tooltip;
    // every other figure, each status and each time reads whole.
    assert.deepEqual(await cutTexts(page, '.orders td:not(.sym):not(.type):not(.status), .cancel-btn'), []);
    assert.deepEqual(await cutTexts(page, '.orders td.status', { firstLineOnly: true }), []);
    // A rejection's reason keeps its row one line high, like every other row, and is whole in the
    // status cell's tooltip.
    const rows = await page.$$eval('.orders tbody tr', (trs) => trs.map((tr) => [tr.querySelector('.reject-reason') != null,
      Math.round(tr.getBoundingClientRect().height), tr.querySelector('td.status')?.title ?? '']));
    const heights = new Set(rows.map(([, height]) => height));
    assert.equal(heights.size, 1, `row heights ${JSON.stringify(rows)}`);
    const rejected = rows.find(([withReason]) => withReason);
    assert.ok(rejected, 'a row with a reason');
    assert.match(rejected[2], /^REJECTED: \S/, 'the whole reason in the tooltip');
    assert.deepEqual(await page.$$eval('.orders td.sym, .orders td.type', (cells) => cells.filter((c) => c.scrollWidth > c.clientWidth || c.title !== c.textContent).map((c) => [c.textContent, c.title]).filter(([t, title]) => t !== title)), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a long connect error is read whole on a line of its own and covers no control', async () => {
    const error = 'Connection failed: config error: Failed to load credentials: No matching entry found in secure storage — No credentials saved. Open Settings (Esc) to enter your login.';
    for (const width of [1400, 800]) {
      const { page, context } = await mainPage({
        viewport: { width, height: 800 },
        replies: `{ get_config: { ok: { broker_type: 'dxtrade' } }, connect_broker: { err: ${JSON.stringify(error)} } }`,
      });
      await page.click('.connect-btn');
      await page.waitForFunction(() => document.querySelector('.broker-status').textContent.startsWith('Error'));
      assert.deepEqual(await cutTexts(page, '.broker-status, .connect-btn'), [], `${width} px`);
      assert.equal(await page.textContent('.broker-status'), `Error: ${error}`);
      const message = await box(page, '.broker-status');
      for (const control of ['.connect-btn', '.symbol-input', '.aot-btn', '.layout-btn', '.settings-btn']) {
        const b = await box(page, control);
        assert.ok(!overlaps(message, b), `${width} px: the error covers ${control}`);
        assert.ok(b.x >= 0 && b.x + b.w <= width + 0.5, `${width} px: ${control} off the window`);
      }
      // An order's failure on the status bar reads whole too, beside the bar's other parts.
      await page.evaluate((text) => { window.__corvexFakeBridge.store.orderError = text; }, `Order failed: ${error}`);
      await nextFrames(page);
      assert.deepEqual(await cutTexts(page, '.order-error'), [], `${width} px`);
      const orderError = await box(page, '.order-error');
      for (const part of ['.status-bar .version', '.status-bar .indicator']) {
        assert.ok(!overlaps(orderError, await box(page, part)), `${width} px: the order error covers ${part}`);
      }
      await context.close();
    }
  });

  test('the settings dialog keeps its place from tab to tab', async () => {
    const { page, context } = await mainPage({ replies: `{ get_hotkeys: { ok: [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.02 }] } }` });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.st-panel', { state: 'visible' });
    const places = [];
    for (const tab of ['broker', 'orders', 'appKeys', 'tradeKeys', 'broker']) {
      await page.click(`.st-tab[data-tab="${tab}"]`);
      await nextFrames(page);
      places.push([tab, await box(page, '.st-tabs')]);
    }
    const first = places[0][1];
    for (const [tab, b] of places) assert.deepEqual([tab, b.x, b.y], [tab, first.x, first.y]);
    assert.ok((await box(page, '.st-panel')).h > 0);
    await context.close();
  });

  test('a lost broker connection is shown at the connection control until it is back', async () => {
    const connected = { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' };
    const down = { connected: false, account: null, status: 'Disconnected' };
    for (const layout of ['standard', 'compact']) {
      const { page, context } = await mainPage({
        storage: { 'corvex2-layout': layout },
        replies: `{ get_config: { ok: { broker_type: 'dxtrade' } },
          connect_broker: (args, fake) => { if (fake.failNext) throw 'Connection failed: HTTP error: timed out'; return null; } }`,
      });
      const control = layout === 'compact' ? '.connect-dot' : '.connect-btn';
      const state = () => page.evaluate((sel) => {
        const c = document.querySelector(sel);
        const status = document.querySelector('.broker-status');
        return { lost: c.classList.contains('lost'), negative: c.classList.contains('tone-negative') || getComputedStyle(c).color === 'rgb(255, 68, 85)',
          text: status ? status.textContent : c.title };
      }, control);
      await emit(page, 'connection-status', connected);
      await emit(page, 'connection-status', down); // the platform went away by itself
      await nextFrames(page);
      assert.deepEqual(await state(), { lost: true, negative: true, text: 'Connection lost' }, layout);
      // A reconnect that fails keeps the loss in sight, with the reason.
      await page.evaluate(() => { window.__corvexFakeBridge.failNext = true; });
      await page.click(control);
      await page.waitForFunction((sel) => !document.querySelector(sel).disabled && window.__corvexFakeBridge.store.brokerStatus.startsWith('Error'), control);
      assert.deepEqual(await state(), { lost: true, negative: true, text: 'Error: Connection failed: HTTP error: timed out' }, layout);
      await emit(page, 'connection-status', connected);
      await nextFrames(page);
      assert.equal((await state()).lost, false, layout);
      // The user's own disconnect is no loss.
      if (layout === 'standard') {
        await page.click('.connect-btn');
        await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('disconnect_broker').length === 1);
        await emit(page, 'connection-status', down);
        await nextFrames(page);
        assert.deepEqual(await state(), { lost: false, negative: false, text: 'Disconnected' });
      }
      await context.close();
    }
  });
});
