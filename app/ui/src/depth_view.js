// The depth book of the active symbol and the statistics strip above it. The store hands over at
// most one new depth per animation frame, so each render here is one frame's worth of book.
import { h, setText, show } from './dom.js';
import { bookRows } from './book.js';
import { fixed, formatPrice, formatSize } from './formats.js';

export const DEPTH_CHOICES = [10, 15, 20, 30];

function isBrokerFeed(store) {
  return typeof store.l2Protocol === 'string' && store.l2Protocol.toUpperCase() === 'BROKER';
}

export function DepthBook({ store, bridge, log = console }) {

  const title = h('span', { class: 'pane-title' });
  const depthSelect = h('select', {
    class: 'depth-select',
    title: 'Book depth',
    on: { change: () => changeDepth() },
  }, DEPTH_CHOICES.map((n) => h('option', { value: String(n), text: String(n) })));
  const exchToggle = h('button', { class: 'toggle', text: 'Exch', title: 'Show exchange breakdown', on: { click: () => store.toggleExchanges() } });
  const colorToggle = h('button', { class: 'toggle', text: 'Colors', title: 'Color-code price levels', on: { click: () => store.togglePriceColors() } });
  const spread = h('span', { class: 'spread' });
  const controls = h('span', { class: 'depth-controls' }, depthSelect, exchToggle, colorToggle, spread);
  const header = h('div', { class: 'pane-header' }, title, controls);
  const body = h('div', { class: 'depth-body' });
  const el = h('div', { class: 'depth-book' }, header, body);

  function changeDepth() {
    const depth = Number.parseInt(depthSelect.value, 10);
    bridge.invoke('set_l2_depth', { depth }).catch((err) => log.error('Failed to set depth:', err));
  }

  function luldRow() {
    const luld = store.luldData;
    if (!luld) return null;
    return h('div', { class: 'luld-row' },
      h('span', { class: 'tone-positive', text: `LU ${formatPrice(luld.limitUp)}` }),
      h('span', { class: 'tone-negative', text: `LD ${formatPrice(luld.limitDown)}` }));
  }

  function topOfBook(depth, breakdown) {
    if (depth.best_bid == null && depth.best_ask == null) return null;
    const price = (v) => (v == null ? '' : formatPrice(v));
    return h('table', { class: 'tob' }, h('tbody', {}, h('tr', {},
      h('td'),
      breakdown ? h('td', { class: 'tob-pad' }) : null,
      h('td', { class: 'tob-bid', text: price(depth.best_bid) }),
      h('td', { class: 'tob-ask', text: price(depth.best_ask) }),
      breakdown ? h('td', { class: 'tob-pad' }) : null,
      h('td'))));
  }

  function bookTable(depth, breakdown, colours) {
    const head = h('tr', {},
      h('th', { class: 'num', text: 'Bid Sz' }),
      breakdown ? h('th', { class: 'exch', text: 'Exch' }) : null,
      h('th', { class: 'num', text: 'Bid' }),
      h('th', { class: 'num', text: 'Ask' }),
      breakdown ? h('th', { class: 'exch', text: 'Exch' }) : null,
      h('th', { class: 'num', text: 'Ask Sz' }));
    const rows = bookRows(depth, breakdown).map((r) => h('tr', { class: colours ? `pc-${r.colorIdx}` : 'plain' },
      h('td', { class: 'num bid-size', text: r.bidSize }),
      breakdown ? h('td', { class: 'exch bid-exch', text: r.bidExch }) : null,
      h('td', { class: 'num bid-price', text: r.bidPrice }),
      h('td', { class: 'num ask-price', text: r.askPrice }),
      breakdown ? h('td', { class: 'exch ask-exch', text: r.askExch }) : null,
      h('td', { class: 'num ask-size', text: r.askSize })));
    return h('table', { class: breakdown ? 'book breakdown' : 'book' }, h('thead', {}, head), h('tbody', {}, rows));
  }

  function renderHeader() {
    const broker = isBrokerFeed(store);
    setText(title, broker ? 'Broker L2' : 'L2 Depth');
    show(controls, !broker);
    exchToggle.classList.toggle('on', store.showExchanges);
    colorToggle.classList.toggle('on', store.showPriceColors);
    const s = store.depthData?.spread;
    show(spread, s != null);
    setText(spread, s != null ? `Sprd ${fixed(s, 4)}` : '');
  }

  function renderBody() {
    const depth = store.depthData;
    if (!store.l2Connected) {
      body.replaceChildren(h('div', { class: 'placeholder', text: 'Enter a symbol to view L2' }));
      return;
    }
    if (!depth) {
      body.replaceChildren(h('div', { class: 'placeholder', text: 'Waiting for data...' }));
      return;
    }
    const breakdown = store.showExchanges;
    // The LULD and top-of-book rows are often absent, and replaceChildren would show a missing
    // one as the text "null"; one call keeps the render a single change of the body.
    body.replaceChildren(...[
      luldRow(),
      topOfBook(depth, breakdown),
      h('div', { class: 'book-scroll' }, bookTable(depth, breakdown, store.showPriceColors)),
    ].filter(Boolean));
  }

  const unwatchHeader = store.watch(['l2Protocol', 'showExchanges', 'showPriceColors', 'depthData'], renderHeader);
  const unwatchBody = store.watch(['l2Connected', 'depthData', 'showExchanges', 'showPriceColors', 'luldData'], renderBody);
  renderHeader();
  renderBody();

  // A depth the select does not offer (an older configuration) leaves the select at 10.
  bridge.invoke('get_l2_settings').then((settings) => {
    const depth = Number(settings?.depth ?? 10);
    if (!DEPTH_CHOICES.includes(depth)) return;
    depthSelect.value = String(depth);
  }).catch(() => {});

  return { el, destroy() { unwatchHeader(); unwatchBody(); } };
}

