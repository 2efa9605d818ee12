// The parts of the views that the frame mounts: the order-entry bar, the positions and orders
// tables, the settings dialog, the short-locate view and the trade hotkey actions. The frame
// passes each part a context of {store, bridge, view, ...}; view carries the close settings.
import { ShortLocatesPanel } from './locates.js';
import { OrderEntryBar } from './order_entry.js';
import { SettingsDialog } from './settings.js';
import { OrdersTable, PositionsTable } from './tables.js';
import { tradeActions } from './trade_actions.js';

export const defaultParts = {
  orderEntryBar: OrderEntryBar,
  positionsTable: PositionsTable,
  ordersTable: OrdersTable,
  settingsDialog: SettingsDialog,
  shortLocates: ShortLocatesPanel,
  // action name -> (binding, ctx) => void
  tradeActions,
};
