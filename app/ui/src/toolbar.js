// The main window's toolbar: broker connection, account choice, symbol entry, market-data status,
// borrow badge, company name and the window buttons. Compact form for the compact layout.
import { h, setClass, setProperty, setText, show } from './dom.js';
import { ORDER_ERROR_MS, showFor } from './messages.js';

const BROKER_NAMES = new Map([['dxtrade', 'dxTrade'], ['ibkr', 'IBKR']]);

export function brokerDisplayName(brokerType) {
  if (brokerType == null) return 'Broker';
  return BROKER_NAMES.get(brokerType) ?? String(brokerType);
}

function accountsOf(store) {
  const accounts = store.tradingState?.accounts;
  return Array.isArray(accounts) ? accounts.filter((a) => a && typeof a === 'object') : [];
}

function accountLabel(account) {
  const name = account.accountCode ?? account.id ?? '';
  return account.paperMoney === true ? `${name} (paper)` : String(name);
}

// Colour class of the broker status text (and of the compact connect dot).
export function brokerTone(store) {
  if (store.brokerConnected) return 'tone-positive';
  if (store.brokerLost || String(store.brokerStatus).startsWith('Error')) return 'tone-negative';
  return 'tone-muted';
}

export function l2DotTone(store) {
  if (store.l2Connected) return 'dot-on';
  if (store.l2Lost) return 'dot-error';
  if (store.l2Status === 'Connecting...') return 'dot-connecting';
  if (String(store.l2Status).startsWith('Error')) return 'dot-error';
  return 'dot-off';
}

// The trading state is pushed several times a second; of it the toolbar shows only the accounts.
const WATCHED = [
  'brokerConnecting', 'brokerConnected', 'brokerLost', 'brokerAccount', 'brokerStatus', 'brokerType', 'l2Symbol',
  'l2Status', 'l2Protocol', 'l2Connected', 'l2Lost', 'dataLevel', 'borrowStatus', 'companyInfo',
];

const LAYOUT_BUTTONS = {
  compact: { glyph: '▌', title: 'Compact · m to cycle' },
  standard: { glyph: '▯', title: 'Standard · m to cycle' },
  wide: { glyph: '⊞', title: 'Wide · m to cycle' },
};

const NO_HOLD = { held: () => false };

