// The list of requests whose outcome is unknown, through the orders in which answers, a lost
// connection and a fresh one can come.
#include "app/state/order_outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex {
namespace {

// The unknown rows as "instrument | status | reason".
std::vector<std::string> listed(const OrderOutcomes& o) {
  std::vector<std::string> out;
  for (const auto& r : o.rows())
    out.push_back(r.instrument.value_or("") + " | " + r.status.value_or("") + " | " + r.rejectReason.value_or(""));
  return out;
}

Order asked(std::string symbol) {
  Order row;
  row.instrument = std::move(symbol);
  row.side = "BUY";
  row.type = "MARKET";
  row.quantity = 1;
  return row;
}

// The broker's order for the request that carried the id "req-1", in `status`.
Order listed_as(const char* status) {
  Order o = asked("X");
  o.orderId = "991";
  o.orderChainId = "chain-991";
  o.clientOrderId = "req-1";
  o.status = status;
  return o;
}

TEST(OrderOutcomes, ARequestIsListedFromItsLossOrUnansweredReplyUntilANewConnectionShowsIt) {
  enum class Step { Answer, AnswerUnknown, Lost, Fresh };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // after begin()
    std::vector<std::vector<std::string>> after_each;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> lost = {"X | OUTCOME UNKNOWN | lost"};
  const std::vector<std::string> unanswered = {"X | OUTCOME UNKNOWN | no answer"};
  const Case cases[] = {
      {"answered: never listed", {Step::Answer, Step::Lost, Step::Fresh}, {none, none, none}},
      {"unanswered: listed until the next connection", {Step::AnswerUnknown, Step::Fresh}, {unanswered, none}},
      {"lost, then answered: still unknown until the next connection",
       {Step::Lost, Step::Answer, Step::Fresh},
       {lost, lost, none}},
      {"lost, a new connection, then answered: listed until the answer",
       {Step::Lost, Step::Fresh, Step::Answer},
       {lost, lost, none}},
      {"lost twice: the first reason stays", {Step::Lost, Step::Lost}, {lost, lost}},
  };
  for (const auto& c : cases) {
    OrderOutcomes o;
    const auto id = o.begin(asked("X"), "");
    EXPECT_TRUE(listed(o).empty()) << c.name << ": under way is not unknown";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      switch (c.steps[i]) {
        case Step::Answer: (void)o.finish(id, false, ""); break;
        case Step::AnswerUnknown: (void)o.finish(id, true, "no answer"); break;
        case Step::Lost: (void)o.connection_lost(i == 0 ? "lost" : "lost again"); break;
        case Step::Fresh: (void)o.connection_fresh({}); break;
      }
      EXPECT_EQ(listed(o), c.after_each[i]) << c.name << " after step " << i;
    }
  }
}

TEST(OrderOutcomes, ChangesAreReportedOnlyWhenTheListChanges) {
  OrderOutcomes o;
  const auto a = o.begin(asked("A"), "");
  const auto b = o.begin(asked("B"), "Cancel of order 7");
  EXPECT_FALSE(o.finish(a, false, ""));  // answered, never listed
  EXPECT_TRUE(o.connection_lost("lost"));
  EXPECT_FALSE(o.connection_lost("lost"));
  EXPECT_EQ(listed(o), std::vector<std::string>{"B | OUTCOME UNKNOWN | Cancel of order 7: lost"});
  EXPECT_FALSE(o.finish(b, false, ""));  // still listed: the next connection tells
  EXPECT_TRUE(o.connection_fresh({}));
  EXPECT_TRUE(o.rows().empty());
}

