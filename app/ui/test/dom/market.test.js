import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp, storeField } from './harness.js';
import { TRADING_STATE, depthPayload, streamingDepth, tradePrints } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

async function mainPage(options = {}) {
  const opened = await openPage(env, options);
  await startedUp(opened.page);
  await dismissOverlay(opened.page);
  return opened;
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const visible = (page, selector) => page.$eval(selector, (el) => el.checkVisibility());

describe('events reach the store and the views', () => {
  test('each listened event changes what the main window shows', async () => {
    const { page, context, errors } = await mainPage();
    const steps = [
      ['connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' },
        async () => {
          assert.equal(await text(page, '.broker-status'), 'dxTrade: Connected');
          assert.equal(await text(page, '.connect-btn'), 'Disconnect');
          assert.equal(await text(page, '.status-bar .indicator'), 'ON');
        }],
      ['state-update', { state: TRADING_STATE },
        async () => {
          assert.equal(await text(page, '.metrics-bar'), 'Equity25340.12BP101360.48Open P&L+152.30Day RPL-41.50');
          assert.deepEqual(await page.$$eval('.account-picker option', (os) => os.map((o) => o.textContent)), ['MARGIN1', 'PAPER7 (paper)']);
        }],
      ['l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' },
        async () => {
          assert.equal(await page.getAttribute('.symbol-input', 'placeholder'), 'ACME');
          assert.equal(await text(page, '.l2-protocol'), 'QUIC');
          assert.equal(await text(page, '.depth-body'), 'Waiting for data...');
          assert.ok((await text(page, '.status-bar')).includes('QUIC: ON'));
        }],
      ['depth-update', depthPayload(),
        async () => {
          assert.equal(await text(page, '.tob-bid'), '10.00');
          // No LULD bands yet: the book starts with its top-of-book row, not with a stray text.
          assert.deepEqual(await page.$eval('.depth-body', (el) => [...el.childNodes].map((n) => n.nodeName)),
            ['TABLE', 'DIV']);
          assert.ok((await text(page, '.status-bar')).includes('4821 updates'));
        }],
      ['trade-update', { time: '09:31:00.001', price: 10.02, size: 300, exchange: 'Q' },
        async () => assert.deepEqual(await page.$$eval('.tape tbody tr', (rs) => rs.map((r) => r.className)), ['side-buy'])],
      ['trades-batch', [{ time: 't1', price: 10.0, size: 100, exchange: 'N' }, { time: 't2', price: 10.01, size: 100, exchange: '' }],
        async () => assert.deepEqual(await page.$$eval('.tape tbody tr', (rs) => rs.map((r) => r.className)), ['side-neutral', 'side-sell', 'side-buy'])],
      ['company-info', { long_name: 'Acme Widgets', industry: 'Tools', category: 'Hardware' },
        async () => assert.equal(await text(page, '.company-name'), '· Acme Widgets')],
      ['depth-status', 'Maximum depth is 30 levels',
        async () => {
          assert.equal(await text(page, '.depth-warning'), 'Maximum depth is 30 levels');
          assert.equal(await page.getAttribute('.depth-warning', 'title'), 'Maximum depth is 30 levels');
        }],
      ['luld-update', { symbol: 'ACME', limit_up: 11.05, limit_down: 9.04, indicator: null },
        async () => assert.equal(await text(page, '.luld-row'), 'LU 11.05LD 9.04')],
      ['depth-toggle', { level: 'l1' },
        async () => {
          assert.equal(await text(page, '.l2-level'), 'L1');
          assert.equal(await storeField(page, 'l2Status'), 'QUIC: L1 Connected');
        }],
      ['short-locate-destinations', ['LOC-A', 'LOC-B'],
        async () => assert.deepEqual(await storeField(page, 'shortLocateDestinations'), ['LOC-A', 'LOC-B'])],
      ['short-locate-update', { id: 'r1', symbol: 'ACME', status: 'QUOTED' },
        async () => assert.deepEqual((await storeField(page, 'shortLocateRequests')).map((r) => r.id), ['r1'])],
    ];
    for (const [name, payload, check] of steps) {
      await emit(page, name, payload);
      await nextFrames(page);
      await check();
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  // A feed whose depth cannot be switched back on: the key answers where the trader looks, with
  // what to do; it never does nothing and says nothing.
  test('the depth key on a feed that cannot give depth back says so and what to do', async () => {
    const refusal = 'Depth cannot be switched back on for this feed: enter the symbol again';
    const { page, context, errors } = await mainPage({ replies: `{ toggle_depth_on: { err: ${JSON.stringify(refusal)} } }` });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' });
    await emit(page, 'depth-update', depthPayload());
    await emit(page, 'depth-toggle', { level: 'l1' });
    await nextFrames(page);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('b');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('toggle_depth_on').length === 1);
    await page.waitForFunction((t) => document.querySelector('.order-error')?.textContent === t, refusal);
    assert.equal(await visible(page, '.order-error'), true);
    assert.equal(await text(page, '.l2-level'), 'L1', 'the book is still shown as depth off');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The broker's connection gives no depth of its own: the session is never live, the reason is
  // said at once where the book would be, and the book's place claims no lost connection.
  test('a source that serves no depth says so where the book would be, never as a lost connection', async () => {
    const reason = 'The IBKR connection gives no depth of its own: choose IBKR (L2) as the source';
    const { page, context, errors } = await mainPage();
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'AAPL', protocol: 'broker', level: 'l2' });
    await emit(page, 'depth-status', reason);
    await nextFrames(page);
    assert.equal(await text(page, '.feed-lost span:last-child'), reason);
    assert.equal(await text(page, '.depth-body .placeholder'), 'No book');
    assert.equal(await text(page, '.status-bar .depth-warning'), reason);
    // A feed that lost its server without a word of its own is said to be lost.
    await emit(page, 'depth-status', '');
    await nextFrames(page);
    assert.equal(await text(page, '.depth-body .placeholder'), 'No book: market data connection lost');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The symbol typed cannot start its session. The native side answers null and tells every
  // window, in this order, that no session runs for the symbol and why: the reason is read where
  // the book would be and in the status bar, never an invitation to enter the symbol just entered,
  // until a later session starts or a save of the setting that caused it starts the symbol.
  test('a symbol whose session cannot start says why where the book would be, until a session starts', async () => {
    const reason = 'API key is required for quic-tunnel mode';
    const replies = `{
      connect_symbol: ({ symbol }, fake) => {
        if (symbol === 'ZZZ') {
          fake.emit('l2-connection-status', { connected: false, level: null, protocol: null, symbol });
          fake.emit('depth-status', ${JSON.stringify(reason)});
        } else {
          fake.emit('l2-connection-status', { connected: true, symbol, protocol: 'ws', level: 'l2' });
        }
        return null;
      },
    }`;
    const { page, context, errors } = await mainPage({ replies });
    const enter = async (symbol) => {
      const asked = (await calls(page, 'connect_symbol')).length;
      await page.fill('.symbol-input', symbol);
      await page.press('.symbol-input', 'Enter');
      await page.waitForFunction((n) => window.__corvexFakeBridge.callsOf('connect_symbol').length > n, asked);
      await page.waitForFunction(() => document.querySelector('.symbol-input').value === '');
      await nextFrames(page);
    };
    const refused = async (when) => {
      assert.equal(await visible(page, '.feed-lost'), true, `${when}: the book's place does not say why`);
      assert.equal(await text(page, '.feed-lost span:last-child'), reason, when);
      assert.equal(await text(page, '.depth-body .placeholder'), 'No book', when);
      assert.equal(await text(page, '.status-bar .depth-warning'), reason, when);
    };
    const cleared = async (when) => {
      assert.equal(await visible(page, '.feed-lost'), false, `${when}: the old reason stays`);
      assert.equal(await visible(page, '.status-bar .depth-warning'), false, `${when}: the old reason stays`);
      assert.equal(await text(page, '.depth-body .placeholder'), 'Waiting for data...', when);
    };

    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' });
    await emit(page, 'depth-update', depthPayload());
    await enter('zzz');
    await refused('entered');
    await enter('acme');
    await cleared('a later symbol started');
    await enter('zzz');
    await refused('entered again');
    // The key saved: the native side takes its word back and starts the symbol's session.
    await emit(page, 'depth-status', '');
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ZZZ', protocol: 'quic-tunnel', level: 'l2' });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ZZZ', protocol: 'quic-tunnel', level: 'l2' });
    await nextFrames(page);
    await cleared('the setting saved');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('market data unavailable: status text, stored last symbol, red dot after a failed entry', async () => {
    const { page, context } = await mainPage({ replies: `{ connect_symbol: { err: 'No market data source' } }` });
    await emit(page, 'l2-connection-status', { connected: false, level: null, protocol: null, symbol: 'ZZZ' });
    await nextFrames(page);
    assert.equal(await storeField(page, 'l2Status'), 'L2 unavailable');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvex2-last-symbol')), 'ZZZ');
    assert.equal(await page.getAttribute('.l2-dot', 'title'), 'L2 unavailable');
    assert.equal(await text(page, '.status-bar .indicator:nth-child(2)'), 'L2: OFF');

    await page.fill('.symbol-input', '  qqq ');
    await page.press('.symbol-input', 'Enter');
    await page.waitForFunction(() => window.__corvexFakeBridge.store.l2Status.startsWith('Error'));
    assert.deepEqual(await calls(page, 'connect_symbol'), [{ symbol: 'QQQ' }]);
    assert.equal(await storeField(page, 'l2Status'), 'Error: No market data source');
    assert.ok(await page.$eval('.l2-dot', (el) => el.classList.contains('dot-error')));
    assert.equal(await page.inputValue('.symbol-input'), '  qqq ', 'the field keeps the text after a failure');
    await context.close();
  });

  test('symbol entry: clears the old symbol\'s data, asks the borrow status only when connected', async () => {
    const { page, context } = await mainPage({ replies: `{ search_symbol: (args) => ({ symbol: args.query, borrow_status: 'HTB' }) }` });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' });
    await emit(page, 'company-info', { long_name: 'Acme' });
    await emit(page, 'depth-update', depthPayload());
    await nextFrames(page);
    await page.fill('.symbol-input', 'msft');
    await page.press('.symbol-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('.symbol-input').value === '');
    assert.deepEqual(await calls(page, 'connect_symbol'), [{ symbol: 'MSFT' }]);
    assert.deepEqual(await calls(page, 'search_symbol'), [], 'no borrow status without a broker');
    assert.equal(await storeField(page, 'companyInfo'), null);
    assert.equal(await storeField(page, 'depthData'), null);
    assert.equal(await storeField(page, 'l2Status'), 'Connecting...', 'until the status event arrives');

    await emit(page, 'connection-status', { connected: true, account: 'A', status: 'dxTrade: Connected' });
    await page.fill('.symbol-input', 'ACME');
    await page.press('.symbol-input', 'Enter');
    await page.waitForSelector('.borrow-badge:not([hidden])');
    assert.deepEqual(await calls(page, 'search_symbol'), [{ query: 'ACME' }]);
    assert.equal(await text(page, '.borrow-badge'), 'HTB');
    await page.fill('.symbol-input', '   ');
    await page.press('.symbol-input', 'Enter');
    assert.equal((await calls(page, 'connect_symbol')).length, 2, 'a blank entry does nothing');
    await context.close();
  });

  test('text from brokers and feeds is shown as text, never as markup', async () => {
    const { page, context } = await mainPage();
    const evil = '<img src=x onerror="window.__pwned=1">';
    await emit(page, 'connection-status', { connected: false, account: null, status: evil });
    await emit(page, 'company-info', { long_name: evil });
    await emit(page, 'depth-status', evil);
    await emit(page, 'l2-connection-status', { connected: true, symbol: evil, protocol: evil, level: 'l2' });
    await emit(page, 'depth-update', { ...depthPayload({ levels: 1 }), bids: [{ price: 1, total_size: 5, exchanges: [[evil, 5]] }] });
    await emit(page, 'trades-batch', [{ time: evil, price: 1, size: 1, exchange: evil }]);
    await nextFrames(page);
    assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok((await text(page, '.company-name')).includes(evil));
    await context.close();
  });
});

describe('depth book', () => {
  test('a lost feed keeps the last book dimmed under a not-live line until the session is back', async () => {
    const { page, context, errors } = await mainPage({ replies: `{ connect_l1: { ok: null }, connect_broker: { ok: null } }` });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-update', depthPayload());
    await nextFrames(page);
    assert.equal(await text(page, '.tob-bid'), '10.00');
    assert.equal(await visible(page, '.feed-lost'), false);
    assert.equal(await page.$eval('.depth-stats .book-figures', (el) => el.classList.contains('not-live')), false,
      'a live book\'s figures are not dimmed');

    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-status', 'Market data connection lost, reconnecting...');
    await nextFrames(page);
    assert.equal(await page.$eval('.depth-book', (el) => el.classList.contains('not-live')), true);
    assert.equal(await visible(page, '.feed-lost'), true);
    assert.equal(await text(page, '.feed-lost'), 'NOT LIVEMarket data connection lost, reconnecting...');
    assert.equal(await text(page, '.tob-bid'), '10.00', 'the last book stays, for reference');
    assert.equal(await page.$eval('.depth-body', (el) => getComputedStyle(el).opacity), '0.35');
    assert.equal(await text(page, '.status-bar .indicator:nth-child(2)'), 'L2 LOST');
    assert.equal(await storeField(page, 'l2Connected'), false, 'nothing priced from this book');
    assert.equal(await storeField(page, 'l2Status'), 'QUIC: feed lost, reconnecting');
    assert.equal(await page.getAttribute('.l2-dot', 'class'), 'l2-dot dot-error');
    assert.equal(await page.$eval('.l2-level', (el) => el.classList.contains('is-l2')), false);
    // Connecting the broker meanwhile does not replace the session that is reconnecting.
    await page.click('.connect-btn');
    assert.deepEqual(await calls(page, 'connect_l1'), []);

    // Back: the old book goes, and the new connection's book comes live.
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-status', '');
    await nextFrames(page);
    assert.equal(await page.$eval('.depth-book', (el) => el.classList.contains('not-live')), false);
    assert.equal(await visible(page, '.feed-lost'), false);
    assert.equal(await text(page, '.depth-body'), 'Waiting for data...');
    await emit(page, 'depth-update', depthPayload());
    await nextFrames(page);
    assert.equal(await text(page, '.tob-bid'), '10.00');
    assert.equal(await text(page, '.status-bar .indicator:nth-child(2)'), 'L2');

    // A disconnect is no lost feed: the book goes at once.
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: null });
    await nextFrames(page);
    assert.equal(await visible(page, '.feed-lost'), false);
    assert.equal(await text(page, '.depth-body'), 'Enter a symbol to view L2');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('thirty payloads in one frame give one render, of the last payload', async () => {
    const { page, context } = await mainPage();
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' });
    await nextFrames(page);
    const result = await page.evaluate(async () => {
      const body = document.querySelector('.depth-body');
      let renders = 0;
      const observer = new MutationObserver((records) => { renders += records.filter((r) => r.target === body).length; });
      observer.observe(body, { childList: true });
      const fake = window.__corvexFakeBridge;
      for (let i = 1; i <= 30; i++) fake.emit('depth-update', { bids: [{ price: 10, total_size: i, exchanges: [['Q', i]] }], asks: [], best_bid: 10, best_ask: null, update_count: i });
      await Promise.resolve();
      const before = body.textContent;
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      observer.disconnect();
      return { renders, before, count: fake.store.depthData.update_count };
    });
    assert.equal(result.before, 'Waiting for data...', 'nothing renders before the frame');
    assert.equal(result.renders, 1);
    assert.equal(result.count, 30);
    assert.equal(await text(page, '.book tbody .bid-size'), '30');
    await context.close();
  });

  test('sizes, breakdown and colour toggles, persisted', async () => {
    const { page, context } = await mainPage({ storage: { 'corvex2-show-exchanges': 'false' } });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-update', {
      ...depthPayload(),
      bids: [{ price: 10, total_size: 0, exchanges: [['Q', 0]] }, { price: 9.99, total_size: 1240, exchanges: [['N', 1240]] }],
      asks: [{ price: 10.02, total_size: 2_500_000, exchanges: [['', 2_500_000]] }],
    });
    await nextFrames(page);
    assert.deepEqual(await page.$$eval('.book tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent))), [
      ['--', '10.00', '10.02', '2.50M'], ['1.2K', '9.99', '', ''],
    ]);
    await page.click('button.toggle:text("Exch")');
    await page.click('button.toggle:text("Colors")');
    await nextFrames(page);
    assert.deepEqual(await page.$$eval('.book tbody tr', (rs) => rs.map((r) => [r.className, r.cells[4].textContent])), [
      ['pc-0', 'L1'], ['pc-1', ''],
    ]);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('corvex2-show-exchanges'), localStorage.getItem('corvex2-show-price-colors')]), ['true', 'true']);
    assert.equal(await text(page, '.spread'), 'Sprd 0.0200');
    await context.close();
  });

  test('statistics strip and broker-fed header', async () => {
    const { page, context } = await mainPage();
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'broker', level: 'l2' });
    await emit(page, 'depth-update', { ...depthPayload(), pressure: 1, pressure_z: null, vwap: 0 });
    await nextFrames(page);
    assert.equal(await text(page, '.depth-book .pane-title'), 'Broker L2');
    assert.equal(await visible(page, '.depth-controls'), false);
    assert.equal(await text(page, '.depth-stats'), 'Pressure1.00c100+312.50c5-12.25Tks7↑3↓Volume2.53MVWAP--');
    assert.equal(await page.$eval('.depth-stats .stat-value', (el) => el.className), 'stat-value', 'a pressure of 1 is plain');
    // No broker connection in this page: the broker's book, and the figures taken from it, are not live.
    assert.deepEqual(await page.$eval('.depth-stats .book-figures', (el) => [el.classList.contains('not-live'), el.title]),
      [true, 'Broker connection lost — book not live']);
    await context.close();
  });

  test('the depth select sends set_l2_depth and starts at the configured depth', async () => {
    const { page, context } = await mainPage({ replies: `{ get_l2_settings: { ok: { depth: 20 } }, set_l2_depth: { err: 'No active L2 session' } }` });
    assert.equal(await page.inputValue('.depth-select'), '20');
    await page.selectOption('.depth-select', '30');
    await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('set_l2_depth').length === 1);
    assert.deepEqual(await calls(page, 'set_l2_depth'), [{ depth: 30 }]);
    assert.equal(await page.inputValue('.depth-select'), '30');
    await context.close();
  });
});

