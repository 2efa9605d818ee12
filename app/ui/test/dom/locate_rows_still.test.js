// The Short Locates window's quotes hold still while the trader aims at one: a message the window
// shows (a key of the main window pressed here, a request acknowledged) lives in a place of its own
// and never slides the Accept under the pointer onto another line.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { box, emit, nextFrames, openPage, startBrowser } from './harness.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

const QUOTED = { id: 'L2', symbol: 'ACME', requestedQuantity: 500, destination: 'LOCATE-A', status: 'QUOTED', createdAt: '2024-05-01T14:10:00Z', quote: { availableQuantity: 400, ratePerShare: 0.0125, totalCost: 5, expiresAt: '2024-05-01T14:15:00Z' } };
const PENDING = { id: 'L1', symbol: 'ZZZ', requestedQuantity: 100, destination: 'LOCATE-A', status: 'PENDING', createdAt: '2024-05-01T14:00:00Z', quote: null };

// Ways a message comes to the window's message line while the pointer rests on an Accept.
const MESSAGES = [
  ['a trade key of the main window pressed here', async (page) => { await page.keyboard.press('F3'); }],
  ['a locate request acknowledged', async (page) => {
    await page.evaluate(() => window.__corvexFakeBridge.release('request_short_locate', { ok: null }));
  }],
];

describe('short locates: a message moves no quote', () => {
  for (const [what, message] of MESSAGES) {
    test(`${what}: the Accept under the pointer stays where it was`, async () => {
      const { page, context, errors } = await openPage(env, {
        query: '?view=locator',
        viewport: { width: 420, height: 500 },
        replies: `{
          get_hotkeys: { ok: [{ key: 'F3', action: 'market_buy', quantity: 100, price_offset: null }] },
          get_short_locate_destinations: { ok: ['LOCATE-A'] },
          get_short_locate_requests: { ok: ${JSON.stringify([QUOTED, PENDING])} },
          request_short_locate: { hold: true },
        }`,
      });
      await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
      await page.waitForSelector('.sl-accept');
      await page.waitForFunction(() => window.__corvexFakeBridge.calls.some((c) => c.name === 'get_hotkeys'));
      // A request on its way, to be acknowledged while the pointer rests on the quote.
      await page.fill('.sl-symbol', 'bolt');
      await page.fill('.sl-qty', '100');
      await page.click('.sl-request');
      await page.waitForFunction(() => window.__corvexFakeBridge.callsOf('request_short_locate').length === 1);
      await page.evaluate(() => document.activeElement?.blur());
      await nextFrames(page);
      assert.equal(await page.$eval('.sl-message', (el) => el.textContent), '', 'no message before');
      const before = await box(page, '.sl-accept');
      await page.mouse.move(before.x + before.w / 2 - 2, before.y + before.h / 2);
      await page.mouse.move(before.x + before.w / 2, before.y + before.h / 2);
      await message(page);
      await page.waitForFunction(() => document.querySelector('.sl-message').textContent !== '');
      await nextFrames(page);
      const said = await page.$eval('.sl-message', (el) => el.textContent);
      const after = await box(page, '.sl-accept');
      assert.equal(after.y, before.y, `the Accept moved by ${after.y - before.y} px when the window said "${said}"`);
      const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className ?? '',
        [before.x + before.w / 2, before.y + before.h / 2]);
      assert.equal(under, 'sl-accept', 'the pointer is no longer on the Accept it aimed at');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
