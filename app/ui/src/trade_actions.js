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

function hotkeyTrade(binding, { store, bridge }) {
  const symbol = activeTarget(store);
  if (!symbol) return;
  const built = hotkeyOrder(binding, { symbol, depth: store.depthData, tradingState: store.tradingState });
  if (built.error) {
    showFor(store, 'orderError', built.error, NO_PRICE_MS);
    return;
  }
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
    const built = closeRequest(ctx, symbol, closingSide(position), fraction);
    if (built.error) {
      showFor(store, 'orderError', built.error, NO_PRICE_MS);
      return;
    }
    bridge.invoke('close_symbol_position', built.args)
      .catch((err) => showFor(store, 'orderError', String(err), ORDER_ERROR_MS));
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
