// Root views of the two panel windows. Their tables and forms are parts (see parts.js); this
// module holds their frames and start-up.
import { h } from './dom.js';

// "Positions & Orders": positions above orders, with the trading state asked for at start
// because the main-window-only "state-update" events never reach this window before it opens.
export function PositionsOrdersView({ store, bridge, parts }) {
  const view = { closeOrderType: 'limit', closeOffset: 0 };
  const ctx = { store, bridge, view, resizable: true };
  const positions = parts.positionsTable(ctx);
  const orders = parts.ordersTable(ctx);
  const el = h('div', { class: 'detached-view' },
    h('div', { class: 'pane-slot' }, positions.el),
    h('div', { class: 'pane-slot fill' }, orders.el));

  async function start() {
    store.initListeners('detached');
    try {
      const result = await bridge.invoke('get_trading_state');
      store.brokerConnected = result?.connected === true;
      store.brokerAccount = result?.account ?? null;
      if (result?.state != null) store.tradingState = result.state;
    } catch {
      // the tables stay empty until the next event
    }
    try {
      const orderList = await bridge.invoke('get_session_orders');
      if (Array.isArray(orderList) && orderList.length > 0) store.mergeOrders(orderList);
    } catch {
      // no logged orders to show
    }
    try {
      const s = await bridge.invoke('get_order_settings');
      view.closeOrderType = s?.close_order_type ?? 'limit';
      view.closeOffset = s?.close_price_offset ?? 0;
    } catch {
      // defaults stay
    }
  }

  return { el, view, started: start(), destroy() { positions.destroy(); orders.destroy(); } };
}

export function ShortLocatesView({ store, bridge, parts }) {
  const content = parts.shortLocates({ store, bridge });
  const el = h('div', { class: 'locator-view' }, content.el);
  store.initLocatorListeners();
  const started = store.fetchShortLocateState();
  return { el, started, destroy() { content.destroy(); } };
}
