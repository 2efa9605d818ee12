/*
 * Keeps the program's trading state and changes it by broker events: apply visits the event's
 * variant, cleans the texts the windows show and hands the event to the apply_event overload for
 * its kind. Orders and positions that arrive for a named account while no account is current are
 * parked per account, then taken up or discarded by the next accounts event. An order listing,
 * opened by begin_order_listing, watches the order events through note_order_list, and
 * end_order_listing marks the held orders that the listing never named. The state can be written
 * out as JSON text or as a dynamic JSON value.
 */
#include "core/state/app_state.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/diag/debug_format.h"
#include "core/diag/diag.h"
#include "core/diag/logger.h"
#include "core/model/market_values.h"
#include "core/text/peer_text.h"
#include "core/json/record.h"

namespace corvex {

namespace {

// Diagnostic line, built only when the debug switch is on.
template <class Build>
void debug_line(Build&& build) {
  // build runs only when debugging is on, so the string concatenation costs nothing otherwise.
  if (debug_enabled()) write_stderr_line(build());
}

// The broker's quote figures left out, counted for the whole program, with their WARN line.
void drop_quote_figure(std::string_view what) {
  // The counter, its logger and the mutex are shared by every call; the lock keeps concurrent
  // callers from updating the count at the same time.
  static std::mutex mutex;
  static DropCount drops;
  static const auto log = target_logger("corvex2::quotes");
  std::lock_guard lock(mutex);
  drops.drop(log.get(), "Broker quotes", what);
}

// The texts of the broker's records that the windows show as they stand (reasons, statuses, names,
// descriptions), cut and cleaned once, as they enter the state: a text of pages, or one carrying
// terminal controls or broken bytes, becomes a line a trader can read, whichever back end or message
// brought it. Ids and keys the program sends back to the broker (order and account ids, order
// codes, destinations) are kept as the broker wrote them: a changed one would name nothing there.
void clean(std::optional<std::string>& text) {
  if (text) *text = text::clean_peer_text(*text);
}

void clean(std::string& text) { text = text::clean_peer_text(text); }

void clean_peer_texts(Order& o) {
  for (auto* field : {&o.instrument, &o.status, &o.type, &o.side, &o.tif, &o.timeInForce, &o.rejectReason,
                      &o.issueTime, &o.transactionTime})
    clean(*field);
  if (o.legs)
    for (auto& leg : *o.legs) {
      clean(leg.instrument);
      clean(leg.positionEffect);
    }
}

void clean_peer_texts(Position& p) {
  clean(p.symbol);
  clean(p.userLogin);
}

void clean_peer_texts(Account& a) {
  clean(a.accountCode);
  clean(a.cashType);
  clean(a.currency);
  if (a.tradeAssetTypes)
    for (auto& t : *a.tradeAssetTypes) clean(t);
}

void clean_peer_texts(Instrument& i) {
  for (auto* field : {&i.symbol, &i.description, &i.type, &i.subtype, &i.currency, &i.tradingHours}) clean(*field);
  if (i.additionalFields)
    for (auto& [name, value] : *i.additionalFields) clean(value);
}

void clean_peer_texts(ShortLocateRequest& r) {
  clean(r.symbol);
  clean(r.createdAt);
  if (r.quote) clean(r.quote->expiresAt);
}

template <class T>
void clean_peer_texts(std::vector<T>& list) {
  for (auto& item : list) clean_peer_texts(item);
}

void clean_event_texts(BrokerEvent::Accounts& e) {
  clean_peer_texts(e.accounts);
  if (e.current_account) clean_peer_texts(*e.current_account);
}
void clean_event_texts(BrokerEvent::Orders& e) {
  clean_peer_texts(e.orders);
  if (e.changed) clean_peer_texts(*e.changed);
}
void clean_event_texts(BrokerEvent::Positions& e) { clean_peer_texts(e.positions); }
void clean_event_texts(BrokerEvent::Instruments& e) { clean_peer_texts(e.instruments); }
void clean_event_texts(BrokerEvent::ShortLocateUpdate& e) { clean_peer_texts(e.request); }
// Overload resolution prefers these exact non-template overloads, so the empty template below
// catches every other event kind.
void clean_event_texts(BrokerEvent::OrderRejection& e) { clean(e.reason); }
// The others carry no text the windows show (ids, keys, numbers, or what the market-data windows
// take from their own feed).
template <class Event>
void clean_event_texts(Event&) {}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

bool AppState::applies_to_current_account(std::string_view account_id) const {
  // True when the event names no account or no account is current; otherwise the ids must be
  // equal, so with current account A1 an event for A2 gives false.
  return account_id.empty() || !current_account || current_account->id == account_id;
}

bool AppState::user_has_stock_route() const {
  if (!current_account) return false;
  // With current account A1 the setting looked for is DEFAULT_ORDER_ROUTE_A1 STOCK; only its
  // presence counts, not its value.
  return user_settings.contains("DEFAULT_ORDER_ROUTE_" + current_account->id + " STOCK");
}

bool AppState::apply(BrokerEvent event) {
  return std::visit(
      [this](auto& e) {
        // Cleaning comes first, so every text that reaches the state, parked lists included, is
        // already cleaned.
        clean_event_texts(e);
        return apply_event(e);
      },
      event.value);
}

void AppState::fill_position_symbols(std::vector<Position>& list) const {
  for (auto& p : list) {
    // Positions that already have a symbol or lack an instrument id are left alone; otherwise the
    // first instrument with an equal id lends its symbol, which may itself be absent.
    if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
    const auto& id = *p.positionKey->instrumentId;
    auto it = std::find_if(instruments.begin(), instruments.end(),
                           [&](const Instrument& i) { return i.id && *i.id == id; });
    if (it != instruments.end()) p.symbol = it->symbol;
  }
}

bool AppState::apply_event(BrokerEvent::Accounts& e) {
  auto old_id = current_account_id();
  std::optional<std::string> new_id;
  if (e.current_account) new_id = e.current_account->id;
  debug_line([&] {
    return "[state] ACCOUNTS: old_current=" + diag::opt(old_id) + " new_current=" + diag::opt(new_id) +
           " available=" + std::to_string(e.accounts.size());
  });
  // On a change of current account, the new account's cached metrics, if any, replace the old
  // ones, and the old account's positions, its orders and any open listing are dropped.
  if (new_id != old_id) {
    metrics.reset();
    if (new_id) {
      if (auto it = metrics_by_account.find(*new_id); it != metrics_by_account.end()) metrics = it->second;
    }
    positions.clear();
    forget_orders();
    debug_line([&] { return std::string("[state] Account changed \u2014 metrics_cached=") + diag::boolean(metrics.has_value()); });
  }
  current_account = std::move(e.current_account);
  accounts = std::move(e.accounts);
  if (current_account) {
    const std::string id = current_account->id;
    // Lists parked for the new current account now become the state's lists; positions first get
    // their symbols filled from the instruments.
    if (auto it = pending_positions.find(id); it != pending_positions.end()) {
      auto list = std::move(it->second);
      pending_positions.erase(it);
      fill_position_symbols(list);
      debug_line([&] {
        return "[state] Applying " + std::to_string(list.size()) + " buffered positions for account " + id;
      });
      positions = std::move(list);
    }
    if (auto it = pending_orders.find(id); it != pending_orders.end()) {
      auto list = std::move(it->second);
      pending_orders.erase(it);
      debug_line([&] { return "[state] Applying " + std::to_string(list.size()) + " buffered orders for account " + id; });
      // The parked orders count toward an open order listing before they replace the held list.
      note_order_list(list);
      order_index_.replace(orders, std::move(list));
    }
  }
  // Lists parked for any other account are discarded, so parking only bridges the gap until the
  // accounts event arrives.
  pending_positions.clear();
  pending_orders.clear();
  return true;
}

bool AppState::apply_event(BrokerEvent::AccountSwitched& e) {
  auto old_id = current_account_id();
  debug_line([&] { return "[state] ACCOUNT_SWITCHED: old=" + diag::opt(old_id) + " new=" + e.account_id; });
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == e.account_id; });
  if (it == accounts.end()) {
    debug_line([&] { return "[state] ACCOUNT_SWITCHED: account " + e.account_id + " not found in accounts list"; });
    // An unknown account leaves the state unchanged.
    return false;
  }
  const bool same = old_id && *old_id == e.account_id;
  current_account = *it;
  // Metrics are reset even when switching to the same account, so without a cached entry the
  // current metrics become empty; positions and orders survive only a switch to the same account.
  metrics.reset();
  if (auto m = metrics_by_account.find(e.account_id); m != metrics_by_account.end()) metrics = m->second;
  if (!same) {
    positions.clear();
    forget_orders();
  }
  debug_line([&] {
    return "[state] Switched to account " + e.account_id + ", same=" + diag::boolean(same) +
           ", metrics_cached=" + diag::boolean(metrics.has_value());
  });
  return true;
}

