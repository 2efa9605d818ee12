// The parts of the views that the frame mounts but does not define itself: the order-entry bar,
// the positions and orders tables, the settings dialog, the short-locate view and the trade
// hotkey actions. Until a part is provided the frame shows an empty pane with its title.
import { h } from './dom.js';

function placeholderPane(title, className) {
  return () => ({
    el: h('div', { class: `pane ${className}` }, h('div', { class: 'pane-header' }, h('span', { class: 'pane-title', text: title }))),
    destroy() {},
  });
}

export const defaultParts = {
  // ({store, bridge, view}) -> {el, destroy}; view carries the main view's close settings.
  orderEntryBar: null,
  positionsTable: placeholderPane('Positions', 'positions-pane'),
  ordersTable: placeholderPane('Orders', 'orders-pane'),
  settingsDialog: null,
  shortLocates: placeholderPane('Short Locates', 'locates-pane'),
  // action name -> (binding, {store, bridge, view}) => void
  tradeActions: {},
};
