#include "app/trading/order_gate.h"

#include "app/state/order_outcomes.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace corvex {
namespace {

Order order(std::string chain, std::string symbol, std::string side, double quantity, std::string status = "WORKING",
            double filled = 0) {
  Order o;
  o.orderChainId = std::move(chain);
  o.instrument = std::move(symbol);
  o.side = std::move(side);
  o.quantity = side == "SELL" ? -quantity : quantity;
  o.filledQuantity = filled;
  o.status = std::move(status);
  return o;
}

// A clock the test moves by hand.
struct ManualClock {
  OrderGate::Clock::time_point now{};
  std::function<OrderGate::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(OrderGate, CloseIsSizedNetOfTheClosesAlreadyWorking) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double position, fraction;
    std::vector<Order> orders;
    double expected;            // NaN: refused
    const char* refusal = "";
  };
  const Case cases[] = {
      {"working close of the whole position", 100, 1, {order("c1", "ACME", "SELL", 100)}, nan,
       "Nothing left to close for ACME: 100 shares already being closed"},
      {"working close of 40, full close", 100, 1, {order("c1", "ACME", "SELL", 40)}, 60},
      {"working close of 40, half close", 100, 0.5, {order("c1", "ACME", "SELL", 40)}, 30},
      {"half close of 3 after a half close of 2", 3, 1, {order("c1", "ACME", "SELL", 2)}, 1},
      {"partly filled close counts what is left of it", 100, 1, {order("c1", "ACME", "SELL", 50, "WORKING", 20)}, 70},
      {"short position, working buy to cover", -100, 1, {order("c1", "ACME", "BUY", 30)}, 70},
      {"two working closes of 60 and 40", 100, 0.5, {order("c1", "ACME", "SELL", 60), order("c2", "ACME", "SELL", 40)},
       nan, "Nothing left to close for ACME: 100 shares already being closed"},
      {"finished orders close nothing", 100, 1,
       {order("c1", "ACME", "SELL", 100, "FILLED"), order("c2", "ACME", "SELL", 100, "CANCELED"),
        order("c3", "ACME", "SELL", 100, "REJECTED")},
       100},
      {"other symbol and adding side do not count", 100, 1,
       {order("c1", "ZZZ", "SELL", 100), order("c2", "ACME", "BUY", 100)}, 100},
  };
  for (const auto& c : cases) {
    OrderGate gate;
    auto admitted = gate.admit_close("ACC-1", "ACME", c.position, c.fraction, c.orders);
    if (std::isnan(c.expected)) {
      ASSERT_FALSE(admitted) << c.name;
      EXPECT_EQ(admitted.error(), c.refusal) << c.name;
    } else {
      ASSERT_TRUE(admitted) << c.name << ": " << admitted.error();
      EXPECT_EQ(admitted->quantity, c.expected) << c.name;
    }
  }

  // An opening order on the closing side is no close.
  Order opening = order("c1", "ACME", "SELL", 100);
  opening.legs = std::vector<OrderLeg>{OrderLeg{}};
  (*opening.legs)[0].positionEffect = "OPENING";
  EXPECT_EQ(working_close_quantity({opening}, "ACME", 100), 0.0);
}

