// The depth book of the active symbol and the statistics strip above it. The store hands over at
// most one new depth per animation frame, so each render here is one frame's worth of book.
import { h, setText, show } from './dom.js';
import { bookRows } from './book.js';
import { fixed, formatPrice, formatSize } from './formats.js';
import { RowPool, WindowedRows, liveClass, liveText } from './rows.js';

export const DEPTH_CHOICES = [10, 15, 20, 30];

function isBrokerFeed(store) {
  return typeof store.l2Protocol === 'string' && store.l2Protocol.toUpperCase() === 'BROKER';
}

// The symbol on screen has no session, and the native side said why (its session could not
// start): there is no book to wait for, and the reason is what the trader needs to act on.
function refusedSymbol(store) {
  return !store.l2Connected && !store.l2Lost && store.l2Symbol != null && store.depthStatus != null;
}

// Why the book on screen is not live, or null: the symbol's session could not start, the feed is
// lost, depth is switched off, the broker's own feed has lost the broker, or depth came back on and
// no new book has arrived.
function bookNotLiveText(store) {
  if (refusedSymbol(store)) return store.depthStatus;
  if (store.l2Lost) return store.depthStatus ?? 'Market data connection lost, reconnecting...';
  if (store.depthData == null) return null;
  if (store.dataLevel === 'l1') return 'Depth off — book not live';
  if (store.brokerFeed && !store.brokerConnected) return 'Broker connection lost — book not live';
  if (store.bookStale) return 'Waiting for a new book — book not live';
  return null;
}

// What the book's notice watches.
const NOT_LIVE_KEYS = ['l2Connected', 'l2Symbol', 'l2Lost', 'depthStatus', 'depthData', 'dataLevel', 'bookStale', 'brokerConnected', 'l2Protocol'];

