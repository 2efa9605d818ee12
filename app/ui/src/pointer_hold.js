// Rows that hold still under the pointer. While a button is held down in a list, its rows stay
// where they are, so the row under the pointer at the press is the row the click lands on; changes
// that arrive meanwhile are drawn once the click has been handled, and the list's own order
// resumes then.
export function holdStillWhilePressed(container, render) {
  const press = { down: false, missed: false };
  const pressed = () => { press.down = true; };
  const released = (e) => {
    // Only the window losing focus ends a press: the press itself moves the focus, and the blur of
    // whatever had it before (heard here, capturing) is no release.
    if (e?.type === 'blur' && e.target !== window) return;
    if (!press.down) return;
    press.down = false;
    // After the click that follows the release.
    setTimeout(() => {
      if (press.down || !press.missed) return;
      press.missed = false;
      render();
    }, 0);
  };
  container.addEventListener('pointerdown', pressed);
  const releaseEvents = ['pointerup', 'pointercancel', 'blur'];
  for (const type of releaseEvents) window.addEventListener(type, released, true);
  return {
    // True while the rows must not move; the render is then made after the release.
    held() {
      if (!press.down) return false;
      press.missed = true;
      return true;
    },
    destroy() {
      container.removeEventListener('pointerdown', pressed);
      for (const type of releaseEvents) window.removeEventListener(type, released, true);
    },
  };
}

// A click that is not the second or third of a double or triple click: those are the same press
// of the trader's, not a new one.
export function singleClick(fn) {
  return (e) => { if (e.detail <= 1) fn(e); };
}
