// The one place of a page through which every order, close, cancel and locate request leaves:
// the order bar's Send and Enter, every hotkey, the positions table's X, the orders table's
// Cancel and the locate form. A rule kept here holds on every path at once.
//
// Each path hands the gate a `say(text, kind)` that writes where the trader is looking at that
// moment (the order bar's status, the status line, the panel's message line); kind is 'error' for
// a refusal, 'failed' for a request the native side did not carry out, 'sent' for an
// acknowledgement, 'pending' while the request is on its way.
// Nothing is ever dropped without a word.
//
// The native side keeps the same rules for requests from every window and driver; the page's gate
// answers at once and says why, before anything crosses the bridge.
import { bookSide, closePrice, hotkeyOrder, hotkeySide } from './pricing.js';
import { isOutcomeUnknown } from './store.js';

export const NOT_CONNECTED = 'Not connected';
export const NO_SYMBOL = 'No symbol selected';
const NO_SYMBOL_SAID = `Not sent: ${NO_SYMBOL} — enter a symbol first`;
export const LIMIT_NEEDS_PRICE = 'A LIMIT order needs a price';
export const NO_CLOSE_PRICE = 'No price data available for LIMIT close';
export const LOCATE_NEEDS_SHARES = 'Not sent: quantity must be at least 1 share';

// How the native side ends the answer to a request that may have reached the broker without an
// answer coming back. Such a request did not fail: sending it again may trade twice.
const OUTCOME_UNKNOWN_HINT = 'check the orders before sending again';

// How the native side words the broker's answer to a request that went: the platform's own refusal
// of an order, close or cancel, and a locate's refusal or failure at the platform (behind the
// transport's "HTTP error: " when its error kind is named).
const BROKER_ANSWERS = [/^The platform refused/, /^TWS refused/, /^(HTTP error: )?REJECTED:/, /^(HTTP error: )?Short locate \w+ (rejected|failed): /];

// The words for a request the native side did not carry out: "Outcome unknown" for one that may
// have been carried out, the broker's answer as it reads, and any other as a request not sent
// (`notSent` words it: "Not sent: …" unless the path says otherwise).
export function failureText(err, notSent = (text) => `Not sent: ${text}`) {
  const text = String(err);
  if (text.includes(OUTCOME_UNKNOWN_HINT)) return `Outcome unknown: ${text}`;
  return BROKER_ANSWERS.some((lead) => lead.test(text)) ? text : notSent(text);
}

function isNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function upper(v) {
  return typeof v === 'string' ? v.toUpperCase() : '';
}

// Quantities and prices as a trader writes them: 100, 2.5, 10.01.
function amount(v) {
  return typeof v === 'number' ? String(v) : String(v ?? '');
}

// The refusal of a price that is no price, or null.
export function priceProblem(price, what = 'price') {
  if (isNumber(price) && price > 0) return null;
  return `Invalid ${what} ${amount(price)}: a price must be a number above 0`;
}

// The rules the native side keeps for every order request, kept here too so that the page refuses
// at once, at the field that is wrong, instead of after a round trip.
export const SIDES = ['BUY', 'SELL'];
export const ORDER_TYPES = ['MARKET', 'LIMIT', 'STOP_MARKET', 'STOP_LIMIT'];
export const TIMES_IN_FORCE = ['DAY', 'GTC', 'GTX', 'IOC'];
// No order asks for this many shares or more: past it is a slip of the keyboard.
export const QUANTITY_BOUND = 10000000;
export const STOP_NEEDS_PRICE = 'A STOP order needs a stop price';

const takesPrice = (type) => type === 'LIMIT' || type === 'STOP_LIMIT';
const takesStop = (type) => type === 'STOP_MARKET' || type === 'STOP_LIMIT';

export function quantityProblem(quantity) {
  const rule = `a quantity must be a number above 0 and below ${QUANTITY_BOUND}`;
  if (quantity == null || quantity === '') return `No quantity given: ${rule}`;
  if (isNumber(quantity) && quantity > 0 && quantity < QUANTITY_BOUND) return null;
  return `Invalid quantity ${amount(quantity)}: ${rule}`;
}

