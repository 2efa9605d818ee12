// Table rows kept between renders and rewritten in place. A streaming view re-renders up to twenty
// times a second; building its rows anew each time made the page's main thread the bottleneck and
// let the user's keystrokes wait. Here a render writes only the texts and classes that changed,
// each into the text node it already has, and adds or removes rows only at the end.

export class RowPool {
  // cells: the class of each cell of a row, in order.
  constructor(tbody, cells) {
    this.tbody = tbody;
    this.cellClasses = cells;
    this.rows = [];
  }

  _make() {
    const tr = document.createElement('tr');
    const cells = this.cellClasses.map((cls) => {
      const td = document.createElement('td');
      if (cls) td.className = cls;
      const text = document.createTextNode('');
      td.append(text);
      tr.append(td);
      return { td, text, value: '', title: '' };
    });
    return { tr, cls: '', cells };
  }

  // Makes the body hold `count` rows and calls write(row, i) for each, where row.set(j, text) and
  // row.setClass(name) write only what differs from the last render.
  render(count, write) {
    if (this.rows.length < count) {
      const added = document.createDocumentFragment();
      while (this.rows.length < count) {
        const row = this._make();
        this.rows.push(row);
        added.append(row.tr);
      }
      this.tbody.append(added);
    }
    while (this.rows.length > count) this.rows.pop().tr.remove();
    for (let i = 0; i < count; i++) write(this.rows[i], i);
  }

  static set(row, j, value) {
    const cell = row.cells[j];
    const text = value == null ? '' : String(value);
    if (cell.value !== text) {
      cell.text.data = text;
      cell.value = text;
    }
  }

  static setTitle(row, j, value) {
    const cell = row.cells[j];
    const text = value == null ? '' : String(value);
    if (cell.title !== text) {
      cell.td.title = text;
      cell.title = text;
    }
  }

  static setClass(row, name) {
    if (row.cls !== name) {
      row.tr.className = name;
      row.cls = name;
    }
  }

  clear() {
    for (const row of this.rows) row.tr.remove();
    this.rows = [];
  }
}

// Rows kept by key between renders: a row whose key stays is the same element, written only where
// it changed, and rows that come, go or move leave the others alone. A table of a few hundred
// orders that the trading state refreshes several times a second was rebuilt whole each time.
export class KeyedRows {
  constructor(tbody) {
    this.tbody = tbody;
    this.rows = new Map();
  }

  // items: [{ key, make() -> row with .tr, update(row), leaving }], in display order; a row whose
// item is `leaving` is marked so (see stillItems).
  render(items) {
    const next = new Map();
    const used = new Set();
    let cursor = this.tbody.firstChild;
    for (const { key, make, update, leaving } of items) {
      let k = String(key);
      while (next.has(k)) k += '\u0000';  // a repeated key still gets a row of its own
      let row = this.rows.get(k);
      if (!row) row = make();
      next.set(k, row);
      used.add(row);
      update(row);
      // Written for every row, after its own classes: a row whose item came back is live again.
      row.tr.classList.toggle('leaving', leaving === true);
      if (row.tr === cursor) cursor = cursor.nextSibling;
      else this.tbody.insertBefore(row.tr, cursor);
    }
    for (const row of this.rows.values()) if (!used.has(row)) row.tr.remove();
    this.rows = next;
  }

  clear() {
    for (const row of this.rows.values()) row.tr.remove();
    this.rows = new Map();
  }
}

// The items of a list whose rows hold still (see pointer_hold.js): the rows shown stay in their
// order, each written from its new item where it still has one; a row whose item is gone stays
// until the list may move again, marked as leaving. Items that are new wait.
export function stillItems(shown, items) {
  const byKey = new Map(items.map((it) => [String(it.key), it]));
  return shown.map((it) => byKey.get(String(it.key)) ?? (it.leaving ? it : { ...it, leaving: true }));
}

// The items a list whose rows hold still draws now: `items` when it may move, else the rows it
// shows (`shown`) in their places, as stillItems keeps them. A list emptied at once (a lost
// connection takes every row) goes the same way: its rows stay, marked as leaving, until it may
// move. `hold` is the list's holdRowsStill.
export function heldItems(hold, shown, items) {
  return shown.length > 0 && hold.held() ? stillItems(shown, items) : items;
}

// A text that is written only when it changes, in its own text node.
export function liveText(parent) {
  const node = document.createTextNode('');
  parent.append(node);
  let value = '';
  return (text) => {
    const next = text == null ? '' : String(text);
    if (next !== value) {
      node.data = next;
      value = next;
    }
  };
}

// A class attribute that is written only when it changes.
export function liveClass(el) {
  let value = el.className;
  return (name) => {
    if (name !== value) {
      el.className = name;
      value = name;
    }
  };
}

