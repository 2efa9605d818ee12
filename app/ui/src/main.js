// The page's one script: picks the root view by the "view" query parameter and mounts it.
import { createBridge } from './bridge.js';
import { MainWindowView } from './main_view.js';
import { PositionsOrdersView, ShortLocatesView } from './panel_views.js';
import { defaultParts } from './parts.js';
import { AppStore } from './store.js';

// Local storage can be refused (a private profile, a broken data folder); the page then keeps
// its settings for this run only instead of failing to start.
function pageStorage() {
  try {
    const s = window.localStorage;
    s.getItem('corvex2-layout');
    return s;
  } catch {
    const memory = new Map();
    return {
      getItem: (k) => (memory.has(k) ? memory.get(k) : null),
      setItem: (k, v) => { memory.set(k, String(v)); },
      removeItem: (k) => { memory.delete(k); },
    };
  }
}

// This page's own session memory, which a page loaded again in the same window finds; none when
// the web view refuses it.
function sessionMemory() {
  try {
    const s = window.sessionStorage;
    s.getItem('corvex2-panes');
    return s;
  } catch {
    return null;
  }
}

function rootViewName(search) {
  const view = new URLSearchParams(search).get('view');
  return view === 'detached' || view === 'locator' ? view : 'main';
}

const bridge = createBridge(window);
const storage = pageStorage();
const store = new AppStore({ bridge, storage });
if (bridge.isFake) bridge.store = store;

const ROOTS = {
  main: () => MainWindowView({ store, bridge, parts: defaultParts, storage, memory: sessionMemory() }),
  detached: () => PositionsOrdersView({ store, bridge, parts: defaultParts }),
  locator: () => ShortLocatesView({ store, bridge, parts: defaultParts }),
};

const name = rootViewName(window.location.search);
const root = ROOTS[name]();
document.getElementById('app').replaceChildren(root.el);
document.documentElement.dataset.view = name;
// Last, once the view is built: the window counts a load that ends without this as a failed one,
// and stops loading a page that fails that way again and again.
bridge.windowOp('started').catch(() => {});