describe('a streaming book and tape', () => {
  // What each frame shows, read at the start of the next frame (before that frame's render), so
  // every state the screen was painted in is seen, not only the state a test happens to wait for.
  test('every frame shows the whole book: never empty while it has levels, every size with its price', async () => {
    const { page, context } = await mainPage({ viewport: { width: 1400, height: 1000 } });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-update', streamingDepth(0));
    await nextFrames(page);
    const payloads = Array.from({ length: 80 }, (_, i) => JSON.stringify(streamingDepth(i + 1)));
    const frames = await page.evaluate((texts) => new Promise((done) => {
      const seen = [];
      let sent = 0;
      const feed = setInterval(() => {
        // Two updates now and then within one frame, as a busy feed sends them; whole-book moves
        // (every price changing) come every 25th update.
        for (let k = 0; k < (sent % 7 === 0 ? 2 : 1) && sent < texts.length; k++) __corvexDispatch('depth-update', texts[sent++]);
        if (sent >= texts.length) clearInterval(feed);
      }, 30);
      const sample = () => {
        const d = window.__corvexFakeBridge.store.depthData;
        seen.push({
          levels: d ? Math.max(d.bids.length, d.asks.length) : 0,
          rows: [...document.querySelectorAll('.book tbody tr')].map((r) => [...r.cells].map((c) => c.textContent)),
          placeholder: document.querySelector('.depth-body .placeholder')?.isConnected ? document.querySelector('.depth-body .placeholder').textContent : null,
        });
        if (sent < texts.length || seen.length < 5) requestAnimationFrame(sample);
        else done(seen.slice(1));
      };
      requestAnimationFrame(sample);
    }), payloads);
    assert.ok(frames.length >= 40, `${frames.length} frames seen`);
    for (const [i, f] of frames.entries()) {
      assert.equal(f.placeholder, null, `frame ${i} shows a placeholder instead of the book`);
      assert.ok(f.rows.length >= Math.min(f.levels, 20), `frame ${i}: ${f.rows.length} rows for ${f.levels} levels`);
      for (const [bidSize, bidExch, bidPrice, askPrice, askExch, askSize] of f.rows) {
        assert.ok(bidSize === '' || bidPrice !== '', `frame ${i}: bid size ${bidSize} (${bidExch}) without a price`);
        assert.ok(askSize === '' || askPrice !== '', `frame ${i}: ask size ${askSize} (${askExch}) without a price`);
      }
    }
    // A level quoted on several venues shows its price on each of its rows. Read once the last
    // update is painted: how many venues the best level has depends on the update, so the level
    // checked is the first of the final book with more than one bid venue.
    await nextFrames(page);
    const shown = await page.$$eval('.book tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    const final = streamingDepth(payloads.length);
    const lines = (i) => Math.max(final.bids[i].exchanges.length, final.asks[i].exchanges.length, 1);
    const several = final.bids.findIndex((l) => l.exchanges.length > 1);
    let first = 0;
    for (let i = 0; i < several; i++) first += lines(i);
    const price = final.bids[several].price.toFixed(2);
    const venueRows = shown.slice(first, first + final.bids[several].exchanges.length);
    assert.equal(venueRows.length, final.bids[several].exchanges.length, `rows of the level at ${price}`);
    for (const row of venueRows) assert.equal(row[2], price, `a venue row of the level at ${price}: ${row}`);
    await context.close();
  });

  test('only the rows in view are in the page, and scrolling shows the right ones', async () => {
    const { page, context } = await mainPage({ viewport: { width: 1400, height: 800 } });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
    await emit(page, 'depth-update', streamingDepth(3));
    const prints = tradePrints(200).map((p, i) => ({ ...p, time: `T${String(i).padStart(3, '0')}` }));
    await emit(page, 'trades-batch', prints);
    await nextFrames(page);
    const atBottom = async (scroller, rowSelector) => {
      await page.$eval(scroller, (el) => { el.scrollTop = el.scrollHeight; });
      await nextFrames(page);
      await nextFrames(page);
      return page.$eval(scroller, (el, sel) => {
        const r = el.getBoundingClientRect();
        const row = document.elementFromPoint(r.left + 20, r.bottom - 4)?.closest(sel);
        return { text: row ? [...row.cells].map((c) => c.textContent) : null, inPage: el.querySelectorAll('tbody tr').length };
      }, rowSelector);
    };
    const tape = await atBottom('.tape-scroll', 'tbody tr');
    assert.deepEqual(tape.text?.[0], 'T000', 'the oldest print at the bottom of the tape');
    assert.ok(tape.inPage < 200, `${tape.inPage} tape rows in the page`);
    const book = await atBottom('.book-scroll', 'tbody tr');
    const depth = streamingDepth(3);
    const lastPrices = [depth.bids.at(-1).price.toFixed(2), depth.asks.at(-1).price.toFixed(2)];
    assert.ok(book.text && (book.text.includes(lastPrices[0]) || book.text.includes(lastPrices[1])),
      `the deepest level at the bottom of the book: ${book.text} (${lastPrices})`);
    // Back at the top, the best prices again.
    await page.$eval('.tape-scroll', (el) => { el.scrollTop = 0; });
    await nextFrames(page);
    await nextFrames(page);
    assert.equal(await page.$eval('.tape tbody tr', (r) => r.cells[0].textContent), 'T199');
    await context.close();
  });
});

describe('time and sales', () => {
  test('prints before any depth are neutral; the panel shows only while connected', async () => {
    const { page, context } = await mainPage();
    assert.equal(await visible(page, '.time-sales'), false);
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'ws', level: 'l2' });
    await emit(page, 'trades-batch', [{ time: 'a', price: 10.02, size: 100, exchange: 'Q' }]);
    await emit(page, 'depth-update', depthPayload({ bid: 10.0, ask: 10.02 }));
    await nextFrames(page);
    await emit(page, 'trades-batch', [10.02, 10.05, 10.0, 9.9, 10.01].map((price, i) => ({ time: `t${i}`, price, size: 1240, exchange: 'ZZ' })));
    await nextFrames(page);
    assert.deepEqual(await page.$$eval('.tape tbody tr', (rs) => rs.map((r) => [r.cells[0].textContent, r.className])), [
      ['t4', 'side-neutral'], ['t3', 'side-sell'], ['t2', 'side-sell'], ['t1', 'side-buy'], ['t0', 'side-buy'], ['a', 'side-neutral'],
    ]);
    assert.deepEqual(await page.$$eval('.tape tbody tr:first-child td', (cs) => cs.map((c) => c.textContent)), ['t4', '10.01', '1.2K', 'ZZ']);
    await emit(page, 'trades-batch', [{ time: 'stale', price: 1, size: 1, exchange: 'Q' }]);
    await emit(page, 'l2-connection-status', { connected: false, symbol: 'ACME', protocol: null });
    await nextFrames(page);
    assert.equal(await visible(page, '.time-sales'), false);
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'ws', level: 'l2' });
    await nextFrames(page);
    assert.equal(await page.$$eval('.tape tbody tr', (rs) => rs.length), 0, 'prints of the old symbol are not shown');
    await context.close();
  });
});
