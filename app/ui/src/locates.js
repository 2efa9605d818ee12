// The "Short Locates" window: a request form, the requests newest first with their quotes, and
// accept and decline for quoted requests. The lists live in the window's store.
import { h, setClass, setProperty, setText } from './dom.js';
import { ORDER_ERROR_MS, showFor, showUntilNext } from './messages.js';
import { OrderGate, failureText } from './order_gate.js';
import { holdRowsStill, singleClick } from './pointer_hold.js';
import { KeyedRows, heldItems } from './rows.js';

const STATUS_CLASSES = new Map([
  ['QUOTED', 'status-quoted'], ['ACCEPTED', 'status-accepted'], ['PENDING', 'status-pending'],
  ['DECLINED', 'status-failed'], ['EXPIRED', 'status-failed'], ['FAILED', 'status-failed'],
]);
const REQUESTED_MS = 3000;

export function statusClass(status) {
  return STATUS_CLASSES.get(status) ?? '';
}

// Newest first by the creation time as text; a request without a time compares equal to any
// other and keeps its place (the sort is stable).
export function sortRequests(list) {
  const created = (r) => (typeof r?.createdAt === 'string' ? r.createdAt : null);
  return [...list].sort((a, b) => {
    const ta = created(a);
    const tb = created(b);
    if (ta == null || tb == null || ta === tb) return 0;
    return ta < tb ? 1 : -1;
  });
}

