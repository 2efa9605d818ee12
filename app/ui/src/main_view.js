// The main window: toolbar, metrics, order entry, the panes of the chosen layout, status bar,
// settings dialog and hotkey overview; its start-up, key handling, geometry and window toggles.
import { h, destroyAll } from './dom.js';
import { DepthBook, DepthStatsBar } from './depth_view.js';
import { HotkeyTable } from './hotkeys.js';
import { isTradeAction, keyRoute, keyString, notSentBesideControl, unavailableText } from './keys.js';
import {
  AOT_KEY, LAYOUT_KEY, PANES, arrangement, dragSize, initialPaneSizes, nextLayout, storedLayout,
} from './layout.js';
import { NO_PRICE_MS, ORDER_ERROR_MS, showFor, showUntilNext } from './messages.js';
import { OrderGate } from './order_gate.js';
import { HotkeyHelpOverlay } from './overlay.js';
import { holdRowsStill } from './pointer_hold.js';
import { PaneResizer } from './resizer.js';
import { MetricsBar, StatusBar } from './status.js';
import { STORAGE_KEYS } from './store.js';
import { TimeAndSalesPanel } from './tape.js';
import { Toolbar } from './toolbar.js';

const GEOMETRY_SAVE_DELAY_MS = 500;
// How long the acknowledgement of a hotkey order stays in the order bar's status.
export const HOTKEY_ACK_MS = 5000;

function isNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// The panes this window's page had open, the panel windows it had open and the sizes its dividers
// were dragged to, kept for the page that replaces it when it is loaded again (the page's session
// storage outlives its web process; a new start of the program begins empty). A panel closed by its
// own button while no page was there to hear it is told again to the page that comes back.
const PANES_KEY = 'corvex2-panes';

