#include "app/trading/order_gate.h"

#include "app/state/order_outcomes.h"
#include "core/broker/test_orders.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace corvex {
namespace {

using namespace std::chrono_literals;
using testing_orders::order;

Order row(std::string chain, std::string symbol, std::string side, double quantity, std::string status = "WORKING",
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

Order filled(std::string chain, std::string symbol, std::string side, double quantity) {
  return row(std::move(chain), std::move(symbol), std::move(side), quantity, "FILLED", quantity);
}

Order filled_at(Order o, std::int64_t ms) {
  o.lastFillTime = ms;
  return o;
}

Order marked(Order o, const char* effect) {
  o.legs = std::vector<OrderLeg>{OrderLeg{}};
  (*o.legs)[0].positionEffect = effect;
  return o;
}

CloseFraction fraction(double f) { return *CloseFraction::check(f); }

// A clock the test moves by hand.
struct ManualClock {
  OrderGate::Clock::time_point now{};
  std::function<OrderGate::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

// What a close may sell or buy: the position net of every share already leaving it, from the
// broker's news of its orders until position figures newer than their fills came.
TEST(OrderGate, CloseIsSizedNetOfEveryShareAlreadyLeaving) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  enum class Figures { None, Pushed, AskedBefore, AskedAfter };
  struct Case {
    const char* name;
    double position, fraction;
    std::vector<Order> news;  // the broker's updates, before any position figures
    Figures figures = Figures::None;
    std::vector<Order> listing = {};  // a list of what the broker holds (a reconnect, the day's orders)
    double expected = 0;            // NaN: refused
    const char* refusal = "";
  };
  const char* all_leaving = "Nothing left to close for ACME: 100 shares already being closed";
  const Case cases[] = {
      {"working close of the whole position", 100, 1, {row("c1", "ACME", "SELL", 100)}, Figures::None, {}, nan,
       all_leaving},
      {"working close of 40, full close", 100, 1, {row("c1", "ACME", "SELL", 40)}, Figures::None, {}, 60},
      {"working close of 40, half close", 100, 0.5, {row("c1", "ACME", "SELL", 40)}, Figures::None, {}, 30},
      {"half close of 3 after a half close of 2", 3, 1, {row("c1", "ACME", "SELL", 2)}, Figures::None, {}, 1},
      {"plain sell of the reducing side", 100, 1, {marked(row("c1", "ACME", "SELL", 100), "CLOSING")}, Figures::None,
       {}, nan, all_leaving},
      {"short position, working buy to cover", -100, 1, {row("c1", "ACME", "BUY", 30)}, Figures::None, {}, 70},
      {"two working closes of 60 and 40", 100, 0.5, {row("c1", "ACME", "SELL", 60), row("c2", "ACME", "SELL", 40)},
       Figures::None, {}, nan, all_leaving},
      // The fills the position figure does not show yet are leaving it all the same.
      {"filled close, position not updated", 100, 1, {filled("c1", "ACME", "SELL", 100)}, Figures::None, {}, nan,
       all_leaving},
      {"partly filled close, position not updated", 100, 1, {row("c1", "ACME", "SELL", 50, "WORKING", 20)},
       Figures::None, {}, 50},
      {"filled close, positions asked for before the fill was heard of", 100, 1, {filled("c1", "ACME", "SELL", 100)},
       Figures::AskedBefore, {}, nan, all_leaving},
      {"filled close, positions asked for after", 100, 1, {filled("c1", "ACME", "SELL", 60)}, Figures::AskedAfter, {},
       100},
      {"filled close, positions pushed after", 100, 1, {filled("c1", "ACME", "SELL", 60)}, Figures::Pushed, {}, 100},
      {"partly filled close, positions pushed after", 80, 1, {row("c1", "ACME", "SELL", 50, "WORKING", 20)},
       Figures::Pushed, {}, 50},
      {"the day's orders, listed, filled well before the positions shown", 100, 1, {}, Figures::None,
       {filled_at(filled("c1", "ACME", "SELL", 100), 900'000), filled_at(filled("c2", "ACME", "SELL", 50), 0)}, 100},
      {"a listed fill of about the positions' time", 100, 1, {}, Figures::None,
       {filled_at(filled("c1", "ACME", "SELL", 60), 995'000)}, 40},
      {"a listed fill without its time", 100, 1, {}, Figures::None, {filled("c1", "ACME", "SELL", 60)}, 40},
      {"finished without a fill", 100, 1,
       {row("c2", "ACME", "SELL", 100, "CANCELED"), row("c3", "ACME", "SELL", 100, "REJECTED")}, Figures::None, {},
       100},
      {"other symbol, adding side, marked opening", 100, 1,
       {row("c1", "ZZZ", "SELL", 100), row("c2", "ACME", "BUY", 100), marked(row("c3", "ACME", "SELL", 100), "OPENING"),
        marked(filled("c4", "ACME", "SELL", 100), "OPENING")},
       Figures::None, {}, 100},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    OrderGate gate(15s, clock.fn(), [] { return std::int64_t{1'000'000}; });
    gate.note_positions("ACC-1");  // they are of 1'000'000 ms
    clock.now += 1s;
    const auto before = clock.now - 10ms;
    gate.note_orders("ACC-1", c.news);
    gate.note_orders("ACC-2", {row("o1", "ACME", "SELL", 100)});  // another account's
    clock.now += 1s;
    switch (c.figures) {
      case Figures::None: break;
      case Figures::Pushed: gate.note_positions("ACC-1"); break;
      case Figures::AskedBefore: gate.note_positions("ACC-1", before); break;
      case Figures::AskedAfter: gate.note_positions("ACC-1", clock.now); break;
    }
    gate.note_orders("ACC-1", c.listing, OrderGate::Source::Listing);
    auto admitted = gate.admit_close("ACC-1", "ACME", c.position, fraction(c.fraction), {});
    if (std::isnan(c.expected)) {
      ASSERT_FALSE(admitted) << c.name;
      EXPECT_EQ(admitted.error(), c.refusal) << c.name;
    } else {
      ASSERT_TRUE(admitted) << c.name << ": " << admitted.error();
      EXPECT_EQ(admitted->quantity, c.expected) << c.name;
    }
  }
}

TEST(OrderGate, OneRequestPerIntentWhileItIsOnItsWay) {
  OrderGate gate;
  const OrderRequest buy = order("ACME", "BUY", "LIMIT", 100, 10.01);
  auto first = gate.admit_order(buy, "ACC-1");
  ASSERT_TRUE(first);
  auto again = gate.admit_order(buy, "ACC-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The same order is already on its way: BUY 100 ACME LIMIT @ 10.01");

  // Different orders are never held back: a ladder of prices, another size, side, symbol or account.
  const std::pair<const char*, OrderRequest> others[] = {
      {"price", order("ACME", "BUY", "LIMIT", 100, 10.00)},
      {"quantity", order("ACME", "BUY", "LIMIT", 200, 10.01)},
      {"side", order("ACME", "SELL", "LIMIT", 100, 10.01)},
      {"symbol", order("ZZZ", "BUY", "LIMIT", 100, 10.01)},
  };
  std::vector<GatePass> held;
  for (const auto& [what, other] : others) {
    auto pass = gate.admit_order(other, "ACC-1");
    ASSERT_TRUE(pass) << what;
    held.push_back(std::move(*pass));  // still on its way while the next is admitted
  }
  EXPECT_TRUE(gate.admit_order(buy, "ACC-2"));

  // Answered, either way: the same order may go again.
  first->accepted();
  EXPECT_TRUE(gate.admit_order(buy, "ACC-1"));
  {
    auto refused_by_broker = gate.admit_order(buy, "ACC-1");
    ASSERT_TRUE(refused_by_broker);
  }
  EXPECT_TRUE(gate.admit_order(buy, "ACC-1"));
}

// A cancel is under way until the broker reports its order finished, not only until the cancel's
// request is answered; a refused cancel, or one of an order already finished, is done at once.
TEST(OrderGate, ACancelIsUnderWayUntilTheOrderIsFinished) {
  ManualClock clock;
  OrderGate gate(15s, clock.fn());
  gate.note_orders("ACC-1", {row("chain-7", "ACME", "SELL", 10), row("chain-8", "ACME", "SELL", 10)});
  // The refusal names the order as its row shows it; the broker's chain id is on no table.
  auto admit_cancel = [&](std::string_view account, const std::string& chain) {
    Order order = row(chain, "ACME", "SELL", 10);
    order.type = "LIMIT";
    order.limitPrice = 9.5;
    return gate.admit_cancel(account, chain, order);
  };
  const char* busy = "SELL 10 ACME LIMIT @ 9.5 is already being cancelled";

  auto cancel = admit_cancel("ACC-1", "chain-7");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(admit_cancel("ACC-1", "chain-7").error(), busy);
  EXPECT_TRUE(admit_cancel("ACC-1", "chain-8"));
  EXPECT_TRUE(admit_cancel("ACC-2", "chain-7"));
  cancel->accepted();  // the platform answered the request; the order still works
  EXPECT_EQ(admit_cancel("ACC-1", "chain-7").error(), busy);
  gate.note_orders("ACC-1", {row("chain-7", "ACME", "SELL", 10, "WORKING")});
  EXPECT_EQ(admit_cancel("ACC-1", "chain-7").error(), busy);
  gate.note_orders("ACC-1", {row("chain-7", "ACME", "SELL", 10, "CANCELED")});
  EXPECT_TRUE(admit_cancel("ACC-1", "chain-7"));

  // Refused by the broker: another cancel may go at once.
  { auto refused = admit_cancel("ACC-1", "chain-8"); }
  EXPECT_TRUE(admit_cancel("ACC-1", "chain-8"));
  // The order was reported finished before the cancel's answer came (a broker that confirms a
  // cancel only once the order is cancelled).
  gate.note_orders("ACC-1", {row("chain-9", "ACME", "SELL", 10)});
  auto late = admit_cancel("ACC-1", "chain-9");
  gate.note_orders("ACC-1", {row("chain-9", "ACME", "SELL", 10, "CANCELED")});
  late->accepted();
  EXPECT_TRUE(admit_cancel("ACC-1", "chain-9"));
  // A finish that never comes stops holding the order after the bound.
  auto lost = admit_cancel("ACC-1", "chain-8");
  lost->accepted();
  clock.now += 14s;
  EXPECT_FALSE(admit_cancel("ACC-1", "chain-8"));
  clock.now += 1s;
  EXPECT_TRUE(admit_cancel("ACC-1", "chain-8"));
}

// An order that may have reached the broker without an answer is listed as of unknown outcome;
// while it is, the very same order is refused (it may be working already) and any other goes.
TEST(OrderGate, TheSameOrderIsHeldWhileAnEarlierOneHasAnUnknownOutcome) {
  const auto asked = [](std::string side, std::string type, double quantity, std::optional<double> price) {
    Order o;
    o.account = "ACC-1";
    o.instrument = "ACME";
    o.side = std::move(side);
    o.type = std::move(type);
    o.quantity = quantity;
    o.limitPrice = price;
    return o;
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
    OrderRequest request;
    const char* account;
    const char* refusal;  // "" when it goes
  };
  const Case cases[] = {
      {"the same order", order("ACME", "BUY", "LIMIT", 100, 10.01), "ACC-1",
       "The same order's outcome is unknown: BUY 100 ACME LIMIT @ 10.01 (not sent again)"},
      {"the same as a close of unknown outcome", order("acme", "SELL", "MARKET", 50), "ACC-1",
       "The same order's outcome is unknown: SELL 50 ACME MARKET (not sent again)"},
      {"another price", order("ACME", "BUY", "LIMIT", 100, 10.02), "ACC-1", ""},
      {"another quantity", order("ACME", "BUY", "LIMIT", 101, 10.01), "ACC-1", ""},
      {"another side", order("ACME", "SELL", "LIMIT", 100, 10.01), "ACC-1", ""},
      {"another type", order("ACME", "BUY", "MARKET", 100), "ACC-1", ""},
      {"another symbol", order("ZZZ", "BUY", "LIMIT", 100, 10.01), "ACC-1", ""},
      {"another account", order("ACME", "BUY", "LIMIT", 100, 10.01), "ACC-2", ""},
      {"the order a cancel of unknown outcome is for", order("ACME", "SELL", "LIMIT", 5, 200), "ACC-1", ""},
      {"the same as one still under way", order("ACME", "BUY", "LIMIT", 300, 9.5), "ACC-1", ""},
  };
  OrderGate gate;
  for (const auto& c : cases) {
    auto pass = gate.admit_order(c.request, c.account, outcomes.unknown_placements({}));
    if (*c.refusal == '\0') {
      EXPECT_TRUE(pass) << c.name << ": " << pass.error();
    } else {
      ASSERT_FALSE(pass) << c.name;
      EXPECT_EQ(pass.error(), c.refusal) << c.name;
    }
  }

  // Once a new connection's orders have shown what became of it, the same order goes again.
  outcomes.connection_fresh({});
  EXPECT_TRUE(gate.admit_order(cases[0].request, "ACC-1", outcomes.unknown_placements({})));
}

// Every request of the reducing side counts from the moment it leaves: on its way, taken and not
// yet listed (until the broker's orders show what became of it), then as the order the broker
// lists.
TEST(OrderGate, RequestsCountFromTheMomentTheyLeave) {
  ManualClock clock;
  OrderGate gate(15s, clock.fn());
  // A connection's first orders, and its positions, which show their fills.
  gate.note_orders("ACC-1", {filled("old", "ACME", "SELL", 100)});
  gate.note_positions("ACC-1");

  auto half = gate.admit_close("ACC-1", "ACME", 100, fraction(0.5), {});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->quantity, 50);
  // While the first is unanswered, a second close is refused; another symbol or account is not.
  auto during = gate.admit_close("ACC-1", "ACME", 100, fraction(1), {});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "A close of ACME is already on its way");
  EXPECT_TRUE(gate.admit_close("ACC-2", "ACME", 100, fraction(1), {}));
  EXPECT_TRUE(gate.admit_close("ACC-1", "ZZZ", 100, fraction(1), {}));

  // The broker took it, its orders do not show it yet: it still counts.
  half->pass.accepted();
  // A plain sell on its way counts too, and once taken, until listed.
  auto sell = gate.admit_order(order("ACME", "SELL", "MARKET", 30), "ACC-1");
  ASSERT_TRUE(sell);
  EXPECT_EQ(gate.leaving("ACC-1", "ACME", 100), 80);
  sell->accepted();
  auto next = gate.admit_close("ACC-1", "ACME", 100, fraction(1), {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->quantity, 20);
  next->pass.accepted();
  EXPECT_EQ(gate.admit_close("ACC-1", "ACME", 100, fraction(1), {}).error(),
            "Nothing left to close for ACME: 100 shares already being closed");

  // The orders show up, one filled at once: they count once each, from the list.
  gate.note_orders("ACC-1", {filled("new-1", "ACME", "SELL", 50), row("new-2", "ACME", "SELL", 30),
                             row("new-3", "ACME", "SELL", 20)});
  EXPECT_EQ(gate.leaving("ACC-1", "ACME", 100), 100);
  // One of them is cancelled; the fill shows in the next position figures (the position is 50).
  gate.note_orders("ACC-1", {row("new-3", "ACME", "SELL", 20, "CANCELED")});
  gate.note_positions("ACC-1");
  auto rest = gate.admit_close("ACC-1", "ACME", 50, fraction(1), {});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->quantity, 20);
  const auto rest_id = rest->pass.id();
  EXPECT_FALSE(gate.awaiting_listing(rest_id));  // not taken yet
  rest->pass.accepted();

  // Its order does not show up: it may still be working, however long its listing takes. It
  // counts, and the gate says the broker is to be asked for its orders.
  EXPECT_TRUE(gate.awaiting_listing(rest_id));
  clock.now += 1h;
  EXPECT_EQ(gate.admit_close("ACC-1", "ACME", 50, fraction(1), {}).error(),
            "Nothing left to close for ACME: 50 shares already being closed");
  // A whole list of the broker's orders asked for before it was taken says nothing of it, nor one
  // of another account. One asked for after it was taken, without it: it never reached the broker.
  gate.note_whole_listing("ACC-1", clock.now - 2h);
  gate.note_whole_listing("ACC-2", clock.now);
  EXPECT_TRUE(gate.awaiting_listing(rest_id));
  gate.note_whole_listing("ACC-1", clock.now);
  EXPECT_FALSE(gate.awaiting_listing(rest_id));
  auto after = gate.admit_close("ACC-1", "ACME", 50, fraction(1), {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->quantity, 20);

  // A new connection's orders say what became of a request taken before it: listed, it counts
  // from them; not listed, it never was, and the whole position can be closed.
  after->pass.accepted();
  EXPECT_FALSE(gate.admit_close("ACC-1", "ACME", 50, fraction(1), {}));
  gate.forget_orders();
  auto fresh = gate.admit_close("ACC-1", "ACME", 50, fraction(1), {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->quantity, 50);
}

// A platform that lists the order before it answers the request: the order counts once, from the
// list, and the request's answer does not make it count twice.
TEST(OrderGate, AnOrderListedBeforeItsAnswerCountsOnce) {
  OrderGate gate;
  auto close = gate.admit_close("ACC-1", "ACME", 100, fraction(0.5), {});
  ASSERT_TRUE(close);
  gate.note_orders("ACC-1", {row("c1", "ACME", "SELL", 50)});
  EXPECT_EQ(gate.leaving("ACC-1", "ACME", 100), 50);
  EXPECT_FALSE(gate.admit_close("ACC-1", "ACME", 100, fraction(1), {}));  // still on its way
  close->pass.accepted();
  EXPECT_EQ(gate.leaving("ACC-1", "ACME", 100), 50);
  // Filled, and shown in the positions: the other half is left.
  gate.note_orders("ACC-1", {filled("c1", "ACME", "SELL", 50)});
  gate.note_positions("ACC-1");
  auto rest = gate.admit_close("ACC-1", "ACME", 50, fraction(1), {});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->quantity, 50);
}

}  // namespace
}  // namespace corvex
