// Time-and-sales rows: classification against the depth on screen and the per-frame merge.

// The list on screen and the buffer waiting for the next frame are both capped: a hidden
// window gets no animation frames, so an uncapped buffer would grow for as long as it is hidden.
export const TRADE_LIMIT = 200;

function known(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// The ask test comes first, so a print at a crossed bid and ask counts as a buy.
export function classifyTrade(price, depth) {
  if (depth && known(depth.best_ask) && price >= depth.best_ask) return 'buy';
  if (depth && known(depth.best_bid) && price <= depth.best_bid) return 'sell';
  return 'neutral';
}

export function tradeRow(print, depth) {
  const p = print ?? {};
  return { time: p.time, price: p.price, size: p.size, exchange: p.exchange, side: classifyTrade(p.price, depth) };
}

// Appends to the waiting buffer (arrival order), keeping only the newest TRADE_LIMIT rows:
// older ones could never reach the screen anyway.
export function bufferTrades(buffer, rows) {
  for (const row of rows.length > TRADE_LIMIT ? rows.slice(-TRADE_LIMIT) : rows) buffer.push(row);
  if (buffer.length > TRADE_LIMIT) buffer.splice(0, buffer.length - TRADE_LIMIT);
  return buffer;
}

// The new list shows the newest print at the top: the buffered block, newest first, above the
// rows already shown, cut to TRADE_LIMIT.
export function mergeTradeBlock(shown, buffer) {
  const block = buffer.slice(-TRADE_LIMIT).reverse();
  return block.concat(shown).slice(0, TRADE_LIMIT);
}
