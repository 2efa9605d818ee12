// Columns whose texts are read whole. A figure cut at its column's edge reads as another figure
// ("-25…" for -2500), so such a column grows to hold the widest text written into it, and the
// table scrolls sideways once it no longer fits its window. Texts are measured on a canvas, never
// in the page, so a render still only writes. A column never grows while the trader aims at a row
// (`held`): it would slide the Cancel under the pointer away. What waited is fitted at the next
// flush, which the table's render calls; the cut text is whole in its cell's tooltip meanwhile.
export function columnFitter({ widths, apply, cellOf, held = () => false }) {
  const pending = new Map(); // column -> texts written since the last fit
  const fonts = new Map(); // column -> { font, padding }, read once from a cell of the column
  let context;
  let scheduled = false;

  function canvas() {
    if (context === undefined) {
      context = globalThis.document?.createElement('canvas').getContext?.('2d') ?? null;
    }
    return context;
  }

  function fontOf(i) {
    if (fonts.has(i)) return fonts.get(i);
    const cell = cellOf(i);
    if (!cell?.isConnected) return null;
    const cs = getComputedStyle(cell);
    const style = {
      font: `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`,
      bold: `${cs.fontStyle} 700 ${cs.fontSize} ${cs.fontFamily}`,
      padding: (parseFloat(cs.paddingLeft) || 0) + (parseFloat(cs.paddingRight) || 0),
    };
    fonts.set(i, style);
    return style;
  }

  function flush() {
    scheduled = false;
    const ctx = canvas();
    if (!ctx || pending.size === 0 || held()) return;
    let grew = false;
    for (const [i, texts] of pending) {
      const style = fontOf(i);
      if (!style) continue;
      for (const [text, bold] of texts) {
        ctx.font = bold ? style.bold : style.font;
        // Digits are drawn tabular in the table: each as wide as a zero.
        const need = Math.ceil(ctx.measureText(text.replace(/\d/g, '0')).width + style.padding) + 1;
        if (need > widths[i]) {
          widths[i] = need;
          grew = true;
        }
      }
      pending.delete(i);
    }
    if (grew) apply();
  }

  return {
    // `text` was written into column `i`, in bold where the row shows it so.
    note(i, text, bold = false) {
      if (text === '') return;
      let texts = pending.get(i);
      if (!texts) pending.set(i, texts = new Map());
      texts.set(text, bold || texts.get(text) === true);
      if (!scheduled) {
        scheduled = true;
        queueMicrotask(flush);
      }
    },
    flush,
  };
}
