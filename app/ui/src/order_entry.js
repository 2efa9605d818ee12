// The order-entry bar under the toolbar: a manual order for the active symbol. It starts fresh
// (BUY, LMT, 1, DAY) each time it appears and does not read the configured order defaults.
// One press of "Send" is one order: while an order is on its way the button is disabled, the
// second click of a double-click and a held Enter's repeats are not new presses. The order goes
// out through the page's order gate; the bar's status line also acknowledges hotkey orders.
import { h, setText, show } from './dom.js';
import { showFor, showUntilNext } from './messages.js';

const ORDER_TYPES = [['LIMIT', 'LMT'], ['MARKET', 'MKT'], ['STOP_MARKET', 'STP'], ['STOP_LIMIT', 'STP LMT']];
const TIFS = ['DAY', 'GTC', 'GTX'];
export const SENT_MS = 2000;

const takesPrice = (type) => type === 'LIMIT' || type === 'STOP_LIMIT';
const takesStop = (type) => type === 'STOP_MARKET' || type === 'STOP_LIMIT';

// A price field counts when it holds a number other than 0; anything else sends null.
export function fieldPrice(text, applies) {
  if (!applies || String(text).trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) && n !== 0 ? n : null;
}

export function OrderEntryBar({ store, gate, compact }) {
  const local = { side: 'BUY', shown: false, pending: false, symbol: store.l2Symbol };
  const symbol = h('span', { class: 'oe-symbol' });
  const buyBtn = h('button', { class: 'oe-side oe-buy', text: 'BUY', on: { click: () => chooseSide('BUY') } });
  const sellBtn = h('button', { class: 'oe-side oe-sell', text: 'SELL', on: { click: () => chooseSide('SELL') } });
  const typeSelect = h('select', { class: 'oe-type', on: { change: () => renderFields() } },
    ORDER_TYPES.map(([value, label]) => h('option', { value, text: label })));
  const qty = h('input', { class: 'oe-qty', type: 'number', placeholder: 'Qty', step: '1' });
  const stop = h('input', { class: 'oe-stop', type: 'number', placeholder: 'Stop', step: '0.01' });
  const price = h('input', { class: 'oe-price', type: 'number', placeholder: 'Price', step: '0.01' });
  const tifSelect = h('select', { class: 'oe-tif' }, TIFS.map((t) => h('option', { value: t, text: t })));
  const sendBtn = h('button', {
    class: 'oe-send',
    text: 'Send',
    on: {
      click: (e) => { if (e.detail <= 1) send(); },
      keydown: (e) => { if (e.repeat && (e.key === 'Enter' || e.key === ' ')) e.preventDefault(); },
    },
  });
  const status = h('span', { class: 'oe-status' });
  const el = h('div', { class: 'order-entry' },
    symbol, h('span', { class: 'oe-sides' }, buyBtn, sellBtn), typeSelect, qty, stop, price, tifSelect, sendBtn, status);

  function chooseSide(side) {
    local.side = side;
    buyBtn.classList.toggle('chosen', side === 'BUY');
    sellBtn.classList.toggle('chosen', side === 'SELL');
  }

  function renderFields() {
    show(stop, takesStop(typeSelect.value));
    show(price, takesPrice(typeSelect.value));
  }

  function reset() {
    chooseSide('BUY');
    typeSelect.value = 'LIMIT';
    qty.value = '1';
    stop.value = '';
    price.value = '';
    tifSelect.value = 'DAY';
    showUntilNext(store, 'orderNotice', null);
    renderFields();
  }

  function setPending(pending) {
    local.pending = pending;
    sendBtn.disabled = pending;
  }

  // What the gate says about the bar's own order: "Sent" as such, a failure of the broker after
  // "Error: ", a refusal as it stands.
  function say(text, kind) {
    if (kind === 'sent') showFor(store, 'orderNotice', 'Sent', SENT_MS);
    else showUntilNext(store, 'orderNotice', text);
    if (kind === 'sent') showUntilNext(store, 'orderError', null);
  }

  async function send() {
    const active = store.l2Symbol;
    if (local.pending) return;
    const type = typeSelect.value;
    setPending(true);
    try {
      await gate.placeOrder({
        symbol: active ? active.toUpperCase() : '',
        side: local.side,
        orderType: type,
        quantity: Number(qty.value),
        price: fieldPrice(price.value, takesPrice(type)),
        stopPrice: fieldPrice(stop.value, takesStop(type)),
        tif: tifSelect.value,
      }, say, { failed: (err) => `Error: ${err}` });
    } finally {
      setPending(false);
    }
  }

  function update() {
    const visible = !compact && store.brokerConnected;
    if (visible && !local.shown) reset();
    local.shown = visible;
    show(el, visible);
    setText(symbol, store.l2Symbol ? store.l2Symbol.toUpperCase() : '—');
    // A price typed for one symbol is no price for the next.
    if (String(store.l2Symbol ?? '').toUpperCase() !== String(local.symbol ?? '').toUpperCase()) {
      local.symbol = store.l2Symbol;
      price.value = '';
      stop.value = '';
    }
  }

  function renderStatus() {
    setText(status, store.orderNotice ?? '');
  }

  const unwatch = store.watch(['brokerConnected', 'l2Symbol'], update);
  const unwatchStatus = store.watch(['orderNotice'], renderStatus);
  update();
  renderStatus();
  return { el, destroy() { unwatch(); unwatchStatus(); } };
}
