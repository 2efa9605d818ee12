// Prices of the orders the page builds itself: the limit price of a trade hotkey and the price of
// a position close. Both start from the top of the book (the depth shown, else the broker's quote)
// and are rounded to a price the exchange accepts, so an offset of 0.02 from 10.05 goes out as
// 10.03 and not as 10.030000000000001.

function isNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function upper(v) {
  return typeof v === 'string' ? v.toUpperCase() : '';
}

// Decimal places of an increment such as 0.01 or 0.0005, for removing binary noise after rounding.
function decimalsOf(step) {
  for (let d = 0; d <= 10; d++) {
    if (Math.abs(Math.round(step * 10 ** d) - step * 10 ** d) < 1e-9) return d;
  }
  return 10;
}

// The instrument's price increment when the trading state knows one for the symbol.
export function priceIncrement(tradingState, symbol) {
  const instruments = tradingState?.instruments;
  if (!Array.isArray(instruments)) return null;
  const wanted = upper(symbol);
  const instrument = instruments.find((i) => i && upper(i.symbol) === wanted);
  const step = instrument?.priceIncrement;
  return isNumber(step) && step > 0 ? step : null;
}

// Rounds to the nearest multiple of the increment; without one, to cents from 1.00 up and to
// hundredths of a cent below (sub-dollar stocks trade in 0.0001 steps).
export function roundPrice(price, increment) {
  if (!isNumber(price)) return null;
  const step = isNumber(increment) && increment > 0 ? increment : (Math.abs(price) >= 1 ? 0.01 : 0.0001);
  const rounded = Math.round(price / step) * step;
  return Number(rounded.toFixed(decimalsOf(step)));
}

function quoteOf(tradingState, symbol) {
  const prices = tradingState?.prices;
  if (!prices || typeof prices !== 'object') return null;
  const wanted = upper(symbol);
  return Object.hasOwn(prices, wanted) ? prices[wanted] : null;
}

// Best bid and ask of a symbol: the depth shown belongs to the active symbol only; every symbol can
// fall back to the quote in the trading state.
export function topOfBook({ symbol, activeSymbol, depth, tradingState }) {
  const quote = quoteOf(tradingState, symbol);
  const isActive = activeSymbol != null && upper(symbol) === upper(activeSymbol);
  // A bid or ask of 0 or below is no price to start from.
  const usable = (v) => isNumber(v) && v > 0;
  const pick = (fromDepth, fromQuote) => {
    if (isActive && usable(fromDepth)) return fromDepth;
    return usable(fromQuote) ? fromQuote : null;
  };
  return { bid: pick(depth?.best_bid, quote?.bid), ask: pick(depth?.best_ask, quote?.ask) };
}

function offsetOf(value) {
  return isNumber(value) ? value : 0;
}

// The side of the book a limit's price starts from: a limit buy joins the bid and a limit sell the
// ask; a close crosses the book (`crossing`), a buy taking the ask and a sell the bid.
export function bookSide(side, crossing) {
  return (side === 'BUY') === crossing ? 'ask' : 'bid';
}

// The side of a trade hotkey's order.
export function hotkeySide(binding) {
  return String(binding?.action ?? '').includes('buy') ? 'BUY' : 'SELL';
}

// The place_order arguments of a trade hotkey, or the message to show instead.
// A limit buy joins the bid moved up by the offset, a limit sell the ask moved down by it.
export function hotkeyOrder(binding, { symbol, depth, tradingState }) {
  const action = String(binding?.action ?? '');
  const side = hotkeySide(binding);
  const orderType = action.startsWith('limit') ? 'LIMIT' : 'MARKET';
  const quantity = binding?.quantity ?? 1;
  const args = { symbol, side, orderType, quantity };
  if (orderType === 'LIMIT') {
    const { bid, ask } = topOfBook({ symbol, activeSymbol: symbol, depth, tradingState });
    const offset = offsetOf(binding?.price_offset);
    const base = side === 'BUY' ? bid : ask;
    if (base == null) return { error: 'No price data available for LIMIT order' };
    args.price = roundPrice(side === 'BUY' ? base + offset : base - offset, priceIncrement(tradingState, symbol));
  }
  args.stopPrice = null;
  args.tif = 'DAY';
  return { args };
}

// The side of the order that closes a position: sell a long, buy anything else.
export function closingSide(position) {
  return isNumber(position?.quantity) && position.quantity > 0 ? 'SELL' : 'BUY';
}

// The price of a close, or null for a market close. A limit close crosses the book: a buy takes the
// ask moved up by the offset, a sell the bid moved down by it. A limit close without any price is
// marked `missing` so the caller refuses it instead of letting it go out at market.
export function closePrice(side, symbol, { closeOrderType, closeOffset, activeSymbol, depth, tradingState }) {
  if (closeOrderType !== 'limit') return { price: null };
  const { bid, ask } = topOfBook({ symbol, activeSymbol, depth, tradingState });
  const base = side === 'BUY' ? ask : bid;
  if (base == null) return { price: null, missing: true };
  const offset = offsetOf(closeOffset);
  return { price: roundPrice(side === 'BUY' ? base + offset : base - offset, priceIncrement(tradingState, symbol)) };
}

