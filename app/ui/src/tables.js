// The positions table with its close buttons and the session orders table with realised profit or
// loss, cancel buttons and, in the "Positions & Orders" window, resizable columns.
import { h, setClass, setProperty, setText, show } from './dom.js';
import { formatPrice, formatQuantity, formatSigned } from './formats.js';
import { orderClock, orderRows } from './orders.js';
import { OrderGate, orderText } from './order_gate.js';
import { OUTCOME_UNKNOWN, isOutcomeUnknown, isUnknownRequest } from './store.js';
import { holdRowsStill, singleClick } from './pointer_hold.js';
import { closingSide } from './pricing.js';
import { columnFitter } from './column_fit.js';
import { KeyedRows, WindowedRows, heldItems, liveClass, liveText } from './rows.js';

export const ORDER_COLUMN_WIDTHS = [64, 40, 50, 52, 60, 60, 64, 72, 80, 48];
// The "Positions & Orders" window opens 420 px wide: its table starts at widths that fit there
// whole, Cancel included (in its smaller type, see style.css), so that no column starts off-screen.
// A figure or status wider than its column widens it (the table then scrolls sideways); long
// symbols and order types end in an ellipsis with the full text as the cell's tooltip. Dragging a
// column's edge still widens it.
export const PANEL_ORDER_COLUMN_WIDTHS = [40, 28, 34, 28, 40, 40, 40, 54, 64, 46];
export const MIN_COLUMN_WIDTH = 30;
// The least room of a position's figure column; a wider figure widens it.
const POSITION_FIGURE_WIDTH = 64;

function isNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function header(title, ...extra) {
  return h('div', { class: 'pane-header' }, h('span', { class: 'pane-title', text: title }), ...extra);
}

function placeholder(text) {
  return h('div', { class: 'placeholder', text });
}

// The mark of a table whose rows are those of a connection that is gone, kept in their places
// while the pointer is over them (see heldItems): its header says they are not live, and the pane
// is dimmed until they go.
function staleMark(pane, headerEl) {
  const note = h('span', { class: 'stale-note', text: 'Not connected — not live' });
  headerEl.append(note);
  return (drawn, connected) => {
    const stale = !connected && drawn.some((it) => it.leaving);
    show(note, stale);
    pane.classList.toggle('not-live', stale);
  };
}

function signTone(value, zeroPositive) {
  if (!isNumber(value)) return '';
  if (value > 0 || (zeroPositive && value === 0)) return 'tone-positive';
  return value < 0 ? 'tone-negative' : '';
}