// The rows go to the windows after the connection's own orders, and nothing in them can be taken
// for an order of the broker's: no id to cancel by or to merge with a real order.
TEST(OrderOutcomes, RowsFollowTheConnectionsOrdersAndCarryNoOrderId) {
  OrderOutcomes o;
  Order cancelled = asked("AAPL");
  cancelled.orderId = "12";
  cancelled.orderChainId = "12";
  cancelled.status = "WORKING";
  const auto id = o.begin(cancelled, "Cancel of order 12");
  (void)o.finish(id, true, "no answer");
  AppState state;
  state.orders.push_back(cancelled);
  const AppState shown = o.shown(state);
  ASSERT_EQ(shown.orders.size(), 2u);
  EXPECT_EQ(shown.orders[0].status, "WORKING");
  const Order& row = shown.orders[1];
  EXPECT_EQ(row.status, "OUTCOME UNKNOWN");
  EXPECT_EQ(row.instrument, "AAPL");
  EXPECT_EQ(row.finalStatus, false);
  EXPECT_FALSE(row.orderId.has_value());
  EXPECT_FALSE(row.orderChainId.has_value());
  EXPECT_EQ(row.rejectReason, "Cancel of order 12: no answer");
  ASSERT_TRUE(row.transactionTime.has_value());
  EXPECT_EQ(row.transactionTime->find_first_not_of("0123456789"), std::string::npos) << *row.transactionTime;
  EXPECT_EQ(state.orders.size(), 1u) << "the trading state itself is left alone";
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// An unanswered order that the broker then lists under the id it carried: the broker's order stands
// for it (one row, its status), the same order stays held while that order works and is let go once
// it is finished. Each broker names the id its own way.
TEST(OrderOutcomes, AnUnknownOrderTheBrokerListsUnderItsIdBecomesThatOrder) {
  struct Case {
    const char* name;
    std::string request_id;
    std::string other_id;  // another order the broker lists
    Order (*listing)(const std::string& id, const char* status);
  };
  const Case cases[] = {
      {"platform: the request id as the client order id", "gwt-uid-1234-track", "gwt-uid-1-other",
       [](const std::string& id, const char* status) {
         Order o = asked("X");
         o.orderId = "991";
         o.orderChainId = "chain-991";
         o.clientOrderId = id;
         o.status = status;
         return o;
       }},
      // TWS lists every API client's open orders, each numbered by its own client: client 5's
      // order 17 is not ours.
      {"TWS: the client's id and the order id sent", "7:17", "5:17",
       [](const std::string& id, const char* status) {
         Order o = asked("X");
         o.orderId = id.substr(id.find(':') + 1);
         o.orderChainId = id;
         o.status = status;
         return o;
       }},
  };
  for (const auto& c : cases) {
    OrderOutcomes o;
    const auto id = o.begin(asked("X"), "");
    ASSERT_TRUE(o.finish(id, true, "no answer", c.request_id)) << c.name;
    // Another order of the broker's changes nothing, whatever its state.
    for (const char* status : {"WORKING", "CANCELED"}) {
      AppState listed;
      listed.orders = {c.listing(c.other_id, status)};
      EXPECT_EQ(o.shown(listed).orders.size(), 2u) << c.name << ", " << status;
      EXPECT_EQ(o.unknown_placements(listed.orders).size(), 1u) << c.name << ", " << status;
    }
    Order other = c.listing(c.other_id, "WORKING");
    AppState state;
    state.orders = {other};
    EXPECT_EQ(o.shown(state).orders.size(), 2u) << c.name;
    EXPECT_EQ(o.unknown_placements(state.orders).size(), 1u) << c.name;

    state.orders = {other, c.listing(c.request_id, "WORKING")};
    const AppState working = o.shown(state);
    ASSERT_EQ(working.orders.size(), 2u) << c.name << ": one row for the order, none for the request";
    EXPECT_EQ(working.orders[1].status, "WORKING") << c.name;
    auto held = o.unknown_placements(state.orders);
    ASSERT_EQ(held.size(), 1u) << c.name << ": still held while the order works";
    EXPECT_EQ(held[0].status, "WORKING") << c.name;

    state.orders = {other, c.listing(c.request_id, "CANCELED")};
    EXPECT_EQ(o.shown(state).orders.size(), 2u) << c.name;
    EXPECT_TRUE(o.unknown_placements(state.orders).empty()) << c.name << ": let go once finished";
    EXPECT_TRUE(o.rows().empty()) << c.name;
  }
}


// An id names one request only: an order the broker lists under it that is plainly another one
// (another instrument or side) tells nothing of the request, which stays unknown and held, whatever
// that order's state.
TEST(OrderOutcomes, AnotherOrderUnderTheSameIdLeavesTheRequestUnknown) {
  struct Case {
    const char* name;
    Order (*change)(Order);
  };
  const Case cases[] = {
      {"another instrument", [](Order o) { o.instrument = "MSFT"; return o; }},
      {"another side", [](Order o) { o.side = "SELL"; return o; }},
  };
  for (const auto& c : cases) {
    for (const char* status : {"WORKING", "FILLED"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + status);
      OrderOutcomes o;
      const auto id = o.begin(OrderOutcomes::Placement{asked("X"), "", *RequestId::of("req-1")});
      ASSERT_TRUE(o.finish(id, true, "no answer"));
      AppState state;
      state.orders = {c.change(listed_as(status))};
      EXPECT_EQ(o.shown(state).orders.size(), 2u);
      const auto held = o.unknown_placements(state.orders);
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].status, kOutcomeUnknown);
    }
  }
  // The same order, its symbol written in another case, is that request.
  OrderOutcomes o;
  const auto id = o.begin(OrderOutcomes::Placement{asked("X"), "", *RequestId::of("req-1")});
  ASSERT_TRUE(o.finish(id, true, "no answer"));
  Order same = listed_as("WORKING");
  same.instrument = "x";
  EXPECT_EQ(o.unknown_placements({same}).at(0).status, "WORKING");
}

