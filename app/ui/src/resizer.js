// A divider between two panes. Dragging reports the pointer's movement since the press; the view
// turns it into a pane size (see dragSize in layout.js).
import { h } from './dom.js';

export function PaneResizer({ direction, onstart, onresize }) {
  const horizontal = direction === 'horizontal';
  const cursor = horizontal ? 'col-resize' : 'row-resize';
  const el = h('div', { class: `resizer ${horizontal ? 'resizer-h' : 'resizer-v'}` });
  let drag = null;

  function end() {
    if (!drag) return;
    window.removeEventListener('mousemove', drag.move);
    window.removeEventListener('mouseup', drag.up);
    document.body.style.cursor = drag.cursor;
    document.body.style.userSelect = drag.userSelect;
    el.classList.remove('active');
    drag = null;
  }

  el.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    end();
    el.classList.add('active');
    onstart();
    const origin = horizontal ? e.clientX : e.clientY;
    drag = {
      cursor: document.body.style.cursor,
      userSelect: document.body.style.userSelect,
      move: (ev) => onresize((horizontal ? ev.clientX : ev.clientY) - origin),
      // A release outside the window still arrives here while the button was pressed inside.
      up: () => end(),
    };
    document.body.style.cursor = cursor;
    document.body.style.userSelect = 'none';
    window.addEventListener('mousemove', drag.move);
    window.addEventListener('mouseup', drag.up);
  });

  return { el, destroy: end };
}
