// Screenshots of the views fed with realistic data, saved in test-results/ for a person to look
// at after every run. The run itself fails only on page errors.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { VERSION, dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE, depthPayload, tradePrints } from './fixtures.js';

const OUT = fileURLToPath(new URL('../../test-results/', import.meta.url));

const REPLIES = `{
  get_version: { ok: ${JSON.stringify(VERSION)} },
  get_config: { ok: { broker_type: 'dxtrade' } },
  get_l2_settings: { ok: { depth: 15 } },
  get_hotkeys: { ok: [
    { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
    { key: '@', action: 'limit_sell', quantity: 100, price_offset: 0.02 },
    { key: 'F1', action: 'close_position', quantity: null, price_offset: null },
  ] },
  get_ui_settings: { ok: { splash_timeout_secs: 0, auto_connect_broker: false } },
}`;

let env;
before(async () => {
  env = await startBrowser();
  await mkdir(OUT, { recursive: true });
});
after(() => env?.close());

async function feed(page) {
  await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  await emit(page, 'state-update', { state: TRADING_STATE });
  await emit(page, 'l2-connection-status', { connected: true, symbol: 'ACME', protocol: 'quic', level: 'l2' });
  await emit(page, 'company-info', { long_name: 'Acme Widgets Holdings Incorporated', industry: 'Tools', category: 'Hardware' });
  await emit(page, 'luld-update', { symbol: 'ACME', limit_up: 11.05, limit_down: 9.04, indicator: null });
  await emit(page, 'depth-update', depthPayload());
  await nextFrames(page);
  await emit(page, 'trades-batch', tradePrints(60));
  await nextFrames(page);
}

test('main window in each layout, with the hotkey overview at start', async () => {
  for (const layout of ['standard', 'wide', 'compact']) {
    const { page, context, errors } = await openPage(env, {
      replies: REPLIES,
      viewport: { width: 1400, height: 800 },
      storage: { 'corvex2-layout': layout, 'corvex2-show-price-colors': layout === 'wide' ? 'true' : 'false' },
    });
    await startedUp(page);
    if (layout === 'standard') {
      await page.waitForTimeout(300); // the overview's fade-in
      await page.screenshot({ path: `${OUT}main-overlay.png` });
    }
    await dismissOverlay(page);
    await feed(page);
    await page.screenshot({ path: `${OUT}main-${layout}.png` });
    assert.deepEqual(errors, [], layout);
    await context.close();
  }
});