// The unit an order of the symbol must be a whole number of, as the broker describes the
// instrument (its quantity increment, or whole shares for one without decimals), or null.
export function quantityStep(tradingState, symbol) {
  const instruments = Array.isArray(tradingState?.instruments) ? tradingState.instruments : [];
  const instrument = instruments.find((i) => i && i.symbol === upper(symbol));
  if (!instrument) return null;
  if (isNumber(instrument.quantityIncrement) && instrument.quantityIncrement > 0) return instrument.quantityIncrement;
  return instrument.quantityPrecision === 0 ? 1 : null;
}

function wholeNumberOf(quantity, step) {
  const units = quantity / step;
  return Math.abs(units - Math.round(units)) <= 1e-9 * Math.max(1, units);
}

// The first thing wrong with place_order arguments, as { field, text } (field: the argument's
// key), or null. The native side refuses the same requests with the same words. `step`: the
// instrument's unit of quantity, when it has one.
export function orderProblem({ symbol, side, orderType, quantity, price, stopPrice, tif }, step = null) {
  if (typeof symbol !== 'string' || symbol.trim() === '') return { field: 'symbol', text: NO_SYMBOL };
  if (!SIDES.includes(side)) return { field: 'side', text: `Invalid side ${amount(side)}: an order is BUY or SELL` };
  if (!ORDER_TYPES.includes(orderType)) {
    return { field: 'orderType', text: `Unknown order type ${amount(orderType)}: an order is MARKET, LIMIT, STOP_MARKET or STOP_LIMIT` };
  }
  if (!TIMES_IN_FORCE.includes(tif)) {
    return { field: 'tif', text: `Unknown time in force ${amount(tif)}: an order is DAY, GTC, GTX or IOC` };
  }
  const q = quantityProblem(quantity);
  if (q) return { field: 'quantity', text: q };
  if (isNumber(step) && step > 0 && !wholeNumberOf(quantity, step)) {
    const text = step === 1 ? `Invalid quantity ${amount(quantity)}: whole shares only`
      : `Invalid quantity ${amount(quantity)}: a quantity must be a multiple of ${amount(step)}`;
    return { field: 'quantity', text };
  }
  if (takesPrice(orderType) && price == null) return { field: 'price', text: LIMIT_NEEDS_PRICE };
  if (price != null) {
    const p = priceProblem(price);
    if (p) return { field: 'price', text: p };
  }
  if (takesStop(orderType) && stopPrice == null) return { field: 'stopPrice', text: STOP_NEEDS_PRICE };
  if (stopPrice != null) {
    const p = priceProblem(stopPrice, 'stop price');
    if (p) return { field: 'stopPrice', text: p };
  }
  return null;
}

// A close takes a fraction above 0; 1 or more closes the whole position.
export function fractionProblem(fraction) {
  if (isNumber(fraction) && fraction > 0) return null;
  return `Invalid fraction ${amount(fraction)}: a close takes a fraction above 0 (1 closes the whole position)`;
}

const near = (a, b) => Math.abs(a - b) <= 1e-9;

// An orders row of unknown outcome that asked for the same order as `args` (account, symbol,
// side, type, quantity, limit price). A cancel's row is the order it cancels, not a new one.
export function sameUnknownOrder(row, args, account) {
  if (!isOutcomeUnknown(row) || String(row.rejectReason ?? '').startsWith('Cancel of ')) return false;
  if (row.account != null && account != null && row.account !== account) return false;
  if (upper(row.instrument) !== upper(args.symbol) || row.side !== args.side || row.type !== args.orderType) return false;
  if (!isNumber(row.quantity) || !near(Math.abs(row.quantity), Math.abs(Number(args.quantity)))) return false;
  const price = args.price ?? null;
  const asked = isNumber(row.limitPrice) ? row.limitPrice : null;
  return price == null || asked == null ? price === asked : near(asked, price);
}

export function orderText({ side, quantity, symbol, orderType, price }) {
  return `${side} ${amount(quantity)} ${symbol} ${orderType}${price != null ? ` @ ${amount(price)}` : ''}`;
}

