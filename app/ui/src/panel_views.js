// Root views of the two panel windows. Their tables and forms are parts (see parts.js); this
// module holds their frames and start-up.
import { h, setProperty, setText } from './dom.js';
import { hotkeysOfMainWindow } from './hotkeys.js';
import { ORDER_ERROR_MS, showFor } from './messages.js';
import { OrderGate } from './order_gate.js';

// "Positions & Orders": positions above orders, with the trading state asked for at start
// because the main-window-only "state-update" events never reach this window before it opens.
export function PositionsOrdersView({ store, bridge, parts }) {
  // The book of the symbol on screen is in the main window only: a limit close is not priced here.
  const view = { closeOrderType: 'limit', closeOffset: 0, bookHere: false };
  // The close settings are changed in the main window, and this window is not told: its gate
  // reads them afresh at every close.
  view.readCloseSettings = async () => {
    const s = await bridge.invoke('get_order_settings');
    view.closeOrderType = s?.close_order_type ?? 'limit';
    view.closeOffset = s?.close_price_offset ?? 0;
  };
  // A refused close or cancel is shown here: this window has no status bar of its own. The line
  // keeps its place whether it holds a message or not, so a message never moves the rows below it.
  const messageEl = h('div', { class: 'panel-message tone-negative' });
  const line = {
    set message(text) {
      setText(messageEl, text ?? '');
      setProperty(messageEl, 'title', text ?? '');
      messageEl.classList.toggle('empty', text == null);
    },
  };
  line.message = null;
  const notify = (text) => showFor(line, 'message', text, ORDER_ERROR_MS);
  // This window's closes and cancels leave through its own gate; a refusal or failure shows here.
  const gate = new OrderGate({ store, bridge, view });
  const say = (text, kind) => { if (kind === 'error' || kind === 'failed') notify(text); };
  const unlistenKeys = hotkeysOfMainWindow(bridge, notify);
  // The positions sit above the orders in a share of the window of their own (style.css), so a row
  // they gain or lose moves no order row; a press anywhere in the window holds both tables still
  // until it is released.
  const el = h('div', { class: 'detached-view' });
  const ctx = { store, bridge, view, resizable: true, notify, gate, say, holdArea: el };
  const positions = parts.positionsTable(ctx);
  const orders = parts.ordersTable(ctx);
  el.append(
    messageEl,
    h('div', { class: 'pane-slot' }, positions.el),
    h('div', { class: 'pane-slot fill' }, orders.el));

  async function start() {
    store.initListeners('detached');
    try {
      // With the session on screen in the main window: its symbol is the one a limit close may
      // price, from this window's first moment.
      await store.loadTradingState({ marketData: true });
    } catch {
      // the tables stay empty until the next event
    }
    await store.loadSessionOrders();
    try {
      await view.readCloseSettings();
    } catch {
      // defaults stay
    }
  }

  return { el, view, started: start(), destroy() { unlistenKeys(); positions.destroy(); orders.destroy(); } };
}

export function ShortLocatesView({ store, bridge, parts }) {
  // Locate requests, accepts and declines leave through this window's gate.
  const gate = new OrderGate({ store, bridge, view: {} });
  const content = parts.shortLocates({ store, bridge, gate });
  const el = h('div', { class: 'locator-view' }, content.el);
  const unlistenKeys = hotkeysOfMainWindow(bridge, content.tell);
  store.initLocatorListeners();
  const started = store.fetchShortLocateState();
  return { el, started, destroy() { unlistenKeys(); content.destroy(); } };
}
