// Main-window layouts: the stored choice, the cycle, which arrangement shows, and the pane sizes
// that the dividers change.

export const LAYOUTS = ['compact', 'standard', 'wide'];

export const LAYOUT_KEY = 'corvex2-layout';
export const LEGACY_COMPACT_KEY = 'corvex2-compact';
export const AOT_KEY = 'corvex2-aot';

// Pane sizes in pixels: default, minimum and maximum.
export const PANES = {
  rightW: { initial: 380, min: 280, max: 800 },
  posH: { initial: 160, min: 60, max: 500 },
  tsH: { initial: 400, min: 100, max: 800 },
  innerPosH: { initial: 80, min: 40, max: 300 },
  bottomH: { initial: 180, min: 80, max: 400 },
  wideTsW: { initial: 380, min: 200, max: 600 },
};

export function initialPaneSizes() {
  return Object.fromEntries(Object.entries(PANES).map(([name, p]) => [name, p.initial]));
}

export function storedLayout(storage) {
  const value = storage.getItem(LAYOUT_KEY);
  if (LAYOUTS.includes(value)) return value;
  return storage.getItem(LEGACY_COMPACT_KEY) === 'true' ? 'compact' : 'standard';
}

export function nextLayout(layout) {
  const i = LAYOUTS.indexOf(layout);
  return LAYOUTS[(i + 1) % LAYOUTS.length];
}

// While the positions window is open the main window shows no positions of its own, so the
// standard layout falls back to the wide arrangement (depth and trades side by side).
export function arrangement(layout, detachedOpen) {
  if (layout === 'compact') return 'compact';
  if (detachedOpen || layout === 'wide') return 'wide';
  return 'standard';
}

// Size of a pane after its divider moved by d pixels from where the drag began. A pane after its
// divider (right of it or below it) shrinks as the divider moves towards it; one before grows.
export function dragSize(name, recorded, d, paneAfterDivider) {
  const pane = PANES[name];
  const raw = paneAfterDivider ? recorded - d : recorded + d;
  if (!Number.isFinite(raw)) return recorded;
  return Math.min(pane.max, Math.max(pane.min, raw));
}
