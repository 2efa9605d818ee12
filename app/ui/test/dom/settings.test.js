// The settings dialog: loads, visibility rules, and the exact payloads of each tab's save chain.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { calls, dismissOverlay, nextFrames, openPage, startBrowser, startedUp, storeField } from './harness.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const CONFIG = {
  broker_type: 'dxtrade', base_url: 'https://trade.example.test', username: 'trader1', password: 's3cret',
  gateway_address: '', client_id: null, account_id: 'ACC-1', allow_live: false, theme: null, auto_connect_broker: true,
};
const L2 = {
  remote: 'wss://md.example.test/feed', api_key: 'KEY-123', protocol: 'quic', quic_url: 'quic://md.example.test:4433',
  tunnel_quic_url: '', tunnel_ibkr_host: '', broker_tunnel: false, luld_enabled: true, depth: 15, market_data_source: 'ibkr',
};

async function dialog(replies = '', storage = {}) {
  const opened = await openPage(env, {
    storage,
    replies: `{ get_config: { ok: ${JSON.stringify(CONFIG)} }, get_l2_settings: { ok: ${JSON.stringify(L2)} }, ${replies} }`,
  });
  await startedUp(opened.page);
  await dismissOverlay(opened.page);
  await opened.page.keyboard.press('Escape');
  await opened.page.waitForSelector('.st-panel', { state: 'visible' });
  return opened;
}

const visibleLabels = (page) => page.$$eval('.st-tab-body:not([hidden]) .st-field', (fs) => fs.filter((f) => f.checkVisibility()).map((f) => f.querySelector('.st-label').textContent));
const status = (page) => page.textContent('.st-status');
const waitStatus = (page, t) => page.waitForFunction((want) => document.querySelector('.st-status').textContent === want, t);

