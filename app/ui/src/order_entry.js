// The order-entry bar under the toolbar: a manual order for the active symbol. It starts fresh
// (BUY, LMT, 1, DAY) each time it appears and does not read the configured order defaults.
// One press of "Send" is one order: while an order is on its way the button is disabled, the
// second click of a double-click and a held Enter's repeats are not new presses. The order goes
// out through the page's order gate; the bar's status line also acknowledges hotkey orders.
import { h, setProperty, setText, show } from './dom.js';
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

// The quantity field as the order takes it: nothing when it is empty (never 0), else the number
// typed, which the gate then refuses or lets go as it stands.
export function fieldQuantity(text) {
  const t = String(text ?? '').trim();
  return t === '' ? null : Number(t);
}

// Characters a number field shows, so that a quantity is read whole: never a few of its digits.
export function fieldWidthChars(text, least = 6) {
  return Math.max(least, String(text ?? '').length + 1);
}

export function OrderEntryBar({ store, gate }) {
  // `answer`: the bar's own order's refusal or failure, until the status shows it.
  const local = { side: 'BUY', shown: false, pending: false, symbol: store.l2Symbol, answer: null };
  const symbol = h('span', { class: 'oe-symbol' });
  const buyBtn = h('button', { class: 'oe-side oe-buy', text: 'BUY', on: { click: () => chooseSide('BUY') } });
  const sellBtn = h('button', { class: 'oe-side oe-sell', text: 'SELL', on: { click: () => chooseSide('SELL') } });
  const typeSelect = h('select', { class: 'oe-type', 'aria-label': 'Order type', on: { change: () => renderFields() } },
    ORDER_TYPES.map(([value, label]) => h('option', { value, text: label })));
  const qty = h('input', { class: 'oe-qty', type: 'number', placeholder: 'Qty', step: '1', on: { input: () => fit(qty) } });
  const stop = h('input', { class: 'oe-stop', type: 'number', placeholder: 'Stop', step: '0.01', on: { input: () => fit(stop) } });
  const price = h('input', { class: 'oe-price', type: 'number', placeholder: 'Price', step: '0.01', on: { input: () => fit(price) } });
  const tifSelect = h('select', { class: 'oe-tif', 'aria-label': 'Time in force' }, TIFS.map((t) => h('option', { value: t, text: t })));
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

  // The field a refusal is about, by the argument's key.
  const fieldOf = { quantity: qty, price, stopPrice: stop, orderType: typeSelect, tif: tifSelect };
  let marked = [];

  // A figure's field is as wide as its figure, read whole, and no wider: with a stop and a limit
  // the bar still leaves its status room at a narrow window. The fields have no spin buttons
  // (style.css): the digits, a spare character, the padding and the border are all they need.
  function fit(field) {
    field.style.width = `calc(${fieldWidthChars(field.value)}ch + 16px)`;
  }

  // A refusal shows at the field it is about, until the next send or an edit of that field.
  function markField(field, text) {
    const targets = field === 'side' ? [buyBtn, sellBtn] : fieldOf[field] ? [fieldOf[field]] : [];
    for (const t of targets) {
      t.classList.add('invalid');
      t.setAttribute('aria-invalid', 'true');
      t.title = text;
      marked.push(t);
    }
  }

  function clearMarks() {
    for (const t of marked) {
      t.classList.remove('invalid');
      t.removeAttribute('aria-invalid');
      t.title = '';
    }
    marked = [];
  }
  for (const input of [qty, price, stop]) input.addEventListener('input', () => { if (marked.includes(input)) clearMarks(); });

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
    clearMarks();
    stop.value = '';
    price.value = '';
    for (const field of [qty, stop, price]) fit(field);
    tifSelect.value = 'DAY';
    showUntilNext(store, 'orderNotice', null);
    renderFields();
  }

  function setPending(pending) {
    local.pending = pending;
    sendBtn.disabled = pending;
  }

  // What the gate says about the bar's own order: "Sent" as such, a failure of the broker after
  // "Error: ", a refusal as it stands, and at the field it is about.
  function say(text, kind, field) {
    local.answer = kind === 'error' || kind === 'failed' ? text : null;
    if (kind === 'sent') showFor(store, 'orderNotice', 'Sent', SENT_MS);
    else showUntilNext(store, 'orderNotice', text);
    if (kind === 'sent') showUntilNext(store, 'orderError', null);
    if (kind === 'error' && field) markField(field, text);
  }

  async function send() {
    const active = store.l2Symbol;
    if (local.pending) return;
    const type = typeSelect.value;
    setPending(true);
    clearMarks();
    try {
      await gate.placeOrder({
        symbol: active ? active.toUpperCase() : '',
        side: local.side,
        orderType: type,
        quantity: fieldQuantity(qty.value),
        price: fieldPrice(price.value, takesPrice(type)),
        stopPrice: fieldPrice(stop.value, takesStop(type)),
        tif: tifSelect.value,
      }, say);
    } finally {
      setPending(false);
    }
  }

  function update() {
    const visible = store.brokerConnected;
    if (visible && !local.shown) reset();
    local.shown = visible;
    show(el, visible);
    setText(symbol, store.l2Symbol ? store.l2Symbol.toUpperCase() : '—');
    // A price typed for one symbol is no price for the next.
    if (String(store.l2Symbol ?? '').toUpperCase() !== String(local.symbol ?? '').toUpperCase()) {
      local.symbol = store.l2Symbol;
      price.value = '';
      stop.value = '';
      fit(price);
      fit(stop);
    }
  }

  // The status wraps in the bar's two lines, which a platform's refusal with its reason can
  // outgrow at the widths the window is used at; the bar keeps its height (a taller one would move
  // the rows below). So the status's whole text is its tooltip, and a refusal of the bar's own
  // order that does not fit is written on the status line as well, where the other refusals are
  // read and which grows to show it whole.
  function renderStatus() {
    const text = store.orderNotice ?? '';
    setText(status, text);
    setProperty(status, 'title', text);
    if (text === '' || text !== local.answer) return;
    local.answer = null;
    if (status.scrollHeight > status.clientHeight + 1 || status.scrollWidth > status.clientWidth + 1) {
      showUntilNext(store, 'orderError', text);
    }
  }

  const unwatch = store.watch(['brokerConnected', 'l2Symbol'], update);
  const unwatchStatus = store.watch(['orderNotice'], renderStatus);
  update();
  renderStatus();
  return { el, destroy() { unwatch(); unwatchStatus(); } };
}