bool AppState::apply_event(BrokerEvent::AccountMetrics& e) {
  const bool matches = applies_to_current_account(e.account_id);
  debug_line([&] {
    return "[state] ACCOUNT_METRICS accountId=" + diag::quoted(e.account_id) +
           " current=" + diag::opt(current_account_id()) + " matches=" + diag::boolean(matches);
  });
  // The metrics of every named account are cached, current or not, so a later switch can restore
  // them; the shown metrics change only when the event matches.
  if (!e.account_id.empty()) metrics_by_account[e.account_id] = e.metrics;
  if (matches) {
    debug_line([&] {
      return "[state] Metrics values: equity=" + diag::opt(e.metrics.equity) + " bp=" +
             diag::opt(e.metrics.stockBuyingPower) + " openPl=" + diag::opt(e.metrics.openPl) +
             " dayRpl=" + diag::opt(e.metrics.dayClosedPl);
    });
    metrics = std::move(e.metrics);
  }
  return matches;
}

void AppState::note_order_list(const std::vector<Order>& list) {
  if (!order_listing) return;
  // The listing restates orders as they are; an update of an order always changes it. So a list
  // that is empty, or that repeats an order exactly as it is held, is the listing's answer; an
  // update alone is not, and ending the listing on it would take every order the answer (still to
  // come) names for one the broker no longer has.
  if (list.empty()) order_listing->heard = true;
  // Once heard is true the lookup is skipped; orders without a list key neither answer the listing
  // nor are named in it.
  for (const auto& o : list) {
    const auto key = order_list_key(o);
    if (!key) continue;
    if (!order_listing->heard) {
      const auto at = order_index_.find(orders, *key);
      // An order held with an equal value counts as the listing's answer; a changed one is treated
      // as an update.
      order_listing->heard = at && orders[*at] == o;
    }
    order_listing->named.emplace(*key);
  }
}

