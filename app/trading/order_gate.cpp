#include "app/trading/order_gate.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "app/text/normalize.h"
#include "app/trading/close_quantity.h"

namespace corvex {

namespace {

std::string order_symbol(const Order& o) {
  if (o.instrument) return to_upper_unicode(*o.instrument);
  if (o.legs && !o.legs->empty() && (*o.legs)[0].instrument) return to_upper_unicode(*(*o.legs)[0].instrument);
  return {};
}

std::string order_key(const Order& o) {
  if (o.orderChainId) return "c:" + *o.orderChainId;
  if (o.orderId) return "i:" + *o.orderId;
  return {};
}

std::string joined_key(std::string_view account, std::string_view symbol) {
  std::string key(account);
  key += '\n';
  key += symbol;
  return key;
}

// What a close of this position sells or buys.
std::string_view closing_side(double position) { return position > 0 ? "SELL" : "BUY"; }

double remaining_of(const Order& o) {
  if (o.remainingQuantity) return std::fabs(*o.remainingQuantity);
  const double whole = std::fabs(o.quantity.value_or(0.0));
  return std::max(0.0, whole - std::fabs(o.filledQuantity.value_or(0.0)));
}

// What an order has filled. A broker that reports an order filled without saying how much filled
// all of it.
double filled_of(const Order& o) {
  if (o.filledQuantity) return std::fabs(*o.filledQuantity);
  if (o.status == "FILLED" || o.status == "COMPLETED") return std::fabs(o.quantity.value_or(0.0));
  return 0.0;
}

bool opening(const Order& o) {
  return o.legs && !o.legs->empty() && (*o.legs)[0].positionEffect == "OPENING";
}

// Shares that are as good as none: what floating-point sums leave behind.
constexpr double kNothing = 1e-9;

bool near(double a, double b) { return std::fabs(a - b) <= kNothing; }

}  // namespace

OrderIntent intent_of(const OrderRequest& request, std::string_view account) {
  return OrderIntent{std::string(account),
                     to_upper_unicode(request.symbol()),
                     std::string(side_text(request.side())),
                     std::string(order_type_text(request.type())),
                     request.quantity(),
                     request.limit_price(),
                     request.stop_price()};
}

bool same_order(const OrderIntent& in, const Order& row) {
  if (row.account.value_or("") != in.account || order_symbol(row) != in.symbol) return false;
  if (row.side.value_or("") != in.side || row.type.value_or("") != in.type) return false;
  if (!near(std::fabs(row.quantity.value_or(0.0)), std::fabs(in.quantity))) return false;
  if (row.limitPrice.has_value() != in.price.has_value()) return false;
  return !in.price || near(*row.limitPrice, *in.price);
}

std::string order_words(const OrderIntent& in) {
  std::string words = in.side + " " + amount_text(in.quantity) + " " + in.symbol + " " + in.type;
  if (in.price) words += " @ " + amount_text(*in.price);
  return words;
}

std::string order_words(const Order& row) {
  if (!row.side || !row.quantity || !row.type || order_symbol(row).empty()) return "the order";
  return order_words(OrderIntent{row.account.value_or(""), order_symbol(row), *row.side, *row.type,
                                 std::fabs(*row.quantity), row.limitPrice, std::nullopt});
}

namespace {
std::atomic<std::int64_t> g_gate_bound_ms{0};
}  // namespace

void set_order_gate_bound_for_tests(std::chrono::milliseconds bound) { g_gate_bound_ms.store(bound.count()); }

std::shared_ptr<OrderGate> order_gate_of(const std::shared_ptr<SharedAppState>& state) {
  // Keyed by the state's ownership, not its address: a state made later at the same address is
  // another application and gets a gate of its own.
  static std::mutex mutex;
  static std::map<std::weak_ptr<SharedAppState>, std::shared_ptr<OrderGate>, std::owner_less<>> gates;
  std::lock_guard lock(mutex);
  std::erase_if(gates, [](const auto& entry) { return entry.first.expired(); });
  auto& gate = gates[state];
  if (!gate) {
    const auto bound = std::chrono::milliseconds(g_gate_bound_ms.load());
    gate = bound.count() > 0 ? std::make_shared<OrderGate>(bound) : std::make_shared<OrderGate>();
  }
  return gate;
}

// ---- GatePass ------------------------------------------------------------------------------

GatePass::GatePass(GatePass&& other) noexcept : gate_(other.gate_), id_(other.id_) { other.gate_ = nullptr; }

GatePass& GatePass::operator=(GatePass&& other) noexcept {
  if (this != &other) {
    finish(false);
    gate_ = other.gate_;
    id_ = other.id_;
    other.gate_ = nullptr;
  }
  return *this;
}

GatePass::~GatePass() { finish(false); }

void GatePass::accepted() { finish(true); }

void GatePass::finish(bool taken) {
  if (gate_ == nullptr) return;
  gate_->finish(id_, taken);
  gate_ = nullptr;
}

// ---- OrderGate -----------------------------------------------------------------------------

OrderGate::OrderGate(Clock::duration unseen_bound, std::function<Clock::time_point()> now,
                     std::function<std::int64_t()> wall_ms)
    : unseen_bound_(unseen_bound), now_(std::move(now)), wall_ms_(std::move(wall_ms)) {
  if (!wall_ms_)
    wall_ms_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

void OrderGate::finish(std::uint64_t id, bool taken) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  // Refused: it never left, or the broker turned it down. Listed already: its order counts now.
  // A cancel of an order already reported finished has nothing left to do.
  const bool done = it->kind == Kind::Cancel ? order_final_locked(it->account, it->symbol) : it->listed;
  if (!taken || done) {
    entries_.erase(it);
    return;
  }
  it->answered = true;
  it->accepted = true;
  it->accepted_at = now_();
}

// Only a cancel stops counting by time: a second cancel can trade nothing. An order or a close the
// broker took and has not listed may be working, and counting it no longer could close more than
// is held; it stops only when the broker's whole list comes without it (note_whole_listing).
void OrderGate::expire_locked() {
  const auto now = now_();
  std::erase_if(entries_, [&](const Entry& e) {
    return e.kind == Kind::Cancel && e.accepted && now - e.accepted_at >= unseen_bound_;
  });
}

void OrderGate::note_whole_listing(std::string_view account, Clock::time_point asked_at) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) {
    return e.kind != Kind::Cancel && e.accepted && !e.listed && e.account == account && e.accepted_at < asked_at;
  });
}

