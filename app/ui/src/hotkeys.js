// The main window's hotkey table and its loading from the configuration, and what the panel
// windows do with the same keys.
import { actionLabel, buildHotkeyTable, displayKey, isTradeAction, keyRoute, keyString } from './keys.js';

export class HotkeyTable {
  constructor(bridge) {
    this.bridge = bridge;
    this.table = buildHotkeyTable([]);
  }

  // A failed load keeps the table as it was.
  async load() {
    try {
      const bindings = await this.bridge.invoke('get_hotkeys');
      this.table = buildHotkeyTable(bindings);
    } catch {
      // keep the previous table
    }
    return this.table;
  }

  lookup(keyText) {
    return this.table.get(keyText);
  }
}

// Hotkeys act in the main window only: its book prices the orders and its status line answers
// them. A panel window that has the keyboard says so, through `say`, for a key the main window has
// bound, and sends nothing. The bindings are edited in the main window, so the table is read again
// each time this window takes the focus.
export function hotkeysOfMainWindow(bridge, say, win = window) {
  const hotkeys = new HotkeyTable(bridge);
  const load = () => { hotkeys.load(); };
  const onKey = (e) => {
    if (e.repeat || keyRoute(e) === 'control') return;
    const binding = hotkeys.lookup(keyString(e));
    if (!binding) return;
    e.preventDefault();
    const what = `${actionLabel(binding.action)} (${displayKey(binding.key)}) is a key of the main window; press it there`;
    say(isTradeAction(binding.action) ? `Not sent: ${what}` : what);
  };
  load();
  win.addEventListener('keydown', onKey);
  win.addEventListener('focus', load);
  return () => {
    win.removeEventListener('keydown', onKey);
    win.removeEventListener('focus', load);
  };
}
