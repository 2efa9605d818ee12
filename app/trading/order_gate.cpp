#include "app/trading/order_gate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "app/text/normalize.h"
#include "app/trading/close_quantity.h"

namespace corvex {

namespace {

// Quantities and prices as a trader writes them: 100, 2.5, 10.01.
std::string amount(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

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

// Shares that are as good as none: what floating-point sums leave behind.
constexpr double kNothing = 1e-9;

}  // namespace

std::string amount_text(double v) { return amount(v); }

std::optional<std::string> price_problem(double price) {
  if (std::isfinite(price) && price > 0.0) return std::nullopt;
  return "Invalid price " + amount(price) + ": a price must be a number above 0";
}

std::optional<std::string> order_price_problem(std::string_view type, std::optional<double> price,
                                               std::optional<double> stop) {
  if (!price && (type == "LIMIT" || type == "STOP_LIMIT")) return std::string("A LIMIT order needs a price");
  if (price)
    if (auto problem = price_problem(*price)) return problem;
  if (stop)
    if (auto problem = price_problem(*stop)) return problem;
  return std::nullopt;
}

double working_close_quantity(const Order& o, std::string_view symbol, double position) {
  if (position == 0.0 || order_is_final(o) || !o.side || *o.side != closing_side(position) || order_symbol(o) != symbol)
    return 0.0;
  // An order marked as opening adds to the other side; it closes nothing.
  if (o.legs && !o.legs->empty() && (*o.legs)[0].positionEffect == "OPENING") return 0.0;
  return remaining_of(o);
}

double working_close_quantity(const std::vector<Order>& orders, std::string_view symbol, double position) {
  double total = 0.0;
  for (const auto& o : orders) total += working_close_quantity(o, symbol, position);
  return total;
}

bool same_order(const OrderIntent& in, const Order& row) {
  const auto near = [](double a, double b) { return std::fabs(a - b) <= kNothing; };
  if (row.account.value_or("") != in.account || order_symbol(row) != in.symbol) return false;
  if (row.side.value_or("") != in.side || row.type.value_or("") != in.type) return false;
  if (!near(std::fabs(row.quantity.value_or(0.0)), std::fabs(in.quantity))) return false;
  if (row.limitPrice.has_value() != in.price.has_value()) return false;
  return !in.price || near(*row.limitPrice, *in.price);
}

std::shared_ptr<OrderGate> order_gate_of(const std::shared_ptr<SharedAppState>& state) {
  // Keyed by the state's ownership, not its address: a state made later at the same address is
  // another application and gets a gate of its own.
  static std::mutex mutex;
  static std::map<std::weak_ptr<SharedAppState>, std::shared_ptr<OrderGate>, std::owner_less<>> gates;
  std::lock_guard lock(mutex);
  std::erase_if(gates, [](const auto& entry) { return entry.first.expired(); });
  auto& gate = gates[state];
  if (!gate) gate = std::make_shared<OrderGate>();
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

OrderGate::OrderGate(Clock::duration unseen_bound, std::function<Clock::time_point()> now)
    : unseen_bound_(unseen_bound), now_(std::move(now)) {}

void OrderGate::finish(std::uint64_t id, bool taken) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  if (taken && it->kind == Kind::Close) {
    it->accepted = true;
    it->accepted_at = now_();
    return;
  }
  entries_.erase(it);
}

std::expected<GatePass, std::string> OrderGate::admit_once(Kind kind, std::string key, std::string refusal) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.kind == kind && e.key == key) return std::unexpected(std::move(refusal));
  Entry e;
  e.id = next_id_++;
  e.kind = kind;
  e.key = std::move(key);
  entries_.push_back(std::move(e));
  return GatePass(this, entries_.back().id);
}

std::expected<GatePass, std::string> OrderGate::admit_order(const OrderIntent& in, const std::vector<Order>& unknown) {
  std::string key = in.account + '\n' + in.symbol + '\n' + in.side + '\n' + in.type + '\n' + amount(in.quantity) +
                    '\n' + (in.price ? amount(*in.price) : "-") + '\n' + (in.stop ? amount(*in.stop) : "-");
  std::string what = in.side + " " + amount(in.quantity) + " " + in.symbol + " " + in.type;
  if (in.price) what += " @ " + amount(*in.price);
  auto pass = admit_once(Kind::Order, std::move(key), "The same order is already on its way: " + what);
  if (!pass) return pass;
  // Until the orders show what became of it, the earlier one may be working: sending it again
  // could trade twice. Only the very same order is held back.
  for (const auto& row : unknown)
    if (same_order(in, row)) return std::unexpected("The same order's outcome is unknown: " + what + " (not sent again)");
  return pass;
}

