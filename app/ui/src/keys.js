// Hotkey strings: how a key press is written, how stored bindings are normalised so that they
// match what a key press produces, and how they are shown to the user.

// A control that takes keys of its own: a field, a list, a check box.
function isControl(target) {
  if (!target || typeof target.tagName !== 'string') return false;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName) || target.isContentEditable === true;
}

// Inputs that are not typed into: they take Space, Enter, Tab and the arrows only.
const NOT_TYPED = new Set(['checkbox', 'radio', 'range', 'color', 'button', 'submit', 'reset', 'file', 'image']);
const MOVING = new Set(['Tab', 'Enter', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);
const EDITING = new Set(['Backspace', 'Delete', 'Insert']);
// Ctrl with these is copy, paste, undo, select all, or a move or deletion by word.
const CTRL_EDITING = new Set(['a', 'c', 'v', 'x', 'z', 'y', 'A', 'C', 'V', 'X', 'Z', 'Y', ...MOVING, ...EDITING]);

// Whether the focused control does something with the key: types it, moves in it, picks with it.
function controlUses(target, event) {
  const { key } = event;
  const printable = typeof key === 'string' && key.length === 1;
  if (event.altKey) return false;
  if (event.ctrlKey) return target.tagName !== 'SELECT' && !NOT_TYPED.has(target.type) && CTRL_EDITING.has(key);
  if (target.tagName === 'SELECT') return printable || MOVING.has(key);
  if (target.tagName === 'INPUT' && NOT_TYPED.has(target.type)) return key === ' ' || MOVING.has(key);
  return printable || MOVING.has(key) || EDITING.has(key);
}

// Where a key press goes, for every key handler of the page:
// - 'control': the focused control uses it (typing in a field, arrows in a list): no hotkey.
// - 'beside': a control has the focus but does nothing with this key (F3 in the Qty field).
// - 'page': no control has the focus.
export function keyRoute(event) {
  const target = event?.target;
  if (!isControl(target)) return 'page';
  return controlUses(target, event) ? 'control' : 'beside';
}

// What a trade key pressed beside a control says. It sends nothing: the trader may have meant the
// control (a quantity just typed, an order type just chosen), and an order must never leave on a
// guess about which.
export function notSentBesideControl(binding, target) {
  const key = displayKey(binding.key);
  const name = target.getAttribute?.('aria-label') || target.placeholder || '';
  const kind = target.tagName === 'SELECT' ? 'list' : 'field';
  const where = name ? `the ${name} ${kind}` : `a ${kind}`;
  return `${actionLabel(binding.action)} (${key}) not sent: the keyboard is in ${where}; `
    + `click outside it, then press ${key} again`;
}

// Built-in application bindings; a loaded table always starts from these.
export const BUILTIN_BINDINGS = [
  ['c', 'connect'], ['d', 'disconnect'], ['o', 'toggle_orders'], ['r', 'refresh'],
  ['b', 'toggle_depth'], ['?', 'help'], ['l', 'toggle_locates'], ['m', 'toggle_compact'],
  ['t', 'toggle_detached'], ['a', 'toggle_aot'],
].map(([key, action]) => ({ key, action, quantity: null, price_offset: null }));

export const APP_ACTIONS = [
  'connect', 'disconnect', 'toggle_orders', 'toggle_locates', 'toggle_detached', 'toggle_compact',
  'toggle_aot', 'toggle_depth', 'refresh', 'help', 'config', 'close',
];

export const TRADE_ACTIONS = ['limit_buy', 'limit_sell', 'market_buy', 'market_sell', 'close_position', 'close_half'];

const LABELS = new Map([
  ['connect', 'Connect broker'], ['disconnect', 'Disconnect broker'],
  ['toggle_orders', 'Toggle positions/orders'], ['refresh', 'Refresh'], ['help', 'Show hotkeys'],
  ['config', 'Settings'], ['close', 'Close window'], ['toggle_depth', 'Toggle Depth (L1/L2)'],
  ['toggle_locates', 'Toggle Short Locates'], ['toggle_compact', 'Cycle Layout'],
  ['toggle_aot', 'Always On Top'], ['toggle_detached', 'Detached Pos/Orders'],
  ['limit_buy', 'Limit Buy'], ['limit_sell', 'Limit Sell'], ['market_buy', 'Market Buy'],
  ['market_sell', 'Market Sell'], ['close_position', 'Close Position'], ['close_half', 'Close Half'],
  ['fill_half_bp', '50% BP Fill'], ['fill_full_bp', '100% BP Fill'],
]);

// US keyboard: unshifted key -> the character Shift produces with it.
const SHIFTED = new Map([
  ['1', '!'], ['2', '@'], ['3', '#'], ['4', '$'], ['5', '%'], ['6', '^'], ['7', '&'], ['8', '*'],
  ['9', '('], ['0', ')'], ['-', '_'], ['=', '+'], ['[', '{'], [']', '}'], ['\\', '|'], [';', ':'],
  ["'", '"'], [',', '<'], ['.', '>'], ['/', '?'], ['`', '~'],
]);
const SHIFTED_VALUES = new Set(SHIFTED.values());

export function isAppAction(action) {
  return APP_ACTIONS.includes(action);
}

export function isTradeAction(action) {
  return TRADE_ACTIONS.includes(action);
}

// An action the settings file may name that this program does not carry out: the two with labels
// of their own ("50% BP Fill", "100% BP Fill") and any other name.
export function isUnavailableAction(action) {
  return !isAppAction(action) && !isTradeAction(action);
}

// What a key bound to such an action says when it is pressed.
export function unavailableText(binding) {
  return `${actionLabel(binding.action)} is not available: nothing was sent; `
    + `bind ${displayKey(binding.key)} to another action in the settings (Esc)`;
}

export function actionLabel(action) {
  return LABELS.get(action) ?? String(action ?? '');
}

export function labelWithDetails(binding) {
  const parts = [];
  if (binding.quantity != null) parts.push(String(binding.quantity));
  if (binding.price_offset != null && binding.price_offset !== 0) parts.push(`+${binding.price_offset}`);
  const label = actionLabel(binding.action);
  return parts.length ? `${label} (${parts.join(', ')})` : label;
}

// The key string of a key-down event. Shift is written only for letters: for every other key the
// key value already carries the shift ("!" rather than Shift+1).
export function keyString(event) {
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey && /^[A-Z]$/.test(event.key)) parts.push('Shift');
  parts.push(event.key);
  return parts.join('+');
}