// `layoutHold`: while it holds, the trader is aiming at a row below (see pointer_hold.js), and the
// toolbar keeps its height.
export function Toolbar({ store, bridge, layoutMode, alwaysOnTop, onCycleLayout, onToggleAot, layoutHold = NO_HOLD }) {
  const compact = layoutMode === 'compact';
  const local = { symbolBusy: false, aot: alwaysOnTop, errorLine: false };

  const connectBtn = h('button', { class: compact ? 'connect-dot' : 'connect-btn', on: { click: () => connectOrDisconnect() } });
  const accountSelect = h('select', {
    class: 'account-picker',
    'aria-label': 'Account',
    on: { change: () => switchAccount(accountSelect.value) },
  });
  // A live region: screen readers announce a lost connection or an error as it happens.
  const statusText = h('span', { class: 'broker-status', role: 'status' });
  const symbolInput = h('input', {
    class: 'symbol-input',
    type: 'text',
    'aria-label': 'Symbol',
    autocomplete: 'off',
    on: { keydown: (e) => { if (e.key === 'Enter') enterSymbol(); } },
  });
  symbolInput.spellcheck = false;
  const dot = h('span', { class: 'l2-dot', text: '●' });
  const protocolLabel = h('span', { class: 'l2-protocol' });
  const levelLabel = h('span', { class: 'l2-level' });
  const indicator = h('span', { class: 'l2-indicator' }, dot, compact ? null : protocolLabel, levelLabel);
  const borrowBadge = h('span', { class: 'borrow-badge' });
  const companyName = h('span', { class: 'company-name' });
  const aotBtn = h('button', { class: 'glyph-btn aot-btn', text: '⊤', title: 'Always on top', on: { click: () => onToggleAot() } });
  const layout = LAYOUT_BUTTONS[layoutMode] ?? LAYOUT_BUTTONS.standard;
  const layoutBtn = h('button', { class: 'glyph-btn layout-btn', text: layout.glyph, title: layout.title, on: { click: () => onCycleLayout() } });
  const settingsBtn = h('button', {
    class: 'settings-btn', text: '⚙', title: 'Settings (Esc)', on: { click: () => { store.configModalOpen = true; } },
  });

  const symbolGroup = h('div', { class: 'symbol-group' }, symbolInput, indicator, borrowBadge, compact ? null : companyName);
  const el = h('div', { class: compact ? 'toolbar compact' : 'toolbar' },
    connectBtn,
    compact ? null : accountSelect,
    compact ? null : statusText,
    symbolGroup,
    h('div', { class: 'spacer' }),
    aotBtn, layoutBtn, settingsBtn);

  function connectOrDisconnect() {
    if (store.brokerConnecting) return;
    if (store.brokerConnected) {
      store.disconnectBroker().catch(() => {});
      return;
    }
    store.connectBroker();
  }

  // A refused switch leaves the broker on the old account: the picker goes back to it and the
  // status line says why, so no order goes out on an account the user did not mean.
  function switchAccount(accountId) {
    bridge.invoke('switch_account', { accountId }).then(
      () => store.fetchShortLocateState(),
      (err) => {
        accountSelect.value = store.brokerAccount ?? '';
        showFor(store, 'orderError', `Account not switched: ${err}`, ORDER_ERROR_MS);
      },
    );
  }

  async function enterSymbol() {
    const text = symbolInput.value.trim();
    if (text === '' || local.symbolBusy) return;
    const symbol = text.toUpperCase();
    local.symbolBusy = true;
    // The symbol is entered: the keys trade it now, not type into the field.
    symbolInput.blur();
    store.enterSymbol(symbol);
    update();
    try {
      await bridge.invoke('connect_symbol', { symbol });
      symbolInput.value = '';
      if (store.brokerConnected) {
        bridge.invoke('search_symbol', { query: symbol }).then((result) => {
          if (result && typeof result === 'object' && result.borrow_status != null) store.borrowStatus = result.borrow_status;
        }).catch(() => {});
      }
    } catch (err) {
      store.symbolEntryFailed(symbol, err);
    }
    local.symbolBusy = false;
    update();
  }

  function updateAccounts() {
    const accounts = accountsOf(store);
    // The picker keeps its room while the accounts are known, and is only blanked while the broker
    // is not connected: a picker that came and went would change the toolbar's lines in a narrow
    // window, and every pane below would move under the pointer.
    show(accountSelect, accounts.length > 1);
    const usable = store.brokerConnected && accounts.length > 1;
    accountSelect.classList.toggle('vacant', !usable);
    accountSelect.disabled = !usable;
    if (!usable) return;
    const wanted = accounts.map((a) => [String(a.id ?? ''), accountLabel(a)]);
    const current = [...accountSelect.options].map((o) => [o.value, o.textContent]);
    if (JSON.stringify(wanted) !== JSON.stringify(current)) {
      accountSelect.replaceChildren(...wanted.map(([value, label]) => h('option', { value, text: label })));
    }
    const selected = store.brokerAccount ?? '';
    if (accountSelect.value !== selected) accountSelect.value = selected;
  }

  function update() {
    const connected = store.brokerConnected;
    const lost = store.brokerLost && !connected;
    if (compact) {
      connectBtn.textContent = '●';
      connectBtn.title = store.brokerStatus;
      connectBtn.className = `connect-dot ${brokerTone(store)}${lost ? ' lost' : ''}`;
    } else {
      setText(connectBtn, store.brokerConnecting ? '...' : connected ? 'Disconnect' : `Connect ${brokerDisplayName(store.brokerType)}`);
      connectBtn.classList.toggle('connected', connected);
      connectBtn.classList.toggle('lost', lost);
      updateAccounts();
      setText(statusText, store.brokerStatus);
      const error = String(store.brokerStatus).startsWith('Error');
      // An error gets a line of its own, which would move every row below: it comes (and goes)
      // only while no row is aimed at. Meanwhile it stays on the controls' line, cut, and whole in
      // its tooltip.
      if (error !== local.errorLine && !layoutHold.held()) local.errorLine = error;
      const place = local.errorLine ? ' error-line' : error ? ' error-held' : '';
      setClass(statusText, `broker-status ${brokerTone(store)}${place}${lost ? ' lost' : ''}`);
      setProperty(statusText, 'title', place === ' error-held' ? String(store.brokerStatus) : '');
      show(companyName, store.companyInfo != null);
      setText(companyName, store.companyInfo ? `· ${store.companyInfo.long_name ?? ''}` : '');
      setProperty(companyName, 'title', String(store.companyInfo?.long_name ?? ''));
    }
    connectBtn.disabled = store.brokerConnecting;

    setProperty(symbolInput, 'placeholder', String(store.l2Symbol ?? (compact ? 'SYM' : 'Symbol...')));
    symbolInput.classList.toggle('has-symbol', store.l2Symbol != null);
    symbolInput.disabled = local.symbolBusy;

    show(indicator, store.l2Symbol != null || store.l2Status !== 'Disconnected');
    setClass(dot, `l2-dot ${l2DotTone(store)}`);
    setProperty(dot, 'title', String(store.l2Status));
    setText(protocolLabel, store.l2Protocol ? store.l2Protocol.toUpperCase() : '');
    show(protocolLabel, store.l2Protocol != null);
    setText(levelLabel, store.dataLevel ? store.dataLevel.toUpperCase() : '');
    show(levelLabel, store.dataLevel != null);
    levelLabel.classList.toggle('is-l2', store.dataLevel === 'l2' && !store.l2Lost);

    show(borrowBadge, store.borrowStatus != null);
    setText(borrowBadge, store.borrowStatus ?? '');
    setClass(borrowBadge, `borrow-badge ${store.borrowStatus === 'ETB' ? 'etb' : 'htb'}`);

    aotBtn.classList.toggle('on', local.aot);
  }

  const unwatch = store.watch(WATCHED, update);
  const unwatchAccounts = compact ? () => {} : store.watch(['tradingState'], updateAccounts);
  update();

  return {
    el,
    setAlwaysOnTop(on) { local.aot = on; update(); },
    // The hold ended: what waited for it takes its place.
    relayout: update,
    focusSymbol() { symbolInput.focus(); },
    destroy() { unwatch(); unwatchAccounts(); },
  };
}
