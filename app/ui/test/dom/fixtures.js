// Realistic payloads for the browser tests and screenshots.

export function depthPayload({ bid = 10.0, ask = 10.02, levels = 10, count = 4821 } = {}) {
  const codes = ['Q', 'N', 'P', 'Z', 'K', 'V', 'X'];
  const side = (best, step) => Array.from({ length: levels }, (_, i) => {
    const exchanges = codes.slice(0, 1 + ((i * 3) % 4)).map((c, j) => [c, 100 * (j + 1) + i * 37]);
    return {
      price: Number((best + step * i).toFixed(2)),
      total_size: exchanges.reduce((s, [, n]) => s + n, 0),
      exchanges,
    };
  });
  return {
    bids: side(bid, -0.01),
    asks: side(ask, 0.01),
    spread: Number((ask - bid).toFixed(4)),
    best_bid: bid,
    best_ask: ask,
    update_count: count,
    pressure: 1.24,
    pressure_z: 0.83,
    cum100: 312.5,
    cum20: 40,
    cum5: -12.25,
    upticks: 7,
    downticks: 3,
    total_volume: 2_531_400,
    vwap: 10.0137,
  };
}

// Milliseconds since midnight as the feed's time text.
function clock(ms) {
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor(ms / 60_000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  return `${two(h)}:${two(m)}:${two(s)}.${String(ms % 1000).padStart(3, '0')}`;
}

export function tradePrints(n, { start = 10.0 } = {}) {
  const exch = ['Q', 'N', 'P', 'D', 'Z'];
  return Array.from({ length: n }, (_, i) => ({
    time: clock(34_260_000 + i * 137),
    price: Number((start + ((i * 7) % 5 - 2) * 0.01).toFixed(2)),
    size: 100 * (1 + (i % 9)),
    exchange: exch[i % exch.length],
  }));
}

export const TRADING_STATE = {
  current_account: { id: 'ACC-1', accountCode: 'MARGIN1', paperMoney: false },
  accounts: [
    { id: 'ACC-1', accountCode: 'MARGIN1', paperMoney: false },
    { id: 'ACC-2', accountCode: 'PAPER7', paperMoney: true },
  ],
  metrics: { equity: 25340.12, stockBuyingPower: 101360.48, availableFunds: 5000, openPl: 152.3, dayClosedPl: -41.5 },
  positions: [],
  orders: [],
  instruments: [{ symbol: 'ACME', additionalFields: { 'IS_EASY_TO_BORROW': 'true' } }],
  prices: {},
  connected: true,
  status: 'Connected',
  short_locate_requests: [],
};

// A trading day: an opening fill, two closes, a working and a rejected order, and positions.
export const SESSION_ORDERS = [
  { orderChainId: 'ch-1001', instrument: 'ACME', side: 'BUY', type: 'MARKET', quantity: 100, filledQuantity: 100, averagePrice: 10.0, status: 'FILLED', transactionTime: '2024-05-01T13:31:02Z', legs: [{ positionEffect: 'OPENING' }] },
  { orderChainId: 'ch-1002', instrument: 'ACME', side: 'SELL', type: 'LIMIT', quantity: 60, limitPrice: 10.5, filledQuantity: 60, averagePrice: 10.5, status: 'FILLED', transactionTime: '2024-05-01T13:45:40Z', legs: [{ positionEffect: 'CLOSING' }] },
  { orderChainId: 'ch-1003', instrument: 'ACME', side: 'SELL', type: 'LIMIT', quantity: 50, limitPrice: 9.8, filledQuantity: 50, averagePrice: 9.8, status: 'FILLED', transactionTime: '2024-05-01T14:02:11Z', legs: [{ positionEffect: 'CLOSING' }] },
  { orderChainId: 'ch-1004', instrument: 'BOLT', side: 'BUY', type: 'LIMIT', quantity: 200, limitPrice: 4.12, filledQuantity: 0, status: 'WORKING', transactionTime: '2024-05-01T14:10:05Z', legs: [{ positionEffect: 'OPENING' }] },
  { orderChainId: 'ch-1005', instrument: 'CRANKSHAFT', side: 'SELL', type: 'STOP_LIMIT', quantity: 25, limitPrice: 51.2, status: 'REJECTED', rejectReason: 'Insufficient buying power for the requested short sale quantity', transactionTime: '2024-05-01T14:12:30Z' },
];

export const POSITIONS = [
  { symbol: 'ACME', quantity: 300, costBasis: 10.0137, cost: 3004.11 },
  { symbol: 'BOLT', quantity: -150, costBasis: 4.2, cost: -630 },
];

export const LOCATE_REQUESTS = [
  { id: 'L-3', symbol: 'ACME', requestedQuantity: 500, destination: 'LOCATE-A', status: 'QUOTED', createdAt: '2024-05-01T14:20:00Z', quote: { availableQuantity: 400, ratePerShare: 0.0125, totalCost: 5, expiresAt: '2024-05-01T14:25:00Z' } },
  { id: 'L-2', symbol: 'BOLT', requestedQuantity: 1000, destination: 'LOCATE-A', status: 'PENDING', createdAt: '2024-05-01T14:18:00Z', quote: null },
  { id: 'L-1', symbol: 'CRANKSHAFT', requestedQuantity: 200, destination: 'LOCATE-B', status: 'ACCEPTED', createdAt: '2024-05-01T14:01:00Z', quote: { availableQuantity: 200, ratePerShare: 0.031, totalCost: 6.2, expiresAt: '2024-05-01T14:06:00Z' } },
  { id: 'L-0', symbol: 'DYNAMO', requestedQuantity: 100, destination: 'LOCATE-B', status: 'DECLINED', createdAt: '2024-05-01T13:50:00Z', quote: null },
];

// A streaming book: 30 levels a side around a mid price that walks a cent or two per update and,
// every 25th update, jumps a whole book's width (every level's price changes at once). Sizes move
// on every update; each level is quoted on one to four venues.
export function streamingDepth(step, { levels = 30 } = {}) {
  const codes = ['Q', 'N', 'P', 'Z', 'K', 'V', 'X'];
  const jump = (Math.floor(step / 25) % 2) * 0.35;
  const mid = 50 + ((step * 7) % 5 - 2) * 0.01 + jump;
  const side = (best, dir) => Array.from({ length: levels }, (_, i) => {
    const venues = 1 + ((i + step) % 4);
    const exchanges = Array.from({ length: venues }, (_, j) => [codes[(i + j + step) % codes.length], 100 + ((i * 31 + j * 17 + step * 13) % 40) * 100]);
    return {
      price: Number((best + dir * 0.01 * i).toFixed(2)),
      total_size: exchanges.reduce((s, [, n]) => s + n, 0),
      exchanges,
    };
  });
  const bid = Number((mid - 0.01).toFixed(2));
  const ask = Number((mid + 0.01).toFixed(2));
  return {
    ...depthPayload({ bid, ask, levels: 0, count: 1000 + step }),
    bids: side(bid, -1),
    asks: side(ask, 1),
    upticks: step % 17,
    downticks: step % 13,
    total_volume: 1_000_000 + step * 5000,
  };
}

// One trades batch as the feed's trades task sends it when its buffer fills: 500 prints.
export function streamingPrints(step, { count = 500 } = {}) {
  return tradePrints(count, { start: 50 + (step % 5) * 0.01 }).map((p, i) => ({ ...p, time: `${p.time.slice(0, 9)}${String((step * 7 + i) % 1000).padStart(3, '0')}` }));
}

// A trader's day in the trading state, as one push carries it: `orders` working limit orders over
// `symbols` symbols, every symbol quoted (the quotes move on every step) and, every fifth step, one
// order partly filled further.
export function tradingDay(step, { orders = 300, symbols = 50 } = {}) {
  const names = Array.from({ length: symbols }, (_, i) => `Q${String(i).padStart(2, '0')}`);
  const prices = {};
  names.forEach((symbol, i) => {
    const bid = Number((20 + i + ((step * 7 + i) % 40) * 0.01).toFixed(2));
    prices[symbol] = { symbol, bid, ask: Number((bid + 0.01).toFixed(2)), last: bid, timestamp: 1714570000000 + step * 100, volume: null };
  });
  const filling = Math.floor(step / 5) % orders;
  const list = Array.from({ length: orders }, (_, i) => {
    const instrument = names[i % symbols];
    const quantity = 100 + (i % 7) * 100;
    const filled = i === filling ? Math.min(quantity - 100, 100 * (1 + (step % 3))) : 0;
    const limitPrice = Number((20 + (i % symbols) + (i % 30) * 0.01).toFixed(2));
    return {
      account: 'ACC-1', orderId: String(900000 + i), orderCode: null, version: 1 + (i === filling ? step : 0),
      clientOrderId: null, actionCode: null, legCount: null, type: 'LIMIT', instrument, status: 'WORKING',
      finalStatus: false, side: i % 2 ? 'SELL' : 'BUY', tif: 'DAY',
      legs: [{ instrument, positionEffect: 'OPENING', price: limitPrice, legRatio: 1, quantity, filledQuantity: filled, remainingQuantity: quantity - filled, averagePrice: null }],
      issueTime: '2024-05-01T13:30:00Z', transactionTime: null, orderChainId: `chain-${900000 + i}`, quantity, limitPrice,
      averagePrice: filled ? limitPrice : null, filledQuantity: filled, remainingQuantity: quantity - filled, rejectReason: null, timeInForce: 'DAY',
    };
  });
  return { ...TRADING_STATE, orders: list, prices, instruments: names.map((symbol) => ({ symbol, additionalFields: {} })) };
}

// A working limit buy of 10 of the symbol `id` names, placed at 14:`minute` on 1 May 2024.
export function workingOrder(id, minute, extra = {}) {
  const time = `2024-05-01T14:${String(minute).padStart(2, '0')}:00Z`;
  return {
    orderChainId: id, orderId: id, account: 'ACC-1', instrument: id.toUpperCase(), side: 'BUY', type: 'LIMIT', quantity: 10,
    limitPrice: 5, status: 'WORKING', issueTime: time, transactionTime: time, ...extra,
  };
}