function statCell(label, ...value) {
  return h('span', { class: 'stat' }, h('span', { class: 'stat-label', text: label }), ...value);
}

function signedText(value) {
  return typeof value === 'number' && value >= 0 ? `+${fixed(value, 2)}` : fixed(value, 2);
}

function toneAround(value, pivot) {
  if (typeof value !== 'number' || value === pivot) return 'stat-value';
  return value > pivot ? 'stat-value tone-positive' : 'stat-value tone-negative';
}

export function DepthStatsBar({ store }) {
  const el = h('div', { class: 'depth-stats' });

  function render() {
    const d = store.depthData;
    const visible = store.showL2Stats && store.l2Connected && d != null;
    show(el, visible);
    if (!visible) { el.replaceChildren(); return; }
    const z = d.pressure_z != null ? h('span', { class: 'stat-z', text: `(z=${fixed(d.pressure_z, 1)})` }) : null;
    const vwap = typeof d.vwap === 'number' && d.vwap > 0 ? fixed(d.vwap, 2) : '--';
    el.replaceChildren(
      h('div', { class: 'stats-row' },
        statCell('Pressure', h('span', { class: toneAround(d.pressure, 1), text: fixed(d.pressure, 2) }), z),
        statCell('c100', h('span', { class: toneAround(d.cum100, 0), text: signedText(d.cum100) })),
        statCell('c5', h('span', { class: toneAround(d.cum5, 0), text: signedText(d.cum5) })),
        statCell('Tks',
          h('span', { class: 'tone-positive', text: `${d.upticks ?? 0}↑` }),
          h('span', { class: 'tone-negative', text: `${d.downticks ?? 0}↓` }))),
      h('div', { class: 'stats-row centred' },
        statCell('Volume', h('span', { class: 'stat-value', text: formatSize(d.total_volume) })),
        statCell('VWAP', h('span', { class: 'stat-value', text: vwap }))));
  }

  const unwatch = store.watch(['showL2Stats', 'l2Connected', 'depthData'], render);
  render();
  return { el, destroy: unwatch };
}