function rememberedPanes(memory) {
  try {
    const value = JSON.parse(memory?.getItem(PANES_KEY) ?? 'null');
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

// The sizes kept, each a number within its pane's range; anything else takes the default.
function rememberedSizes(kept) {
  const sizes = initialPaneSizes();
  if (!kept || typeof kept !== 'object') return sizes;
  for (const [name, pane] of Object.entries(PANES)) {
    const v = kept[name];
    if (isNumber(v) && v >= pane.min && v <= pane.max) sizes[name] = v;
  }
  return sizes;
}

export function MainWindowView({ store, bridge, parts, storage, memory = null, log = console }) {
  const panes = rememberedPanes(memory);
  const view = {
    helpVisible: true,
    splashTimeoutSecs: 60,
    ordersVisible: panes.ordersVisible === true,
    locatorOpen: panes.locatorOpen === true,
    detachedOpen: panes.detachedOpen === true,
    l2OnTop: panes.l2OnTop !== false,
    closeOrderType: 'limit',
    closeOffset: 0,
    layout: storedLayout(storage),
    alwaysOnTop: storage.getItem(AOT_KEY) === 'true',
    sizes: rememberedSizes(panes.sizes),
  };
  const hotkeys = new HotkeyTable(bridge);
  // Failures of what the user asked for (a cancel, a close, an order) go to the status line.
  const notify = (text) => showFor(store, 'orderError', text, ORDER_ERROR_MS);
  // Every order, close and cancel of this window leaves through this gate.
  const gate = new OrderGate({ store, bridge, view });
  // Requests from the tables: refusals and failures on the status line, acknowledgements where the
  // order bar shows "Sent".
  const say = (text, kind) => {
    if (kind === 'error' || kind === 'failed') notify(text);
    else if (kind === 'sent') showFor(store, 'orderNotice', text, HOTKEY_ACK_MS);
  };
  // Hotkeys: the same, with a refusal shown for a shorter time than a failure.
  const hotkeySay = (text, kind) => {
    if (kind === 'error') showFor(store, 'orderError', text, NO_PRICE_MS);
    else if (kind === 'failed') showFor(store, 'orderError', text, ORDER_ERROR_MS);
    else if (kind === 'sent') {
      showFor(store, 'orderNotice', text, HOTKEY_ACK_MS);
      showUntilNext(store, 'orderError', null);
    }
  };
  const ctx = { store, bridge, view, hotkeys, log, notify, storage, gate, say, hotkeySay };

  const el = h('div', { class: 'main-view' });
  const frame = { toolbar: null, metrics: null, orderEntry: null, panes: [], status: null };
  const panesEl = h('div', { class: 'panes' });
  // The strips above and below the panes change their height only while no row is aimed at: a
  // toolbar line or a status bar that grew would move the rows under the pointer.
  const layoutHold = holdRowsStill(panesEl, () => { frame.toolbar?.relayout(); frame.status?.relayout(); });
  const sized = new Map();
  let overlay = null;
  let settings = null;
  let geometryTimer = null;

  // ---- panes ----------------------------------------------------------------------------

  function sizedPane(el2, name, prop) {
    el2.style[prop] = `${view.sizes[name]}px`;
    if (!sized.has(name)) sized.set(name, []);
    sized.get(name).push({ el: el2, prop });
    return el2;
  }

  function setSize(name, value) {
    view.sizes[name] = value;
    for (const { el: node, prop } of sized.get(name) ?? []) node.style[prop] = `${value}px`;
    rememberPanes();
  }

  function rememberPanes() {
    try {
      memory?.setItem(PANES_KEY, JSON.stringify({
        ordersVisible: view.ordersVisible,
        l2OnTop: view.l2OnTop,
        detachedOpen: view.detachedOpen,
        locatorOpen: view.locatorOpen,
        sizes: view.sizes,
      }));
    } catch {
      // a page that cannot keep them starts over with the defaults
    }
  }

  function mount(component) {
    frame.panes.push(component);
    return component.el;
  }

  function divider(name, direction, paneAfterDivider) {
    let recorded = 0;
    return mount(PaneResizer({
      direction,
      onstart: () => { recorded = view.sizes[name]; },
      onresize: (d) => setSize(name, dragSize(name, recorded, d, paneAfterDivider)),
    }));
  }

  function depthPane() {
    return h('div', { class: 'pane depth-pane' },
      mount(DepthStatsBar({ store })),
      mount(DepthBook({ store, bridge, log })));
  }

  function tapePane(name, prop) {
    return sizedPane(h('div', { class: 'pane tape-pane' }, mount(TimeAndSalesPanel({ store }))), name, prop);
  }

  function depthBlock() {
    const swap = h('button', {
      class: 'swap-btn', text: '⇅', title: 'Swap panes',
      on: { click: () => { view.l2OnTop = !view.l2OnTop; renderPanes(); } },
    });
    const tape = tapePane('tsH', 'height');
    if (view.l2OnTop) {
      const row = h('div', { class: 'divider-row' }, swap, divider('tsH', 'vertical', true));
      return h('div', { class: 'depth-block' }, depthPane(), row, tape);
    }
    const row = h('div', { class: 'divider-row' }, swap, divider('tsH', 'vertical', false));
    return h('div', { class: 'depth-block' }, tape, row, depthPane());
  }

  function positionsPane(name) {
    return sizedPane(h('div', { class: 'pane-slot' }, mount(parts.positionsTable(ctx))), name, 'height');
  }

  function ordersPane() {
    return h('div', { class: 'pane-slot fill' }, mount(parts.ordersTable(ctx)));
  }

  function bottomBlock(name) {
    return sizedPane(h('div', { class: 'bottom-block' },
      positionsPane('innerPosH'), divider('innerPosH', 'vertical', false), ordersPane()), name, 'height');
  }

  function standardPanes() {
    const right = h('div', { class: 'right-panel' }, depthBlock());
    if (!view.ordersVisible) return [right];
    sizedPane(right, 'rightW', 'width');
    right.classList.add('fixed');
    const left = h('div', { class: 'left-panel' },
      positionsPane('posH'), divider('posH', 'vertical', false), ordersPane());
    return [left, divider('rightW', 'horizontal', true), right];
  }

  function compactPanes() {
    const out = [depthBlock()];
    if (view.ordersVisible && !view.detachedOpen) out.push(divider('posH', 'vertical', true), bottomBlock('posH'));
    return out;
  }

  function widePanes() {
    const top = h('div', { class: 'wide-top' },
      depthPane(), divider('wideTsW', 'horizontal', true), tapePane('wideTsW', 'width'));
    const out = [top];
    if (view.layout === 'wide' && !view.detachedOpen && view.ordersVisible) {
      out.push(divider('bottomH', 'vertical', true), bottomBlock('bottomH'));
    }
    return out;
  }

  function renderPanes() {
    destroyAll(...frame.panes);
    frame.panes = [];
    sized.clear();
    const kind = arrangement(view.layout, view.detachedOpen);
    panesEl.className = `panes panes-${kind}`;
    const build = { compact: compactPanes, standard: standardPanes, wide: widePanes }[kind];
    panesEl.replaceChildren(...build());
    rememberPanes();
  }

  // ---- frame ----------------------------------------------------------------------------

  function renderFrame() {
    destroyAll(frame.toolbar, frame.metrics, frame.orderEntry, frame.status);
    const compact = view.layout === 'compact';
    el.className = `main-view${compact ? ' compact' : ''}${view.layout === 'wide' ? ' wide' : ''}`;
    frame.toolbar = Toolbar({
      store, bridge, layoutMode: view.layout, alwaysOnTop: view.alwaysOnTop,
      onCycleLayout: cycleLayout, onToggleAot: toggleAot, layoutHold,
    });
    // The strips above the panes (the account figures, the order bar) keep their room whether
    // they show or not (style.css): one that comes or goes while the trader aims at a row (the
    // figures after the orders, both on a lost connection) would move every row below it. The
    // compact layout has neither.
    frame.metrics = compact ? null : MetricsBar({ store });
    frame.orderEntry = !compact && parts.orderEntryBar ? parts.orderEntryBar(ctx) : null;
    const above = h('div', { class: 'above-panes' }, frame.toolbar.el, frame.metrics?.el, frame.orderEntry?.el);
    renderPanes();
    frame.status = StatusBar({ store, bridge, compact, layoutHold });
    el.replaceChildren(above, panesEl, frame.status.el);
    if (settings) el.append(settings.el);
    if (overlay) el.append(overlay.el);
  }

  // The overview blocks the keys only while it stays: once it is being sent away (a key, a click,
  // its timer) the keys act again, though it still fades for a moment.
  function showOverlay() {
    if (overlay && view.helpVisible) return;
    dropOverlay();
    view.helpVisible = true;
    const shown = HotkeyHelpOverlay({
      hotkeys,
      timeoutSecs: () => view.splashTimeoutSecs,
      onleaving: () => { if (overlay === shown) view.helpVisible = false; },
      ondismissed: () => { if (overlay === shown) dropOverlay(); },
    });
    overlay = shown;
    el.append(overlay.el);
  }

  function dropOverlay() {
    overlay?.destroy();
    overlay?.el.remove();
    overlay = null;
  }

  // ---- actions --------------------------------------------------------------------------

  function cycleLayout() {
    view.layout = nextLayout(view.layout);
    storage.setItem(LAYOUT_KEY, view.layout);
    renderFrame();
  }

  function toggleAot() {
    view.alwaysOnTop = !view.alwaysOnTop;
    storage.setItem(AOT_KEY, String(view.alwaysOnTop));
    bridge.windowOp('set_always_on_top', { on: view.alwaysOnTop })
      .catch((err) => log.error('Failed to set always on top:', err));
    frame.toolbar?.setAlwaysOnTop(view.alwaysOnTop);
  }

  // The flag follows the user's intent at once. A window operation the shell could not carry out
  // puts the flag back (the window is as it was) and says so on the status line.
  function togglePanel(openKey, title, openCmd, closeCmd, changed = () => {}) {
    const opening = !view[openKey];
    const sent = opening ? bridge.invoke(openCmd, { alwaysOnTop: view.alwaysOnTop }) : bridge.invoke(closeCmd);
    view[openKey] = opening;
    changed();
    rememberPanes();
    sent.catch((err) => {
      log.error(`${opening ? openCmd : closeCmd} failed:`, err);
      if (view[openKey] === opening) {
        view[openKey] = !opening;
        changed();
        rememberPanes();
      }
      notify(`${title}: ${err}`);
    });
  }

  function connectBroker() {
    if (store.brokerConnecting) {
      notify('Connect: the broker connection is already under way; wait for it');
      return;
    }
    if (store.brokerConnected) {
      notify('Connect: the broker is already connected; disconnect first to connect anew');
      return;
    }
    const symbol = store.l2Symbol ?? storage.getItem(STORAGE_KEYS.lastSymbol);
    // A session whose feed is reconnecting is still the session: it is not replaced.
    if (symbol && !store.l2Connected && !store.l2Lost) {
      bridge.invoke('connect_l1', { symbol }).catch((err) => log.error('connect_l1 failed:', err));
    }
    startBrokerConnect();
  }

  // Not awaited: the outcome arrives as "connection-status", or as the error in the status text.
  function startBrokerConnect() {
    store.connectBroker({ onConnected: () => store.fetchShortLocateState() });
  }

  function toggleDepth() {
    // A key that cannot act says why and what to do.
    if (!store.l2Symbol) {
      notify('Depth unchanged: enter a symbol first');
      return;
    }
    if (!store.l2Connected) {
      notify(`Depth unchanged: the market data for ${store.l2Symbol} is not live; wait for it or enter the symbol again`);
      return;
    }
    // A switch takes a round trip to the source, and the level shown changes only when it says so:
    // a press meanwhile would ask for the same switch again, so it says to wait instead.
    if (depthSwitching != null) {
      notify(`Depth unchanged: it is still being switched ${depthSwitching}; press again once it is ${depthSwitching}`);
      return;
    }
    const on = store.dataLevel !== 'l2';
    const cmd = on ? 'toggle_depth_on' : 'toggle_depth_off';
    depthSwitching = on ? 'on' : 'off';
    // A source that cannot do it says why and what to do instead, where the trader looks.
    bridge.invoke(cmd).catch((err) => {
      log.warn(`${cmd} refused:`, err);
      notify(String(err?.message ?? err));
    }).finally(() => { depthSwitching = null; });
  }
  let depthSwitching = null;

  function disconnectBroker() {
    if (store.brokerConnecting) {
      notify('Disconnect: the broker connection is still under way; press again once it is connected');
      return;
    }
    if (!store.brokerConnected) {
      notify('Disconnect: the broker is not connected');
      return;
    }
    store.disconnectBroker().catch((err) => log.error('disconnect_broker failed:', err));
  }

  // While the Positions & Orders window is open the main window shows no positions or orders of its
  // own (layout.js): the key would change nothing to be seen, so it says where they are instead.
  function toggleOrders() {
    if (view.detachedOpen) {
      notify('Positions and orders are shown in the Positions & Orders window; close it to show them here');
      return;
    }
    view.ordersVisible = !view.ordersVisible;
    renderPanes();
  }

  const appActions = {
    connect: connectBroker,
    disconnect: disconnectBroker,
    toggle_orders: toggleOrders,
    toggle_locates: () => togglePanel('locatorOpen', 'Short Locates', 'open_locator_panel', 'close_locator_panel'),
    toggle_detached: () => togglePanel('detachedOpen', 'Positions & Orders', 'open_detached_panel', 'close_detached_panel', renderPanes),
    refresh: () => {
      if (!store.brokerConnected) {
        notify('Not refreshed: connect to the broker first');
        return;
      }
      bridge.invoke('refresh').catch((err) => {
        log.error('refresh failed:', err);
        notify(`Not refreshed: ${err?.message ?? err}`);
      });
    },
    help: showOverlay,
    config: () => { store.configModalOpen = !store.configModalOpen; },
    close: () => { bridge.invoke('close_window').catch((err) => log.error('close_window failed:', err)); },
    toggle_depth: toggleDepth,
    toggle_compact: cycleLayout,
    toggle_aot: toggleAot,
  };

  function runAction(binding) {
    const app = Object.hasOwn(appActions, binding.action) ? appActions[binding.action] : null;
    if (app) { app(binding); return; }
    const trade = Object.hasOwn(parts.tradeActions, binding.action) ? parts.tradeActions[binding.action] : null;
    if (trade) { trade(binding, ctx); return; }
    // A binding of the settings file this program has no action for (the overview lists it as such).
    hotkeySay(unavailableText(binding), 'error');
  }

  function onKeyDown(e) {
    // Any key sends the overview away; that key does nothing more, but for closing the window and
    // the settings, which it does as ever.
    const dismissing = view.helpVisible;
    if (dismissing) overlay?.dismiss();
    const closeKey = e.ctrlKey && (e.key === 'w' || e.key === 'W');
    // A held key fires once: auto-repeat must never send a second order or flip a toggle back.
    if (e.repeat) {
      if (closeKey) e.preventDefault();
      return;
    }
    if (closeKey) {
      e.preventDefault();
      appActions.close();
      return;
    }
    if (e.key === 'Escape') {
      store.configModalOpen = !store.configModalOpen;
      return;
    }
    const route = keyRoute(e);
    if (route === 'control' || store.configModalOpen || dismissing) return;
    const binding = hotkeys.lookup(keyString(e));
    if (!binding) return;
    e.preventDefault();
    // A key the focused control does nothing with acts as from the page, but for a trade: that
    // says why it was not sent and how to send it.
    if (route === 'beside' && isTradeAction(binding.action)) {
      hotkeySay(notSentBesideControl(binding, e.target), 'error');
      return;
    }
    runAction(binding);
  }

  // ---- geometry -------------------------------------------------------------------------

  async function saveGeometry() {
    try {
      const size = await bridge.windowOp('inner_size');
      const pos = await bridge.windowOp('outer_position');
      storage.setItem(STORAGE_KEYS.windowGeo, JSON.stringify({
        width: size.width, height: size.height, x: pos.x, y: pos.y,
      }));
    } catch {
      // a window that cannot report its geometry keeps the last saved one
    }
  }

  function scheduleGeometrySave() {
    clearTimeout(geometryTimer);
    geometryTimer = setTimeout(saveGeometry, GEOMETRY_SAVE_DELAY_MS);
  }

  async function restoreGeometry() {
    try {
      const geo = JSON.parse(storage.getItem(STORAGE_KEYS.windowGeo));
      if (!geo || typeof geo !== 'object') return;
      if (isNumber(geo.width) && isNumber(geo.height) && geo.width > 0 && geo.height > 0) {
        await bridge.windowOp('set_size', { width: geo.width, height: geo.height });
      }
      if (isNumber(geo.x) && isNumber(geo.y)) {
        await bridge.windowOp('set_position', { x: geo.x, y: geo.y });
      }
    } catch {
      // unreadable or refused: the window keeps the shell's placement
    }
  }

  // ---- start-up -------------------------------------------------------------------------

  async function loadOrderSettings() {
    try {
      const s = await bridge.invoke('get_order_settings');
      if (s && typeof s === 'object') {
        if (s.close_order_type != null) view.closeOrderType = s.close_order_type;
        if (s.close_price_offset != null) view.closeOffset = s.close_price_offset;
      }
    } catch {
      // keep the values we have
    }
  }

  async function start() {
    store.initListeners('main');
    // A page loaded again while the program runs finds the broker connected or the market data
    // streaming: it resumes that session, so the overview does not cover it, the remembered
    // symbol does not replace the live one, and auto-connect does not reconnect the broker.
    try {
      await store.loadTradingState();
    } catch {
      // the connection's events bring the state
    }
    const resuming = store.brokerConnected || store.l2Connected;
    if (resuming) overlay?.dismiss();
    // A page loaded again after its web process ended lists the session's finished orders from
    // the order log beside the connection's own, as the Positions & Orders window does.
    if (resuming || store.brokerLost) await store.loadSessionOrders();
    await hotkeys.load();
    try {
      const version = await bridge.invoke('get_version');
      await bridge.windowOp('set_title', { title: `Corvex2 v${version}` });
    } catch {
      // the window keeps its title
    }
    await restoreGeometry();
    bridge.listen('window:resized', scheduleGeometrySave);
    bridge.listen('window:moved', scheduleGeometrySave);
    if (view.alwaysOnTop) {
      await bridge.windowOp('set_always_on_top', { on: true })
        .catch((err) => log.error('Failed to set always on top:', err));
    }
    try {
      const ui = await bridge.invoke('get_ui_settings');
      if (isNumber(ui?.splash_timeout_secs)) view.splashTimeoutSecs = ui.splash_timeout_secs;
      const last = storage.getItem(STORAGE_KEYS.lastSymbol);
      if (last && store.l2Symbol == null) store.l2Symbol = last;
      if (ui?.auto_connect_broker === true && !store.brokerConnected && !resuming) startBrokerConnect();
    } catch {
      // defaults stay
    }
    await loadOrderSettings();
  }

  // A message about one account's or one symbol's order says nothing about the next one's.
  let shownFor = [store.brokerAccount, store.l2Symbol];
  const unwatchTarget = store.watch(['brokerAccount', 'l2Symbol'], () => {
    const now = [store.brokerAccount, store.l2Symbol];
    if (now[0] === shownFor[0] && String(now[1] ?? '').toUpperCase() === String(shownFor[1] ?? '').toUpperCase()) return;
    shownFor = now;
    showUntilNext(store, 'orderError', null);
    showUntilNext(store, 'orderNotice', null);
  });

  // Closing the settings dialog reloads the close-position settings it may have changed.
  let wasOpen = store.configModalOpen;
  const unwatchModal = store.watch(['configModalOpen'], () => {
    if (wasOpen && !store.configModalOpen) loadOrderSettings();
    wasOpen = store.configModalOpen;
  });

  // Heard before the first call: a page loaded again is told, at its first call, of a panel closed
  // while it was away.
  const unlistenPanels = [
    bridge.listen('detached-panel-closed', () => { view.detachedOpen = false; renderPanes(); }),
    bridge.listen('locator-panel-closed', () => { view.locatorOpen = false; rememberPanes(); }),
  ];

  // The parts load in the order they are created: toolbar, depth book, status bar, settings
  // dialog, overview; then the view's own start-up.
  bridge.invoke('get_config').then((config) => {
    if (config && typeof config === 'object' && 'broker_type' in config) store.brokerType = config.broker_type ?? null;
  }).catch(() => {});
  renderFrame();
  settings = parts.settingsDialog ? parts.settingsDialog(ctx) : null;
  if (settings) el.append(settings.el);
  showOverlay();
  window.addEventListener('keydown', onKeyDown);
  const started = start();

  return {
    el,
    started,
    view,
    destroy() {
      window.removeEventListener('keydown', onKeyDown);
      clearTimeout(geometryTimer);
      unwatchModal();
      unwatchTarget();
      for (const unlisten of unlistenPanels) unlisten();
      destroyAll(frame.toolbar, frame.metrics, frame.orderEntry, frame.status, ...frame.panes, overlay, settings);
      layoutHold.destroy();
    },
  };
}
