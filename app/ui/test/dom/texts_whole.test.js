// Figures, statuses and messages are read whole where they are shown: an order's quantity, limit and
// status in the Positions & Orders window as it opens (420 px wide), and several long messages at
// once on the main window's status bar.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { dismissOverlay, emit, nextFrames, openPage, startBrowser, startedUp } from './harness.js';
import { TRADING_STATE } from './fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(() => env?.close());

// The Positions & Orders window as it opens, and the main window's orders pane beside the book.
const WINDOWS = [
  ['Positions & Orders at 420 px', { query: '?view=detached', viewport: { width: 420, height: 600 } }],
  ['main window at 1000 px', { viewport: { width: 1000, height: 700 } }],
];

async function showOrders(page, query, state) {
  if (query) return;
  await startedUp(page);
  await dismissOverlay(page).catch(() => {});
  await page.keyboard.press('o');
  await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
  await emit(page, 'state-update', { state });
}

describe('an order\'s figures and status at the width a window opens', () => {
  // Orders a trader places every day: a few thousand shares, a price in the hundreds, part filled.
  const cases = [
    ['a partly filled sell of 2500 at 187.25', { side: 'SELL', type: 'LIMIT', quantity: -2500, limitPrice: 187.25, status: 'PARTIALLY_FILLED', filledQuantity: 1200 }],
    ['a working buy of 15000 at 1234.50', { side: 'BUY', type: 'LIMIT', quantity: 15000, limitPrice: 1234.5, status: 'WORKING' }],
    // The reason, whole in the status's tooltip, takes none of the status's room.
    ['a rejected buy of 100000 at 0.0005 with its reason', { side: 'BUY', type: 'LIMIT', quantity: 100000, limitPrice: 0.0005,
      status: 'REJECTED', rejectReason: 'Insufficient buying power for this order on account ACC-1' }],
  ];
  for (const [where, opening] of WINDOWS) for (const [what, fields] of cases) {
    test(`${where}, ${what}: quantity, limit and status read whole`, async () => {
      const order = { orderChainId: 'c1', orderId: '1', account: 'ACC-1', instrument: 'AAPL', issueTime: '2024-05-01T14:10:00Z',
        transactionTime: '2024-05-01T14:10:00Z', ...fields };
      const state = { ...TRADING_STATE, orders: [order] };
      const { page, context, errors } = await openPage(env, {
        ...opening, replies: `{ get_trading_state: { ok: { connected: true, account: 'ACC-1', state: ${JSON.stringify(state)} } } }`,
      });
      await showOrders(page, opening.query, state);
      await page.waitForFunction(() => document.querySelectorAll('.orders tbody tr:not(.gap)').length === 1);
      await nextFrames(page);
      const shown = await page.$eval('.orders tbody tr', (tr) => {
        const cell = (i) => tr.cells[i];
        const whole = (i) => {
          // The text's own width against the cell's room; a status with a reason after it leaves
          // room for the ellipsis that ends the reason.
          const range = document.createRange();
          const reason = [...cell(i).querySelectorAll('.reject-reason')].find((el) => el.getClientRects().length > 0);
          if (reason) range.selectNode(cell(i).firstChild);
          else range.selectNodeContents(cell(i));
          const text = range.getBoundingClientRect();
          const box = cell(i).getBoundingClientRect();
          if (reason) return text.right + 8 <= box.right;
          return cell(i).scrollWidth <= cell(i).clientWidth + 1 && text.right <= box.right + 1;
        };
        return { qty: [cell(3).textContent, whole(3)], limit: [cell(4).textContent, whole(4)], status: [cell(7).firstChild.textContent, whole(7)] };
      });
      const cut = Object.entries(shown).filter(([, [, whole]]) => !whole).map(([name, [text]]) => `${name} "${text}"`);
      assert.deepEqual(cut, [], `${what}: cut or run over the next column`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// Three messages at once on the main window's status bar (a refused order, a kept hand edit of the
// settings file, a refused depth subscription), a window 1000 px wide: each is read whole where
// it is shown, not its first two lines with the rest scrolled out of its box.
describe('messages on the status bar', () => {
  test('three long messages at once are each read whole', async () => {
    const { page, context, errors } = await openPage(env, { viewport: { width: 1000, height: 700 } });
    await startedUp(page);
    await dismissOverlay(page).catch(() => {});
    await emit(page, 'config-notice', 'Your hand edit of config.toml was kept: the [broker] section names a broker type this version '
      + 'does not know (schwab); it was left as you wrote it and the broker settings show dxTrade');
    await emit(page, 'depth-status', 'The platform refused the market depth subscription for AAPL: Market depth requires a Level II '
      + 'subscription on this account');
    await page.evaluate(() => {
      window.__corvexFakeBridge.store.orderError = 'The platform refused the order: Order quantity exceeds the maximum allowed '
        + 'for this instrument and account type';
    });
    await nextFrames(page);
    const cut = await page.evaluate(() => ['.config-notice', '.depth-warning', '.order-error']
      .map((s) => document.querySelector(s))
      .filter((el) => el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1)
      .map((el) => `${el.className}: ${el.clientHeight}px of ${el.scrollHeight}px shown`));
    assert.deepEqual(cut, [], 'messages cut at their box');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// The order bar's own order turned down with the platform's reason, in a window 1000 px wide: the
// reason is read whole where the bar shows it (or wherever the trader is sent to read it), not its
// first lines with the rest scrolled out of the bar's status.
describe('the order bar\'s answer', () => {
  test('a platform\'s long refusal of the bar\'s order is read whole', async () => {
    const refusal = 'The platform refused the order: Order price 1234.5 is outside the price band allowed for AAPL '
      + 'at this time (1180.00 to 1220.00); adjust the limit price, or send a market order once the opening auction is over';
    const { page, context, errors } = await openPage(env, {
      viewport: { width: 1000, height: 700 }, replies: `{ place_order: { err: ${JSON.stringify(refusal)} } }`,
    });
    await startedUp(page);
    await dismissOverlay(page).catch(() => {});
    await emit(page, 'connection-status', { connected: true, account: 'ACC-1', status: 'dxTrade: Connected' });
    await emit(page, 'state-update', { state: TRADING_STATE });
    await emit(page, 'l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    await page.waitForSelector('.order-entry:not([hidden])');
    await page.fill('.oe-price', '1234.5');
    await page.click('.oe-send');
    await page.waitForFunction(() => /price band/.test(document.querySelector('.oe-status')?.textContent ?? ''));
    await nextFrames(page);
    // Where the refusal is on screen, each place as much of it as shows without scrolling.
    const whole = await page.evaluate(() => [...document.querySelectorAll('.oe-status, .status-bar .order-error')]
      .filter((el) => el.checkVisibility() && /price band/.test(el.textContent))
      .map((el) => [el.className, el.scrollHeight <= el.clientHeight + 1 && el.scrollWidth <= el.clientWidth + 1,
        `${el.clientHeight}px of ${el.scrollHeight}px shown`]));
    assert.ok(whole.some(([, isWhole]) => isWhole), `the refusal is cut wherever it shows: ${JSON.stringify(whole)}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
