// The settings dialog: broker and market data, order defaults, and the two hotkey lists. Each tab
// loads once (the Broker tab when the main view starts, the others the first time they are
// chosen) and "Save" saves the active tab only.
//
// A save writes every value of its tab, so it may only send what was loaded or typed: until each
// load of the tab has answered, "Save" is disabled, and a load that failed shows its error with a
// "Retry". Otherwise the initial values (an empty hotkey list, an empty API key, which deletes the
// stored one) would replace what the program has stored.
import { h, setText, show } from './dom.js';
import { BUILTIN_BINDINGS, APP_ACTIONS, TRADE_ACTIONS, actionLabel, isAppAction, isTradeAction, normalizeKey } from './keys.js';
import { showFor, showUntilNext } from './messages.js';
import { STORAGE_KEYS } from './store.js';

const SAVED_MS = 2000;

export const TABS = [['broker', 'Broker'], ['orders', 'Orders'], ['appKeys', 'App Keys'], ['tradeKeys', 'Trade Keys']];

// The loads each tab's save depends on.
const TAB_LOADS = { broker: ['config', 'l2'], orders: ['orders'], appKeys: ['hotkeys'], tradeKeys: ['hotkeys'] };

function reduceBinding(b) {
  return { key: String(b?.key ?? ''), action: b?.action, quantity: b?.quantity ?? null, price_offset: b?.price_offset ?? null };
}

// Rows of the two hotkey tabs from the stored list. The application rows are followed by the
// built-in bindings of the application actions the list does not use, so every such action can
// be seen and changed; bindings of any other action are not shown (and are dropped by a save).
export function hotkeyRows(bindings) {
  const list = Array.isArray(bindings) ? bindings.filter((b) => b && typeof b === 'object').map(reduceBinding) : [];
  const app = list.filter((b) => isAppAction(b.action));
  const used = new Set(app.map((b) => b.action));
  for (const b of BUILTIN_BINDINGS) if (!used.has(b.action)) app.push(reduceBinding(b));
  return { app, trade: list.filter((b) => isTradeAction(b.action)) };
}

// What a hotkey save sends: every row with a key, the key in the form a key press produces.
export function hotkeysToSave(appRows, tradeRows) {
  return [...appRows, ...tradeRows]
    .filter((r) => String(r.key).trim() !== '')
    .map((r) => ({ key: normalizeKey(String(r.key).trim()), action: r.action, quantity: r.quantity ?? null, price_offset: r.price_offset ?? null }));
}

// ---- small form builders --------------------------------------------------------------------

function field(label, control, extra) {
  return h('label', { class: 'st-field' }, h('span', { class: 'st-label', text: label }), control, extra ?? null);
}

function textInput(cls, placeholder) {
  const el = h('input', { class: cls, type: 'text', autocomplete: 'off', placeholder });
  el.spellcheck = false;
  return el;
}

function numberInput(cls, { min, step, placeholder } = {}) {
  return h('input', { class: cls, type: 'number', min, step, placeholder });
}

function select(cls, options, onchange) {
  return h('select', { class: cls, on: onchange ? { change: onchange } : null },
    options.map(([value, label]) => h('option', { value, text: label })));
}

function checkbox(cls, onchange) {
  return h('input', { class: cls, type: 'checkbox', on: onchange ? { change: onchange } : null });
}

// A hidden text with a "show" / "hide" button.
function secretInput(cls) {
  const input = h('input', { class: cls, type: 'password', autocomplete: 'off' });
  const toggle = h('button', {
    class: 'st-reveal', type: 'button', text: 'show',
    on: { click: () => { const hidden = input.type === 'password'; input.type = hidden ? 'text' : 'password'; toggle.textContent = hidden ? 'hide' : 'show'; } },
  });
  return { input, el: h('span', { class: 'st-secret' }, input, toggle) };
}

// An emptied number field holds null.
function numberOrNull(input) {
  return input.value.trim() === '' ? null : Number(input.value);
}

