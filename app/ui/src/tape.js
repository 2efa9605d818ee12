// Time and sales of the active symbol: the store's trade rows, newest at the top.
import { h, setText } from './dom.js';
import { exchangeName, formatPrice, formatSize } from './formats.js';

export function clockText(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

export function TimeAndSalesPanel({ store }) {
  const clock = h('span', { class: 'tape-clock' });
  const tbody = h('tbody');
  const table = h('table', { class: 'tape' },
    h('thead', {}, h('tr', {},
      h('th', { text: 'Time' }), h('th', { class: 'num', text: 'Price' }),
      h('th', { class: 'num', text: 'Size' }), h('th', { text: 'Exch' }))),
    tbody);
  const el = h('div', { class: 'time-sales' },
    h('div', { class: 'pane-header' }, h('span', { class: 'pane-title', text: 'Time & Sales' }), clock),
    h('div', { class: 'tape-scroll' }, table));

  function tick() { setText(clock, clockText(new Date())); }

  function render() {
    el.hidden = !store.l2Connected;
    tbody.replaceChildren(...store.trades.map((t) => h('tr', { class: `side-${t.side}` },
      h('td', { class: 'muted', text: t.time ?? '' }),
      h('td', { class: 'num', text: formatPrice(t.price) }),
      h('td', { class: 'num', text: formatSize(t.size) }),
      h('td', { class: 'muted exch', text: t.exchange ? exchangeName(t.exchange) : '' }))));
  }

  tick();
  const timer = setInterval(tick, 1000);
  const unwatch = store.watch(['trades', 'l2Connected'], render);
  render();
  return { el, destroy() { clearInterval(timer); unwatch(); } };
}
