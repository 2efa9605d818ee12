// The per-window store. Every window runs its own copy of the page, so each has its own store;
// windows share nothing but the native side's events and local storage.
import { bufferTrades, mergeTradeBlock, tradeRow } from './trades.js';
import { isFinal } from './orders.js';

export const STORAGE_KEYS = {
  showExchanges: 'corvex2-show-exchanges',
  showPriceColors: 'corvex2-show-price-colors',
  l2Stats: 'corvex2-l2-stats',
  lastSymbol: 'corvex2-last-symbol',
  windowGeo: 'corvex2-window-geo',
};

function initialFields(storage) {
  return {
    brokerConnected: false,
    brokerAccount: null,
    brokerStatus: 'Disconnected',
    // A broker connect is in flight, from whichever control started it.
    brokerConnecting: false,
    // The broker connection ended without the user asking; cleared once connected again.
    brokerLost: false,
    orderError: null,
    // What the order bar's status shows: its own sends and the acknowledgement of a hotkey order.
    orderNotice: null,
    // What the native side last said of the order log with the connection's status:
    // { ok, error, waiting, lost }, or null when there is nothing to tell.
    orderLogStatus: null,
    tradingState: null,
    l2Connected: false,
    // The session runs on but its feed has lost the market-data server: what the book shows is
    // not live until the session says it is connected again.
    l2Lost: false,
    l2Symbol: null,
    l2Protocol: null,
    l2Status: 'Disconnected',
    depthData: null,
    // The book on screen was shown before depth was switched (off or on again) or before the
    // broker's own feed lost its connection: it stays on screen but prices nothing until a book
    // arrives afresh.
    bookStale: false,
    trades: [],
    companyInfo: null,
    dataLevel: null,
    depthStatus: null,
    // What a save of the settings last kept aside of the user's own file (edited outside the
    // program), in words, until the trader dismisses it; null for nothing. `configNoticesTold`
    // counts the words: a save that kept nothing aside leaves both as they were.
    configNotice: null,
    configNoticesTold: 0,
    luldData: null,
    borrowStatus: null,
    shortLocateDestinations: [],
    shortLocateRequests: [],
    configModalOpen: false,
    version: '',
    brokerType: null,
    showExchanges: storage.getItem(STORAGE_KEYS.showExchanges) !== 'false',
    showPriceColors: storage.getItem(STORAGE_KEYS.showPriceColors) === 'true',
    showL2Stats: storage.getItem(STORAGE_KEYS.l2Stats) !== 'false',
    sessionOrders: new Map(),
  };
}

export const FIELD_NAMES = Object.keys(initialFields({ getItem: () => null }));

// What the session map adds to an order: when it first saw it, and when the order was made.
const KEPT_FIELDS = ['_addedAt', '_createdAt'];

// Whether a stored order (with the fields the map adds) holds exactly what `order` says.
function sameRecord(stored, order) {
  const keys = Object.keys(order);
  if (keys.length !== Object.keys(stored).length - KEPT_FIELDS.length) return false;
  return keys.every((k) => !KEPT_FIELDS.includes(k) && sameJson(stored[k], order[k]));
}

// A time of the broker's as epoch milliseconds: digits alone are milliseconds, anything else a
// date text; null for none.
export function timeMs(value) {
  if (value == null || value === '') return null;
  const text = String(value);
  const ms = /^\d+$/.test(text) ? Number(text) : Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
}

function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && sameJson(a[k], b[k]));
}

export function orderKey(order) {
  const key = order?.orderChainId ?? order?.orderId ?? '';
  return key == null ? '' : String(key);
}

// The status of a row that stands for an order, cancel or close whose outcome is unknown: the
// connection was lost, or the broker did not answer. The native side lists it in the state's
// orders until a new connection's orders show what became of it.
export const OUTCOME_UNKNOWN = 'OUTCOME UNKNOWN';

export function isOutcomeUnknown(order) {
  return order?.status === OUTCOME_UNKNOWN;
}

// A request of unknown outcome that has no order of its own: no id, so the native side lists it
// and drops it, and its row is its own. An order of the broker's whose outcome became unknown (the
// broker's listing no longer names it) keeps its ids: it is that order, in its own row and place.
export function isUnknownRequest(order) {
  return isOutcomeUnknown(order) && orderKey(order) === '';
}