export function PositionsTable(ctx) {
  const { store, gate, say, holdArea } = ctx;
  const body = h('div', { class: 'table-scroll' });
  const head = header('Positions');
  const el = h('div', { class: 'pane positions-pane' }, head, body);
  const markStale = staleMark(el, head);
  // `holdArea`: where the pointer holds these rows still (the table itself unless the window says).
  const hold = holdRowsStill(holdArea ?? body, () => render());
  const unwatchGate = gate.watch(() => render());

  function close(position) {
    const symbol = typeof position.symbol === 'string' ? position.symbol : '';
    gate.close(symbol, closingSide(position), 1, say);
  }

  const tbody = h('tbody');
  const cols = [h('col'), h('col'), h('col'), h('col'), h('col', { class: 'act-col' })];
  const table = h('table', { class: 'positions' },
    h('colgroup', {}, cols),
    h('thead', {}, h('tr', {},
      h('th', { text: 'Symbol' }), h('th', { class: 'num', text: 'Qty' }), h('th', { class: 'num', text: 'Avg' }),
      h('th', { class: 'num', text: 'Cost' }), h('th'))),
    tbody);
  const keyed = new KeyedRows(tbody);
  // The quantity, average and cost read whole (see column_fit.js); the symbol takes the room left.
  const widths = [0, POSITION_FIGURE_WIDTH, POSITION_FIGURE_WIDTH, POSITION_FIGURE_WIDTH, 0];
  const fit = columnFitter({
    widths, held: () => hold.held(),
    apply: () => widths.forEach((w, i) => { if (w > 0) cols[i].style.width = `${w}px`; }),
    cellOf: (i) => [...tbody.rows].find((tr) => tr.cells.length === cols.length)?.cells[i],
  });

  // A position's row, kept while the position is listed and rewritten where it changed; its close
  // button closes the position as the row shows it now.
  function makeRow() {
    const td = (cls) => h('td', { class: cls });
    const cells = { sym: td('sym'), qty: td('num'), avg: td('num'), cost: td('num'), act: td('act') };
    const r = { tr: h('tr', {}, Object.values(cells)), cells, position: null };
    r.text = { sym: liveText(cells.sym), qty: liveText(cells.qty), avg: liveText(cells.avg), cost: liveText(cells.cost) };
    r.qtyClass = liveClass(cells.qty);
    r.button = h('button', { class: 'row-btn close-btn', text: 'X', title: 'Close position',
      on: { click: singleClick(() => close(r.position)) } });
    cells.act.append(r.button);
    return r;
  }

  function updateRow(r, p) {
    r.position = p;
    const symbol = typeof p.symbol === 'string' ? p.symbol : '';
    r.text.sym(p.symbol ?? '--');
    setProperty(r.cells.sym, 'title', p.symbol ?? '');
    r.qtyClass(`num ${signTone(p.quantity, false)}`);
    const figures = { qty: formatQuantity(p.quantity), avg: formatPrice(p.costBasis), cost: formatPrice(p.cost) };
    for (const [i, [name, text]] of Object.entries(figures).entries()) {
      r.text[name](text);
      fit.note(i + 1, text);
    }
    setClass(r.button, `row-btn close-btn${gate.busy(OrderGate.closeKey(symbol)) ? ' busy' : ''}`);
  }

  const emptyItem = {
    key: 'empty',
    make: () => ({ tr: h('tr', {}, h('td', { class: 'empty', colSpan: 5, text: 'No positions' })) }),
    update: () => {},
  };

  let shownItems = [];
  function render() {
    const state = store.tradingState;
    const connected = Boolean(store.brokerConnected && state);
    const positions = connected && Array.isArray(state.positions) ? state.positions.filter((p) => p && typeof p === 'object') : [];
    const items = positions.map((p, i) => ({ key: `position:${p.positionKey?.positionCode ?? p.symbol ?? i}`, make: makeRow,
      update: (r) => updateRow(r, p) }));
    if (connected && items.length === 0) items.push(emptyItem);
    // Under the pointer the rows shown keep their places, a lost connection's too (see pointer_hold.js).
    shownItems = heldItems(hold, shownItems, items);
    markStale(shownItems, connected);
    if (shownItems.length === 0) {
      keyed.clear();
      body.replaceChildren(placeholder('Connect to view positions'));
      return;
    }
    keyed.render(shownItems);
    if (body.firstChild !== table) body.replaceChildren(table);
    fit.flush();
  }

  const unwatch = store.watch(['brokerConnected', 'tradingState'], render);
  render();
  return { el, destroy() { unwatch(); unwatchGate(); hold.destroy(); } };
}

const ORDER_HEADERS = ['Symbol', 'Side', 'Type', 'Qty', 'Limit', 'Fill', 'P&L', 'Status', 'Time', ''];
const NUMERIC = new Set(['Qty', 'Limit', 'Fill', 'P&L']);
// The columns that grow to hold their texts whole, by the name of the row's cell.
const FITTED = { qty: 3, limit: 4, fill: 5, pnl: 6, status: 7, time: 8 };
const STATUSES_SHOWN = ['PENDING', 'WORKING', 'PARTIALLY_FILLED', 'FILLED', 'COMPLETED', 'CANCELLED', 'REJECTED', 'EXPIRED'];

// Column widths of the resizable table: each of the first nine header cells has a handle at its
// right edge; dragging it moves that column's edge with the pointer, never below the minimum.
function resizableColumns(widths, apply, headers) {
  let drag = null;
  const end = () => {
    if (!drag) return;
    window.removeEventListener('mousemove', drag.move);
    window.removeEventListener('mouseup', end);
    document.body.style.cursor = drag.cursor;
    drag.handle.classList.remove('active');
    drag = null;
  };
  headers.slice(0, widths.length - 1).forEach((th, i) => {
    const handle = h('span', { class: 'col-handle' });
    th.append(handle);
    handle.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      end();
      const origin = e.clientX;
      const start = widths[i];
      drag = {
        handle,
        cursor: document.body.style.cursor,
        move: (ev) => { widths[i] = Math.max(MIN_COLUMN_WIDTH, start + (ev.clientX - origin)); apply(); },
      };
      handle.classList.add('active');
      document.body.style.cursor = 'col-resize';
      window.addEventListener('mousemove', drag.move);
      window.addEventListener('mouseup', end);
    });
  });
  return { destroy: end };
}

function unknownOf(state) {
  return Array.isArray(state?.orders) ? state.orders.filter(isUnknownRequest) : [];
}

