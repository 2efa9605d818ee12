// The "Short Locates" window: a request form, the requests newest first with their quotes, and
// accept and decline for quoted requests. The lists live in the window's store.
import { h, setText, show } from './dom.js';
import { showFor, showUntilNext } from './messages.js';
import { OrderGate, failureText } from './order_gate.js';
import { holdRowsStill, singleClick } from './pointer_hold.js';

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
  // positive colour, a refusal or the broker's answer in the negative one.
  const line = {
    set message(text) {
      setText(messageEl, text ?? '');
      show(messageEl, text != null && text !== '');
      const bad = typeof text === 'string' && !/^(Already r|R)equested /.test(text);
      messageEl.className = `sl-message ${bad ? 'tone-negative' : 'tone-positive'}`;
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

  function actions(r) {
    if (r.status !== 'QUOTED') return h('td', { class: 'sl-act', text: '-' });
    const busy = gate.busy(OrderGate.locateAnswerKey(r.id));
    return h('td', { class: 'sl-act' },
      h('button', { class: 'sl-accept', text: 'Accept', disabled: busy, on: { click: singleClick(() => answer('accept_short_locate', r.id)) } }),
      h('button', { class: 'sl-decline', text: 'Decline', disabled: busy, on: { click: singleClick(() => answer('decline_short_locate', r.id)) } }));
  }

  function rows(r) {
    const out = [h('tr', { class: 'sl-row' },
      h('td', { class: 'sl-time', text: locateClock(r.createdAt) }),
      h('td', { class: 'sl-sym', text: r.symbol ?? '', title: r.symbol ?? '' }),
      h('td', { class: 'num', text: r.requestedQuantity ?? '' }),
      h('td', { class: `sl-status ${statusClass(r.status)}`, text: r.status ?? '' }),
      h('td', { class: 'sl-rate', text: r.quote ? fixedOr(r.quote.ratePerShare, 4, '-') : '-' }),
      actions(r))];
    if (r.status === 'QUOTED' && r.quote && typeof r.quote === 'object') {
      const q = r.quote;
      out.push(h('tr', { class: 'sl-detail' }, h('td', {
        colSpan: 6,
        text: `Avail: ${q.availableQuantity ?? ''} | Cost: $${fixedOr(q.totalCost, 2, '')} | Expires: ${q.expiresAt ?? ''}`,
      })));
    }
    return out;
  }

  const hold = holdRowsStill(list, () => renderList(), { hover: false });

  function renderList() {
    if (hold.held()) return;
    const requests = Array.isArray(store.shortLocateRequests)
      ? store.shortLocateRequests.filter((r) => r && typeof r === 'object') : [];
    if (requests.length === 0) {
      list.replaceChildren(h('div', { class: 'placeholder', text: 'No locate requests' }));
      return;
    }
    list.replaceChildren(h('table', { class: 'sl-table' },
      h('colgroup', {}, ['c-time', 'c-sym', 'c-qty', 'c-status', 'c-rate', 'c-act'].map((c) => h('col', { class: c }))),
      h('thead', {}, h('tr', {}, ['TIME', 'SYM', 'QTY', 'STATUS', 'RATE', 'ACT'].map((t) => h('th', { text: t })))),
      h('tbody', {}, sortRequests(requests).flatMap(rows))));
  }

  const unwatchForm = store.watch(['shortLocateDestinations'], renderForm);
  const unwatchList = store.watch(['shortLocateRequests'], renderList);
  const unwatchGate = gate.watch(() => { renderForm(); renderList(); });
  renderForm();
  renderList();
  return {
    el,
    destroy() {
      unwatchForm();
      unwatchList();
      unwatchGate();
      hold.destroy();
    },
  };
}
