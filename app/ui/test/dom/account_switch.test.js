// The account picker's answers as the trader reads them. A switch the program
// refuses reads as a refusal, and one the platform refuses shows the platform's words.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

test('a refused account switch reads as a refusal, in the words of whoever refused it', async () => {
  const cases = [
    // The program's own refusal (a live account while live trading is not allowed).
    ['Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)', (t) => !/failed/i.test(t) && /live account/.test(t)],
    // The platform's refusal, as the native side words it.
    ['The platform refused the account switch: Account ACC-2 is suspended',
      (t) => /Account ACC-2 is suspended/.test(t) && !/failed/i.test(t)],
    // A failure that is not a refusal still reads as one.
    ['Switch failed: Not connected', (t) => /not switched/i.test(t) && /Not connected/.test(t)],
  ];
  const wrong = [];
  for (const [answer, fits] of cases) {
    const replies = `{ switch_account: () => { throw ${JSON.stringify(answer)}; } }`;
    const { page, context } = await openPage(env, { query: '', replies, viewport: { width: 1400, height: 800 } });
    await startedUp(page);
    await dismissOverlay(page).catch(() => {});
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await emit(page, 'state-update', { state: TRADING_STATE });
    await nextFrames(page);
    const select = await page.$('.toolbar select:not([hidden])');
    assert.ok(select, 'the account picker shows');
    await select.selectOption('ACC-2');
    await page.waitForFunction(() => (document.querySelector('.order-error')?.textContent ?? '') !== '');
    const shown = await page.$eval('.order-error', (el) => el.textContent);
    if (!fits(shown)) wrong.push(`answer ${JSON.stringify(answer)} shown as ${JSON.stringify(shown)}`);
    await context.close();
  }
  assert.deepEqual(wrong, []);
});