// A new request never carries the id of one still noted: the broker's ids are drawn until one is
// free, and a broker that hands out nothing else is refused in words.
TEST(OrderOutcomes, ANewRequestNeverCarriesTheIdOfOneStillNoted) {
  OrderOutcomes o;
  for (const char* carried : {"7:100", "7:101"}) {
    const auto id = o.begin(OrderOutcomes::Placement{asked("X"), "", *RequestId::of(carried)});
    ASSERT_TRUE(o.finish(id, true, "no answer"));
  }
  int next = 100;
  const auto counter = [&]() -> std::expected<RequestId, CoreError> {
    return *RequestId::of("7:" + std::to_string(next++));
  };
  auto fresh = o.fresh_request_id(counter);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->text(), "7:102");
  const auto stuck = [] () -> std::expected<RequestId, CoreError> { return *RequestId::of("7:100"); };
  auto refused = o.fresh_request_id(stuck);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Refused);
  const auto failing = [] () -> std::expected<RequestId, CoreError> { return std::unexpected(CoreError::refused("no id")); };
  EXPECT_EQ(o.fresh_request_id(failing).error().display(), CoreError::refused("no id").display());
}

// A request the broker lists, working, under the id it carried holds the same order back while the
// order works, through a reconnect too: the new connection's list says whether it still works.
TEST(OrderOutcomes, AHoldOnAListedWorkingOrderFollowsTheNewConnectionsList) {
  struct Case {
    const char* name;
    bool lost_on_the_way;                 // the connection went while the order was on its way
    std::vector<Order> after_reconnect;   // the new connection's list
    std::size_t held;                     // orders held back after it
  };
  const Case cases[] = {
      {"unanswered, listed working, listed working again", false, {listed_as("WORKING")}, 1},
      {"lost on the way, listed working, listed working again", true, {listed_as("WORKING")}, 1},
      {"listed working, then cancelled while away", false, {listed_as("CANCELED")}, 0},
      // TWS lists only open orders: one finished while away is not listed at all.
      {"listed working, then not listed at all", false, {}, 0},
  };
  for (const auto& c : cases) {
    OrderOutcomes o;
    const auto id = o.begin(asked("X"), "");
    if (c.lost_on_the_way) (void)o.connection_lost("lost");
    (void)o.finish(id, true, "no answer", "req-1");
    AppState state;
    state.orders = {listed_as("WORKING")};
    ASSERT_EQ(o.shown(state).orders.size(), 1u) << c.name;
    ASSERT_EQ(o.unknown_placements(state.orders).size(), 1u) << c.name << ": held while it works";
    (void)o.connection_lost("lost again");
    (void)o.connection_fresh(c.after_reconnect);
    const auto held = o.unknown_placements(c.after_reconnect);
    EXPECT_EQ(held.size(), c.held) << c.name;
    if (!held.empty()) {
      EXPECT_EQ(held[0].status, "WORKING") << c.name;
    }
    EXPECT_TRUE(o.rows().empty()) << c.name << ": no row of unknown outcome beside the broker's";
  }
}