export function orderTime(order) {
  return String(order?.transactionTime ?? order?.issueTime ?? '');
}

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

function upper(value) {
  return typeof value === 'string' ? value.toUpperCase() : '';
}

export class AppStore {
  // bridge: invoke/listen; storage: getItem/setItem; frames: request/cancel of animation frames.
  constructor({ bridge, storage, frames, now = () => Date.now(), log = console } = {}) {
    this.bridge = bridge;
    this.storage = storage;
    this.frames = frames ?? {
      request: (fn) => requestAnimationFrame(fn),
      cancel: (id) => cancelAnimationFrame(id),
    };
    this.now = now;
    this.log = log;
    this._values = initialFields(storage);
    this._watchers = new Set();
    this._dirty = new Set();
    this._notifyQueued = false;
    this._pendingDepth = null;
    this._depthFrame = null;
    this._tradeBuffer = [];
    this._tradeFrame = null;
    this._listenersRegistered = false;
    // A symbol the user entered whose own market-data status has not arrived yet, and the symbol
    // shown before it (given back if the entry fails).
    this._enteredSymbol = null;
    this._symbolBefore = null;
    this._disconnectAsked = false;
    // How many market-data statuses this page was told of.
    this._l2Statuses = 0;
    for (const name of FIELD_NAMES) {
      Object.defineProperty(this, name, {
        get: () => this._values[name],
        set: (value) => {
          if (this._values[name] === value) return;
          this._values[name] = value;
          this.touch(name);
        },
        enumerable: true,
      });
    }
  }

  // Watchers run once per turn, after every change of that turn, so a handler that sets several
  // fields causes one re-render.
  watch(fields, fn) {
    const watcher = { fields: new Set(fields), fn };
    this._watchers.add(watcher);
    return () => this._watchers.delete(watcher);
  }

  touch(name) {
    this._dirty.add(name);
    if (this._notifyQueued) return;
    this._notifyQueued = true;
    queueMicrotask(() => this._notify());
  }

  _notify() {
    const dirty = this._dirty;
    this._dirty = new Set();
    this._notifyQueued = false;
    for (const watcher of [...this._watchers]) {
      if (!this._watchers.has(watcher)) continue;
      if (![...watcher.fields].some((f) => dirty.has(f))) continue;
      try {
        watcher.fn();
      } catch (err) {
        this.log.error('view update failed:', err);
      }
    }
  }

  // ---- commands -------------------------------------------------------------------------

  _diag(msg) {
    this.bridge.invoke('diag_log', { msg }).catch(() => {});
  }

  fetchShortLocateState() {
    this._diag('fetchShortLocateState() called');
    const destinations = this.bridge.invoke('get_short_locate_destinations').then(
      (result) => {
        this._diag(`get_short_locate_destinations resolved: ${JSON.stringify(result)}`);
        if (Array.isArray(result) && result.length > 0) this.shortLocateDestinations = result;
      },
      (err) => this._diag(`get_short_locate_destinations REJECTED: ${err}`),
    );
    const requests = this.bridge.invoke('get_short_locate_requests').then(
      (result) => {
        const list = Array.isArray(result) ? result : [];
        this._diag(`get_short_locate_requests resolved: ${list.length} items`);
        if (list.length > 0) this.shortLocateRequests = list;
      },
      (err) => this._diag(`get_short_locate_requests REJECTED: ${err}`),
    );
    return Promise.all([destinations, requests]);
  }

  // One connect at a time: the toolbar button, the connect key and auto-connect share this guard,
  // so a second press while a connect runs starts nothing. Resolves true when connected.
  async connectBroker({ onConnected } = {}) {
    if (this.brokerConnecting) return false;
    this.brokerConnecting = true;
    this.brokerStatus = 'Connecting...';
    try {
      await this.bridge.invoke('connect_broker');
    } catch (err) {
      this.brokerStatus = `Error: ${err}`;
      return false;
    } finally {
      this.brokerConnecting = false;
    }
    onConnected?.();
    return true;
  }

