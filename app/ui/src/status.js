// The account metrics strip under the toolbar and the status bar at the foot of the main window.
import { h, setClass, setText, show } from './dom.js';
import { formatPrice, formatSigned } from './formats.js';
import { liveText } from './rows.js';

function signTone(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  return value >= 0 ? 'tone-positive' : 'tone-negative';
}

// What the trader must know of the order log: that updates cannot be written (and how many wait),
// how many were lost, and which unusable log file was kept aside. Null when there is nothing to say.
export function orderLogText(status) {
  if (status == null || typeof status !== 'object') return null;
  const parts = [];
  const count = (n) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);
  if (status.ok === false) {
    const why = typeof status.error === 'string' && status.error !== '' ? ` (${status.error})` : '';
    parts.push(`Order log: cannot write${why}, ${count(status.waiting)} updates waiting`);
  }
  if (count(status.lost) > 0) parts.push(`Order log: ${count(status.lost)} updates lost`);
  if (typeof status.kept === 'string' && status.kept !== '') parts.push(`Order log: ${status.kept}`);
  return parts.length > 0 ? parts.join(' \u00b7 ') : null;
}

function metric(label) {
  const value = h('span', { class: 'metric-value' });
  return { value, el: h('span', { class: 'metric' }, h('span', { class: 'metric-label', text: label }), value) };
}

export function MetricsBar({ store }) {
  const equity = metric('Equity');
  const bp = metric('BP');
  const openPl = metric('Open P&L');
  const dayPl = metric('Day RPL');
  const el = h('div', { class: 'metrics-bar' }, equity.el, bp.el, openPl.el, dayPl.el);

  function update() {
    const m = store.tradingState?.metrics;
    const visible = store.brokerConnected && m != null && typeof m === 'object';
    show(el, visible);
    if (!visible) return;
    setText(equity.value, formatPrice(m.equity));
    setText(bp.value, formatPrice(m.stockBuyingPower ?? m.availableFunds));
    setText(openPl.value, formatSigned(m.openPl));
    setClass(openPl.value, `metric-value ${signTone(m.openPl)}`);
    setText(dayPl.value, formatSigned(m.dayClosedPl));
    setClass(dayPl.value, `metric-value ${signTone(m.dayClosedPl)}`);
  }

  const unwatch = store.watch(['tradingState', 'brokerConnected'], update);
  update();
  return { el, relayout: update, destroy: unwatch };
}

// `layoutHold`: while it holds, the trader is aiming at a row above (see pointer_hold.js), and the
// bar keeps its height.
export function StatusBar({ store, bridge, compact, layoutHold = { held: () => false } }) {
  const broker = h('span', { class: 'indicator' });
  const data = h('span', { class: 'indicator' });
  const feedState = h('span');
  const feed = h('span', { class: 'indicator' }, 'QUIC: ', feedState);
  const updates = h('span', { class: 'update-count' });
  const orderError = h('span', { class: 'order-error' });
  // The compact layout's toolbar has only a dot for the connection: a refused connect is told here.
  const brokerError = h('span', { class: 'broker-error' });
  // The compact layout has no order bar: what a hotkey order did is told here instead.
  const orderNotice = h('span', { class: 'order-notice' });
  const depthWarning = h('span', { class: 'depth-warning' });
  const orderLog = h('span', { class: 'order-log-alert' });
  // A version of the settings file edited outside the program, kept aside by a save: it stands
  // until the trader dismisses it here, whatever later saves keep. Only this bar shows it; a page
  // loaded again is told it again, and it is still so.
  const dismissNotice = h('button', {
    class: 'notice-dismiss', title: 'Dismiss', 'aria-label': 'Dismiss',
    on: { click: () => { store.configNotice = null; } },
  });
  const configNotice = h('span', { class: 'config-notice' });
  const configText = liveText(configNotice);
  configNotice.append(dismissNotice);
  const hint = h('span', { class: 'faint', text: 'Esc: Config' });
  const version = h('span', { class: 'faint version' });
  const el = h('div', { class: compact ? 'status-bar compact' : 'status-bar' },
    broker, data, feed, updates, brokerError, orderNotice, orderError, orderLog, configNotice, depthWarning, h('div', { class: 'spacer' }), compact ? null : hint,
    version);

  function indicatorState(node, text, tone) {
    setText(node, text);
    setClass(node, tone ? `indicator ${tone}` : 'indicator inactive');
  }

  // The bar grows to show its messages whole, and shrinks when they go; either would move the rows
  // of the panes above, so while a row is aimed at it keeps the height it has (a longer message
  // scrolls in it meanwhile, and is whole in its tooltip). Read before this update's texts are
  // written, so the height kept is the one the trader sees.
  function holdHeight() {
    if (!layoutHold.held()) {
      el.style.height = '';
      el.classList.remove('height-held');
    } else if (!el.classList.contains('height-held')) {
      el.style.height = `${el.getBoundingClientRect().height}px`;
      el.classList.add('height-held');
    }
  }

  function update() {
    holdHeight();
    indicatorState(broker, store.brokerConnected ? 'ON' : 'OFF', store.brokerConnected ? 'tone-positive' : '');
    if (store.l2Lost) indicatorState(data, 'L2 LOST', 'tone-negative');
    else if (store.dataLevel === 'l2') indicatorState(data, 'L2', 'tone-positive');
    else if (store.dataLevel === 'l1') indicatorState(data, 'L1', 'tone-accent');
    else indicatorState(data, 'L2: OFF', '');

    const quic = store.l2Protocol === 'quic' || store.l2Protocol === 'quic-tunnel';
    show(feed, !compact && quic);
    setText(feedState, store.l2Connected ? 'ON' : 'OFF');
    setClass(feed, store.l2Connected ? 'indicator' : 'indicator inactive');
    setClass(feedState, store.l2Connected ? 'tone-positive' : '');

    show(updates, !compact && store.depthData != null);
    setText(updates, store.depthData ? `${store.depthData.update_count ?? 0} updates` : '');
    show(orderNotice, compact && store.orderNotice != null);
    setText(orderNotice, compact ? store.orderNotice ?? '' : '');
    const refused = compact && String(store.brokerStatus).startsWith('Error') ? String(store.brokerStatus) : null;
    show(brokerError, refused != null);
    setText(brokerError, refused ?? '');
    brokerError.title = refused ?? '';
    show(orderError, store.orderError != null);
    setText(orderError, store.orderError ?? '');
    orderError.title = store.orderError ?? '';
    const logText = orderLogText(store.orderLogStatus);
    show(orderLog, logText != null);
    setText(orderLog, logText ?? '');
    orderLog.title = logText ?? '';
    show(configNotice, store.configNotice != null);
    configText(store.configNotice ?? '');
    configNotice.title = store.configNotice ?? '';
    show(depthWarning, store.depthStatus != null);
    setText(depthWarning, store.depthStatus ?? '');
    // A long status (a refused server's, with the file to edit) wraps in the bar's two lines and
    // scrolls past them; the whole text is one hover away as well.
    depthWarning.title = store.depthStatus ?? '';
    show(version, store.version !== '');
    setText(version, store.version ? `v${store.version}` : '');
  }

  const unwatch = store.watch(
    ['brokerConnected', 'brokerStatus', 'dataLevel', 'l2Protocol', 'l2Connected', 'l2Lost', 'depthData', 'orderNotice', 'orderError', 'orderLogStatus',
      'configNotice', 'depthStatus', 'version'],
    update,
  );
  update();
  bridge.invoke('get_version').then((v) => { if (typeof v === 'string') store.version = v; }).catch(() => {});
  return { el, relayout: update, destroy: unwatch };
}
