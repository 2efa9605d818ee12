#pragma once
// The one place every order, close and cancel passes on its way to the broker, whichever window or
// driver sent it. It remembers what is on its way, so that a second press of the same intent (a
// double click, a hotkey and a table button, two windows) is refused instead of sent twice, and it
// sizes a close from what is left of the position once the closes already working or on their way
// are taken off, so that a close never reverses a position.
//
// The gate is a plain mutex-guarded record: its calls never wait on anything but that mutex and
// are made from command coroutines between their awaits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/records.h"

namespace corvex {

class OrderGate;
struct SharedAppState;

// The gate of a running application: one per shared state, made on first use and gone with it.
std::shared_ptr<OrderGate> order_gate_of(const std::shared_ptr<SharedAppState>& state);

// A request the gate let through. While the pass lives, the request counts as on its way; letting
// it go without accepted() means the broker did not take it and it no longer counts.
class GatePass {
 public:
  GatePass() = default;
  GatePass(GatePass&& other) noexcept;
  GatePass& operator=(GatePass&& other) noexcept;
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass();

  // The broker took the request. A close then keeps counting until the trading state shows its
  // order (or the gate's bound for that runs out); an order or a cancel is done with.
  void accepted();

 private:
  friend class OrderGate;
  GatePass(OrderGate* gate, std::uint64_t id) : gate_(gate), id_(id) {}
  void finish(bool taken);
  OrderGate* gate_ = nullptr;
  std::uint64_t id_ = 0;
};

// What an order is, as far as telling two presses of the same intent apart goes.
struct OrderIntent {
  std::string account;
  std::string symbol;  // upper case
  std::string side;
  std::string type;
  double quantity = 0.0;
  std::optional<double> price;
  std::optional<double> stop;
};

struct CloseAdmission {
  GatePass pass;
  double quantity = 0.0;  // what this close sells or buys, net of the closes already under way
};

// A quantity or a price as the gate's messages write it: 40, 10.01.
std::string amount_text(double v);

// "Invalid price {p}: a price must be a number above 0", or nothing when the price is usable.
std::optional<std::string> price_problem(double price);

// The price problem of an order, or nothing: a limit price must be there for the limit types, and
// every price or stop price given must be usable.
std::optional<std::string> order_price_problem(std::string_view type, std::optional<double> price,
                                               std::optional<double> stop);

// The closes already working at the broker for a symbol: the unfinished orders of the symbol on the
// side that reduces the position (sells for a long, buys for a short), by what is left of each.
double working_close_quantity(const std::vector<Order>& orders, std::string_view symbol, double position);
double working_close_quantity(const Order& order, std::string_view symbol, double position);

// Whether an orders row asks for the same order as `intent`: account, symbol, side, type, quantity
// and limit price.
bool same_order(const OrderIntent& intent, const Order& row);

class OrderGate {
 public:
  using Clock = std::chrono::steady_clock;

  // `unseen_bound`: how long an accepted close keeps counting while the trading state does not
  // show its order; a lost event must not block closes of the symbol for good.
  explicit OrderGate(Clock::duration unseen_bound = std::chrono::seconds(15),
                     std::function<Clock::time_point()> now = &Clock::now);

  // The broker's latest word on some orders of the account. A platform may report only the orders
  // that changed, so the gate keeps every unfinished order it has heard of until it finishes.
  void note_orders(std::string_view account, const std::vector<Order>& orders);
  // A new connection reports its orders afresh, the closes taken before it included.
  void forget_orders();

  // `unknown`: the orders asked for whose outcome is unknown (see OrderOutcomes). The same order is
  // refused while one of them is listed: it may be working at the broker already.
  std::expected<GatePass, std::string> admit_order(const OrderIntent& intent, const std::vector<Order>& unknown = {});
  std::expected<GatePass, std::string> admit_cancel(std::string_view account, std::string_view chain);
  // position: the signed quantity held; orders: the account's orders as the trading state has them.
  std::expected<CloseAdmission, std::string> admit_close(std::string_view account, std::string_view symbol,
                                                         double position, double fraction,
                                                         const std::vector<Order>& orders);

 private:
  friend class GatePass;
  enum class Kind { Order, Cancel, Close };
  struct Entry {
    std::uint64_t id = 0;
    Kind kind = Kind::Order;
    std::string key;  // identity for orders and cancels; account and symbol for closes
    std::string side;
    double quantity = 0.0;
    bool accepted = false;
    Clock::time_point accepted_at{};
    std::vector<std::string> known_before;  // order keys of the symbol the state held at admission
  };

  void finish(std::uint64_t id, bool taken);
  // Admits a request unless one of the same kind and key is on its way.
  std::expected<GatePass, std::string> admit_once(Kind kind, std::string key, std::string refusal);
  void note_locked(std::string_view account, const std::vector<Order>& orders);
  double working_locked(std::string_view account, std::string_view symbol, double position) const;

  Clock::duration unseen_bound_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  struct Known {
    std::string account;
    std::string key;
    Order order;
  };
  // Unfinished orders heard of, by account and order key (joined): every order update passes the
  // whole list through here, so a lookup must not walk it.
  std::unordered_map<std::string, Known> working_;
  std::unordered_set<std::string> claimed_;  // keys of orders that already stood for an accepted close
  std::uint64_t next_id_ = 1;
};

}  // namespace corvex