// The rows of a scrolling table of which only those in view, and a few either side, exist in
// the page; a gap row in the table's head and one in its foot stand in for the others, so the
// scroll bar and the scroll position behave as with every row present. Laying out and painting
// two hundred rows a frame cost more than everything else the page does while streaming.
//
// The first row kept is always an even one, so that striped rows keep their colours while the
// window moves. Sizes come from a ResizeObserver and the position from scroll events, never read
// during a render: a render writes only, and the frame is laid out once.
//
// Rows are either a pool rewritten by index (render) or kept by key (renderKeyed, with `columns`
// instead of `cells`): a keyed row stays the same element while its item stays in view, so a
// button in it does not change under the pointer. Rows of other heights than the first (a second
// line in a cell) are still all shown; the scroll bar is then only near.
export class WindowedRows {
  constructor({ scroller, thead, tbody, tfoot, cells, columns = cells.length, overscan = 6, frames = globalThis }) {
    this.tbody = tbody;
    this.pool = cells ? new RowPool(tbody, cells) : null;
    this.keyed = cells ? null : new KeyedRows(tbody);
    this.items = null;
    this.overscan = overscan;
    this.frames = frames;
    this.scroller = scroller;
    this.topGap = gapRow(columns);
    this.bottomGap = gapRow(columns);
    thead.append(this.topGap.tr);
    tfoot.append(this.bottomGap.tr);
    this.rowHeight = 0;
    this.viewTop = 0;
    this.viewHeight = 0;
    this.total = 0;
    this.write = null;
    this.measured = null;
    this.frame = null;
    this.onScroll = () => {
      this.viewTop = scroller.scrollTop;
      this.schedule();
    };
    scroller.addEventListener('scroll', this.onScroll, { passive: true });
    this.sampleHeight = 0;
    this.meanHeight = 0;
    this.sizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
      for (const entry of entries) {
        const box = entry.borderBoxSize?.[0]?.blockSize ?? entry.contentRect.height;
        if (entry.target === scroller) this.viewHeight = entry.contentRect.height;
        else if (entry.target === tbody) this.meanHeight = box > 0 ? box / Math.max(1, tbody.childElementCount) : 0;
        else if (box > 0) this.sampleHeight = box;
      }
      // Taller rows than the sample only ever add rows to the window, never leave part of the
      // view empty: the rows kept by key may differ, so the smaller of the sample and the mean counts.
      this.rowHeight = this.keyed && this.meanHeight > 0 ? Math.min(this.sampleHeight || Infinity, this.meanHeight)
        : this.sampleHeight;
      this.schedule();
    }) : null;
    this.sizes?.observe(scroller);
    if (this.keyed) this.sizes?.observe(tbody);
  }

  // The rows in view of `total`; write(row, index) fills one (see RowPool).
  render(total, write) {
    this.total = total;
    this.write = write;
    this.draw();
  }

  // The items in view, as KeyedRows takes them, of all of them in display order.
  renderKeyed(items) {
    this.items = items;
    this.total = items.length;
    this.draw();
  }

  draw() {
    const { total, rowHeight: h } = this;
    let first = 0;
    let last = total;
    if (h > 0 && this.viewHeight > 0) {
      first = Math.floor(this.viewTop / h) - this.overscan;
      first = Math.max(0, Math.min(first - (first % 2), total - (total % 2)));
      last = Math.min(total, Math.ceil((this.viewTop + this.viewHeight) / h) + this.overscan);
      last = Math.max(first, last);
    }
    this.topGap.set(first * h);
    this.bottomGap.set((total - last) * h);
    if (this.keyed) this.keyed.render(this.items.slice(first, last));
    else this.pool.render(last - first, (row, k) => this.write(row, first + k));
    const sample = this.tbody.firstElementChild;
    if (sample !== this.measured && this.sizes) {
      if (this.measured) this.sizes.unobserve(this.measured);
      if (sample) this.sizes.observe(sample);
      this.measured = sample;
    }
  }

  schedule() {
    if (this.frame != null || (this.write == null && this.items == null)) return;
    this.frame = this.frames.requestAnimationFrame(() => {
      this.frame = null;
      this.draw();
    });
  }

  clear() {
    this.pool?.clear();
    if (this.keyed) {
      this.keyed.clear();
      this.items = [];
      this.total = 0;
    }
    this.topGap.set(0);
    this.bottomGap.set(0);
  }

  destroy() {
    this.scroller.removeEventListener('scroll', this.onScroll);
    this.sizes?.disconnect();
    if (this.frame != null) this.frames.cancelAnimationFrame(this.frame);
    this.frame = null;
  }
}

function gapRow(columns) {
  const td = document.createElement('td');
  td.colSpan = columns;
  const tr = document.createElement('tr');
  tr.className = 'gap';
  tr.setAttribute('aria-hidden', 'true');
  tr.append(td);
  let height = -1;
  return {
    tr,
    set(px) {
      const next = Math.max(0, Math.round(px));
      if (next === height) return;
      height = next;
      td.style.height = `${next}px`;
      tr.hidden = next === 0;
    },
  };
}