// The creation time as the local time of day, 24-hour, with seconds.
export function locateClock(createdAt) {
  const date = new Date(createdAt);
  if (typeof createdAt !== 'string' || Number.isNaN(date.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

function fixedOr(value, digits, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : fallback;
}

// Enter pressed in a field, once: a held key's repeats are not new submits.
function onEnter(fn) {
  return (e) => {
    if (e.key !== 'Enter') return;
    if (!e.repeat) fn();
    e.preventDefault();
  };
}

// Requests, accepts and declines leave through the page's order gate (order_gate.js), which
// refuses a quantity of no shares and the same request while it is on its way.
export function ShortLocatesPanel({ store, gate, log = console }) {
  // `submitted` is the form as last requested successfully: the same form again is the same
  // submit (an Enter followed by a click on "Request"), so it is sent once until a field changes.
  const local = { destination: '', submitted: null };
  const edited = () => { local.submitted = null; renderForm(); };
  const symbolInput = h('input', {
    class: 'sl-symbol', type: 'text', placeholder: 'SYMBOL', autocomplete: 'off',
    on: { keydown: onEnter(() => request()), input: edited },
  });
  symbolInput.spellcheck = false;
  const qtyInput = h('input', {
    class: 'sl-qty', type: 'number', placeholder: 'Qty', min: '1', step: '100', value: '100',
    on: { keydown: onEnter(() => request()), input: edited },
  });
  const destSelect = h('select', { class: 'sl-dest', on: { change: () => { local.destination = destSelect.value; edited(); } } });
  const requestBtn = h('button', { class: 'sl-request', on: { click: singleClick(() => request()) } });
  const messageEl = h('div', { class: 'sl-message' });
  const list = h('div', { class: 'sl-list' });
  const el = h('div', { class: 'short-locates' },
    h('div', { class: 'sl-symbol-row' }, symbolInput),
    h('div', { class: 'sl-form-row' }, qtyInput, destSelect, requestBtn),
    messageEl, list);
  // The message line: what the form itself says of a request (requested, already requested) in the
  // positive colour, a refusal or the broker's answer in the negative one. The line keeps its room
  // whether it holds a message or not (style.css), so a message never moves the quotes below it
  // while the pointer rests on one; a long one scrolls in that room and is whole in its tooltip.
  const line = {
    set message(text) {
      const said = text ?? '';
      setText(messageEl, said);
      setProperty(messageEl, 'title', said);
      const bad = typeof text === 'string' && !/^(Already r|R)equested /.test(text);
      setClass(messageEl, `sl-message ${bad ? 'tone-negative' : 'tone-positive'}${said === '' ? ' empty' : ''}`);
    },
  };
  line.message = null;

  function quantity() {
    const raw = qtyInput.value.trim();
    return raw === '' ? NaN : Number(raw);
  }

  // The request the form holds now, as the gate knows it while it is on its way.
  function formRequestKey() {
    return OrderGate.locateKey(symbolInput.value.trim(), OrderGate.locateShares(quantity()), local.destination);
  }

  function renderForm() {
    const destinations = Array.isArray(store.shortLocateDestinations) ? store.shortLocateDestinations : [];
    if (destinations.length > 0 && !local.destination) local.destination = String(destinations[0]);
    const wanted = destinations.length > 0 ? destinations.map(String) : [''];
    const current = [...destSelect.options].map((o) => o.value);
    if (JSON.stringify(wanted) !== JSON.stringify(current)) {
      destSelect.replaceChildren(...(destinations.length > 0
        ? destinations.map((d) => h('option', { value: String(d), text: String(d) }))
        : [h('option', { value: '', text: 'No destinations' })]));
    }
    destSelect.value = local.destination;
    const requesting = gate.busy(formRequestKey());
    setText(requestBtn, requesting ? '...' : 'Request');
    requestBtn.disabled = requesting || symbolInput.value.trim() === '' || !local.destination
      || local.submitted === formKey();
  }

  function formKey() {
    return JSON.stringify([symbolInput.value.trim().toUpperCase(), qtyInput.value.trim(), local.destination]);
  }

  // What the gate says goes to the message line: "Requested" for a while, anything else until
  // the next message; nothing while the request is on its way.
  function say(text, kind) {
    if (kind === 'sent') showFor(line, 'message', text, REQUESTED_MS);
    else showUntilNext(line, 'message', kind === 'pending' ? null : text);
  }

  async function request() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (symbol === '' || !local.destination) return;
    if (local.submitted === formKey()) {
      showUntilNext(line, 'message', `Already requested ${symbol}`);
      return;
    }
    const key = formKey();
    const sent = await gate.requestLocate({ symbol, quantity: quantity(), destination: local.destination }, say, {
      failed: (err) => {
        log.error('Locate request failed:', err);
        return failureText(err);
      },
    });
    if (sent && key === formKey()) local.submitted = key;
    renderForm();
  }

  // The outcome arrives later as "short-locate-update"; a refusal of the call itself is shown.
  function answer(cmd, id) {
    gate.answerLocate(cmd, id, (text, kind) => { if (kind === 'error' || kind === 'failed') showUntilNext(line, 'message', text); });
  }

  // A request's row, kept while the request is listed and rewritten where it changed: its Accept
  // and Decline are the same buttons from one update to the next, answering the request the row
  // shows.
  function makeRow() {
    const td = (cls) => h('td', { class: cls });
    const cells = { time: td('sl-time'), sym: td('sl-sym'), qty: td('num'), status: td('sl-status'), rate: td('sl-rate'), act: td('sl-act') };
    const r = { tr: h('tr', { class: 'sl-row' }, Object.values(cells)), cells, request: null, quoted: null };
    const answerOf = (cmd) => singleClick(() => answer(cmd, r.request.id));
    r.accept = h('button', { class: 'sl-accept', text: 'Accept', on: { click: answerOf('accept_short_locate') } });
    r.decline = h('button', { class: 'sl-decline', text: 'Decline', on: { click: answerOf('decline_short_locate') } });
    return r;
  }

  function updateRow(r, req) {
    r.request = req;
    setText(r.cells.time, locateClock(req.createdAt));
    setText(r.cells.sym, req.symbol ?? '');
    setProperty(r.cells.sym, 'title', req.symbol ?? '');
    setText(r.cells.qty, req.requestedQuantity ?? '');
    setText(r.cells.status, req.status ?? '');
    setClass(r.cells.status, `sl-status ${statusClass(req.status)}`);
    setText(r.cells.rate, req.quote ? fixedOr(req.quote.ratePerShare, 4, '-') : '-');
    const quoted = req.status === 'QUOTED';
    if (quoted !== r.quoted) {
      r.quoted = quoted;
      if (quoted) r.cells.act.replaceChildren(r.accept, r.decline);
      else r.cells.act.replaceChildren('-');
    }
    const busy = gate.busy(OrderGate.locateAnswerKey(req.id));
    setProperty(r.accept, 'disabled', busy);
    setProperty(r.decline, 'disabled', busy);
  }

  function makeDetail() {
    const cell = h('td', { colSpan: 6 });
    return { tr: h('tr', { class: 'sl-detail' }, cell), cell };
  }

  function updateDetail(r, q) {
    setText(r.cell, `Avail: ${q.availableQuantity ?? ''} | Cost: $${fixedOr(q.totalCost, 2, '')} | Expires: ${q.expiresAt ?? ''}`);
  }

  // A request's items: its row and, while it is quoted, the line with the quote.
  function itemsOf(req, i) {
    const id = req.id ?? `#${i}`;
    const out = [{ key: `request:${id}`, make: makeRow, update: (r) => updateRow(r, req) }];
    if (req.status === 'QUOTED' && req.quote && typeof req.quote === 'object') {
      out.push({ key: `quote:${id}`, make: makeDetail, update: (r) => updateDetail(r, req.quote) });
    }
    return out;
  }

  const tbody = h('tbody');
  const table = h('table', { class: 'sl-table' },
    h('colgroup', {}, ['c-time', 'c-sym', 'c-qty', 'c-status', 'c-rate', 'c-act'].map((c) => h('col', { class: c }))),
    h('thead', {}, h('tr', {}, ['TIME', 'SYM', 'QTY', 'STATUS', 'RATE', 'ACT'].map((t) => h('th', { text: t })))),
    tbody);
  const keyed = new KeyedRows(tbody);
  // While the pointer is over the list its rows keep their places, as in every table: a new quote
  // on top must not slide another quote's Accept under a click aimed a moment before (see
  // pointer_hold.js).
  const hold = holdRowsStill(list, () => renderList());
  let shownItems = [];

  function renderList() {
    const requests = Array.isArray(store.shortLocateRequests)
      ? store.shortLocateRequests.filter((r) => r && typeof r === 'object') : [];
    shownItems = heldItems(hold, shownItems, sortRequests(requests).flatMap(itemsOf));
    if (shownItems.length === 0) {
      keyed.clear();
      list.replaceChildren(h('div', { class: 'placeholder', text: 'No locate requests' }));
      return;
    }
    keyed.render(shownItems);
    if (list.firstChild !== table) list.replaceChildren(table);
  }

  const unwatchForm = store.watch(['shortLocateDestinations'], renderForm);
  const unwatchList = store.watch(['shortLocateRequests'], renderList);
  const unwatchGate = gate.watch(() => { renderForm(); renderList(); });
  renderForm();
  renderList();
  return {
    el,
    // A word from the window about a key pressed in it, on the message line for a while.
    tell: (text) => showFor(line, 'message', text, ORDER_ERROR_MS),
    destroy() {
      unwatchForm();
      unwatchList();
      unwatchGate();
      hold.destroy();
    },
  };
}
