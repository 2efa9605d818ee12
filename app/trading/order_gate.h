#pragma once
// The one place every order, close and cancel passes on its way to the broker, whichever window or
// driver sent it. It remembers what is on its way, so that a second press of the same intent (a
// double click, a hotkey and a table button, two windows) is refused instead of sent twice, and it
// sizes a close from what is left of the position once every share already leaving it is taken
// off, so that a close never reverses a position, whatever the broker's timing.
//
// A share is leaving a position from the moment an order of the reducing side (a close or a plain
// order) is sent: while it is on its way, once the broker took it and has not listed it yet, while
// it works, and after it filled until a position figure newer than the fill has come (a broker may
// report a fill at once and its positions only seconds later).
//
// The gate is a plain mutex-guarded record: its calls never wait on anything but that mutex and
// are made from command coroutines between their awaits and from the broker stream.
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
#include <vector>

#include "core/broker/order_request.h"
#include "core/model/records.h"

namespace corvex {

class OrderGate;
struct SharedAppState;

// The gate of a running application: one per shared state, made on first use and gone with it.
std::shared_ptr<OrderGate> order_gate_of(const std::shared_ptr<SharedAppState>& state);
// The unseen bound of the gates made from now on (15 s; tests shorten it; zero: back to 15 s).
void set_order_gate_bound_for_tests(std::chrono::milliseconds bound);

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

  // The broker took the request (or may have: its outcome is unknown). An order or a close then
  // keeps counting until the broker lists its order, or until a whole list of the broker's orders
  // asked for after it was taken comes without it; a cancel until the broker reports the order
  // finished, or for the gate's bound, so a lost event cannot hold it for good.
  void accepted();
  // The request's number at the gate (0 once let go).
  std::uint64_t id() const { return gate_ ? id_ : 0; }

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

// The intent of a checked request, as placed on `account` (the request's own when it names one).
OrderIntent intent_of(const OrderRequest& request, std::string_view account);

struct CloseAdmission {
  GatePass pass;
  double quantity = 0.0;  // what this close sells or buys, net of every share already leaving
};

// Whether an orders row asks for the same order as `intent`: account, symbol, side, type, quantity
// and limit price.
bool same_order(const OrderIntent& intent, const Order& row);

// An order as its row shows it ("BUY 100 ACME LIMIT @ 10.5"). The texts a trader reads name orders
// so, never by the broker's ids, which no table shows; an order of which nothing is known is "the
// order".
std::string order_words(const OrderIntent& intent);
std::string order_words(const Order& row);

class OrderGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Where a list of orders comes from, which says whether the positions shown include their fills.
  // (A new connection's first orders are news, followed by its first positions.)
  enum class Source {
    News,     // the broker reports what changed: a fill in it is not in the positions shown yet
    Listing,  // the broker lists what it holds (the day's orders asked for): a fill the gate first
              // hears of in it is in the positions shown when it is older than them
  };

  // `unseen_bound`: how long a request the broker took may go unlisted before the broker is to be
  // asked for its orders (it counts until they come without it), and how long a cancel the broker
  // took keeps counting while the broker does not report the order finished. `wall_ms`: the time
  // of day in milliseconds, which a broker's fill times are compared with.
  explicit OrderGate(Clock::duration unseen_bound = std::chrono::seconds(15),
                     std::function<Clock::time_point()> now = &Clock::now,
                     std::function<std::int64_t()> wall_ms = nullptr);

  // The broker's latest word on some orders of the account. A platform may report only the orders
  // that changed, so the gate keeps every order it has heard of.
  void note_orders(std::string_view account, const std::vector<Order>& orders, Source source = Source::News);
  // Position figures of the account arrived. `asked_at`: when they were asked for (they include the
  // fills heard of before then); absent: they were pushed, and include every fill heard of so far.
  void note_positions(std::string_view account, std::optional<Clock::time_point> asked_at = std::nullopt);
  // A new connection reports its orders afresh, the requests taken before it included.
  void forget_orders();
  // The broker's whole list of the account's orders came, as asked for at `asked_at` (the gate's
  // time()): an order or close it took before then and that no list has shown never reached it,
  // and no longer counts. Nothing else can tell: a request whose order is not listed may be
  // working, however long its listing takes.
  void note_whole_listing(std::string_view account, Clock::time_point asked_at);
  // Whether the broker took the request with this pass id and has not listed its order: the
  // broker is to be asked for its orders once it has gone unlisted for unseen_bound().
  bool awaiting_listing(std::uint64_t id);
  Clock::duration unseen_bound() const { return unseen_bound_; }
  Clock::time_point time() const { return now_(); }