// Splits "Ctrl+Shift+1" into its parts while keeping a literal "+" key intact ("Ctrl++").
function splitKey(key) {
  const text = String(key);
  if (text === '+') return ['+'];
  if (text.endsWith('++')) return [...text.slice(0, -2).split('+').filter(Boolean), '+'];
  return text.split('+');
}

// A stored "Shift+1" or "Shift+!" is kept as "!", the form a key press produces.
export function normalizeKey(key) {
  const parts = splitKey(key);
  if (!parts.includes('Shift')) return String(key);
  const main = parts[parts.length - 1];
  const modifiers = parts.slice(0, -1).filter((p) => p !== 'Shift');
  if (SHIFTED.has(main)) return [...modifiers, SHIFTED.get(main)].join('+');
  if (SHIFTED_VALUES.has(main)) return [...modifiers, main].join('+');
  return String(key);
}

// Shown form: a shifted symbol gets its "Shift" back so the user knows which keys to press.
export function displayKey(key) {
  const parts = splitKey(key);
  const main = parts[parts.length - 1];
  if (!SHIFTED_VALUES.has(main) || parts.includes('Shift')) return String(key);
  return [...parts.slice(0, -1), 'Shift', main].join('+');
}

// The hotkey table: built-in application bindings first, then every loaded binding in list order
// under its normalised key (a later binding wins on the same key).
export function buildHotkeyTable(loaded) {
  const table = new Map();
  for (const b of BUILTIN_BINDINGS) table.set(b.key, b);
  for (const raw of Array.isArray(loaded) ? loaded : []) {
    if (!raw || typeof raw.key !== 'string' || typeof raw.action !== 'string') continue;
    const key = normalizeKey(raw.key);
    table.set(key, {
      key,
      action: raw.action,
      quantity: raw.quantity ?? null,
      price_offset: raw.price_offset ?? null,
    });
  }
  return table;
}
