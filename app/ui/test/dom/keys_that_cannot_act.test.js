// Keys of the main window pressed where they cannot act: each says why and what to do.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { depthPayload } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

describe('keys that cannot act say why', () => {
  // Each key either acts (asks the native side) or puts its reason on screen.
  const cases = [
    ['b with the depth feed lost and reconnecting', 'b', 'toggle_depth',
      async (page) => {
        await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
        await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic' });
      }],
    ['b with no symbol entered', 'b', 'toggle_depth', async () => {}],
    ['r with the broker not connected', 'r', 'refresh',
      async (page) => { await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' }); }],
    ['d with the broker not connected', 'd', 'disconnect_broker',
      async (page) => { await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' }); }],
    ['c with the broker already connected', 'c', 'connect_broker',
      async (page) => { await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' }); }],
  ];
  for (const [name, key, cmd, setup] of cases) {
    test(name, async () => {
      const { page, context } = await openPage(env, { query: '', replies: '{}', viewport: { width: 1400, height: 800 } });
      await startedUp(page);
      await dismissOverlay(page).catch(() => {});
      await setup(page);
      await nextFrames(page);
      const text = () => page.$eval('.status-bar', (el) => el.textContent);
      const before = await text();
      const callsBefore = await page.evaluate(() => window.__corvexFakeBridge.calls.length);
      await page.keyboard.press(key);
      await nextFrames(page);
      await page.waitForTimeout(200);
      const asked = await page.evaluate(([n, c]) => window.__corvexFakeBridge.calls.slice(n).map((x) => x.name)
        .filter((x) => x.includes(c)), [callsBefore, cmd.replace('toggle_depth', 'depth')]);
      const after = await text();
      assert.ok(asked.length > 0 || after !== before,
        `${name}: the key neither acted (no ${cmd} asked) nor said why (status bar stayed "${after}")`);
      await context.close();
    });
  }
});

// The depth key pressed twice in quick succession: off, then on again. The native side switches
// depth off over a round trip to the broker and says so ("depth-toggle") only then.
describe('the depth key pressed twice', () => {
  test('a second press while the first switch is under way asks for it once and says why', async () => {
    const replies = `{
      toggle_depth_off: (args, fake) => new Promise((done) => setTimeout(() => {
        fake.emit('depth-toggle', { level: 'l1' });
        done(null);
      }, 300)),
      toggle_depth_on: (args, fake) => { fake.emit('depth-toggle', { level: 'l2' }); return null; },
    }`;
    const { page, context, errors } = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    await dismissOverlay(page);
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'broker', level: 'l2' });
    await emit(page, 'depth-update', depthPayload());
    await nextFrames(page);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('b');
    await page.waitForTimeout(60);
    await page.keyboard.press('b');
    await page.waitForTimeout(600);
    const sent = await page.evaluate(() => window.__corvexFakeBridge.calls.filter((c) => c.name.startsWith('toggle_depth')).map((c) => c.name));
    const said = await page.$eval('.order-error', (el) => (el.checkVisibility() ? el.textContent : ''));
    const level = await page.$eval('.l2-level', (el) => el.textContent);
    assert.equal(sent.filter((name) => name === 'toggle_depth_off').length, 1, `the switch asked for once: ${JSON.stringify(sent)}`);
    assert.ok(level === 'L2' || said !== '',
      `two presses: depth back on, or a word why not; sent ${JSON.stringify(sent)}, level ${level}, said ${JSON.stringify(said)}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
});


// The connect key pressed again while the broker has not yet answered the first press, and the
// disconnect key then: neither asks the broker again; each says why and what to do.
describe('the connect and disconnect keys while a connect is under way', () => {
  test('c and d pressed while connecting ask nothing more and say why', async () => {
    const { page, context, errors } = await openPage(env, {
      replies: '{ connect_broker: { hold: true } }', viewport: { width: 1400, height: 800 },
    });
    await startedUp(page);
    await dismissOverlay(page);
    await page.keyboard.press('c');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('connect_broker').length === 1);
    for (const [key, says] of [['c', '^Connect: .*under way'], ['d', '^Disconnect: .*under way']]) {
      await page.keyboard.press(key);
      await page.waitForFunction((pattern) => {
        const el = document.querySelector('.order-error');
        return el.checkVisibility() && new RegExp(pattern).test(el.textContent);
      }, says);
    }
    const asked = await page.evaluate(() => window.__corvexFakeBridge.calls.map((c) => c.name)
      .filter((n) => n.includes('connect_broker')));
    assert.deepEqual(asked, ['connect_broker'], 'one connect asked, no disconnect');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Keys bound in the settings: the overview lists each with its label among the trading keys, so a
// press of one either does what it says or says why not.
describe('keys the overview lists as trading keys', () => {
  for (const [action, label] of [['fill_half_bp', '50% BP Fill'], ['fill_full_bp', '100% BP Fill']]) {
    test(`${label} bound to F2: the key acts or says why not`, async () => {
      const replies = `{ get_hotkeys: { ok: [{ key: 'F2', action: '${action}', quantity: null, price_offset: null }] } }`;
      const { page, context } = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
      await startedUp(page);
      const listed = await page.$eval('.hk-overlay', (el) => el.textContent);
      assert.ok(listed.includes(label), `the overview lists ${label}: ${listed}`);
      await dismissOverlay(page);
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
      await emit(page, 'depth-update', depthPayload());
      await nextFrames(page);
      const text = () => page.$eval('.status-bar', (el) => el.textContent);
      const before = await text();
      const callsBefore = await page.evaluate(() => window.__corvexFakeBridge.calls.length);
      await page.keyboard.press('F2');
      await nextFrames(page);
      await page.waitForTimeout(200);
      const asked = await page.evaluate((n) => window.__corvexFakeBridge.calls.slice(n)
        .map((x) => x.name).filter((x) => x !== 'diag_log'), callsBefore);
      const after = await text();
      assert.ok(asked.length > 0 || after !== before,
        `${label}: the key neither acted (asked ${JSON.stringify(asked)}) nor said why (status bar stayed "${after}")`);
      // The program has no such fill: the key sends nothing, and the overview said as much.
      assert.deepEqual(asked.filter((name) => /order|position/.test(name)), [], `${label} sent an order`);
      assert.ok(listed.includes(`${label} (not available)`), `the overview marks ${label}: ${listed}`);
      await context.close();
    });
  }
});

// The overview goes with a fade once a key dismissed it. A trade key pressed right after the key
// that dismissed it is a key of its own: it trades or says why not, never vanishes.
describe('a key pressed while the overview fades', () => {
  // The first key only sends the overview away, whatever it is bound to; the second is the trader's.
  for (const first of ['x', 'F3']) {
    test(`a market buy pressed right after the key that dismissed the overview (${first}) is sent, once`, async () => {
      const replies = `{ get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null }] } }`;
      const { page, context } = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
      await startedUp(page);
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
      await nextFrames(page);
      await page.waitForSelector('.hk-overlay');
      const text = () => page.$eval('.status-bar', (el) => el.textContent);
      const before = await text();
      // Two presses in one go: the second comes while the overview is fading, as a trader's quick
      // second key does.
      await page.evaluate((key) => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F3', bubbles: true }));
      }, first);
      await page.waitForSelector('.hk-overlay', { state: 'detached' });
      await nextFrames(page);
      const orders = await calls(page, 'place_order');
      const after = await text();
      assert.ok(orders.length === 1 || after !== before,
        `the buy key neither traded (${orders.length} orders sent) nor said why (status bar stayed "${after}")`);
      assert.equal(orders.length, 1, 'the key that dismissed the overview does not trade as well');
      await context.close();
    });
  }

  test('the help key pressed while the overview fades brings it back, and it holds the keys again', async () => {
    const replies = `{ get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null }] } }`;
    const { page, context, errors } = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await page.waitForSelector('.hk-overlay');
    const press = (key) => page.evaluate((k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })), key);
    await press('x');
    await press('?');
    await page.waitForTimeout(400); // past the fade of the one sent away
    assert.equal(await page.$$eval('.hk-overlay:not(.leaving)', (els) => els.length), 1, 'the overview is back');
    await press('F3');
    await page.waitForSelector('.hk-overlay', { state: 'detached' });
    assert.deepEqual(await calls(page, 'place_order'), [], 'the key that sent it away again traded');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// The positions and orders key while the Positions & Orders window holds them: the main window
// shows no positions or orders of its own then, so the key either brings them (or the window)
// into view or says where they are.
describe('the positions and orders key with their window open', () => {
  test('o with the Positions & Orders window open acts or says why not', async () => {
    const { page, context } = await openPage(env, { viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    await dismissOverlay(page);
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await page.keyboard.press('t');
    await page.waitForFunction(() => window.__corvexFakeBridge.calls.some((c) => c.name === 'open_detached_panel'));
    await nextFrames(page);
    const seen = () => page.evaluate(() => JSON.stringify([
      document.querySelector('.panes').className,
      document.querySelectorAll('.panes .orders, .panes .positions').length,
      document.querySelector('.status-bar').textContent,
    ]));
    const before = await seen();
    const callsBefore = await page.evaluate(() => window.__corvexFakeBridge.calls.length);
    await page.keyboard.press('o');
    await nextFrames(page);
    await page.waitForTimeout(200);
    // What the panes read again when they are drawn anew is no act of the key's.
    const asked = await page.evaluate((n) => window.__corvexFakeBridge.calls.slice(n).map((x) => x.name)
      .filter((x) => x !== 'diag_log' && !x.startsWith('get_')), callsBefore);
    const after = await seen();
    assert.ok(asked.length > 0 || after !== before,
      `o changed nothing on screen and said nothing (asked ${JSON.stringify(asked)}; panes, tables, status bar ${after})`);
    await context.close();
  });
});

// A trade key pressed while the focus stays on a control the trader has just used (a depth size
// or an order type chosen, a quantity typed): the key does nothing to that control, so it either
// trades or says why not. A key that changes nothing and says nothing leaves the trader believing
// the order went.
describe('a trade key pressed with the focus on a control it does not change', () => {
  const cases = [
    ['the depth-size select, a depth just chosen', '.depth-select', (page) => page.selectOption('.depth-select', { index: 1 })],
    ['the order bar\'s type select, MKT just chosen', '.oe-type', (page) => page.selectOption('.oe-type', 'MARKET')],
    ['the order bar\'s Qty field, a quantity just typed', '.oe-qty', (page) => page.fill('.oe-qty', '200')],
    ['the symbol field, a symbol just entered', '.symbol-input', async (page) => {
      await page.fill('.symbol-input', 'bolt');
      await page.press('.symbol-input', 'Enter');
      await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('connect_symbol').length === 1);
      await page.waitForFunction(() => document.querySelector('.symbol-input').value === '');
    }],
  ];
  for (const [name, selector, use] of cases) {
    test(`F3 (Market Buy) with the focus on ${name}: the key trades or says why not`, async () => {
      const replies = `{ get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null }] } }`;
      const { page, context, errors } = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
      await startedUp(page);
      await dismissOverlay(page);
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
      await emit(page, 'depth-update', depthPayload());
      await page.waitForSelector('.order-entry:not([hidden])');
      await use(page);
      await page.focus(selector);
      await nextFrames(page);
      const value = () => page.$eval(selector, (el) => el.value);
      const valueBefore = await value();
      const text = () => page.$eval('.status-bar', (el) => el.textContent);
      const before = await text();
      await page.keyboard.press('F3');
      await nextFrames(page);
      await page.waitForTimeout(200);
      assert.equal(await value(), valueBefore, `${name}: the key changed nothing there`);
      const orders = await calls(page, 'place_order');
      const after = await text();
      assert.ok(orders.length === 1 || after !== before,
        `${name}: the key neither traded (${orders.length} orders sent) nor said why (status bar stayed "${after}")`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// What the keys do with the focus in the order bar's Qty field: a character is typed there, even
// one a trade is bound to; an app key the field does nothing with acts; a trade key the field does
// nothing with sends nothing but names itself and how to send it, and does so once the trader has
// clicked outside the field. After Enter in the symbol field the focus leaves it: the next trade
// key trades.
describe('keys with the focus on a control', () => {
  const replies = `{ get_hotkeys: { ok: [
    { key: 'F3', action: 'market_buy', quantity: 100, price_offset: null },
    { key: '5', action: 'market_sell', quantity: 100, price_offset: null },
    { key: 'F4', action: 'refresh', quantity: null, price_offset: null },
  ] } }`;

  async function livePage() {
    const opened = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
    await startedUp(opened.page);
    await dismissOverlay(opened.page);
    await emit(opened.page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await emit(opened.page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(opened.page, 'depth-update', depthPayload());
    await opened.page.waitForSelector('.order-entry:not([hidden])');
    return opened;
  }

  test('in the Qty field: typing stays typing, an app key acts, a trade key says how to send it', async () => {
    const { page, context, errors } = await livePage();
    await page.fill('.oe-qty', '20');
    await page.focus('.oe-qty');
    await page.keyboard.press('5');
    assert.equal(await page.$eval('.oe-qty', (el) => el.value), '205', 'the bound digit is typed into the field');
    await page.keyboard.press('F4');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('refresh').length === 1);
    await page.keyboard.press('F3');
    await nextFrames(page);
    const said = await page.$eval('.order-error', (el) => (el.checkVisibility() ? el.textContent : ''));
    assert.match(said, /^Market Buy \(F3\) not sent: .*Qty field.*click outside it, then press F3 again$/);
    assert.deepEqual(await calls(page, 'place_order'), [], 'nothing sent from the field');
    await page.mouse.click(700, 400);
    await page.keyboard.press('F3');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('place_order').length === 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a trade key right after Enter in the symbol field trades', async () => {
    const { page, context, errors } = await livePage();
    await page.fill('.symbol-input', 'acme');
    await page.press('.symbol-input', 'Enter');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('connect_symbol').length === 1);
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-update', depthPayload());
    await nextFrames(page);
    await page.keyboard.press('F3');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('place_order').length === 1);
    const [order] = await calls(page, 'place_order');
    assert.equal(JSON.stringify(order).includes('ACME'), true, `the order is for the symbol entered: ${JSON.stringify(order)}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// A trade key or the order bar's Send that cannot send: the trader reads that nothing went ("Not
