// The trade hotkeys of the main window and the close requests that the positions tables share.
import { NO_PRICE_MS, ORDER_ERROR_MS, showFor, showUntilNext } from './messages.js';
import { NO_CLOSE_PRICE, closePrice, closingSide, hotkeyOrder } from './pricing.js';

function upper(v) {
  return typeof v === 'string' ? v.toUpperCase() : '';
}

// The close_symbol_position arguments for a symbol, priced by the window's close settings, or the
// reason it cannot go out. A limit close with no price is refused rather than sent at market.
export function closeRequest({ store, view }, symbol, side, fraction) {
  const { price, missing } = closePrice(side, symbol, {
    closeOrderType: view.closeOrderType,
    closeOffset: view.closeOffset,
    activeSymbol: store.l2Symbol,
    depth: store.depthData,
    tradingState: store.tradingState,
  });
  if (missing) return { error: NO_CLOSE_PRICE };
  return { args: { symbol, fraction, price } };
}

function activeTarget(store) {
  return store.brokerConnected && store.l2Symbol ? store.l2Symbol : null;
}

// Why a hotkey may not take its price from the book or the quote now, or null when it may: the
// symbol just entered has no data of its own yet, or the market data of the symbol on screen is
// not live. A market order or a close at market needs no price and is never held back.
export function staleBookReason(store, what) {
  const symbol = upper(store.l2Symbol);
  if (store.awaitingSymbol != null) return `No data yet for ${upper(store.awaitingSymbol)} — ${what} not sent`;
  if (!store.marketDataLive) return `${symbol} book not live — ${what} not sent`;
  return null;
}

function refuse(store, text) {
  showFor(store, 'orderError', text, NO_PRICE_MS);
}

function hotkeyTrade(binding, { store, bridge }) {
  const symbol = activeTarget(store);
  if (!symbol) return;
  if (String(binding?.action ?? '').startsWith('limit')) {
    const stale = staleBookReason(store, 'LIMIT order');
    if (stale) return refuse(store, stale);
  }
  const built = hotkeyOrder(binding, { symbol, depth: store.depthData, tradingState: store.tradingState });
  if (built.error) return refuse(store, built.error);
  bridge.invoke('place_order', built.args).then(
    () => showUntilNext(store, 'orderError', null),
    (err) => showFor(store, 'orderError', String(err), ORDER_ERROR_MS),
  );
}

function hotkeyClose(fraction) {
  return (binding, ctx) => {
    const { store, bridge } = ctx;
    const symbol = activeTarget(store);
    if (!symbol) return;
    const positions = Array.isArray(store.tradingState?.positions) ? store.tradingState.positions : [];
    const position = positions.find((p) => p && upper(p.symbol) === upper(symbol));
    if (ctx.view.closeOrderType === 'limit') {
      const stale = staleBookReason(store, 'LIMIT close');
      if (stale) return refuse(store, stale);
    }
    const built = closeRequest(ctx, symbol, closingSide(position), fraction);
    if (built.error) return refuse(store, built.error);
    bridge.invoke('close_symbol_position', built.args).then(
      () => showUntilNext(store, 'orderError', null),
      (err) => showFor(store, 'orderError', String(err), ORDER_ERROR_MS),
    );
  };
}

export const tradeActions = {
  limit_buy: hotkeyTrade,
  limit_sell: hotkeyTrade,
  market_buy: hotkeyTrade,
  market_sell: hotkeyTrade,
  close_position: hotkeyClose(1),
  close_half: hotkeyClose(0.5),
};