// An open listing is dropped together with the orders it was tracking, so ending it later returns
// nothing.
void AppState::forget_orders() {
  orders.clear();
  order_index_.forget();
  order_listing.reset();
}

std::uint64_t AppState::begin_order_listing() {
  // Ids start at 1 and grow; opening a listing replaces any open one, so ending the earlier id
  // returns nothing.
  order_listing = OrderListing{++order_listings_asked, {}, false};
  return order_listing->id;
}

void AppState::drop_order_listing(std::uint64_t id) {
  if (order_listing && order_listing->id == id) order_listing.reset();
}

std::vector<Order> AppState::end_order_listing(std::uint64_t id) {
  std::vector<Order> gone;
  if (!order_listing || order_listing->id != id) return gone;
  const OrderListing listing = std::move(*order_listing);
  order_listing.reset();
  // Without an answer from the broker nothing is marked, since the names collected so far may come
  // from updates alone.
  if (!listing.heard) return gone;
  for (auto& o : orders) {
    const auto key = order_list_key(o);
    // Each order with a key that is neither final, nor already of unknown outcome, nor named by
    // the listing is marked and a copy of it returned; the status check keeps an order from being
    // marked twice.
    if (!key || order_is_final(o) || o.status == kOutcomeUnknown || listing.named.contains(*key)) continue;
    o.status = std::string(kOutcomeUnknown);
    o.finalStatus = false;
    o.rejectReason = std::string(kNoLongerListed);
    gone.push_back(o);
  }
  return gone;
}