std::expected<GatePass, std::string> OrderGate::admit_cancel(std::string_view account, std::string_view chain) {
  return admit_once(Kind::Cancel, joined_key(account, chain),
                    "Order " + std::string(chain) + " is already being cancelled");
}

void OrderGate::note_orders(std::string_view account, const std::vector<Order>& orders) {
  std::lock_guard lock(mutex_);
  note_locked(account, orders);
}

void OrderGate::forget_orders() {
  std::lock_guard lock(mutex_);
  working_.clear();
  claimed_.clear();
  // So do the closes an earlier connection took, or may have taken: the new connection's orders
  // and positions show what became of them.
  std::erase_if(entries_, [](const Entry& e) { return e.kind == Kind::Close && e.accepted; });
}

// Besides keeping the unfinished orders, this is where an accepted close stops counting on its
// own: once the broker reports an order of the symbol on the close's side and of its size that it
// had not reported when the close was admitted. From then on that order counts as working (or,
// filled, as a smaller position).
void OrderGate::note_locked(std::string_view account, const std::vector<Order>& orders) {
  for (const auto& o : orders) {
    const std::string key = order_key(o);
    if (key.empty()) continue;
    std::string where = joined_key(account, key);
    if (order_is_final(o)) {
      working_.erase(where);
    } else if (auto it = working_.find(where); it != working_.end()) {
      it->second.order = o;
    } else {
      working_.emplace(std::move(where), Known{std::string(account), key, o});
    }
    const std::string symbol = order_symbol(o);
    const std::string close = joined_key(account, symbol);
    // One order stands for one close, however often the broker reports it again.
    if (claimed_.contains(key)) continue;
    auto seen = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.kind == Kind::Close && e.accepted && e.key == close && o.side && *o.side == e.side &&
             std::fabs(std::fabs(o.quantity.value_or(0.0)) - e.quantity) <= kNothing &&
             std::find(e.known_before.begin(), e.known_before.end(), key) == e.known_before.end();
    });
    if (seen == entries_.end()) continue;
    entries_.erase(seen);
    claimed_.insert(key);
  }
}

double OrderGate::working_locked(std::string_view account, std::string_view symbol, double position) const {
  double total = 0.0;
  for (const auto& [where, k] : working_)
    if (k.account == account) total += working_close_quantity(k.order, symbol, position);
  return total;
}

std::expected<CloseAdmission, std::string> OrderGate::admit_close(std::string_view account, std::string_view symbol,
                                                                  double position, double fraction,
                                                                  const std::vector<Order>& orders) {
  std::string key = joined_key(account, symbol);
  const std::string side(closing_side(position));
  std::lock_guard lock(mutex_);
  note_locked(account, orders);
  const auto now = now_();
  std::erase_if(entries_, [&](const Entry& e) {
    return e.kind == Kind::Close && e.accepted && now - e.accepted_at >= unseen_bound_;
  });
  double under_way = working_locked(account, symbol, position);
  bool in_flight = false;
  for (const auto& e : entries_) {
    if (e.kind != Kind::Close || e.key != key || e.side != side) continue;
    under_way += e.quantity;
    in_flight = in_flight || !e.accepted;
  }
  const double whole = std::fabs(position);
  const double left = whole - under_way;
  if (left <= kNothing)
    return std::unexpected("Nothing left to close for " + std::string(symbol) + ": " + amount(under_way) +
                           " shares already being closed");
  if (in_flight) return std::unexpected("A close of " + std::string(symbol) + " is already on its way");
  Entry e;
  e.id = next_id_++;
  e.kind = Kind::Close;
  e.key = std::move(key);
  e.side = side;
  e.quantity = close_quantity(left, fraction);
  for (const auto& [where, k] : working_)
    if (k.account == account && order_symbol(k.order) == symbol) e.known_before.push_back(k.key);
  for (const auto& o : orders)
    if (order_symbol(o) == symbol)
      if (auto k = order_key(o); !k.empty()) e.known_before.push_back(std::move(k));
  const double quantity = e.quantity;
  entries_.push_back(std::move(e));
  return CloseAdmission{GatePass(this, entries_.back().id), quantity};
}

}  // namespace corvex