  // A page that starts while the program is already connected (a panel opened later, or a page
  // loaded again after its web process ended) asks for the connection and the trading state
  // rather than showing "Disconnected" until the next event. An answer that is not a state
  // record changes nothing.
  // With `marketData`, the market-data session as the windows were last told of it comes too: a
  // window opened after the session began knows the symbol on screen from its first moment. A
  // status that arrived meanwhile is newer than the answer and stays.
  async loadTradingState({ marketData = false } = {}) {
    const statusesBefore = this._l2Statuses;
    const result = await this.bridge.invoke('get_trading_state');
    if (result == null || typeof result !== 'object' || typeof result.connected !== 'boolean') return;
    const session = result.market_data;
    if (marketData && session != null && typeof session === 'object' && this._l2Statuses === statusesBefore) {
      this._onL2ConnectionStatus(session);
    }
    this.brokerConnected = result.connected;
    this.brokerAccount = result.account ?? null;
    if (result.state != null) this.tradingState = result.state;
    // Never "Disconnected" beside a live connection, whichever answer comes first.
    if (result.connected && this.brokerStatus === 'Disconnected') {
      this.brokerStatus = typeof result.state?.status === 'string' ? result.state.status : 'Connected';
    }
  }

  // Today's finished orders of the current account from the order log, merged into this page's
  // session orders: what the session traded before this page (or this connection) began. Every
  // window takes the same from the log, so every window lists the same orders. Whether an order is
  // still working is for the connection's own list to say (the log may hold orders the broker no
  // longer has), so only orders whose latest logged state is final come from it. The log lists
  // newest first; merged oldest first, the latest logged state of an order wins even where two
  // versions carry the same time text or none. A failure leaves the map as it is.
  async loadSessionOrders() {
    const account = this.brokerAccount;
    try {
      const orderList = await this.bridge.invoke('get_session_orders');
      // Another account became current meanwhile: its own load brings its orders.
      if (!Array.isArray(orderList) || orderList.length === 0 || this.brokerAccount !== account) return;
      const ofAccount = (o) => account == null || o?.account == null || o.account === '' || o.account === account;
      const oldestFirst = [...orderList].reverse().filter(ofAccount);
      const latest = new Map();
      for (const order of oldestFirst) latest.set(orderKey(order), order);
      this.mergeOrders(oldestFirst.filter((o) => isFinal(latest.get(orderKey(o)))));
    } catch {
      // no logged orders to show
    }
  }

  // The user's own disconnect: the "Disconnected" that follows is no lost connection.
  async disconnectBroker() {
    this._disconnectAsked = true;
    try {
      await this.bridge.invoke('disconnect_broker');
    } catch (err) {
      this._disconnectAsked = false;
      throw err;
    }
  }

  toggleExchanges() {
    this.showExchanges = !this.showExchanges;
    this.storage.setItem(STORAGE_KEYS.showExchanges, String(this.showExchanges));
  }

  togglePriceColors() {
    this.showPriceColors = !this.showPriceColors;
    this.storage.setItem(STORAGE_KEYS.showPriceColors, String(this.showPriceColors));
  }

  // The connection's orders as the trading state lists them: its whole list (open and finished
  // orders of the connection), followed by requests of unknown outcome. They are merged, and an
  // order the map holds as not final that the list no longer names is dropped: the broker no
  // longer has it, so no window may go on showing it as working. Finished orders stay.
  takeConnectionOrders(list) {
    if (!Array.isArray(list)) return;
    this.mergeOrders(list);
    const named = new Set(list.map(orderKey));
    const map = this._values.sessionOrders;
    let dropped = false;
    for (const [key, order] of map) {
      if (isFinal(order) || named.has(key)) continue;
      map.delete(key);
      dropped = true;
    }
    if (dropped) this.touch('sessionOrders');
  }

  // Keeps the newest record per order key; the time at which a key was first seen stays.
  mergeOrders(list) {
    if (!Array.isArray(list)) return;
    let changed = false;
    const map = this._values.sessionOrders;
    for (const order of list) {
      const key = orderKey(order);
      // A request of unknown outcome is the native side's to list and to drop: it has no order
      // of its own to keep (see isUnknownRequest).
      if (key === '') continue;
      const stored = map.get(key);
      if (stored) {
        if (orderTime(order) < orderTime(stored)) continue;
        // The state restates every order on each push; one that says what is held changes nothing,
        // so the tables need not go over their rows again.
        if (sameRecord(stored, order)) continue;
        // The order's own time of issue, once the broker gives it, else what the map fixed at first
        // sight: a cancel or a fill changes the order's time, never where its row stands.
        map.set(key, { ...order, _addedAt: stored._addedAt, _createdAt: timeMs(order.issueTime) ?? stored._createdAt });
      } else {
        const now = this.now();
        // An order of no time at all (a TWS order listed when the connection began) was made at a
        // time nobody can tell: it is not placed by when this window first saw it, which differs
        // from window to window.
        map.set(key, { ...order, _addedAt: now, _createdAt: timeMs(order.issueTime) ?? timeMs(orderTime(order)) });
      }
      changed = true;
    }
    if (changed) this.touch('sessionOrders');
  }