TEST(OrderGate, OneRequestPerIntentWhileItIsOnItsWay) {
  OrderGate gate;
  const OrderIntent buy{"ACC-1", "ACME", "BUY", "LIMIT", 100, 10.01, std::nullopt};
  auto first = gate.admit_order(buy);
  ASSERT_TRUE(first);
  auto again = gate.admit_order(buy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The same order is already on its way: BUY 100 ACME LIMIT @ 10.01");

  // Different orders are never held back: a ladder of prices, another size, side, symbol or account.
  const std::pair<const char*, std::function<void(OrderIntent&)>> others[] = {
      {"price", [](OrderIntent& o) { o.price = 10.00; }},
      {"quantity", [](OrderIntent& o) { o.quantity = 200; }},
      {"side", [](OrderIntent& o) { o.side = "SELL"; }},
      {"symbol", [](OrderIntent& o) { o.symbol = "ZZZ"; }},
      {"account", [](OrderIntent& o) { o.account = "ACC-2"; }},
  };
  std::vector<GatePass> held;
  for (const auto& [what, change] : others) {
    OrderIntent other = buy;
    change(other);
    auto pass = gate.admit_order(other);
    ASSERT_TRUE(pass) << what;
    held.push_back(std::move(*pass));  // still on its way while the next is admitted
  }

  // Answered, either way: the same order may go again.
  first->accepted();
  EXPECT_TRUE(gate.admit_order(buy));
  {
    auto refused_by_broker = gate.admit_order(buy);
    ASSERT_TRUE(refused_by_broker);
  }
  EXPECT_TRUE(gate.admit_order(buy));

  // A cancel of an order already being cancelled is refused until the first is answered.
  auto cancel = gate.admit_cancel("ACC-1", "chain-7");
  ASSERT_TRUE(cancel);
  auto twice = gate.admit_cancel("ACC-1", "chain-7");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Order chain-7 is already being cancelled");
  EXPECT_TRUE(gate.admit_cancel("ACC-1", "chain-8"));
  cancel->accepted();
  EXPECT_TRUE(gate.admit_cancel("ACC-1", "chain-7"));
}

// An order that may have reached the broker without an answer is listed as of unknown outcome;
// while it is, the very same order is refused (it may be working already) and any other goes.
TEST(OrderGate, TheSameOrderIsHeldWhileAnEarlierOneHasAnUnknownOutcome) {
  const auto asked = [](std::string side, std::string type, double quantity, std::optional<double> price) {
    Order row;
    row.account = "ACC-1";
    row.instrument = "ACME";
    row.side = std::move(side);
    row.type = std::move(type);
    row.quantity = quantity;
    row.limitPrice = price;
    return row;
  };
  OrderOutcomes outcomes;
  outcomes.finish(outcomes.begin(asked("BUY", "LIMIT", 100, 10.01), ""), true, "no answer");
  outcomes.finish(outcomes.begin(asked("SELL", "MARKET", 50, std::nullopt), "Close"), true, "no answer");
  // A cancel lists the order it cancels: placing that order again is a new order.
  Order cancelled = asked("SELL", "LIMIT", 5, 200);
  cancelled.orderChainId = "chain-9";
  outcomes.finish(outcomes.begin(cancelled, "Cancel of order chain-9"), true, "no answer");
  // Still under way, not yet unknown: the gate's own pass holds that one.
  outcomes.begin(asked("BUY", "LIMIT", 300, 9.5), "");

  struct Case {
    const char* name;
    OrderIntent intent;
    const char* refusal;  // "" when it goes
  };
  const Case cases[] = {
      {"the same order", {"ACC-1", "ACME", "BUY", "LIMIT", 100, 10.01, std::nullopt},
       "The same order's outcome is unknown: BUY 100 ACME LIMIT @ 10.01 (not sent again)"},
      {"the same as a close of unknown outcome", {"ACC-1", "ACME", "SELL", "MARKET", 50, std::nullopt, std::nullopt},
       "The same order's outcome is unknown: SELL 50 ACME MARKET (not sent again)"},
      {"another price", {"ACC-1", "ACME", "BUY", "LIMIT", 100, 10.02, std::nullopt}, ""},
      {"another quantity", {"ACC-1", "ACME", "BUY", "LIMIT", 101, 10.01, std::nullopt}, ""},
      {"another side", {"ACC-1", "ACME", "SELL", "LIMIT", 100, 10.01, std::nullopt}, ""},
      {"another type", {"ACC-1", "ACME", "BUY", "MARKET", 100, std::nullopt, std::nullopt}, ""},
      {"another symbol", {"ACC-1", "ZZZ", "BUY", "LIMIT", 100, 10.01, std::nullopt}, ""},
      {"another account", {"ACC-2", "ACME", "BUY", "LIMIT", 100, 10.01, std::nullopt}, ""},
      {"the order a cancel of unknown outcome is for", {"ACC-1", "ACME", "SELL", "LIMIT", 5, 200, std::nullopt}, ""},
      {"the same as one still under way", {"ACC-1", "ACME", "BUY", "LIMIT", 300, 9.5, std::nullopt}, ""},
  };
  OrderGate gate;
  for (const auto& c : cases) {
    auto pass = gate.admit_order(c.intent, outcomes.unknown_placements());
    if (*c.refusal == '\0') {
      EXPECT_TRUE(pass) << c.name << ": " << pass.error();
    } else {
      ASSERT_FALSE(pass) << c.name;
      EXPECT_EQ(pass.error(), c.refusal) << c.name;
    }
  }

  // Once a new connection's orders have shown what became of it, the same order goes again.
  outcomes.connection_fresh();
  EXPECT_TRUE(gate.admit_order(cases[0].intent, outcomes.unknown_placements()));
}

TEST(OrderGate, CloseOnItsWayCountsUntilTheStateShowsItsOrder) {
  ManualClock clock;
  OrderGate gate(std::chrono::seconds(15), clock.fn());
  std::vector<Order> orders{order("old", "ACME", "SELL", 100, "FILLED")};

  auto half = gate.admit_close("ACC-1", "ACME", 100, 0.5, orders);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->quantity, 50);
  // While the first is unanswered, a second close is refused; another symbol or account is not.
  auto during = gate.admit_close("ACC-1", "ACME", 100, 1, orders);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "A close of ACME is already on its way");
  EXPECT_TRUE(gate.admit_close("ACC-2", "ACME", 100, 1, orders));
  EXPECT_TRUE(gate.admit_close("ACC-1", "ZZZ", 100, 1, orders));

  // The broker took it, the state does not show it yet: it still counts.
  half->pass.accepted();
  auto next = gate.admit_close("ACC-1", "ACME", 100, 1, orders);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->quantity, 50);
  next->pass.accepted();
  auto none = gate.admit_close("ACC-1", "ACME", 100, 1, orders);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Nothing left to close for ACME: 100 shares already being closed");

  // The state shows both closes working: they count once, from the state.
  orders.push_back(order("new-1", "ACME", "SELL", 50));
  orders.push_back(order("new-2", "ACME", "SELL", 50));
  none = gate.admit_close("ACC-1", "ACME", 100, 1, orders);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Nothing left to close for ACME: 100 shares already being closed");
  // One of them is cancelled: 50 are left to close.
  orders[2].status = "CANCELED";
  auto rest = gate.admit_close("ACC-1", "ACME", 100, 1, orders);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->quantity, 50);
  rest->pass.accepted();

  // A close whose order never shows up stops counting after the bound.
  clock.now += std::chrono::seconds(14);
  EXPECT_FALSE(gate.admit_close("ACC-1", "ACME", 100, 1, orders));
  clock.now += std::chrono::seconds(1);
  auto after = gate.admit_close("ACC-1", "ACME", 100, 1, orders);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->quantity, 50);

  // A new connection's orders say what became of a close taken before it: listed, it counts from
  // them; not listed, it never was, and the whole position can be closed.
  after->pass.accepted();
  EXPECT_FALSE(gate.admit_close("ACC-1", "ACME", 100, 1, orders));
  gate.forget_orders();
  auto fresh = gate.admit_close("ACC-1", "ACME", 100, 1, {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->quantity, 100);
}

