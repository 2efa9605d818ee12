// The trade hotkeys of the main window. Every one of them goes out through the page's order gate
// (order_gate.js), which prices it from live data only and refuses what is already on its way.
import { closingSide } from './pricing.js';

function upper(v) {
  return typeof v === 'string' ? v.toUpperCase() : '';
}

function hotkeyTrade(binding, { gate, hotkeySay }) {
  gate.hotkeyOrder(binding, hotkeySay);
}

function hotkeyClose(fraction) {
  return (binding, { gate, store, hotkeySay }) => {
    const symbol = store.l2Symbol;
    const positions = Array.isArray(store.tradingState?.positions) ? store.tradingState.positions : [];
    const position = positions.find((p) => p && upper(p.symbol) === upper(symbol));
    gate.close(symbol, closingSide(position), fraction, hotkeySay);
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