  // ---- the symbol on screen ---------------------------------------------------------------

  // A symbol entered by the user is the symbol on screen, and the one orders go to, from the
  // moment it is entered. Until its own market-data status arrives, depth and prints are dropped:
  // they can only come from the session being replaced, and carry no symbol of their own.
  enterSymbol(symbol) {
    if (this._enteredSymbol == null) this._symbolBefore = this.l2Symbol;
    this._enteredSymbol = symbol;
    this.cancelPendingFrames();
    this.l2Symbol = symbol;
    this.l2Status = 'Connecting...';
    // What the session being replaced said of its data is not said of this symbol's.
    this.depthStatus = null;
    this.companyInfo = null;
    this.luldData = null;
    this.depthData = null;
    this.trades = [];
    this.borrowStatus = null;
  }

  // The native side refused the entry: nothing changed there, so the earlier symbol is back.
  symbolEntryFailed(symbol, err) {
    if (this._enteredSymbol === symbol) {
      this._enteredSymbol = null;
      this.l2Symbol = this._symbolBefore;
    }
    this.l2Status = `Error: ${err}`;
  }

  // The entered symbol whose market data has not arrived yet, or null.
  get awaitingSymbol() {
    return this._enteredSymbol;
  }

  // Prices of the symbol on screen may be taken from the book or its quote: its session said it
  // is connected and no newer symbol is waiting for its own.
  get marketDataLive() {
    return this._enteredSymbol == null && this.l2Connected && this.l2Symbol != null;
  }

  // The book may price an order: it is the live session's, depth is on, a book arrived since
  // depth was last switched, and on the broker's own feed the broker is connected.
  get bookLive() {
    if (!this.marketDataLive || this.bookStale || this.dataLevel === 'l1') return false;
    return !(this.brokerFeed && !this.brokerConnected);
  }

  get brokerFeed() {
    return upper(this.l2Protocol) === 'BROKER';
  }

  // ---- depth and trades, at most once per animation frame ------------------------------

  _onDepthUpdate(payload) {
    if (payload == null || typeof payload !== 'object' || this._enteredSymbol != null) return;
    this._pendingDepth = payload;
    if (this._depthFrame == null) this._depthFrame = this.frames.request(() => this._flushDepth());
  }

  _flushDepth() {
    this._depthFrame = null;
    if (this._pendingDepth == null) return;
    this.depthData = this._pendingDepth;
    this._pendingDepth = null;
    if (this.dataLevel !== 'l1' && !(this.brokerFeed && !this.brokerConnected)) this.bookStale = false;
  }

  // Classified against the depth on screen now, not one still waiting for its frame.
  _classifyTrade(trade) {
    return tradeRow(trade, this._values.depthData);
  }

  _bufferTrades(prints) {
    if (this._enteredSymbol != null) return;
    const rows = prints.filter((p) => p != null && typeof p === 'object').map((p) => this._classifyTrade(p));
    if (rows.length === 0) return;
    bufferTrades(this._tradeBuffer, rows);
    this._scheduleTrades();
  }

  _scheduleTrades() {
    if (this._tradeFrame == null) this._tradeFrame = this.frames.request(() => this._flushTrades());
  }

  _flushTrades() {
    this._tradeFrame = null;
    if (this._tradeBuffer.length === 0) return;
    this.trades = mergeTradeBlock(this._values.trades, this._tradeBuffer);
    this._tradeBuffer = [];
  }

  cancelPendingFrames() {
    if (this._depthFrame != null) this.frames.cancel(this._depthFrame);
    this._depthFrame = null;
    this._pendingDepth = null;
    if (this._tradeFrame != null) this.frames.cancel(this._tradeFrame);
    this._tradeFrame = null;
    this._tradeBuffer = [];
  }