TEST(OrderGate, PricesMustBeNumbersAboveZero) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* type;
    std::optional<double> price, stop;
    const char* problem;  // "" when fine
  };
  for (const auto& c : {
           Case{"LIMIT", 10.01, std::nullopt, ""},
           Case{"MARKET", std::nullopt, std::nullopt, ""},
           Case{"STOP_MARKET", std::nullopt, 9.5, ""},
           Case{"LIMIT", std::nullopt, std::nullopt, "A LIMIT order needs a price"},
           Case{"STOP_LIMIT", std::nullopt, 9.5, "A LIMIT order needs a price"},
           Case{"LIMIT", 0.0, std::nullopt, "Invalid price 0: a price must be a number above 0"},
           Case{"LIMIT", -150.25, std::nullopt, "Invalid price -150.25: a price must be a number above 0"},
           Case{"LIMIT", inf, std::nullopt, "Invalid price inf: a price must be a number above 0"},
           Case{"STOP_MARKET", std::nullopt, -1.0, "Invalid price -1: a price must be a number above 0"},
       }) {
    auto problem = order_price_problem(c.type, c.price, c.stop);
    EXPECT_EQ(problem.value_or(""), c.problem) << c.type;
  }
  EXPECT_TRUE(price_problem(std::numeric_limits<double>::quiet_NaN()).has_value());
}

}  // namespace
}  // namespace corvex
