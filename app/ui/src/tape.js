// Time and sales of the active symbol: the store's trade rows, newest at the top.
import { h, setText } from './dom.js';
import { exchangeName, formatPrice, formatSize } from './formats.js';
import { RowPool, WindowedRows } from './rows.js';

export function clockText(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

export function TimeAndSalesPanel({ store }) {
  const clock = h('span', { class: 'tape-clock' });
  const thead = h('thead', {}, h('tr', {},
    h('th', { text: 'Time' }), h('th', { class: 'num', text: 'Price' }),
    h('th', { class: 'num', text: 'Size' }), h('th', { text: 'Exch' })));
  const tbody = h('tbody');
  const tfoot = h('tfoot');
  const scroller = h('div', { class: 'tape-scroll' }, h('table', { class: 'tape' }, thead, tbody, tfoot));
  const el = h('div', { class: 'time-sales' },
    h('div', { class: 'pane-header' }, h('span', { class: 'pane-title', text: 'Time & Sales' }), clock),
    scroller);

  function tick() { setText(clock, clockText(new Date())); }

  // The rows in view stay; a frame's new prints rewrite their texts (all of them when a batch fills
  // the list, as a busy symbol's does every frame).
  const rows = new WindowedRows({ scroller, thead, tbody, tfoot, cells: ['muted', 'num', 'num', 'muted exch'] });

  function render() {
    el.hidden = !store.l2Connected;
    const trades = store.trades;
    rows.render(trades.length, (row, i) => {
      const t = trades[i];
      RowPool.setClass(row, `side-${t.side}`);
      RowPool.set(row, 0, t.time ?? '');
      RowPool.set(row, 1, formatPrice(t.price));
      RowPool.set(row, 2, formatSize(t.size));
      RowPool.set(row, 3, t.exchange ? exchangeName(t.exchange) : '');
    });
  }

  tick();
  const timer = setInterval(tick, 1000);
  const unwatch = store.watch(['trades', 'l2Connected'], render);
  render();
  return { el, destroy() { clearInterval(timer); unwatch(); rows.destroy(); } };
}