bool OrderGate::awaiting_listing(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.id == id && e.kind != Kind::Cancel && e.accepted && !e.listed;
  });
}

std::vector<std::string> OrderGate::known_keys_locked(std::string_view account, std::string_view symbol) const {
  std::vector<std::string> keys;
  const std::string prefix = joined_key(account, "");
  for (const auto& [where, k] : orders_)
    if (k.account == account && k.symbol == symbol) keys.push_back(where.substr(prefix.size()));
  return keys;
}

bool OrderGate::order_final_locked(std::string_view account, std::string_view chain) const {
  auto it = orders_.find(joined_key(account, "c:" + std::string(chain)));
  return it != orders_.end() && it->second.final;
}

std::expected<GatePass, std::string> OrderGate::admit_once(Entry entry, std::string refusal) {
  std::lock_guard lock(mutex_);
  expire_locked();
  // The same order may go again once the first was answered (two presses meant as two orders come
  // apart by their answer); a cancel is one until the broker reports the order finished.
  for (const auto& e : entries_)
    if (e.kind == entry.kind && e.key == entry.key && (e.kind == Kind::Cancel || !e.answered))
      return std::unexpected(std::move(refusal));
  entry.id = next_id_++;
  if (entry.kind != Kind::Cancel) entry.known_before = known_keys_locked(entry.account, entry.symbol);
  entries_.push_back(std::move(entry));
  return GatePass(this, entries_.back().id);
}