bool AppState::apply_event(BrokerEvent::Orders& e) {
  // The event goes to the held orders when an account is current or the event names no account;
  // with no current account and a named account it is parked. With a current account, events for
  // another account are dropped and return false.
  const bool current = current_account || e.account_id.empty();
  if (current && !applies_to_current_account(e.account_id)) return false;
  auto& list = current ? orders : pending_orders[e.account_id];
  if (current) note_order_list(e.orders);
  if (e.changes_only) {
    // Updates of some orders laid over the list: each replaces the order of its key where the list
    // has one, else joins the list at its end. The state's own list is indexed, so an update costs
    // the same however many orders the account holds; a parked list is rare and short.
    OrderIndex parked;
    // Parked updates merge through a fresh index each time, while updates to the current list keep
    // order_index_ in step with orders.
    OrderIndex& index = current ? order_index_ : parked;
    for (auto& update : e.orders) (void)index.merge(list, std::move(update));
  } else if (current) {
    order_index_.replace(list, std::move(e.orders));
  } else {
    OrderIndex().replace(list, std::move(e.orders));
  }
  return current;
}

bool AppState::apply_event(BrokerEvent::Positions& e) {
  if (current_account || e.account_id.empty()) {
    if (!applies_to_current_account(e.account_id)) return false;
    fill_position_symbols(e.positions);
    positions = std::move(e.positions);
    return true;
  }
  // Parked positions replace any earlier parked list for that account; their symbols are filled
  // only when the list is taken up.
  pending_positions[e.account_id] = std::move(e.positions);
  return false;
}

bool AppState::apply_event(BrokerEvent::Instruments& e) {
  for (auto& inst : e.instruments) {
    debug_line([&] {
      std::string fields = inst.additionalFields ? "Some(" + diag::map(*inst.additionalFields) + ")" : "None";
      return "[state] INSTRUMENT sym=" + diag::opt(inst.symbol) + " additionalFields=" + fields;
    });
    // Instruments match by optional symbol, so an instrument without a symbol replaces the first
    // held one that also has none.
    auto it = std::find_if(instruments.begin(), instruments.end(),
                           [&](const Instrument& i) { return i.symbol == inst.symbol; });
    if (it != instruments.end())
      *it = std::move(inst);
    else
      instruments.push_back(std::move(inst));
  }
  return true;
}

bool AppState::apply_event(BrokerEvent::PriceUpdate& e) {
  auto& q = e.quote;
  debug_line([&] {
    return "[state] PRICE_UPDATE symbol=" + q.symbol + " bid=" + diag::opt(q.bid) + " ask=" + diag::opt(q.ask) +
           " last=" + diag::opt(q.last);
  });
  // A figure no screen would show is left out, as if the update did not carry it: the windows
  // show these and price orders with them.
  const auto screen = [&](auto& figure, bool sane, std::string_view name) {
    // A present figure that fails its check is logged through drop_quote_figure and removed before
    // storing; the timestamp is never screened.
    if (!figure || sane) return;
    drop_quote_figure(fmt::format("a {} of {} for {}", name, *figure, text::clean_peer_text(q.symbol, 40)));
    figure.reset();
  };
  screen(q.bid, q.bid && sane_price(*q.bid), "bid");
  screen(q.ask, q.ask && sane_price(*q.ask), "ask");
  screen(q.last, q.last && sane_price(*q.last), "last price");
  screen(q.volume, q.volume && sane_size(*q.volume), "volume");
  // A new symbol gets an entry with only the symbol set; the lines below then fill in the figures
  // the update carries.
  auto [it, inserted] = prices.try_emplace(q.symbol);
  auto& stored = it->second;
  if (inserted) stored.symbol = q.symbol;
  // An update carries only the figures it knows; it never clears one.
  if (q.bid) stored.bid = q.bid;
  if (q.ask) stored.ask = q.ask;
  if (q.last) stored.last = q.last;
  if (q.timestamp) stored.timestamp = q.timestamp;
  if (q.volume) stored.volume = q.volume;
  return true;
}

bool AppState::apply_event(BrokerEvent::ShortLocateDestinations& e) {
  debug_line([&] { return "[state] SHORT_LOCATE_DESTINATIONS: " + diag::list(e.destinations); });
  short_locate_destinations = std::move(e.destinations);
  // Destinations, routes and settings are stored, but these events return false.
  return false;
}

