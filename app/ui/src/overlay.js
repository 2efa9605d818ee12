// The hotkey overview shown at start-up and by the help key. Any key (the main window's key
// handling calls dismiss), a click or its timer dismisses it.
import { h } from './dom.js';
import { displayKey, isAppAction, isUnavailableAction, labelWithDetails } from './keys.js';

const FADE_MS = 250;

function row(key, label, unavailable) {
  return h('div', { class: unavailable ? 'hk-row hk-unavailable' : 'hk-row' },
    h('span', { class: 'hk-key', text: key }), h('span', { class: 'hk-label', text: label }));
}

// Each column's rows as [key, label, unavailable]: a key bound to an action this program does not
// carry out is listed as not available, so that nobody counts on it.
export function overlayColumns(table) {
  const bindings = [...table.values()];
  const app = bindings.filter((b) => isAppAction(b.action)).sort((a, b) => a.key.localeCompare(b.key));
  const trading = bindings.filter((b) => !isAppAction(b.action));
  const listed = (b) => (isUnavailableAction(b.action)
    ? [displayKey(b.key), `${labelWithDetails(b)} (not available)`, true]
    : [displayKey(b.key), labelWithDetails(b), false]);
  return {
    app: [['Esc', 'Settings', false], ['Ctrl+w', 'Close window', false], ...app.map(listed)],
    trading: trading.map(listed),
  };
}

// onleaving: the overview is being dismissed (it fades for a moment); ondismissed: it has gone.
export function HotkeyHelpOverlay({ hotkeys, timeoutSecs, onleaving = () => {}, ondismissed }) {
  const appColumn = h('div', { class: 'hk-column' });
  const tradeColumn = h('div', { class: 'hk-column' });
  const panel = h('div', { class: 'hk-panel' },
    h('div', { class: 'hk-header', text: 'Corvex2 Hotkeys' }),
    h('div', { class: 'hk-columns' },
      h('div', {}, h('div', { class: 'hk-title', text: 'App' }), appColumn),
      h('div', {}, h('div', { class: 'hk-title', text: 'Trading' }), tradeColumn)),
    h('div', { class: 'hk-dismiss', text: 'Press any key to dismiss' }));
  const el = h('div', { class: 'hk-overlay' }, panel);
  let timer = null;
  let fadeTimer = null;
  let dismissing = false;
  let destroyed = false;

  function fill(table) {
    const cols = overlayColumns(table);
    appColumn.replaceChildren(...cols.app.map((r) => row(...r)));
    tradeColumn.replaceChildren(...(cols.trading.length
      ? cols.trading.map((r) => row(...r))
      : [h('div', { class: 'hk-row hk-none', text: 'No trading hotkeys configured' })]));
  }

  function dismiss() {
    if (dismissing || destroyed) return;
    dismissing = true;
    el.classList.add('leaving');
    onleaving();
    fadeTimer = setTimeout(() => {
      el.hidden = true;
      ondismissed();
    }, FADE_MS);
  }

  fill(hotkeys.table);
  hotkeys.load().then((table) => {
    if (destroyed) return;
    fill(table);
    const secs = Number(timeoutSecs());
    if (secs > 0) timer = setTimeout(dismiss, secs * 1000);
  });
  el.addEventListener('click', dismiss);

  return {
    el,
    dismiss,
    destroy() {
      destroyed = true;
      clearTimeout(timer);
      clearTimeout(fadeTimer);
    },
  };
}
