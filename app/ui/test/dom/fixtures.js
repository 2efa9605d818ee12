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