function setNumber(input, value) {
  input.value = typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

// The fields the user has changed. A load that answers late (a busy program, a slow first call)
// fills only the others: it must never put back a value over what the user has typed.
function editTracker(root) {
  const edited = new Set();
  const mark = (e) => { if (e.target instanceof Element) edited.add(e.target); };
  root.addEventListener('input', mark);
  root.addEventListener('change', mark);
  return { keep: (control) => edited.has(control) };
}

function text(value, initial) {
  return value == null ? initial : String(value);
}

export function SettingsDialog({ store, bridge, hotkeys, storage }) {
  const local = { tab: 'broker', saving: false, appRows: [], tradeRows: [] };
  // Per load: 'idle' (not asked yet), 'pending', 'loaded' or 'failed' (with its error).
  const loads = Object.fromEntries(['config', 'l2', 'orders', 'hotkeys'].map((n) => [n, { state: 'idle', error: '' }]));
  let edits = { keep: () => false };

  // ---- Broker tab ----
  const brokerType = select('st-broker-type', [['dxtrade', 'dxTrade'], ['ibkr', 'IBKR']], () => renderBroker());
  const url = textInput('st-url');
  const username = textInput('st-username');
  const password = secretInput('st-password');
  const brokerTunnel = checkbox('st-broker-tunnel', () => renderBroker());
  const gateway = textInput('st-gateway', '127.0.0.1:4001');
  const clientId = numberInput('st-client-id', { step: '1' });
  const accountId = textInput('st-account-id');
  const allowLive = checkbox('st-allow-live');
  const autoConnect = checkbox('st-auto-connect');
  const source = select('st-source', [['ibkr', 'IBKR (L2)'], ['broker', 'Broker']], () => renderBroker());
  const protocol = select('st-protocol', [['quic', 'QUIC'], ['ws', 'WebSocket'], ['quic-tunnel', 'QUIC Tunnel']], () => renderBroker());
  const remote = textInput('st-remote');
  const quicUrl = textInput('st-quic-url');
  const tunnelQuicUrl = textInput('st-tunnel-quic-url', 'quic://tunnel-host:4433');
  const tunnelHost = textInput('st-tunnel-host', 'gateway-host:4001');
  const apiKey = secretInput('st-api-key');
  const luld = checkbox('st-luld');
  const l2Stats = checkbox('st-l2-stats');

  const dxOnly = [field('URL', url), field('Username', username), field('Password', password.el)];
  const gatewayField = field('Gateway', gateway);
  const ibkrOnly = [field('Use QUIC Tunnel', brokerTunnel), gatewayField, field('Client ID', clientId)];
  const feedFields = [field('Remote URL', remote), field('QUIC URL', quicUrl)];
  const tunnelFields = [field('Tunnel QUIC URL', tunnelQuicUrl), field('IBKR Host', tunnelHost)];
  const ibkrSourceFields = [field('Protocol', protocol), field('API Key', apiKey.el), field('LULD Bands', luld), field('L2 Stats', l2Stats)];
  const sourceHint = h('div', { class: 'st-hint' });
  const brokerTab = h('div', { class: 'st-tab-body' },
    h('fieldset', {}, h('legend', { text: 'Broker' }),
      field('Type', brokerType), ...dxOnly, ...ibkrOnly,
      field('Account ID', accountId), field('Allow Live', allowLive), field('Auto-connect on start', autoConnect)),
    h('fieldset', {}, h('legend', { text: 'Market Data' }),
      field('Source', source), ibkrSourceFields[0], ...feedFields, ...tunnelFields, ...ibkrSourceFields.slice(1), sourceHint));

  function renderBroker() {
    const dx = brokerType.value === 'dxtrade';
    dxOnly.forEach((f) => show(f, dx));
    ibkrOnly.forEach((f) => show(f, !dx));
    gateway.disabled = brokerTunnel.checked;
    gatewayField.classList.toggle('dimmed', brokerTunnel.checked);
    const feed = source.value === 'ibkr';
    const tunnel = protocol.value === 'quic-tunnel';
    ibkrSourceFields.forEach((f) => show(f, feed));
    feedFields.forEach((f) => show(f, feed && !tunnel));
    tunnelFields.forEach((f) => show(f, feed && tunnel));
    show(sourceHint, !feed);
    // The hint names the broker chosen above; one that gives no depth of its own says so here,
    // before it is saved, rather than leaving the book waiting for ever.
    setText(sourceHint, dx ? 'Uses the depth and quotes of your dxTrade connection'
      : 'The IBKR connection gives no depth of its own: choose IBKR (L2) as the source');
    sourceHint.classList.toggle('st-hint-refused', !dx);
  }

  // Writes a loaded value into a control the user has not changed.
  function put(control, value) {
    if (edits.keep(control)) return;
    if (control.type === 'checkbox') control.checked = value === true;
    else if (control.type === 'number') setNumber(control, value);
    else control.value = value;
  }

  function fillConfig(c) {
    put(brokerType, text(c.broker_type, 'dxtrade') === 'ibkr' ? 'ibkr' : 'dxtrade');
    put(url, text(c.base_url, ''));
    put(username, text(c.username, ''));
    put(password.input, text(c.password, ''));
    put(gateway, text(c.gateway_address, ''));
    put(clientId, c.client_id);
    put(accountId, text(c.account_id, ''));
    put(allowLive, c.allow_live);
    put(autoConnect, c.auto_connect_broker);
  }

  function fillL2(s) {
    put(source, text(s.market_data_source, 'ibkr') === 'broker' ? 'broker' : 'ibkr');
    put(remote, text(s.remote, ''));
    put(apiKey.input, text(s.api_key, ''));
    put(protocol, ['quic', 'ws', 'quic-tunnel'].includes(s.protocol) ? s.protocol : 'quic');
    put(quicUrl, text(s.quic_url, ''));
    put(tunnelQuicUrl, text(s.tunnel_quic_url, ''));
    put(tunnelHost, text(s.tunnel_ibkr_host, ''));
    put(brokerTunnel, s.broker_tunnel);
    put(luld, s.luld_enabled);
  }

  // ---- Orders tab ----
  const defaultType = select('st-default-type', [['limit', 'Limit'], ['market', 'Market']]);
  const defaultQty = numberInput('st-default-qty', { min: '0', step: '1' });
  const defaultTif = select('st-default-tif', [['DAY', 'DAY'], ['GTC', 'GTC'], ['IOC', 'IOC']]);
  const defaultOffset = numberInput('st-default-offset', { step: '0.01' });
  const closeType = select('st-close-type', [['market', 'Market'], ['limit', 'Limit']], () => renderOrders());
  const closeOffset = numberInput('st-close-offset', { step: '0.01' });
  const closeLimitOnly = [field('Price Offset', closeOffset),
    h('div', { class: 'st-hint', text: 'Offset from best bid/ask toward fill (e.g. 0.02 = 2c past TOB)' })];
  const ordersTab = h('div', { class: 'st-tab-body' },
    h('fieldset', {}, h('legend', { text: 'Order Defaults' }),
      field('Order Type', defaultType), field('Quantity', defaultQty), field('Time in Force', defaultTif), field('Price Offset', defaultOffset)),
    h('fieldset', {}, h('legend', { text: 'Close Position' }), field('Order Type', closeType), ...closeLimitOnly));

  function renderOrders() {
    closeLimitOnly.forEach((f) => show(f, closeType.value === 'limit'));
  }

  // Values outside the lists (a hand-edited file) still show, as an extra option.
  function chooseOption(sel, value) {
    if (edits.keep(sel)) return;
    if (![...sel.options].some((o) => o.value === value)) sel.append(h('option', { value, text: value }));
    sel.value = value;
  }

  function fillOrders(s) {
    chooseOption(defaultType, text(s.default_order_type, 'limit'));
    put(defaultQty, s.default_quantity ?? 1);
    chooseOption(defaultTif, text(s.default_tif, 'DAY'));
    put(defaultOffset, s.default_price_offset ?? 0);
    chooseOption(closeType, text(s.close_order_type, 'market'));
    put(closeOffset, s.close_price_offset ?? 0);
    renderOrders();
  }

  // ---- hotkey tabs ----
  const appBody = h('tbody');
  const tradeBody = h('tbody');
  const appTab = h('div', { class: 'st-tab-body' },
    h('table', { class: 'st-keys st-app-keys' }, h('thead', {}, h('tr', {}, h('th', { text: 'Key' }), h('th', { text: 'Action' }), h('th'))), appBody),
    h('button', { class: 'st-add', text: '+ Add Hotkey', on: { click: () => addRow('app') } }));
  const tradeTab = h('div', { class: 'st-tab-body' },
    h('table', { class: 'st-keys st-trade-keys' }, h('thead', {}, h('tr', {},
      h('th', { text: 'Key' }), h('th', { text: 'Action' }), h('th', { text: 'Qty' }), h('th', { text: 'Offset' }), h('th'))), tradeBody),
    h('button', { class: 'st-add', text: '+ Add Hotkey', on: { click: () => addRow('trade') } }));

  function keyRow(row, rows, actions, withNumbers) {
    const key = h('input', {
      class: 'st-key', type: 'text', value: row.key, placeholder: withNumbers ? 'e.g. Shift+!' : 'e.g. a',
      on: { input: () => { row.key = key.value; } },
    });
    key.spellcheck = false;
    const action = select('st-action', actions.map((a) => [a, actionLabel(a)]), () => { row.action = action.value; });
    action.value = row.action;
    const cells = [h('td', {}, key), h('td', {}, action)];
    if (withNumbers) {
      const qty = numberInput('st-qty', { min: '0', step: '1', placeholder: '-' });
      const offset = numberInput('st-offset', { step: '0.01', placeholder: '-' });
      setNumber(qty, row.quantity);
      setNumber(offset, row.price_offset);
      qty.addEventListener('input', () => { row.quantity = numberOrNull(qty); });
      offset.addEventListener('input', () => { row.price_offset = numberOrNull(offset); });
      cells.push(h('td', {}, qty), h('td', {}, offset));
    }
    const remove = h('button', {
      class: 'st-remove', text: 'x', title: 'Remove',
      on: { click: () => { rows.splice(rows.indexOf(row), 1); renderKeys(); } },
    });
    return h('tr', {}, cells, h('td', {}, remove));
  }

  function renderKeys() {
    appBody.replaceChildren(...local.appRows.map((r) => keyRow(r, local.appRows, APP_ACTIONS, false)));
    tradeBody.replaceChildren(...local.tradeRows.map((r) => keyRow(r, local.tradeRows, TRADE_ACTIONS, true)));
  }

  function addRow(kind) {
    const rows = kind === 'app' ? local.appRows : local.tradeRows;
    rows.push({ key: '', action: kind === 'app' ? 'connect' : 'limit_buy', quantity: null, price_offset: null });
    renderKeys();
  }

  // ---- frame ----
  const bodies = { broker: brokerTab, orders: ordersTab, appKeys: appTab, tradeKeys: tradeTab };
  const tabButtons = TABS.map(([name, label]) => h('button', {
    class: 'st-tab', text: label, dataset: { tab: name }, on: { click: () => chooseTab(name) },
  }));
  const saveBtn = h('button', { class: 'st-save', on: { click: () => save() } });
  const loadErrorText = h('span', { class: 'st-load-error-text' });
  const retryBtn = h('button', { class: 'st-retry', text: 'Retry', on: { click: () => loadTab(local.tab, true) } });
  const loadError = h('div', { class: 'st-load-error tone-negative' }, loadErrorText, retryBtn);
  const closeBtn = h('button', { class: 'st-close', text: 'Close', on: { click: () => { store.configModalOpen = false; } } });
  const statusEl = h('span', { class: 'st-status' });
  const panel = h('div', { class: 'st-panel' },
    h('div', { class: 'st-title', text: 'Settings' }),
    h('div', { class: 'st-tabs' }, tabButtons),
    // Only the tab's content scrolls: the buttons below stay in view whatever the window's height.
    h('div', { class: 'st-scroll' }, Object.values(bodies)),
    loadError,
    h('div', { class: 'st-footer' }, saveBtn, closeBtn, statusEl));
  const el = h('div', { class: 'st-backdrop', on: { click: (e) => { if (e.target === el) store.configModalOpen = false; } } }, panel);
  edits = editTracker(panel);
  const status = {
    set message(value) {
      setText(statusEl, value ?? '');
      statusEl.className = `st-status ${String(value ?? '').startsWith('Error') ? 'tone-negative' : 'tone-positive'}`;
    },
  };

  function renderFrame() {
    show(el, store.configModalOpen);
    for (const b of tabButtons) b.classList.toggle('active', b.dataset.tab === local.tab);
    for (const [name, body] of Object.entries(bodies)) show(body, name === local.tab);
    setText(saveBtn, local.saving ? 'Saving...' : 'Save');
    saveBtn.disabled = local.saving || !tabLoaded(local.tab);
    const failed = TAB_LOADS[local.tab].map((n) => loads[n]).find((l) => l.state === 'failed');
    setText(loadErrorText, failed ? `Error: ${failed.error}` : '');
    show(loadError, Boolean(failed));
  }

  function tabLoaded(tab) {
    return TAB_LOADS[tab].every((n) => loads[n].state === 'loaded');
  }

  async function loadOrders() {
    const s = await bridge.invoke('get_order_settings');
    fillOrders(s && typeof s === 'object' ? s : {});
  }

  async function loadHotkeys() {
    const rows = hotkeyRows(await bridge.invoke('get_hotkeys'));
    // Rows added while the list was on its way stay, after the stored ones.
    local.appRows = [...rows.app, ...local.appRows];
    local.tradeRows = [...rows.trade, ...local.tradeRows];
    renderKeys();
  }

  async function loadConfig() {
    const c = await bridge.invoke('get_config');
    if (c && typeof c === 'object') fillConfig(c);
    renderBroker();
  }

  async function loadL2() {
    const s = await bridge.invoke('get_l2_settings');
    if (s && typeof s === 'object') fillL2(s);
    renderBroker();
  }

  const loaders = { config: loadConfig, l2: loadL2, orders: loadOrders, hotkeys: loadHotkeys };

  // Runs one load unless it has answered already or is under way; never loads a group twice.
  async function load(name) {
    const l = loads[name];
    if (l.state === 'loaded' || l.state === 'pending') return;
    l.state = 'pending';
    renderFrame();
    try {
      await loaders[name]();
      l.state = 'loaded';
    } catch (err) {
      l.state = 'failed';
      l.error = String(err);
    }
    renderFrame();
  }

  // The loads of a tab, one after the other; a failed one is tried again on the next choice of the
  // tab or on "Retry", an untried one only when `retry` is false (the first choice).
  async function loadTab(tab, retry = false) {
    for (const name of TAB_LOADS[tab]) {
      if (retry && loads[name].state !== 'failed') continue;
      await load(name);
    }
  }

  function chooseTab(name) {
    local.tab = name;
    renderFrame();
    loadTab(name);
  }

  async function saveBroker() {
    const type = brokerType.value;
    await bridge.invoke('save_config', {
      config: {
        broker_type: type,
        base_url: url.value,
        username: username.value,
        password: password.input.value,
        gateway_address: gateway.value,
        client_id: numberOrNull(clientId),
        account_id: accountId.value,
        allow_live: allowLive.checked,
        auto_connect_broker: autoConnect.checked,
      },
    });
    store.brokerType = type;
    await bridge.invoke('save_l2_settings', {
      remote: remote.value,
      apiKey: apiKey.input.value,
      protocol: protocol.value,
      quicUrl: quicUrl.value,
      tunnelQuicUrl: tunnelQuicUrl.value,
      tunnelIbkrHost: tunnelHost.value,
      brokerTunnel: brokerTunnel.checked,
      luldEnabled: luld.checked,
      marketDataSource: source.value,
    });
    storage.setItem(STORAGE_KEYS.l2Stats, String(l2Stats.checked));
    store.showL2Stats = l2Stats.checked;
  }

  async function saveOrders() {
    await bridge.invoke('save_order_settings', {
      settings: {
        default_order_type: defaultType.value,
        default_quantity: numberOrNull(defaultQty),
        default_tif: defaultTif.value,
        default_price_offset: numberOrNull(defaultOffset),
        close_order_type: closeType.value,
        close_price_offset: numberOrNull(closeOffset),
      },
    });
  }

  async function saveHotkeys() {
    await bridge.invoke('save_hotkeys', { hotkeys: hotkeysToSave(local.appRows, local.tradeRows) });
    await hotkeys?.load();
  }

  async function save() {
    if (local.saving || !tabLoaded(local.tab)) return;
    local.saving = true;
    showUntilNext(status, 'message', null);
    renderFrame();
    const chain = local.tab === 'broker' ? saveBroker : local.tab === 'orders' ? saveOrders : saveHotkeys;
    const told = store.configNoticesTold;
    try {
      await chain();
      // A version of the file edited outside the program was kept aside by this save (by one of
      // its saves, on the Broker tab): said here, where the trader looks, until the next save. The
      // status bar says it too, until the trader dismisses it.
      if (store.configNoticesTold !== told && store.configNotice != null) showUntilNext(status, 'message', `Saved. ${store.configNotice}`);
      else showFor(status, 'message', 'Saved', SAVED_MS);
    } catch (err) {
      showUntilNext(status, 'message', `Error: ${err}`);
    }
    local.saving = false;
    renderFrame();
  }

  async function start() {
    await loadTab('broker');
    renderBroker();
  }

  fillConfig({});
  fillL2({});
  fillOrders({ close_order_type: 'limit' });
  l2Stats.checked = storage.getItem(STORAGE_KEYS.l2Stats) !== 'false';
  status.message = null;
  renderBroker();
  renderFrame();
  const unwatch = store.watch(['configModalOpen'], renderFrame);
  const started = start();
  return { el, started, destroy: unwatch };
}