export function DepthBook({ store, bridge, log = console }) {
  const title = h('span', { class: 'pane-title' });
  const depthSelect = h('select', {
    class: 'depth-select',
    title: 'Book depth',
    'aria-label': 'Book depth',
    on: { change: () => changeDepth() },
  }, DEPTH_CHOICES.map((n) => h('option', { value: String(n), text: String(n) })));
  const exchToggle = h('button', { class: 'toggle', text: 'Exch', title: 'Show exchange breakdown', on: { click: () => store.toggleExchanges() } });
  const colorToggle = h('button', { class: 'toggle', text: 'Colors', title: 'Color-code price levels', on: { click: () => store.togglePriceColors() } });
  const spread = h('span', { class: 'spread' });
  const controls = h('span', { class: 'depth-controls' }, depthSelect, exchToggle, colorToggle, spread);
  const header = h('div', { class: 'pane-header' }, title, controls);
  const body = h('div', { class: 'depth-body' });
  // While the feed is lost the last book stays, dimmed, under a line that says it is not live.
  const lostText = h('span');
  const setLostText = liveText(lostText);
  const lostBanner = h('div', { class: 'feed-lost', role: 'status' }, h('span', { class: 'feed-lost-tag', text: 'NOT LIVE' }), lostText);
  const el = h('div', { class: 'depth-book' }, header, lostBanner, body);

  function changeDepth() {
    const depth = Number.parseInt(depthSelect.value, 10);
    bridge.invoke('set_l2_depth', { depth }).catch((err) => log.error('Failed to set depth:', err));
  }

  // The parts of the body are made once; a render rewrites their texts in place and changes the
  // body's children only when what it shows changes (waiting, the book, the LULD row coming).
  const placeholder = h('div', { class: 'placeholder' });
  const setPlaceholder = liveText(placeholder);

  const limitUp = h('span', { class: 'tone-positive' });
  const limitDown = h('span', { class: 'tone-negative' });
  const setLimitUp = liveText(limitUp);
  const setLimitDown = liveText(limitDown);
  const luldRow = h('div', { class: 'luld-row' }, limitUp, limitDown);

  const bestBid = h('td', { class: 'tob-bid' });
  const bestAsk = h('td', { class: 'tob-ask' });
  const setBestBid = liveText(bestBid);
  const setBestAsk = liveText(bestAsk);
  // Two empty cells keep the best prices over the price columns when the breakdown is on.
  const tobPads = [h('td', { class: 'tob-pad' }), h('td', { class: 'tob-pad' })];
  const topOfBook = h('table', { class: 'tob' }, h('tbody', {}, h('tr', {},
    h('td'), tobPads[0], bestBid, bestAsk, tobPads[1], h('td'))));

  const table = h('table', { class: 'book' });
  const bookScroll = h('div', { class: 'book-scroll' }, table);
  let rows = null;
  let rowsBreakdown = null;

  function bookColumns(breakdown) {
    if (rows && rowsBreakdown === breakdown) return;
    rows?.destroy();
    const thead = h('thead', {}, h('tr', {},
      h('th', { class: 'num', text: 'Bid Sz' }),
      breakdown ? h('th', { class: 'exch', text: 'Exch' }) : null,
      h('th', { class: 'num', text: 'Bid' }),
      h('th', { class: 'num', text: 'Ask' }),
      breakdown ? h('th', { class: 'exch', text: 'Exch' }) : null,
      h('th', { class: 'num', text: 'Ask Sz' })));
    const tbody = h('tbody');
    const tfoot = h('tfoot');
    table.className = breakdown ? 'book breakdown' : 'book';
    table.replaceChildren(thead, tbody, tfoot);
    rows = new WindowedRows({
      scroller: bookScroll, thead, tbody, tfoot,
      cells: breakdown
        ? ['num bid-size', 'exch bid-exch', 'num bid-price', 'num ask-price', 'exch ask-exch', 'num ask-size']
        : ['num bid-size', 'num bid-price', 'num ask-price', 'num ask-size'],
    });
    rowsBreakdown = breakdown;
  }

  function renderBook(depth, breakdown, colours) {
    bookColumns(breakdown);
    const lines = bookRows(depth, breakdown);
    rows.render(lines.length, (row, i) => {
      const r = lines[i];
      RowPool.setClass(row, colours ? `pc-${r.colorIdx}` : 'plain');
      const texts = breakdown
        ? [r.bidSize, r.bidExch, r.bidPrice, r.askPrice, r.askExch, r.askSize]
        : [r.bidSize, r.bidPrice, r.askPrice, r.askSize];
      for (let j = 0; j < texts.length; j++) RowPool.set(row, j, texts[j]);
    });
  }

  function showOnly(nodes) {
    const now = body.childNodes;
    if (now.length === nodes.length && nodes.every((n, i) => now[i] === n)) return;
    body.replaceChildren(...nodes);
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

  function renderLost() {
    const why = bookNotLiveText(store);
    el.classList.toggle('not-live', why != null);
    show(lostBanner, why != null);
    if (why != null) setLostText(why);
  }

  function renderBody() {
    const depth = store.depthData;
    const shown = store.l2Connected || store.l2Lost;
    if (!shown || !depth) {
      // Not live for a reason of its own (the banner above says it: a source that serves no depth,
      // say), the place of the book does not claim a lost connection.
      const lostText = store.depthStatus != null ? 'No book' : 'No book: market data connection lost';
      const idleText = refusedSymbol(store) ? 'No book' : 'Enter a symbol to view L2';
      setPlaceholder(!shown ? idleText : store.l2Lost ? lostText : 'Waiting for data...');
      showOnly([placeholder]);
      return;
    }
    const breakdown = store.showExchanges;
    const luld = store.luldData;
    if (luld) {
      setLimitUp(`LU ${formatPrice(luld.limitUp)}`);
      setLimitDown(`LD ${formatPrice(luld.limitDown)}`);
    }
    const tob = depth.best_bid != null || depth.best_ask != null;
    if (tob) {
      setBestBid(depth.best_bid == null ? '' : formatPrice(depth.best_bid));
      setBestAsk(depth.best_ask == null ? '' : formatPrice(depth.best_ask));
      for (const pad of tobPads) show(pad, breakdown);
    }
    renderBook(depth, breakdown, store.showPriceColors);
    showOnly([luld ? luldRow : null, tob ? topOfBook : null, bookScroll].filter(Boolean));
  }

  const unwatchHeader = store.watch(['l2Protocol', 'showExchanges', 'showPriceColors', 'depthData'], renderHeader);
  const unwatchBody = store.watch(['l2Connected', 'l2Symbol', 'l2Lost', 'depthStatus', 'depthData', 'showExchanges', 'showPriceColors', 'luldData'], renderBody);
  const unwatchLost = store.watch(NOT_LIVE_KEYS, renderLost);
  renderHeader();
  renderBody();
  renderLost();

  // A depth the select does not offer (an older configuration) leaves the select at 10.
  bridge.invoke('get_l2_settings').then((settings) => {
    const depth = Number(settings?.depth ?? 10);
    if (!DEPTH_CHOICES.includes(depth)) return;
    depthSelect.value = String(depth);
  }).catch(() => {});

  return { el, destroy() { unwatchHeader(); unwatchBody(); unwatchLost(); rows?.destroy(); } };
}

function signedText(value) {
  return typeof value === 'number' && value >= 0 ? `+${fixed(value, 2)}` : fixed(value, 2);
}

function toneAround(value, pivot) {
  if (typeof value !== 'number' || value === pivot) return 'stat-value';
  return value > pivot ? 'stat-value tone-positive' : 'stat-value tone-negative';
}

// A figure of the strip: its value span with a text and a colour class written only on change.
function statValue(cls) {
  const el = h('span', { class: cls });
  return { el, text: liveText(el), tone: liveClass(el) };
}

function statCell(label, ...values) {
  return h('span', { class: 'stat' }, h('span', { class: 'stat-label', text: label }), ...values.map((v) => v.el));
}

export function DepthStatsBar({ store }) {
  const pressure = statValue('stat-value');
  const z = statValue('stat-z');
  const c100 = statValue('stat-value');
  const c5 = statValue('stat-value');
  const up = statValue('tone-positive');
  const down = statValue('tone-negative');
  const volume = statValue('stat-value');
  const vwap = statValue('stat-value');
  // The first row is figured from the book: it is dimmed with it, and says why, whenever the book
  // is not live. Volume and VWAP come from the prints, which go on.
  const bookRow = h('div', { class: 'stats-row book-figures' },
    statCell('Pressure', pressure, z), statCell('c100', c100), statCell('c5', c5), statCell('Tks', up, down));
  const el = h('div', { class: 'depth-stats' },
    bookRow,
    h('div', { class: 'stats-row centred' }, statCell('Volume', volume), statCell('VWAP', vwap)));

  function render() {
    const d = store.depthData;
    const visible = store.showL2Stats && store.l2Connected && d != null;
    show(el, visible);
    if (!visible) return;
    const why = bookNotLiveText(store);
    bookRow.classList.toggle('not-live', why != null);
    if (why != null) bookRow.title = why;
    else bookRow.removeAttribute('title');
    pressure.text(fixed(d.pressure, 2));
    pressure.tone(toneAround(d.pressure, 1));
    z.text(d.pressure_z != null ? `(z=${fixed(d.pressure_z, 1)})` : '');
    show(z.el, d.pressure_z != null);
    c100.text(signedText(d.cum100));
    c100.tone(toneAround(d.cum100, 0));
    c5.text(signedText(d.cum5));
    c5.tone(toneAround(d.cum5, 0));
    up.text(`${d.upticks ?? 0}↑`);
    down.text(`${d.downticks ?? 0}↓`);
    volume.text(formatSize(d.total_volume));
    vwap.text(typeof d.vwap === 'number' && d.vwap > 0 ? fixed(d.vwap, 2) : '--');
  }

  const unwatch = store.watch(['showL2Stats', 'l2Connected', ...NOT_LIVE_KEYS], render);
  render();
  return { el, destroy: unwatch };
}