// sent"), why, and what to do to send it (connect, enter a symbol), as every other key says.
describe('a trade that cannot leave says it was not sent and what to do', () => {
  const replies = `{ get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null }] } }`;
  const connect = (page) => emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  const show = (page) => emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  const cases = [
    ['F3 (Market Buy) with the broker not connected', (page) => show(page),
      (page) => page.keyboard.press('F3'), '.order-error', /connect/i],
    ['F3 (Market Buy) with no symbol entered', (page) => connect(page),
      (page) => page.keyboard.press('F3'), '.order-error', /enter .*symbol/i],
    ['the order bar\'s Send with no symbol entered', (page) => connect(page),
      (page) => page.click('.oe-send'), '.oe-status', /enter .*symbol/i],
  ];
  for (const [name, setup, act, where, way] of cases) {
    test(name, async () => {
      const { page, context, errors } = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
      await startedUp(page);
      await dismissOverlay(page);
      await setup(page);
      await nextFrames(page);
      await act(page);
      await page.waitForFunction((sel) => (document.querySelector(sel)?.textContent ?? '') !== '', where, { timeout: 2000 });
      const said = await page.$eval(where, (el) => el.textContent);
      assert.deepEqual(await calls(page, 'place_order'), [], 'nothing was sent');
      assert.match(said, /not sent/i, `${name}: the refusal reads as one: "${said}"`);
      assert.match(said, way, `${name}: the refusal says what to do: "${said}"`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// The same trade pressed again while the first is on its way: the page's own refusal reads as the
// native side's refusal of the same does ("Not sent: The same order is already on its way: …").
describe('a trade pressed again while the first is on its way', () => {
  const replies = `{
    get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null },
      { key: 'F4', action: 'close_position', quantity: null, price_offset: null }] },
    get_order_settings: { ok: { close_order_type: 'market', close_price_offset: 0 } },
    place_order: { hold: true }, close_symbol_position: { hold: true },
  }`;
  for (const [name, key, cmd] of [['F3 (Market Buy)', 'F3', 'place_order'], ['F4 (Close Position)', 'F4', 'close_symbol_position']]) {
    test(`${name} pressed twice: the second press reads as not sent`, async () => {
      const { page, context, errors } = await openPage(env, { replies, viewport: { width: 1400, height: 800 } });
      await startedUp(page);
      await dismissOverlay(page);
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await emit(page, 'state-update', { state: { connected: true, positions: [{ symbol: 'ACME', quantity: 300 }], orders: [] } });
      await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
      await nextFrames(page);
      await page.keyboard.press(key);
      await page.waitForFunction((c) => window.__corvexFakeBridge.callsOf(c).length === 1, cmd);
      await page.keyboard.press(key);
      await page.waitForFunction(() => /on its way/.test(document.querySelector('.order-error')?.textContent ?? ''), null, { timeout: 2000 });
      const said = await page.$eval('.order-error', (el) => el.textContent);
      assert.equal((await calls(page, cmd)).length, 1, 'the second press sent nothing');
      assert.match(said, /not sent/i, `${name}: the second press reads as a refusal: "${said}"`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