// An order left without an answer is held until the broker's list settles it, in whatever order the
// answer, a reconnect and the list come: held while the list names its id working (the broker's row
// standing for it), let go once it names it finished, and held as of unknown outcome while no list
// made after the answer names it. Only a new connection's list is known to be made after the
// answer: one that came while the request was still on its way says nothing of it.
TEST(OrderOutcomes, AnUnansweredOrderIsHeldUntilTheBrokersListSettlesItWhateverTheOrderOfEvents) {
  enum class Step { Lost, Answer, Fresh, FreshEmpty, List, ListWhileOnItsWay };
  struct Sequence {
    const char* name;
    std::vector<Step> steps;  // after begin(); Fresh and List carry the list of the case below
    bool unlisted_is_held;    // what a list that does not name the request leaves
  };
  const Sequence sequences[] = {
      {"answered before the reconnect, listed by the new connection",
       {Step::Lost, Step::Answer, Step::Fresh}, false},
      {"answered on the old connection, then lost, listed by the new connection",
       {Step::Answer, Step::Lost, Step::Fresh}, false},
      {"answered after the reconnect, whose list came before the answer",
       {Step::Lost, Step::Fresh, Step::Answer}, true},
      {"answered after the reconnect, listed after the answer",
       {Step::Lost, Step::FreshEmpty, Step::Answer, Step::List}, true},
      {"answered on a live connection, listed after the answer", {Step::Answer, Step::List}, true},
      {"listed while on its way, then answered", {Step::ListWhileOnItsWay, Step::Answer}, true},
  };
  struct Listed {
    const char* name;
    std::vector<Order> orders;
    const char* held;  // the status the same order is held with, "" when it goes
  };
  const Listed lists[] = {
      {"listed working", {listed_as("WORKING")}, "WORKING"},
      {"listed finished", {listed_as("CANCELED")}, ""},
      {"not listed", {}, "OUTCOME UNKNOWN"},
  };
  for (const auto& seq : sequences) {
    for (const auto& list : lists) {
      SCOPED_TRACE(std::string(seq.name) + ", " + list.name);
      OrderOutcomes o;
      const auto id = o.begin(asked("X"), "");
      for (const Step step : seq.steps) {
        switch (step) {
          case Step::Lost: (void)o.connection_lost("lost"); break;
          case Step::Answer: (void)o.finish(id, true, "no answer", "req-1"); break;
          case Step::Fresh: (void)o.connection_fresh(list.orders); break;
          case Step::FreshEmpty: (void)o.connection_fresh({}); break;
          case Step::List:
          case Step::ListWhileOnItsWay: (void)o.unknown_placements(list.orders); break;
        }
      }
      std::string expected = list.held;
      if (list.orders.empty() && !seq.unlisted_is_held) expected.clear();
      const auto held = o.unknown_placements(list.orders);
      if (expected.empty()) {
        EXPECT_TRUE(held.empty()) << "held as " << held[0].status.value_or("");
      } else {
        ASSERT_EQ(held.size(), 1u) << "the same order is not held";
        EXPECT_EQ(held[0].status, expected);
      }
      // One row: the broker's own while it lists the request; the request's while nothing does.
      AppState state;
      state.orders = list.orders;
      EXPECT_EQ(o.shown(state).orders.size(), expected.empty() ? list.orders.size() : 1u);
      // Whatever held it, the broker's list naming the order finished lets it go.
      EXPECT_TRUE(o.unknown_placements({listed_as("FILLED")}).empty());
    }
  }
}

// A cancel whose answer was lost: once the broker lists the order it cancels as finished, what the
// cancel came to is known, and its row of unknown outcome goes; while the order works it stays.
TEST(OrderOutcomes, ACancelOfUnknownOutcomeGoesOnceItsOrderIsListedFinished) {
  Order target = asked("X");
  target.orderChainId = "chain-7";
  target.status = "WORKING";
  OrderOutcomes o;
  (void)o.finish(o.begin(target, "Cancel of BUY 1 X MARKET"), true, "no answer");
  AppState state;
  state.orders = {target};
  EXPECT_EQ(o.shown(state).orders.size(), 2u) << "the order, and the cancel of unknown outcome";
  Order other = target;
  other.orderChainId = "chain-8";
  other.status = "CANCELED";
  state.orders = {target, other};
  EXPECT_EQ(o.shown(state).orders.size(), 3u) << "another order's end says nothing of this cancel";
  Order cancelled = target;
  cancelled.status = "CANCELED";
  state.orders = {cancelled};
  const auto shown = o.shown(state);
  ASSERT_EQ(shown.orders.size(), 1u);
  EXPECT_EQ(shown.orders[0].status, "CANCELED");
}

}  // namespace
}  // namespace corvex