  // ---- events ----------------------------------------------------------------------------

  _onConnectionStatus(p, clearsSessionOrders) {
    const wasConnected = this.brokerConnected;
    const oldAccount = this.brokerAccount;
    this.brokerConnected = p?.connected === true;
    this.brokerAccount = p?.account ?? null;
    this.brokerStatus = typeof p?.status === 'string' ? p.status : String(p?.status ?? '');
    // Every status carries the order log's latest word; none means nothing to tell.
    this.orderLogStatus = p?.order_log != null && typeof p.order_log === 'object' ? p.order_log : null;
    // A connection that ends while nobody here asked for it (not a disconnect, not a reconnect,
    // which closes the old connection first) was lost: the connection control says so plainly
    // until a connection is up again. The native side marks such an end too, for a page that
    // started over and never saw the connection go.
    if (this.brokerConnected) {
      this.brokerLost = false;
    } else {
      if (wasConnected && !this._disconnectAsked && !this.brokerConnecting) this.brokerLost = true;
      if (p?.lost === true && !this.brokerConnecting) this.brokerLost = true;
      this._disconnectAsked = false;
      if (this.brokerLost) this.brokerStatus = 'Connection lost';
      // The broker's own feed ends with the connection: its book is no longer live, and after a
      // reconnect it prices nothing until the feed sends a book again.
      if (this.brokerFeed && this.depthData != null) this.bookStale = true;
    }
    const accountChanged = this.brokerAccount != null && this.brokerAccount !== oldAccount;
    if (clearsSessionOrders && accountChanged) this.sessionOrders = new Map();
    // Each new connection, and each account it turns to, brings the account's finished orders of
    // the day from the log, the same in every window that lists orders.
    if (clearsSessionOrders && this.brokerConnected && (!wasConnected || accountChanged)) this.loadSessionOrders();
    if (this.brokerConnected && !wasConnected) {
      this.shortLocateRequests = [];
      this.fetchShortLocateState();
    }
  }

  _onStateUpdate(p) {
    this.tradingState = p?.state ?? null;
    this._lookUpBorrow();
  }

  _lookUpBorrow() {
    const symbol = this.l2Symbol;
    const instruments = this.tradingState?.instruments;
    if (!symbol || !Array.isArray(instruments)) return;
    const wanted = upper(symbol);
    const instrument = instruments.find((i) => i?.symbol === wanted);
    const fields = instrument?.additionalFields;
    if (!fields || typeof fields !== 'object') return;
    const key = Object.keys(fields).find((k) => k.includes('EASY_TO_BORROW'));
    if (key !== undefined) this.borrowStatus = fields[key] === 'true' ? 'ETB' : 'HTB';
  }

  _onL2ConnectionStatus(p) {
    const symbol = nonEmptyText(p?.symbol);
    // While an entered symbol waits for its session, the status of any other symbol belongs to
    // the session being replaced.
    if (this._enteredSymbol != null) {
      if (upper(symbol) !== upper(this._enteredSymbol)) return;
      this._enteredSymbol = null;
    }
    // A session of another symbol or source (settings saved with another market-data source, say)
    // has said nothing of its data yet: what the one before said ("Waiting for the broker's market
    // data...", a refusal) is no longer so. A session that lost its feed and is back keeps its word.
    if (upper(symbol) !== upper(this.l2Symbol) || upper(nonEmptyText(p?.protocol)) !== upper(this.l2Protocol)) {
      this.depthStatus = null;
      this.luldData = null;
    }
    if (this._onL2FeedLost(p, symbol)) return;
    this.l2Lost = false;
    this.cancelPendingFrames();
    this.depthData = null;
    this.bookStale = false;
    this.trades = [];
    this.l2Connected = p?.connected === true;
    this.l2Symbol = symbol;
    this.l2Protocol = nonEmptyText(p?.protocol);
    if (this.l2Connected) {
      const level = nonEmptyText(p?.level) ?? 'l2';
      this.dataLevel = level;
      this.l2Status = `${upper(this.l2Protocol)}: ${level.toUpperCase()} Connected`;
    } else {
      this.dataLevel = null;
      this.l2Status = symbol ? 'L2 unavailable' : 'Disconnected';
    }
    if (symbol) this.storage.setItem(STORAGE_KEYS.lastSymbol, symbol);
  }