bool AppState::apply_event(BrokerEvent::ShortLocateUpdate& e) {
  auto& r = e.request;
  debug_line([&] {
    return "[state] SHORT_LOCATE_UPDATE: id=" + r.id + " symbol=" + r.symbol + " status=" + std::string(log_name(r.status));
  });
  auto it = std::find_if(short_locate_requests.begin(), short_locate_requests.end(),
                         [&](const ShortLocateRequest& x) { return x.id == r.id; });
  // A request with a known id replaces the held one; a new id is appended.
  if (it != short_locate_requests.end())
    *it = std::move(r);
  else
    short_locate_requests.push_back(std::move(r));
  return true;
}

bool AppState::apply_event(BrokerEvent::OrderRejection& e) {
  debug_line([&] {
    return "[state] ORDER_REJECTION: code=" + e.code + " symbol=" + e.symbol + " reason=" + e.reason;
  });
  bool any = false;
  for (auto& o : orders) {
    // An empty code or symbol turns off that way of matching, and a symbol match only touches
    // orders already REJECTED. Every matching order gets the reason, and the result says whether
    // any matched.
    const bool by_code = !e.code.empty() && (o.orderCode == e.code || o.orderId == e.code);
    const bool by_symbol = !e.symbol.empty() && o.instrument == e.symbol && o.status == "REJECTED";
    if (by_code || by_symbol) {
      o.rejectReason = e.reason;
      any = true;
    }
  }
  return any;
}

bool AppState::apply_event(BrokerEvent::DefaultRoutes& e) {
  debug_line([&] { return "[state] DEFAULT_ROUTES: " + diag::map(e.routes); });
  default_routes = std::move(e.routes);
  return false;
}

bool AppState::apply_event(BrokerEvent::UserSettings& e) {
  debug_line([&] { return "[state] USER_SETTINGS: " + std::to_string(e.settings.size()) + " keys"; });
  user_settings = std::move(e.settings);
  return false;
}

// Writes only these members, in this key order; the parked lists, the metrics cache, routes,
// settings and destinations are left out. Prices follow the iteration order of the prices map.
void write_app_state(json::JsonOut& out, const AppState& s) {
  using json::detail::write_member;
  out.begin_object();
  out.key("current_account");
  write_member(out, s.current_account);
  out.key("accounts");
  write_member(out, s.accounts);
  out.key("metrics");
  write_member(out, s.metrics);
  out.key("positions");
  write_member(out, s.positions);
  out.key("orders");
  write_member(out, s.orders);
  out.key("instruments");
  write_member(out, s.instruments);
  out.key("prices").begin_object();
  for (const auto& [symbol, quote] : s.prices) {
    out.key(symbol);
    json::write_record(out, quote);
  }
  out.end_object();
  out.key("connected").value(s.connected);
  out.key("status").value(s.status);
  out.key("short_locate_requests");
  write_member(out, s.short_locate_requests);
  out.end_object();
}

std::string serialize_app_state(const AppState& state) {
  std::string text;
  // The reserve is only a starting capacity; the text grows as needed.
  text.reserve(1024);
  json::JsonOut out(text);
  write_app_state(out, state);
  return text;
}

nlohmann::json trading_state_to_value(const AppState& s) {
  using json::detail::member_value;
  // Holds the same members as write_app_state, but as a dynamic value, whose dump lists the keys
  // in byte order rather than in this order.
  nlohmann::json v = nlohmann::json::object();
  v["current_account"] = member_value(s.current_account);
  v["accounts"] = member_value(s.accounts);
  v["metrics"] = member_value(s.metrics);
  v["positions"] = member_value(s.positions);
  v["orders"] = member_value(s.orders);
  v["instruments"] = member_value(s.instruments);
  nlohmann::json prices = nlohmann::json::object();
  for (const auto& [symbol, quote] : s.prices) prices[symbol] = json::record_to_value(quote);
  v["prices"] = std::move(prices);
  v["connected"] = s.connected;
  v["status"] = s.status;
  v["short_locate_requests"] = member_value(s.short_locate_requests);
  return v;
}

}  // namespace corvex