// Whether `symbol` is the symbol on screen (the one whose book and prints the window shows).
function onScreen(store, symbol) {
  return store.l2Symbol != null && upper(symbol) === upper(store.l2Symbol);
}

// What may price a limit of `symbol` whose price starts from the `side` ('bid' or 'ask') of its
// book: `depth` (the book) and `tradingState` (the broker's facts of its instruments, for the price
// increment), or why nothing may: `offScreen` (the symbol to show first), or `reason` with `fix`,
// what the trader can do about it (every refusal has one: a refusal that leaves the trader
// guessing is no answer).
// A limit is priced only from what the screen shows: the book of the symbol on screen. Its session
// must be live and no newer symbol may be waiting for its own data; the book counts only while
// depth is on, once a book has arrived since depth was last switched, on the broker's own feed only
// while the broker is connected, and only when it has the side the price starts from. The broker's
// quote is shown nowhere: an order priced from it would not be the one the trader saw, so it never
// reaches the pricing at all. A window that shows no book (`bookHere` false: the Positions & Orders
// window, to which the book's updates never come) prices nothing.
export function priceSources(store, symbol, side, { bookHere = true } = {}) {
  const sym = upper(symbol);
  if (!onScreen(store, symbol)) return { offScreen: sym };
  if (!bookHere) return { reason: `${sym} book not in this window`, fix: 'close it from the main window, where its book is shown' };
  if (store.awaitingSymbol != null) return { reason: `No data yet for ${upper(store.awaitingSymbol)}`, fix: 'wait for its data' };
  // The session's own word on why it is not live names the way, where it has one (a source that
  // can give no book, a refusal): waiting would not bring the book back then.
  if (!store.marketDataLive) return { reason: `${sym} book not live`, fix: store.depthStatus ?? 'wait for the book to come back' };
  if (store.dataLevel === 'l1') return { reason: 'Depth off', fix: `${depthOnAgain(store, symbol)} to price it from the book` };
  if (!store.bookLive && store.depthData != null) return { reason: `${sym} book not live`, fix: 'wait for the new book' };
  const depth = store.bookLive ? store.depthData : null;
  if (depth == null) return { reason: `No ${sym} book yet`, fix: 'wait for it to show' };
  const top = side === 'ask' ? depth.best_ask : depth.best_bid;
  if (!isNumber(top) || top <= 0) return { reason: `${sym} book has no ${side}s`, fix: `wait for ${side === 'ask' ? 'an ask' : 'a bid'}` };
  const instruments = store.brokerConnected ? store.tradingState?.instruments : null;
  return { depth, tradingState: { instruments } };
}

// The way back to a book: the market-data server's feeds (QUIC, WebSocket) give depth only to a
// session that asked for it when it began, so the symbol is entered again; the others switch it on.
function depthOnAgain(store, symbol) {
  const protocol = String(store.l2Protocol ?? '').toLowerCase();
  return protocol === 'quic' || protocol === 'ws' ? `enter ${upper(symbol)} again` : 'switch depth on';
}

// What a limit is called in its refusal, and what the trader does to send it.
const LIMIT_ORDER = { name: 'LIMIT order', act: 'send a limit' };
const LIMIT_CLOSE = { name: 'LIMIT close', act: 'close at a limit' };

// A refusal of a priced request for want of a price: the symbol to show first, or the reason and
// what to do about it.
function unpriced(sources, what) {
  if (sources.offScreen != null) return `Show ${sources.offScreen} to ${what.act}`;
  return `${sources.reason} — ${what.name} not sent: ${sources.fix}`;
}

export class OrderGate {
  // view: the page's close settings (closeOrderType, closeOffset) and whether its window shows the
  // book (bookHere, by default it does). Every window knows the symbol on screen: the main window
  // shows it, a panel is told it when it opens and with every change.
  constructor({ store, bridge, view }) {
    this.store = store;
    this.bridge = bridge;
    this.view = view;
    this.onWay = new Set();
    this.watchers = new Set();
  }