  // `unknown`: the orders asked for whose outcome is unknown (see OrderOutcomes), each with status
  // "OUTCOME UNKNOWN" or that of the broker's order it turned out to be. The same order is refused
  // while one of them is listed: it may be working at the broker already. `account`: the
  // account the order is placed on.
  std::expected<GatePass, std::string> admit_order(const OrderRequest& request, std::string_view account,
                                                   const std::vector<Order>& unknown = {});
  // `order`: the order being cancelled, as the list shows it (it names the order in the refusal).
  std::expected<GatePass, std::string> admit_cancel(std::string_view account, std::string_view chain,
                                                    const Order& order);
  // position: the signed quantity held as the screen shows it; orders: the account's orders as the
  // trading state has them.
  std::expected<CloseAdmission, std::string> admit_close(std::string_view account, std::string_view symbol,
                                                         double position, CloseFraction fraction,
                                                         const std::vector<Order>& orders);
  // The shares of the symbol already leaving a position of that sign (sells for a long, buys for
  // a short), however far each is on its way.
  double leaving(std::string_view account, std::string_view symbol, double position);

 private:
  friend class GatePass;
  enum class Kind { Order, Cancel, Close };
  struct Entry {
    std::uint64_t id = 0;
    Kind kind = Kind::Order;
    std::string key;  // the intent, for refusing the same one twice
    std::string account;
    std::string symbol;  // orders and closes; the order chain for a cancel
    std::string side;
    double quantity = 0.0;
    bool answered = false;  // the broker's answer came (the pass is gone)
    bool accepted = false;
    bool listed = false;  // the broker lists its order: it counts from there
    Clock::time_point accepted_at{};
    std::vector<std::string> known_before;  // keys of the symbol's orders heard of at admission
  };
  // What the gate knows of one order of the broker's.
  struct Known {
    std::string account;
    std::string symbol;
    std::string side;
    std::string chain;
    bool opening = false;  // marked as opening: it adds to the other side and closes nothing
    bool final = false;
    bool ours = false;     // one of the gate's own requests
    double quantity = 0.0;
    double remaining = 0.0;  // of an unfinished order
    double filled = 0.0;
    double covered = 0.0;  // of `filled`, what the positions shown already include
    Clock::time_point filled_at{};
  };

  void finish(std::uint64_t id, bool taken);
  // Admits a request unless one of the same kind and key is on its way.
  std::expected<GatePass, std::string> admit_once(Entry entry, std::string refusal);
  void note_locked(std::string_view account, const std::vector<Order>& orders, Source source);
  bool fill_shown_locked(std::string_view account, const Order& order) const;
  void expire_locked();
  double leaving_locked(std::string_view account, std::string_view symbol, std::string_view side) const;
  std::vector<std::string> known_keys_locked(std::string_view account, std::string_view symbol) const;
  bool order_final_locked(std::string_view account, std::string_view chain) const;

  Clock::duration unseen_bound_;
  std::function<Clock::time_point()> now_;
  std::function<std::int64_t()> wall_ms_;
  std::unordered_map<std::string, std::int64_t> positions_at_ms_;  // by account: the last figures' time
  std::mutex mutex_;
  std::vector<Entry> entries_;
  // Every order heard of, by account and order key (joined): every order update passes the whole
  // list through here, so a lookup must not walk it.
  std::unordered_map<std::string, Known> orders_;
  std::uint64_t next_id_ = 1;
};

}  // namespace corvex