describe('settings dialog', () => {
  test('broker tab: fields follow the choices; the save chain sends exactly its payloads', async () => {
    const { page, context, errors } = await dialog(`save_l2_settings: { hold: true }`, { 'corvex2-l2-stats': 'false' });
    assert.deepEqual(await visibleLabels(page), ['Type', 'URL', 'Username', 'Password', 'Account ID', 'Allow Live',
      'Auto-connect on start', 'Source', 'Protocol', 'Remote URL', 'QUIC URL', 'API Key', 'LULD Bands', 'L2 Stats']);
    assert.equal(await page.inputValue('.st-url'), 'https://trade.example.test');
    assert.equal(await page.getAttribute('.st-password', 'type'), 'password');
    await page.click('.st-password + .st-reveal');
    assert.equal(await page.getAttribute('.st-password', 'type'), 'text');

    await page.selectOption('.st-broker-type', 'ibkr');
    await page.check('.st-broker-tunnel');
    await page.fill('.st-client-id', '7');
    await page.selectOption('.st-protocol', 'quic-tunnel');
    await page.fill('.st-tunnel-host', 'gw.example.test:4001');
    assert.deepEqual(await visibleLabels(page), ['Type', 'Use QUIC Tunnel', 'Gateway', 'Client ID', 'Account ID', 'Allow Live',
      'Auto-connect on start', 'Source', 'Protocol', 'Tunnel QUIC URL', 'IBKR Host', 'API Key', 'LULD Bands', 'L2 Stats']);
    assert.equal(await page.$eval('.st-gateway', (g) => g.disabled), true);
    await page.check('.st-l2-stats');
    await page.selectOption('.st-source', 'broker');
    assert.deepEqual((await visibleLabels(page)).slice(7), ['Source']);
    // IBKR gives no depth as a broker: the hint says so at once; with dxTrade it names dxTrade.
    assert.equal(await page.textContent('.st-hint'), 'The IBKR connection gives no depth of its own: choose IBKR (L2) as the source');
    await page.selectOption('.st-broker-type', 'dxtrade');
    assert.equal(await page.textContent('.st-hint'), 'Uses the depth and quotes of your dxTrade connection');
    await page.selectOption('.st-broker-type', 'ibkr');

    await page.click('.st-save');
    assert.equal(await page.textContent('.st-save'), 'Saving...');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('save_l2_settings').length === 1);
    // Hidden fields are still sent; the tunnel flag goes with the market-data settings.
    assert.deepEqual(await calls(page, 'save_config'), [{
      config: {
        broker_type: 'ibkr', base_url: 'https://trade.example.test', username: 'trader1', password: 's3cret',
        gateway_address: '', client_id: 7, account_id: 'ACC-1', allow_live: false, auto_connect_broker: true,
      },
    }]);
    assert.equal(await storeField(page, 'brokerType'), 'ibkr');
    assert.deepEqual(await calls(page, 'save_l2_settings'), [{
      remote: 'wss://md.example.test/feed', apiKey: 'KEY-123', protocol: 'quic-tunnel', quicUrl: 'quic://md.example.test:4433',
      tunnelQuicUrl: '', tunnelIbkrHost: 'gw.example.test:4001', brokerTunnel: true, luldEnabled: true, marketDataSource: 'broker',
    }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-l2-stats')), 'false', 'not before the chain ends');
    await page.evaluate(() => window.__corvexFakeBridge.release('save_l2_settings', { ok: null }));
    await waitStatus(page, 'Saved');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-l2-stats')), 'true');
    assert.equal(await storeField(page, 'showL2Stats'), true);
    await page.waitForFunction(() => document.querySelector('.st-status').textContent === '', null, { timeout: 3000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed step stops the chain and shows its error', async () => {
    const cases = [
      ['save_l2_settings', 'API key is required for quic-tunnel mode', 1, 1],
      ['save_config', 'Failed to save credentials: no secret service', 1, 0],
    ];
    for (const [failing, message, configCalls, l2Calls] of cases) {
      const { page, context } = await dialog(`${failing}: { err: ${JSON.stringify(message)} }`, { 'corvex2-l2-stats': 'false' });
      await page.check('.st-l2-stats');
      await page.click('.st-save');
      await waitStatus(page, `Error: ${message}`);
      assert.equal((await calls(page, 'save_config')).length, configCalls, failing);
      assert.equal((await calls(page, 'save_l2_settings')).length, l2Calls, failing);
      assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-l2-stats')), 'false', `${failing}: stats flag not written`);
      assert.ok(await page.$eval('.st-status', (s) => s.classList.contains('tone-negative')));
      assert.equal(await page.textContent('.st-save'), 'Save');
      await context.close();
    }
  });

  test('orders tab: loads when first chosen, again after a failure; saves its six values', async () => {
    const { page, context } = await dialog(`get_order_settings: (args, fake) => {
      if (fake.callsOf('get_order_settings').length <= 2) throw 'busy';
      return { default_order_type: 'market', default_quantity: 250, default_tif: 'GTC', default_price_offset: 0.01, close_order_type: 'limit', close_price_offset: 0.03 };
    }`);
    await page.fill('.st-url', 'https://changed.example.test'); // another tab's edit: not saved with Orders
    // The main view's own start-up already made one call; the tab's first try fails.
    await page.click('.st-tab[data-tab="orders"]');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('get_order_settings').length === 2);
    await page.waitForSelector('.st-load-error', { state: 'visible' });
    assert.equal(await page.inputValue('.st-default-qty'), '1', 'initial values after a failed load');
    assert.equal(await page.isDisabled('.st-save'), true);
    await page.click('.st-tab[data-tab="broker"]');
    assert.equal(await page.isVisible('.st-load-error'), false, "another tab's loads answered");
    await page.click('.st-tab[data-tab="orders"]');
    await page.waitForFunction(() => document.querySelector('.st-default-qty').value === '250');
    assert.equal(await page.isVisible('.st-load-error'), false);
    await page.click('.st-tab[data-tab="broker"]');
    await page.click('.st-tab[data-tab="orders"]');
    assert.equal((await calls(page, 'get_order_settings')).length, 3, 'loaded once');
    assert.ok(await page.isVisible('.st-close-offset'));
    await page.fill('.st-default-qty', '');
    await page.selectOption('.st-close-type', 'market');
    assert.equal(await page.isVisible('.st-close-offset'), false);
    await page.click('.st-save');
    await waitStatus(page, 'Saved');
    assert.deepEqual(await calls(page, 'save_order_settings'), [{
      settings: { default_order_type: 'market', default_quantity: null, default_tif: 'GTC', default_price_offset: 0.01, close_order_type: 'market', close_price_offset: 0.03 },
    }]);
    assert.deepEqual(await calls(page, 'save_config'), []);
    // Closing the dialog makes the main view read the close settings again.
    await page.click('.st-close');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('get_order_settings').length === 4);
    await context.close();
  });

  // A save that kept aside a version of the file edited outside the program says so, where the
  // trader looks: in the dialog and on the status bar, whole. The Broker tab's Save makes two saves,
  // the first of which kept it; neither that second save nor a later one takes the word back (as
  // the native side, they say nothing when they keep nothing): the trader dismisses it.
  test('a kept hand edit of the settings file is named on screen until the trader dismisses it', async () => {
    const kept = 'The settings file /home/t/.config/corvex2/config.toml was edited outside the program: your version '
      + 'is kept as /home/t/.config/corvex2/config.toml.edited and the settings saved from the program';
    const { page, context, errors } = await dialog(`
      save_config: (args, fake) => {
        if (fake.callsOf('save_config').length === 1) fake.emit('config-notice', ${JSON.stringify(kept)});
        return null;
      },
    `);
    await page.click('.st-save');
    await waitStatus(page, `Saved. ${kept}`);
    assert.deepEqual((await calls(page, 'save_l2_settings')).length, 1, 'both saves of the Broker tab made');
    const notice = () => page.evaluate(() => {
      const el = document.querySelector('.status-bar .config-notice');
      return el.checkVisibility() ? el.textContent : null;
    });
    assert.equal(await notice(), kept);
    const across = await page.$eval('.st-status', (el) => el.scrollWidth <= el.clientWidth + 1 && el.getBoundingClientRect().right <= window.innerWidth);
    assert.equal(across, true, 'the dialog\'s line wraps, whole across');
    await page.click('.st-tab[data-tab="appKeys"]');
    await page.click('.st-save');
    await waitStatus(page, 'Saved');
    assert.equal(await notice(), kept, 'a later save that kept nothing leaves the word standing');
    await page.click('.st-close');
    await page.click('.status-bar .notice-dismiss');
    await page.waitForFunction(() => !document.querySelector('.status-bar .config-notice').checkVisibility());
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('hotkey tabs: edit, add and remove rows; the save sends normalised keys and the table follows', async () => {
    const { page, context } = await dialog(`get_hotkeys: (args, fake) => fake.saved ?? [
      { key: 'x', action: 'toggle_compact', quantity: null, price_offset: null },
      { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
      { key: 'F1', action: 'fill_half_bp', quantity: null, price_offset: null },
    ],
    save_hotkeys: (args, fake) => { fake.saved = args.hotkeys; return null; },
    get_order_settings: { ok: { close_order_type: 'market', close_price_offset: 0 } }`);
    await page.click('.st-tab[data-tab="appKeys"]');
    await page.waitForSelector('.st-tab-body:not([hidden]) .st-key');
    const appRows = () => page.$$eval('.st-tab-body:not([hidden]) tbody tr', (rs) => rs.map((r) => `${r.querySelector('.st-key').value}:${r.querySelector('.st-action').value}`));
    assert.deepEqual(await appRows(), ['x:toggle_compact', 'c:connect', 'd:disconnect', 'o:toggle_orders', 'r:refresh', 'b:toggle_depth',
      '?:help', 'l:toggle_locates', 't:toggle_detached', 'a:toggle_aot']);
    // Remove the x row; add a row bound to "Settings".
    await page.click('.st-tab-body:not([hidden]) tbody tr:nth-child(1) .st-remove');
    await page.click('.st-tab-body:not([hidden]) .st-add');
    await page.fill('.st-tab-body:not([hidden]) tbody tr:last-child .st-key', 'g');
    await page.selectOption('.st-tab-body:not([hidden]) tbody tr:last-child .st-action', 'config');

    await page.click('.st-tab[data-tab="tradeKeys"]');
    const trade = '.st-tab-body:not([hidden]) tbody';
    assert.equal(await page.inputValue(`${trade} tr:nth-child(1) .st-key`), 'Shift+1');
    await page.fill(`${trade} tr:nth-child(1) .st-offset`, '');
    await page.click('.st-tab-body:not([hidden]) .st-add');
    await page.fill(`${trade} tr:nth-child(2) .st-key`, 'Shift+2');
    await page.selectOption(`${trade} tr:nth-child(2) .st-action`, 'market_sell');
    await page.fill(`${trade} tr:nth-child(2) .st-qty`, '300');
    await page.click('.st-tab-body:not([hidden]) .st-add'); // left without a key: dropped
    await page.click('.st-save');
    await waitStatus(page, 'Saved');
    const saved = (await calls(page, 'save_hotkeys'))[0].hotkeys;
    assert.deepEqual(saved.map((b) => [b.key, b.action, b.quantity, b.price_offset]), [
      ['c', 'connect', null, null], ['d', 'disconnect', null, null], ['o', 'toggle_orders', null, null],
      ['r', 'refresh', null, null], ['b', 'toggle_depth', null, null], ['?', 'help', null, null],
      ['l', 'toggle_locates', null, null], ['t', 'toggle_detached', null, null], ['a', 'toggle_aot', null, null],
      ['g', 'config', null, null], ['!', 'limit_buy', 100, null], ['@', 'market_sell', 300, null],
    ]);

    // The main window's table was reloaded: the new keys fire, the removed binding is gone.
    await page.click('.st-close');
    await page.keyboard.press('g');
    assert.equal(await storeField(page, 'configModalOpen'), true, 'g opens the settings');
    await page.keyboard.press('Escape');
    await page.keyboard.press('x');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-layout')), null, 'the removed x binding is gone');
    await page.keyboard.press('m');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-layout')), 'wide', 'the built-in m still cycles');
    await context.close();
  });

  // Loads that answer only after the user has started typing (a busy program) fill the fields the
  // user has not touched and leave every typed character where it is.
  test('late loads never overwrite what the user typed', async () => {
    const { page, context } = await openPage(env, {
      replies: `{ get_config: { hold: true }, get_l2_settings: { ok: ${JSON.stringify(L2)} }, get_order_settings: { hold: true },
        get_hotkeys: (args, fake) => (fake.holdHotkeys ? new Promise((done) => { fake.answerHotkeys = done; }) : []) }`,
    });
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('get_config').length > 0);
    await page.evaluate(() => window.__corvexFakeBridge.release('get_config', { ok: { broker_type: 'dxtrade' } })); // the toolbar's
    await startedUp(page);
    await page.evaluate(() => window.__corvexFakeBridge.release('get_order_settings', { ok: {} })); // the main view's
    await dismissOverlay(page);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.st-panel', { state: 'visible' });
    await page.click('.st-url');
    await page.keyboard.type('https://typed.example.test');
    await page.check('.st-allow-live');
    await page.evaluate((config) => window.__corvexFakeBridge.release('get_config', { ok: config }), CONFIG);
    await page.waitForFunction(() => document.querySelector('.st-username').value === 'trader1');
    assert.equal(await page.inputValue('.st-url'), 'https://typed.example.test');
    assert.equal(await page.isChecked('.st-allow-live'), true);

    await page.click('.st-tab[data-tab="orders"]');
    await page.fill('.st-default-qty', '250');
    await page.evaluate(() => window.__corvexFakeBridge.release('get_order_settings', { ok: { default_quantity: 5, default_tif: 'GTC', close_order_type: 'limit', close_price_offset: 0.03 } }));
    await page.waitForFunction(() => document.querySelector('.st-default-tif').value === 'GTC');
    assert.equal(await page.inputValue('.st-default-qty'), '250');
    assert.equal(await page.inputValue('.st-close-offset'), '0.03');

    await page.evaluate(() => { window.__corvexFakeBridge.holdHotkeys = true; });
    await page.click('.st-tab[data-tab="appKeys"]');
    await page.click('.st-tab-body:not([hidden]) .st-add');
    await page.fill('.st-tab-body:not([hidden]) tbody tr:last-child .st-key', 'q');
    await page.evaluate(() => window.__corvexFakeBridge.answerHotkeys([{ key: 'x', action: 'toggle_compact', quantity: null, price_offset: null }]));
    await page.waitForFunction(() => document.querySelectorAll('.st-tab-body:not([hidden]) tbody tr').length > 1);
    const keys = await page.$$eval('.st-tab-body:not([hidden]) tbody tr', (rs) => rs.map((r) => r.querySelector('.st-key').value));
    assert.equal(keys[0], 'x');
    assert.equal(keys.at(-1), 'q', 'the row added while the list loaded is kept');
    await context.close();
  });

  // Each tab saves every value it holds, so before its loads have answered a save would store the
  // initial values: an empty hotkey list, empty order defaults, an empty API key (which deletes the
  // stored one). Save stays disabled until then; a failed load shows its error and "Retry".
  describe('save waits for the loads of its tab', () => {
    const HOTKEYS = [{ key: 'F2', action: 'limit_buy', quantity: 5, price_offset: null }];
    const ORDERS = { default_order_type: 'limit', default_quantity: 250, default_tif: 'GTC', default_price_offset: 0, close_order_type: 'limit', close_price_offset: 0 };
    // A reply that answers, holds or fails as the test sets `fake.modes[name]` (`initial` before that).
    const scripted = (name, value, initial = 'ok') => `${name}: (args, fake) => {
      const mode = (fake.modes ??= {})[${JSON.stringify(name)}] ?? ${JSON.stringify(initial)};
      if (mode === 'fail') throw 'settings store busy';
      if (mode === 'hold') return new Promise((done) => (fake.holds ??= []).push(() => done(${JSON.stringify(value)})));
      return ${JSON.stringify(value)};
    }`;
    const cases = [
      // tab, load, its answer, the save it guards, what that save must carry from the load
      { tab: 'broker', load: 'get_config', value: CONFIG, early: true, save: 'save_config', carried: (a) => a.config.password === 's3cret' },
      { tab: 'broker', load: 'get_l2_settings', value: L2, early: true, save: 'save_l2_settings', carried: (a) => a.apiKey === 'KEY-123' },
      { tab: 'orders', load: 'get_order_settings', value: ORDERS, save: 'save_order_settings', carried: (a) => a.settings.default_quantity === 250 },
      { tab: 'appKeys', load: 'get_hotkeys', value: HOTKEYS, save: 'save_hotkeys', carried: (a) => a.hotkeys.some((b) => b.key === 'F2') },
      { tab: 'tradeKeys', load: 'get_hotkeys', value: HOTKEYS, save: 'save_hotkeys', carried: (a) => a.hotkeys.some((b) => b.key === 'F2') },
    ];
    const setMode = (page, name, mode) => page.evaluate(([n, m]) => { (window.__corvexFakeBridge.modes ??= {})[n] = m; }, [name, mode]);
    const saves = (page, name) => calls(page, name);

    for (const c of cases) {
      for (const mode of ['hold', 'fail']) {
        test(`${c.tab}, ${c.load} ${mode === 'hold' ? 'not answered yet' : 'failed'}`, async () => {
          // The Broker tab loads when the main view starts; the others load when first chosen (the
          // main view's own start-up calls two of those commands as well, which must answer).
          const { page, context, errors } = await dialog(scripted(c.load, c.value, c.early ? mode : 'ok'));
          if (!c.early) await setMode(page, c.load, mode);
          await page.click(`.st-tab[data-tab="${c.tab}"]`);
          if (mode === 'hold') {
            await page.waitForFunction(() => (window.__corvexFakeBridge.holds ?? []).length > 0);
          } else {
            await page.waitForSelector('.st-load-error', { state: 'visible' });
            assert.equal(await page.textContent('.st-load-error-text'), 'Error: settings store busy');
          }
          assert.equal(await page.isDisabled('.st-save'), true);
          await page.click('.st-save', { force: true });
          await nextFrames(page);
          assert.deepEqual(await saves(page, c.save), [], 'nothing is saved before the load answered');

          await setMode(page, c.load, 'ok'); // later calls (the main window's reload after a hotkey save) answer at once
          if (mode === 'hold') await page.evaluate(() => window.__corvexFakeBridge.holds.splice(0).forEach((answer) => answer()));
          else await page.click('.st-retry');
          await page.waitForFunction(() => !document.querySelector('.st-save').disabled);
          assert.equal(await page.isVisible('.st-load-error'), false);
          await page.click('.st-save');
          await waitStatus(page, 'Saved');
          const sent = await saves(page, c.save);
          assert.equal(sent.length, 1);
          assert.ok(c.carried(sent[0]), JSON.stringify(sent[0]));
          assert.deepEqual(errors, []);
          await context.close();
        });
      }
    }

    test('the stored API key is deleted only by clearing its field', async () => {
      const { page, context } = await dialog();
      const keySent = async () => (await calls(page, 'save_l2_settings')).at(-1).apiKey;
      const saveBroker = async (n) => {
        await page.click('.st-save');
        await page.waitForFunction((count) => window.__corvexFakeBridge.callsOf('save_l2_settings').length === count, n);
        await waitStatus(page, 'Saved');
      };
      await page.fill('.st-url', 'https://other.example.test'); // another field changed: the key goes back as it was
      await saveBroker(1);
      assert.equal(await keySent(), 'KEY-123');
      await page.fill('.st-api-key', '');
      await saveBroker(2);
      assert.equal(await keySent(), '', 'cleared by the trader: deleted');
      await context.close();
    });
  });

  // Title, tabs and the buttons keep their place; only the tab's content scrolls.
  test('Save and Close are in view without scrolling at 1280x720, on every tab', async () => {
    const { page, context } = await openPage(env, {
      viewport: { width: 1280, height: 720 },
      replies: `{ get_config: { ok: ${JSON.stringify(CONFIG)} }, get_l2_settings: { ok: ${JSON.stringify(L2)} },
        get_hotkeys: { ok: ${JSON.stringify(Array.from({ length: 30 }, (_, i) => ({ key: `F${i + 1}`, action: 'limit_buy', quantity: i, price_offset: null })))} } }`,
    });
    await startedUp(page);
    await dismissOverlay(page);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.st-panel', { state: 'visible' });
    for (const tab of ['broker', 'orders', 'appKeys', 'tradeKeys']) {
      await page.click(`.st-tab[data-tab="${tab}"]`);
      await page.waitForFunction(() => !document.querySelector('.st-save').disabled);
      const boxes = await page.evaluate(() => {
        const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
        return { save: box('.st-save'), close: box('.st-close'), panel: box('.st-panel'), scrolls: document.querySelector('.st-panel').scrollTop };
      });
      for (const name of ['save', 'close']) {
        assert.ok(boxes[name].top >= boxes.panel.top && boxes[name].bottom <= boxes.panel.bottom, `${tab}: ${name} inside the panel ${JSON.stringify(boxes)}`);
        assert.ok(boxes[name].bottom <= 720, `${tab}: ${name} inside the window ${JSON.stringify(boxes)}`);
      }
      assert.equal(boxes.scrolls, 0, `${tab}: the panel itself does not scroll`);
      // Clicked where it is, without any scrolling into view.
      const save = await page.$('.st-save');
      assert.ok(await save.isVisible());
    }
    await page.click('.st-tab[data-tab="broker"]');
    const out = fileURLToPath(new URL('../../test-results/', import.meta.url));
    await mkdir(out, { recursive: true });
    await page.screenshot({ path: `${out}settings-1280x720.png` });
    await context.close();
  });

  test('the backdrop closes the dialog, the panel does not; edits survive closing', async () => {
    const { page, context } = await dialog();
    await page.fill('.st-account-id', 'ACC-9');
    await page.click('.st-panel', { position: { x: 10, y: 10 } });
    assert.equal(await storeField(page, 'configModalOpen'), true);
    await page.click('.st-backdrop', { position: { x: 5, y: 5 } });
    assert.equal(await storeField(page, 'configModalOpen'), false);
    assert.equal(await page.isVisible('.st-panel'), false);
    await page.click('.settings-btn');
    assert.equal(await page.inputValue('.st-account-id'), 'ACC-9');
    await context.close();
  });
});