export function OrdersTable(ctx) {
  const { store, gate, say, resizable = false, holdArea } = ctx;
  const count = h('span', { class: 'faint order-count' });
  const body = h('div', { class: 'table-scroll' });
  const head = header('Orders', count);
  const el = h('div', { class: 'pane orders-pane' }, head, body);
  const markStale = staleMark(el, head);

  const cols = ORDER_COLUMN_WIDTHS.map(() => h('col'));
  const headers = ORDER_HEADERS.map((t) => h('th', { class: NUMERIC.has(t) ? 'num' : '', text: t }));
  const thead = h('thead', {}, h('tr', {}, headers));
  const tbody = h('tbody');
  const tfoot = h('tfoot');
  const table = h('table', { class: resizable ? 'orders resizable' : 'orders' },
    h('colgroup', {}, cols), thead, tbody, tfoot);
  const widths = [...(resizable ? PANEL_ORDER_COLUMN_WIDTHS : ORDER_COLUMN_WIDTHS)];
  const applyWidths = () => {
    cols.forEach((col, i) => { col.style.width = `${widths[i]}px`; });
    if (resizable) table.style.width = `${widths.reduce((a, b) => a + b, 0)}px`;
  };
  applyWidths();
  const columns = resizable ? resizableColumns(widths, applyWidths, headers) : null;
  // The figures, the status and the time are read whole (see column_fit.js); a symbol or an order
  // type ends in an ellipsis, whole in its tooltip.
  const fit = columnFitter({
    widths, apply: applyWidths, held: () => hold.held(),
    cellOf: (i) => [...tbody.rows].find((tr) => tr.cells.length === ORDER_HEADERS.length)?.cells[i],
  });

  // The statuses an order moves through while the trader may be aiming at it: the main window's
  // status column holds the widest of them from the start, so a change confirmed under the pointer
  // reads whole at once (the column does not grow while a row is aimed at). The Positions & Orders
  // window keeps its narrow columns; a status that does not fit is whole in the cell's tooltip.
  if (!resizable) {
    for (const status of STATUSES_SHOWN) fit.note(FITTED.status, status);
    fit.note(FITTED.status, OUTCOME_UNKNOWN, true);
  }

  function cancel(chainId, order) {
    gate.cancel(chainId, say, { what: orderText({
      side: order.side ?? '', quantity: formatQuantity(order.quantity), symbol: order.instrument ?? '',
      orderType: order.type ?? '', price: order.limitPrice == null ? null : formatPrice(order.limitPrice),
    }) });
  }

  // One row of the table, made once per order and rewritten in place: only the texts, classes and
  // buttons that changed are touched, and an unchanged row is left alone.
  function makeRow() {
    const td = (cls) => h('td', { class: cls });
    const cells = {
      sym: td('sym'), side: td(''), type: td('type'), qty: td('num'), limit: td('num'), fill: td('num'),
      pnl: td('num pnl'), status: td('status'), time: td('time'), act: td('act'),
    };
    const tr = h('tr', {}, Object.values(cells));
    const text = Object.fromEntries(Object.entries(cells).map(([name, cell]) => [name, liveText(cell)]));
    return { tr, cells, text, trClass: liveClass(tr), sideClass: liveClass(cells.side), pnlClass: liveClass(cells.pnl),
      reason: null, button: null, chainId: null };
  }

  function updateRow(r, { order: o, pnl, final, unknown = false }) {
    // The state restates every order several times a second, each as the record the session map
    // already holds: such a row shows what it showed, and only its button may have changed.
    if (r.order !== o || r.pnl !== pnl || r.final !== final || r.unknown !== unknown) {
      writeRow(r, o, pnl, final, unknown);
      Object.assign(r, { order: o, pnl, final, unknown });
    }
    if (r.button) setClass(r.button, `row-btn cancel-btn${gate.busy(OrderGate.cancelKey(r.chainId)) ? ' busy' : ''}`);
  }

  function writeRow(r, o, pnl, final, unknown) {
    const side = o.side ?? '--';
    const outcomeUnknown = unknown || isOutcomeUnknown(o);
    r.trClass(outcomeUnknown ? 'outcome-unknown' : final ? 'final' : '');
    r.text.sym(o.instrument ?? '--');
    setProperty(r.cells.sym, 'title', o.instrument ?? '');
    r.sideClass(side === 'BUY' ? 'side-buy' : side === 'SELL' ? 'side-sell' : '');
    r.text.side(side);
    r.text.type(o.type ?? '--');
    setProperty(r.cells.type, 'title', o.type ?? '');
    const texts = {
      qty: formatQuantity(o.quantity), limit: formatPrice(o.limitPrice), fill: formatPrice(o.averagePrice),
      pnl: pnl == null ? '--' : formatSigned(pnl), status: o.status ?? '--', time: orderClock(o),
    };
    const withReason = o.status === 'REJECTED' || isOutcomeUnknown(o);
    const reason = withReason && typeof o.rejectReason === 'string' && o.rejectReason !== '' ? o.rejectReason : null;
    for (const [name, text] of Object.entries(texts)) {
      r.text[name](text);
      // A status followed by its reason keeps room for the ellipsis that ends the reason, which
      // would otherwise be taken from the status; an order of unknown outcome has its status in bold.
      const fitted = name === 'status' && reason != null && !resizable ? `${text} …` : String(text);
      fit.note(FITTED[name], fitted, name === 'status' && outcomeUnknown);
    }
    r.pnlClass(`num pnl ${signTone(pnl, true)}`);
    // The reason shares the status's line (see style.css); the cell's tooltip holds both whole.
    setProperty(r.cells.status, 'title', reason == null ? (o.status ?? '') : `${o.status}: ${reason}`);
    if (reason == null) {
      r.reason?.remove();
      r.reason = null;
    } else {
      if (!r.reason) r.cells.status.append(r.reason = h('span', { class: 'reject-reason' }));
      setText(r.reason, reason);
    }
    const chainId = !final && typeof o.orderChainId === 'string' && o.orderChainId !== '' ? o.orderChainId : null;
    if (chainId !== r.chainId) {
      r.button?.remove();
      r.button = chainId ? h('button', {
        class: 'row-btn cancel-btn', text: 'Cancel', on: { click: singleClick(() => cancel(chainId, r.order)) },
      }) : null;
      if (r.button) r.cells.act.append(r.button);
      r.chainId = chainId;
    }
  }

  // Only the rows in view exist: laying out a few hundred rows each time one of them changed
  // cost the page more than all else it does while the market streams.
  const keyed = new WindowedRows({ scroller: body, thead, tbody, tfoot, columns: ORDER_HEADERS.length });
  const orderItem = (data, key) => ({ key, make: makeRow, update: (r) => updateRow(r, data) });
  const emptyItem = {
    key: 'empty',
    make: () => ({ tr: h('tr', {}, h('td', { class: 'empty', colSpan: ORDER_HEADERS.length, text: 'No orders' })) }),
    update: () => {},
  };

  function render() {
    const state = store.tradingState;
    // Requests whose outcome is unknown come with the state's orders, after the connection's own;
    // they carry no order id, so they have no Cancel and are never merged with an order.
    const unknown = unknownOf(state);
    shown = stateShown(state, unknown);
    const connected = Boolean(store.brokerConnected && state);
    // Requests of unknown outcome stay listed when the connection is gone: that is when they matter.
    const rows = orderRows(connected ? store.sessionOrders : new Map(), unknown);
    const items = rows.map((r) => orderItem(r, r.unknown ? r.key : `order:${r.key}`));
    if (connected && rows.length === unknown.length) items.push(emptyItem);
    // Under the pointer the rows shown keep their places, a lost connection's too; the others wait
    // (see pointer_hold.js).
    const drawn = heldItems(hold, keyed.items ?? [], items);
    markStale(drawn, connected);
    setText(count, connected || unknown.length > 0 ? String(rows.length) : '');
    if (drawn.length === 0) {
      keyed.clear();
      body.replaceChildren(placeholder('Connect to view orders'));
      return;
    }
    keyed.renderKeyed(drawn);
    if (body.firstChild !== table) body.replaceChildren(table);
    fit.flush();
  }

  // The session map takes the state's orders only while a table exists to show them.
  const merge = () => store.takeConnectionOrders(store.tradingState?.orders);
  const unwatchMerge = store.watch(['tradingState'], merge);
  // The trading state is pushed several times a second, mostly for new quotes. Of it the table
  // shows only whether there is one and its requests of unknown outcome (the orders it restates
  // come through the session map), so a push that leaves those as they were leaves the table alone.
  let shown = null;
  const stateShown = (state, unknown) => `${state ? 1 : 0}${JSON.stringify(unknown)}`;
  const stateChanged = () => {
    const state = store.tradingState;
    if (stateShown(state, unknownOf(state)) !== shown) render();
  };
  const unwatch = store.watch(['brokerConnected', 'sessionOrders'], render);
  const unwatchState = store.watch(['tradingState'], stateChanged);
  const hold = holdRowsStill(holdArea ?? body, () => render());
  const unwatchGate = gate.watch(() => render());
  merge();
  render();
  return {
    el,
    destroy() {
      unwatchMerge(); unwatch(); unwatchState(); unwatchGate(); hold.destroy(); columns?.destroy(); keyed.destroy();
    },
  };
}