std::expected<GatePass, std::string> OrderGate::admit_order(const OrderRequest& request, std::string_view account,
                                                            const std::vector<Order>& unknown) {
  const OrderIntent in = intent_of(request, account);
  Entry e;
  e.kind = Kind::Order;
  e.key = in.account + '\n' + in.symbol + '\n' + in.side + '\n' + in.type + '\n' + amount_text(in.quantity) + '\n' +
          (in.price ? amount_text(*in.price) : "-") + '\n' + (in.stop ? amount_text(*in.stop) : "-");
  e.account = in.account;
  e.symbol = in.symbol;
  e.side = in.side;
  e.quantity = in.quantity;
  const std::string what = order_words(in);
  auto pass = admit_once(std::move(e), "The same order is already on its way: " + what);
  if (!pass) return pass;
  // Until the orders show what became of it, the earlier one may be working: sending it again
  // could trade twice. Only the very same order is held back.
  for (const auto& row : unknown) {
    if (!same_order(in, row)) continue;
    if (row.status && *row.status != kOutcomeUnknown)
      return std::unexpected("The same order is working at the broker: " + what +
                             " (not sent again until it is finished or cancelled)");
    return std::unexpected("The same order's outcome is unknown: " + what + " (not sent again)");
  }
  return pass;
}

std::expected<GatePass, std::string> OrderGate::admit_cancel(std::string_view account, std::string_view chain,
                                                             const Order& order) {
  Entry e;
  e.kind = Kind::Cancel;
  e.key = joined_key(account, chain);
  e.account = std::string(account);
  e.symbol = std::string(chain);
  std::string words = order_words(order);
  words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
  return admit_once(std::move(e), words + " is already being cancelled");
}

void OrderGate::note_orders(std::string_view account, const std::vector<Order>& orders, Source source) {
  std::lock_guard lock(mutex_);
  note_locked(account, orders, source);
}

void OrderGate::note_positions(std::string_view account, std::optional<Clock::time_point> asked_at) {
  std::lock_guard lock(mutex_);
  positions_at_ms_[std::string(account)] = wall_ms_();
  for (auto& [where, k] : orders_) {
    if (k.account != account || k.filled <= k.covered) continue;
    // Figures asked for before the fill was heard of may have been made before it.
    if (asked_at && !(k.filled_at < *asked_at)) continue;
    k.covered = k.filled;
  }
}

void OrderGate::forget_orders() {
  std::lock_guard lock(mutex_);
  orders_.clear();
  positions_at_ms_.clear();
  // So do the requests an earlier connection took, or may have taken: the new connection's orders
  // and positions show what became of them.
  std::erase_if(entries_, [](const Entry& e) { return e.answered; });
}

// Besides keeping what each order leaves to come, this is where a request the broker took stops
// counting on its own: once the broker reports an order of the symbol on the request's side and of
// its size that it had not reported when the request was admitted. From then on that order counts,
// working or (filled) until the positions show the fill.
// A broker's fill time and the program's clock may differ by some seconds; a fill this much older
// than the position figures is surely in them.
constexpr std::int64_t kClockSlackMs = 10000;

bool OrderGate::fill_shown_locked(std::string_view account, const Order& o) const {
  if (!o.lastFillTime) return false;
  auto it = positions_at_ms_.find(std::string(account));
  return it != positions_at_ms_.end() && *o.lastFillTime < it->second - kClockSlackMs;
}

