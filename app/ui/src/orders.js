// The session orders list: which orders are final, the rows newest first, and the realised profit
// or loss of each closing fill matched first-in first-out against the session's opening fills.
import { orderKey, orderTime, timeMs } from './store.js';

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

// A lot smaller than this is what float subtraction leaves of a fully matched one.
const LOT_DUST = 0.01;

export function isFinal(order) {
  return FINAL_STATUSES.has(order?.status);
}

function isNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function positionEffect(order) {
  const legs = order?.legs;
  return Array.isArray(legs) && legs.length > 0 ? legs[0]?.positionEffect : undefined;
}

function filledQuantity(order) {
  return isNumber(order?.filledQuantity) ? Math.abs(order.filledQuantity) : 0;
}

// A fill that counts: an instrument, an average price, a quantity and a final status.
function isCountedFill(order, effect) {
  return typeof order?.instrument === 'string' && order.instrument !== ''
    && positionEffect(order) === effect
    && isNumber(order.averagePrice)
    && filledQuantity(order) !== 0
    && isFinal(order);
}

// Stable sort on the order time as text, oldest first.
function oldestFirst(orders) {
  return orders.map((o, i) => [o, i]).sort(([a, i], [b, j]) => {
    const ta = orderTime(a);
    const tb = orderTime(b);
    if (ta !== tb) return ta < tb ? -1 : 1;
    return i - j;
  }).map(([o]) => o);
}

// order key -> realised profit or loss, for the closing orders that found opening lots. Every
// opening fill is queued before any close is matched; the closing order's side sets the sign.
export function fifoPnl(orders) {
  const sorted = oldestFirst(orders);
  const queues = new Map();
  for (const o of sorted) {
    if (!isCountedFill(o, 'OPENING')) continue;
    if (!queues.has(o.instrument)) queues.set(o.instrument, []);
    queues.get(o.instrument).push({ price: o.averagePrice, remaining: filledQuantity(o) });
  }
  const result = new Map();
  for (const o of sorted) {
    if (!isCountedFill(o, 'CLOSING')) continue;
    const queue = queues.get(o.instrument);
    if (!queue || queue.length === 0) continue;
    let left = filledQuantity(o);
    let pnl = 0;
    while (left > 0 && queue.length > 0) {
      const lot = queue[0];
      const q = Math.min(left, lot.remaining);
      pnl += o.side === 'BUY' ? (lot.price - o.averagePrice) * q : (o.averagePrice - lot.price) * q;
      lot.remaining -= q;
      left -= q;
      if (lot.remaining < LOT_DUST) queue.shift();
    }
    result.set(orderKey(o), pnl);
  }
  return result;
}

// When an order was made, as the session map fixed it (see AppStore.mergeOrders), else its time of
// issue; orders of no known time sort as the oldest.
function createdAt(order) {
  return order?._createdAt ?? timeMs(order?.issueTime) ?? timeMs(orderTime(order)) ?? -Infinity;
}

// A broker's order number, where it is one: orders made at one time (or at none known) are placed
// by it, so that every window lists them alike whatever order it heard of them in.
function orderNumber(order) {
  const n = Number(order?.orderId);
  return order?.orderId != null && Number.isFinite(n) ? n : -Infinity;
}

// A request of unknown outcome has no id: what it asked and when it left name its row.
function requestKey(request) {
  const r = request ?? {};
  return `unknown:${JSON.stringify([r.transactionTime, r.instrument, r.side, r.type, r.quantity, r.limitPrice, r.rejectReason])}`;
}

// Rows of the orders table from the session map and the requests of unknown outcome: newest made
// first, each with its profit or loss (null for none) and whether its status is final. A status
// change, a cancel or a fill never moves a row: only the time the order was made places it. A
// request is placed by when it left, which is when the order it becomes was made: once the broker
// lists that order, the order's row stands where the request's stood.
export function orderRows(sessionOrders, requests = []) {
  const orders = [...sessionOrders.values()];
  const pnl = fifoPnl(orders);
  const rows = orders.map((order) => {
    const key = orderKey(order);
    return { key, order, pnl: pnl.has(key) ? pnl.get(key) : null, final: isFinal(order) };
  });
  for (const order of requests) rows.push({ key: requestKey(order), order, pnl: null, final: false, unknown: true });
  const made = rows.map((r, i) => [r, r.unknown ? timeMs(orderTime(r.order)) ?? -Infinity : createdAt(r.order), orderNumber(r.order), i])
    .sort(([, a, n, i], [, b, m, j]) => (a !== b ? a - b : n !== m ? n - m : i - j));
  return made.map(([r]) => r).reverse();
}

// The order time as a local time of day, or "--" when it is missing or not a date. A text of
// digits alone is read as epoch milliseconds.
export function orderClock(order, format = (d) => d.toLocaleTimeString()) {
  const text = orderTime(order);
  if (text === '') return '--';
  const date = /^\d+$/.test(text) ? new Date(Number(text)) : new Date(text);
  return Number.isNaN(date.getTime()) ? '--' : format(date);
}