  // Called whenever what is on its way changes (buttons show it).
  watch(fn) {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  busy(key) {
    return this.onWay.has(key);
  }

  static closeKey(symbol) {
    return `close\n${upper(symbol)}`;
  }

  static cancelKey(chainId) {
    return `cancel\n${chainId}`;
  }

  static locateKey(symbol, quantity, destination) {
    return JSON.stringify(['locate', upper(symbol), quantity, destination]);
  }

  // Accept and decline of one quoted locate: one answer to it at a time.
  static locateAnswerKey(id) {
    return `locate-answer\n${id}`;
  }

  // Whole shares of a locate: a quantity that is not a number, or rounds to nothing, is none.
  static locateShares(quantity) {
    const shares = Math.round(Number(quantity));
    return shares >= 1 ? shares : null;
  }

  _changed() {
    for (const fn of [...this.watchers]) fn();
  }

  // Names the symbol of a request in its late answer when the screen shows another symbol by now:
  // a failure of one symbol's order must not read as the next one's.
  _named(text, symbol) {
    const sym = upper(symbol);
    return sym !== '' && sym !== upper(this.store.l2Symbol) ? `${sym}: ${text}` : text;
  }

  // Sends one request under `key`, refusing it while one under the same key is on its way.
  // Resolves true when the native side took it. `symbol`: what the request trades, if anything.
  async _send(key, busyText, cmd, args, say, { sent, failed, symbol = '' }) {
    if (this.onWay.has(key)) {
      say(failureText(busyText, failed), 'error');
      return false;
    }
    this.onWay.add(key);
    this._changed();
    say('Sending...', 'pending');
    try {
      await this.bridge.invoke(cmd, args);
      say(sent, 'sent');
      return true;
    } catch (err) {
      say(this._named(failureText(err, failed), symbol), 'failed');
      return false;
    } finally {
      this.onWay.delete(key);
      this._changed();
    }
  }

  // Whether a request can leave at all; when not, says so as a refusal with what to do.
  _ready(say, { needsSymbol = true } = {}) {
    if (!this.store.brokerConnected) {
      say(`Not sent: ${NOT_CONNECTED} — connect to the broker first`, 'error');
      return false;
    }
    if (needsSymbol && !this.store.l2Symbol) {
      say(NO_SYMBOL_SAID, 'error');
      return false;
    }
    return true;
  }

  // place_order with the arguments as given (the order bar's form; a hotkey's built order). A
  // refusal names the argument that is wrong as its third word to `say`.
  placeOrder(args, say, { failed } = {}) {
    if (!this._ready(say, { needsSymbol: false })) return Promise.resolve(false);
    const problem = orderProblem(args, quantityStep(this.store.tradingState, args.symbol));
    if (problem) {
      say(problem.field === 'symbol' ? NO_SYMBOL_SAID : problem.text, 'error', problem.field);
      return Promise.resolve(false);
    }
    const text = orderText({ ...args, symbol: upper(args.symbol) });
    const key = JSON.stringify([upper(args.symbol), args.side, args.orderType, args.quantity, args.price ?? null, args.stopPrice ?? null]);
    // The same order whose outcome is unknown may be working at the broker: it is not sent again
    // while the orders list it, however long that is.
    const orders = this.store.tradingState?.orders;
    if (!this.onWay.has(key) && Array.isArray(orders)
      && orders.some((row) => sameUnknownOrder(row, args, this.store.brokerAccount))) {
      say(`The same order's outcome is unknown: ${text} (not sent again)`, 'error');
      return Promise.resolve(false);
    }
    return this._send(key, `The same order is already on its way: ${text}`, 'place_order', args, say,
      { sent: `Sent ${text}`, failed, symbol: args.symbol });
  }

  // A trade hotkey: side and type from the action, the price from the live book or quote of the
  // symbol on screen moved by the binding's offset.
  hotkeyOrder(binding, say) {
    if (!this._ready(say)) return Promise.resolve(false);
    const symbol = this.store.l2Symbol;
    const limit = String(binding?.action ?? '').startsWith('limit');
    const sources = limit ? priceSources(this.store, symbol, bookSide(hotkeySide(binding), false), this.view) : {};
    if (!sources.depth && limit) {
      say(unpriced(sources, LIMIT_ORDER), 'error');
      return Promise.resolve(false);
    }
    const built = hotkeyOrder(binding, { symbol, ...sources });
    if (built.error) {
      say(built.error, 'error');
      return Promise.resolve(false);
    }
    return this.placeOrder(built.args, say);
  }

  // The close of a symbol's position, whole or in part, at market or (by the page's close
  // settings) at a limit across the live book or quote. A window that is not told when the close
  // settings change (view.readCloseSettings) reads them as they stand at each close, so a close
  // never goes out by a setting the trader has since changed.
  async close(symbol, side, fraction, say, { failed } = {}) {
    if (this.view.readCloseSettings) {
      try {
        await this.view.readCloseSettings();
      } catch (err) {
        say(`Close not sent: the close settings could not be read (${String(err?.message ?? err)}); try again`, 'error');
        return false;
      }
    }
    if (!this._ready(say, { needsSymbol: false })) return Promise.resolve(false);
    if (!symbol) {
      say(NO_SYMBOL_SAID, 'error');
      return Promise.resolve(false);
    }
    const badFraction = fractionProblem(fraction);
    if (badFraction) {
      say(badFraction, 'error');
      return Promise.resolve(false);
    }
    const limit = this.view.closeOrderType === 'limit';
    // A limit close is priced from what the screen shows of its symbol, never from a quote the
    // trader cannot see: a symbol not on screen is shown first.
    const sources = limit ? priceSources(this.store, symbol, bookSide(side, true), this.view) : {};
    if (!sources.depth && limit) {
      say(unpriced(sources, LIMIT_CLOSE), 'error');
      return Promise.resolve(false);
    }
    const { price, missing } = closePrice(side, symbol, {
      closeOrderType: this.view.closeOrderType,
      closeOffset: this.view.closeOffset,
      activeSymbol: this.store.l2Symbol,
      ...sources,
    });
    if (missing) {
      say(NO_CLOSE_PRICE, 'error');
      return Promise.resolve(false);
    }
    const problem = price == null ? null : priceProblem(price);
    if (problem) {
      say(problem, 'error');
      return Promise.resolve(false);
    }
    const part = fraction >= 1 ? 'Close' : 'Close half';
    return this._send(OrderGate.closeKey(symbol), `A close of ${upper(symbol)} is already on its way`,
      'close_symbol_position', { symbol, fraction, price }, say,
      { sent: `Sent ${part} ${upper(symbol)}${price != null ? ` @ ${price}` : ' at market'}`, failed, symbol });
  }

  // A short locate request. The native side says whether a broker is there to take it; the page
  // refuses a quantity of no whole shares and the same request again while it is on its way.
  requestLocate({ symbol, quantity, destination }, say, { failed } = {}) {
    const wanted = upper(symbol);
    if (!wanted) {
      say(NO_SYMBOL_SAID, 'error');
      return Promise.resolve(false);
    }
    const shares = OrderGate.locateShares(quantity);
    if (shares == null) {
      say(LOCATE_NEEDS_SHARES, 'error');
      return Promise.resolve(false);
    }
    return this._send(OrderGate.locateKey(wanted, shares, destination), `Already requested ${wanted}`,
      'request_short_locate', { symbol: wanted, quantity: shares, destination }, say,
      { sent: `Requested ${wanted}`, failed });
  }

  // Accept or decline of a quoted locate (cmd: accept_short_locate, decline_short_locate).
  answerLocate(cmd, id, say, { failed } = {}) {
    return this._send(OrderGate.locateAnswerKey(id), `Locate ${id} is already being answered`,
      cmd, { locateId: id }, say, { sent: '', failed });
  }

  // The cancel of a working order; `what` names the order as its row shows it (the broker's ids are
  // never shown to the trader).
  cancel(chainId, say, { failed = (text) => `Cancel not sent: ${text}`, what = 'the order' } = {}) {
    if (!this._ready(say, { needsSymbol: false })) return Promise.resolve(false);
    return this._send(OrderGate.cancelKey(chainId), `${what} is already being cancelled`,
      'cancel_order', { orderChainId: chainId }, say, { sent: `Cancel sent: ${what}`, failed });
  }
}