  // A session that names its protocol while saying it is not connected has lost its feed and is
  // connecting again: the book and the prints stay on screen, marked as not live. Anything else
  // that is not connected (a disconnect, a session that ended) clears them as before.
  _onL2FeedLost(p, symbol) {
    const lost = p?.connected !== true && nonEmptyText(p?.protocol) != null && symbol != null;
    if (!lost) return false;
    if (upper(symbol) !== upper(this.l2Symbol)) {
      // Another symbol's book (or none, in a page loaded afresh) is no book of this session.
      this.cancelPendingFrames();
      this.depthData = null;
      this.trades = [];
    }
    this.l2Connected = false;
    this.l2Lost = true;
    // The lost connection's bands may have moved meanwhile: none are drawn until the next
    // connection sends its own.
    this.luldData = null;
    this.l2Symbol = symbol;
    this.l2Protocol = nonEmptyText(p.protocol);
    this.l2Status = `${upper(this.l2Protocol)}: feed lost, reconnecting`;
    return true;
  }

  _onDepthToggle(p) {
    const level = nonEmptyText(p?.level) ?? 'l2';
    this.dataLevel = level;
    // The dot's word follows the session: a switch while it is not live (its feed lost, its
    // depth refused) leaves that word, never "Connected".
    if (this.l2Connected) this.l2Status = `${upper(this.l2Protocol)}: ${level.toUpperCase()} Connected`;
    if (level === 'l1') this.cancelPendingFrames();
    // Off, the last book stays on screen dimmed; on again, the native side starts a new book.
    if (this.depthData != null) this.bookStale = true;
  }

  _onShortLocateUpdate(p) {
    if (p == null || typeof p !== 'object') return;
    const list = this.shortLocateRequests;
    const i = list.findIndex((r) => r?.id === p.id);
    this.shortLocateRequests = i >= 0 ? list.map((r, j) => (j === i ? p : r)) : [p, ...list];
  }

  _handlers(view) {
    return {
      'connection-status': (p) => this._onConnectionStatus(p, view !== 'locator'),
      'state-update': (p) => this._onStateUpdate(p),
      'l2-connection-status': (p) => { this._l2Statuses += 1; this._onL2ConnectionStatus(p); },
      'depth-toggle': (p) => this._onDepthToggle(p),
      'depth-update': (p) => this._onDepthUpdate(p),
      'trade-update': (p) => this._bufferTrades([p]),
      'trades-batch': (p) => { if (Array.isArray(p)) this._bufferTrades(p); },
      'company-info': this._ofSession((p) => { this.companyInfo = p && typeof p === 'object' ? p : null; }),
      'depth-status': this._ofSession((p) => { this.depthStatus = nonEmptyText(p); }),
      'config-notice': (p) => {
        this.configNotice = nonEmptyText(p);
        if (this.configNotice != null) this.configNoticesTold += 1;
      },
      'luld-update': this._ofSession((p) => {
        if (p == null || typeof p !== 'object') return;
        // Bands name their symbol: another's are none of this book's.
        if (nonEmptyText(p.symbol) != null && upper(p.symbol) !== upper(this.l2Symbol)) return;
        this.luldData = { limitUp: p.limit_up, limitDown: p.limit_down };
      }),
      'short-locate-update': (p) => this._onShortLocateUpdate(p),
      'short-locate-destinations': (p) => { if (Array.isArray(p)) this.shortLocateDestinations = p; },
    };
  }

  // A handler of what a market-data session tells of its symbol (its company, its status, its
  // bands) that carries no symbol of its own: while an entered symbol waits for its session, it can
  // only be the session being replaced, and is dropped as its depth and prints are.
  _ofSession(handler) {
    return (p) => { if (this._enteredSymbol == null) handler(p); };
  }

  _register(view, names) {
    if (this._listenersRegistered) return;
    this._listenersRegistered = true;
    const handlers = this._handlers(view);
    for (const name of names) this.bridge.listen(name, handlers[name]);
  }

  // The main and "Positions & Orders" views.
  initListeners(view = 'main') {
    this._register(view, Object.keys(this._handlers(view)));
  }

  // The "Short Locates" view needs only the broker connection and the locate lists.
  initLocatorListeners() {
    this._register('locator', ['connection-status', 'short-locate-update', 'short-locate-destinations']);
  }
}