void OrderGate::note_locked(std::string_view account, const std::vector<Order>& orders, Source source) {
  const auto now = now_();
  for (const auto& o : orders) {
    const std::string key = order_key(o);
    if (key.empty()) continue;
    Known fresh;
    fresh.account = std::string(account);
    fresh.symbol = order_symbol(o);
    fresh.side = o.side.value_or("");
    fresh.chain = o.orderChainId.value_or("");
    fresh.opening = opening(o);
    fresh.final = order_is_final(o);
    fresh.quantity = std::fabs(o.quantity.value_or(0.0));
    fresh.remaining = fresh.final ? 0.0 : remaining_of(o);
    fresh.filled = filled_of(o);
    std::string where = joined_key(account, key);
    if (auto it = orders_.find(where); it != orders_.end()) {
      Known& k = it->second;
      fresh.ours = k.ours;
      fresh.covered = std::min(k.covered, fresh.filled);
      fresh.filled_at = fresh.filled > k.filled ? now : k.filled_at;
      k = std::move(fresh);
    } else {
      // One order stands for one request, however often the broker reports it again.
      auto asked = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.kind != Kind::Cancel && !e.listed && e.account == account && e.symbol == fresh.symbol &&
               e.side == fresh.side && near(fresh.quantity, e.quantity) &&
               std::find(e.known_before.begin(), e.known_before.end(), key) == e.known_before.end();
      });
      if (asked != entries_.end()) {
        fresh.ours = true;
        if (asked->answered)
          entries_.erase(asked);
        else
          asked->listed = true;
      }
      // A fill in the news is not in the positions shown yet; neither is one of this program's own
      // orders, however it is first heard of. A listing's fill older than the positions is in them.
      const bool shown = !fresh.ours && source == Source::Listing && fill_shown_locked(account, o);
      fresh.covered = shown ? fresh.filled : 0.0;
      fresh.filled_at = now;
      orders_.emplace(std::move(where), std::move(fresh));
    }
    // A cancel is under way until the broker reports its order finished.
    if (order_is_final(o) && o.orderChainId) {
      const std::string cancel = joined_key(account, *o.orderChainId);
      std::erase_if(entries_, [&](const Entry& e) { return e.kind == Kind::Cancel && e.answered && e.key == cancel; });
    }
  }
}

double OrderGate::leaving_locked(std::string_view account, std::string_view symbol, std::string_view side) const {
  double total = 0.0;
  for (const auto& [where, k] : orders_) {
    if (k.account != account || k.symbol != symbol || k.side != side || k.opening) continue;
    total += k.remaining + (k.filled - k.covered);
  }
  for (const auto& e : entries_)
    if (e.kind != Kind::Cancel && !e.listed && e.account == account && e.symbol == symbol && e.side == side)
      total += e.quantity;
  return total;
}

double OrderGate::leaving(std::string_view account, std::string_view symbol, double position) {
  std::lock_guard lock(mutex_);
  expire_locked();
  return leaving_locked(account, symbol, closing_side(position));
}

std::expected<CloseAdmission, std::string> OrderGate::admit_close(std::string_view account, std::string_view symbol,
                                                                  double position, CloseFraction fraction,
                                                                  const std::vector<Order>& orders) {
  const std::string side(closing_side(position));
  std::lock_guard lock(mutex_);
  // The state's orders have all passed through here already; any that did not are the broker's
  // list as the screen shows it.
  note_locked(account, orders, Source::Listing);
  expire_locked();
  const double under_way = leaving_locked(account, symbol, side);
  const double left = std::fabs(position) - under_way;
  if (left <= kNothing)
    return std::unexpected("Nothing left to close for " + std::string(symbol) + ": " + amount_text(under_way) +
                           " shares already being closed");
  const bool in_flight = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.kind == Kind::Close && !e.answered && e.account == account && e.symbol == symbol;
  });
  if (in_flight) return std::unexpected("A close of " + std::string(symbol) + " is already on its way");
  Entry e;
  e.id = next_id_++;
  e.kind = Kind::Close;
  e.key = joined_key(account, symbol);
  e.account = std::string(account);
  e.symbol = std::string(symbol);
  e.side = side;
  e.quantity = close_quantity(left, fraction);
  e.known_before = known_keys_locked(account, symbol);
  const double quantity = e.quantity;
  entries_.push_back(std::move(e));
  return CloseAdmission{GatePass(this, entries_.back().id), quantity};
}

}  // namespace corvex
