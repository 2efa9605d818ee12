// Rows that hold still under the pointer. A trader aims at a row and clicks it: while the pointer
// is over a list, or a button is held down in it, its rows keep their places, so the row under
// the pointer when it was aimed is the row the click lands on. Changes to rows already shown are
// written into them where they stand; rows that come, go or change places wait until the pointer
// leaves the list, or rests still on it for `restMs`, and are drawn then.
export const REST_MS = 2000;

export function holdRowsStill(container, render, { restMs = REST_MS, timers = globalThis } = {}) {
  const press = { down: false };
  let over = false;
  let resting = false;
  let missed = false;
  let restTimer = null;
  const drawMissed = () => {
    if (!missed || press.down || (over && !resting)) return;
    missed = false;
    render();
  };
  const stopRest = () => {
    if (restTimer != null) timers.clearTimeout(restTimer);
    restTimer = null;
  };
  // Where the pointer was last seen over the list. The engine also reports the pointer over
  // content that moved or changed under it, where it stands: that is no move of the trader's, and
  // a list that changes often would otherwise never count as rested on.
  let at = null;
  // The pointer moved over the list: its rows hold still from now until it leaves or rests.
  const moved = (e) => {
    const place = e && Number.isFinite(e.screenX) ? `${e.screenX},${e.screenY}` : null;
    if (over && place != null && place === at) return;
    at = place;
    over = true;
    resting = false;
    stopRest();
    restTimer = timers.setTimeout(() => {
      restTimer = null;
      resting = true;
      drawMissed();
    }, restMs);
  };
  const left = () => {
    over = false;
    at = null;
    resting = false;
    stopRest();
    drawMissed();
  };
  const pressed = () => { press.down = true; };
  const released = (e) => {
    // Only the window losing focus ends a press: the press itself moves the focus, and the blur of
    // whatever had it before (heard here, capturing) is no release.
    if (e?.type === 'blur' && e.target !== window) return;
    if (!press.down) return;
    press.down = false;
    // After the click that follows the release.
    timers.setTimeout(drawMissed, 0);
  };
  const hovers = [['pointermove', moved], ['pointerenter', moved], ['pointerleave', left]];
  container.addEventListener('pointerdown', pressed);
  for (const [type, fn] of hovers) container.addEventListener(type, fn);
  const releaseEvents = ['pointerup', 'pointercancel', 'blur'];
  for (const type of releaseEvents) window.addEventListener(type, released, true);
  return {
    // True while rows may not come, go or move; what was held back is drawn once that ends.
    held() {
      if (!press.down && !(over && !resting)) return false;
      missed = true;
      return true;
    },
    destroy() {
      stopRest();
      container.removeEventListener('pointerdown', pressed);
      for (const [type, fn] of hovers) container.removeEventListener(type, fn);
      for (const type of releaseEvents) window.removeEventListener(type, released, true);
    },
  };
}

// A click that is not the second or third of a double or triple click: those are the same press
// of the trader's, not a new one.
export function singleClick(fn) {
  return (e) => { if (e.detail <= 1) fn(e); };
}
