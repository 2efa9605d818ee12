// The main window's hotkey table and its loading from the configuration.
import { buildHotkeyTable } from './keys.js';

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
