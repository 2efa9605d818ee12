// The Interactive Brokers back end's operations against the fake TWS: orders as they reach the
// wire, cancels and their answers, symbol search, contract details, the position and order
// reads, and what disconnect does to calls under way.
#include "core/broker/test_orders.h"
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "testing/ibkr_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

namespace m = fake_tws_messages;

// Each test builds its fake TWS and broker through connect(); TearDown disconnects whatever broker
// the test left behind. The tests that loop over cases call broker_->disconnect() themselves
// before connect() replaces the fake for the next case.
class IbkrOperations : public ::testing::Test {
 protected:
  // Replaces any earlier fake with a new one built from the scenario. An ASSERT inside this void
  // helper leaves only the helper, so on a failed connect broker_ keeps its old value and the test
  // goes on.
  void connect(FakeTwsScenario s = {}) {
    fake_ = std::make_unique<FakeTws>(std::move(s));
    auto connected = connect_ibkr_fake(*fake_);
    ASSERT_TRUE(connected) << connected.error().display();
    // dynamic_pointer_cast yields null if the connected broker is not an IbkrBroker; TearDown
    // checks for that null.
    broker_ = std::dynamic_pointer_cast<ibkr::IbkrBroker>(connected->broker);
  }
  void TearDown() override {
    if (broker_) broker_->disconnect();
  }
  FakeTws& fake() { return *fake_; }

  // Held by unique_ptr so each case, or a test directly (as the five-second test does), can swap
  // in a fresh fake.
  std::unique_ptr<FakeTws> fake_;
  // Declared after fake_, so it is destroyed before the fake it talks to.
  std::shared_ptr<ibkr::IbkrBroker> broker_;
};

// Folds a result into one string, the value or the error's display text, so success and failure
// are checked with the same EXPECT_EQ.
std::string shown(const BrokerResult<std::string>& r) { return r ? *r : r.error().display(); }

// The reply bound of the test timings, as the failure texts give it.
std::string replies_within() { return std::to_string(fast_ibkr_timings().reply_timeout.count()) + " ms"; }

// The seconds come from integer duration division, which truncates: a cancel_timeout of 2500 ms
// would read "2 s".
std::string unconfirmed_cancel_of_17() {
  return "Cancel sent to TWS, not confirmed within " +
         std::to_string(fast_ibkr_timings().cancel_timeout / std::chrono::seconds(1)) +
         " s: check the orders before sending again";
}

TEST_F(IbkrOperations, PlaceOrderSendsTheOrderAsBuilt) {
  FakeTwsScenario s;
  s.accounts = {"DU111111", "DU222222"};
  s.next_valid_id = 500;
  connect(s);
  // The first four fields are what is asked; the wire_ fields are what must appear in the
  // PLACE_ORDER message for it.
  struct Case {
    const char* side;
    const char* type;
    std::optional<double> limit;
    const char* tif;
    const char* action;
    const char* wire_type;
    const char* wire_limit;
    const char* wire_tif;
  };
  // The market case passes a limit of 99.0 on purpose: the wire limit field must still be empty.
  const Case cases[] = {
      {"BUY", "LIMIT", 150.25, "DAY", "BUY", "LMT", "150.25", "DAY"},
      {"SELL", "MARKET", 99.0, "GTC", "SELL", "MKT", "", "GTC"},  // a market order sends no limit price
      {"SELL", "LIMIT", 1.5, "IOC", "SELL", "LMT", "1.5", "IOC"},
  };
  // TWS's next valid id is 500, so the orders get 500, 501, 502, and the order after the switch
  // gets 503.
  int expected_id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.tif);
    // The symbol "aapl x" goes out unchanged (no upper-casing, space kept), and the quantity 12.5
    // must reach field 17 as "12.5".
    auto r = broker_->place_order(testing_orders::order("aapl x", c.side, c.type, 12.5, c.limit, 7.0, c.tif, "OPEN", "265598"));
    EXPECT_EQ(shown(r), "Order " + std::to_string(expected_id) + " submitted");
    // Waits until the fake holds the n-th order message: id 500 needs 1, id 501 needs 2, and so
    // on, so back() is the order just placed.
    ASSERT_TRUE(fake().wait_until([&] { return fake().received(3).size() == std::size_t(expected_id - 499); }, 2000ms));
    const auto f = fake().received(3).back();
    // The message has 118 fields at the fake's version; field 1 is the order id, 3 the symbol, 16
    // the action, 18 the type, 19 the limit, 21 the time in force, 23 the account.
    ASSERT_EQ(f.size(), 118u);
    EXPECT_EQ(f[1], std::to_string(expected_id));
    EXPECT_EQ(f[3], "aapl x");
    EXPECT_EQ(f[4], "STK");
    EXPECT_EQ(f[9], "SMART");
    EXPECT_EQ(f[11], "USD");
    EXPECT_EQ(f[16], c.action);
    EXPECT_EQ(f[17], "12.5");
    EXPECT_EQ(f[18], c.wire_type);
    EXPECT_EQ(f[19], c.wire_limit);
    EXPECT_EQ(f[20], "");  // the stop price is not sent
    EXPECT_EQ(f[21], c.wire_tif);
    // With no switch yet, orders carry the first account of the scenario's list.
    EXPECT_EQ(f[23], "DU111111");
    ++expected_id;
  }
  // Only an account of the login can be switched to; a refused switch changes nothing.
  EXPECT_EQ(failure_of(broker_->switch_account("du222222")),
            "config error: Account du222222 is not among the accounts TWS manages for this login (DU111111, "
            "DU222222)");
  // The switch is refused because "du222222" does not match "DU222222": the account check is
  // case-sensitive.
  EXPECT_EQ(broker_->active_account(), "DU111111");
  ASSERT_TRUE(broker_->switch_account("DU222222"));
  // The id counter continues across the switch: the fourth order is 503.
  EXPECT_EQ(shown(broker_->place_order(testing_orders::order("A", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                       std::nullopt))),
            "Order 503 submitted");
  ASSERT_TRUE(fake().wait_until([&] { return fake().received(3).size() == 4; }, 2000ms));
  EXPECT_EQ(fake().received(3).back()[23], "DU222222");
  // An order sized on the account that was current before the switch never reaches TWS.
  auto sized_before = broker_->place_order(
      testing_orders::order("A", "SELL", "MARKET", 100, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt,
                            "DU111111"));
  // The last argument names the account the order was sized on; it differs from the active
  // DU222222, so the order is refused locally and the fake still holds four orders.
  EXPECT_EQ(shown(sized_before),
            "The account changed to DU222222 while the request for DU111111 was under way: nothing was sent");
  EXPECT_EQ(fake().received(3).size(), 4u);
}

// Each case answers CANCEL_ORDER its own way and checks the cancel's text, its duration and the
// single message sent. Only a Cancelled or ApiCancelled status of this client's order 17 confirms;
// TWS's 202 notice, a PendingCancel, another order's or another client's status each leave the
// cancel waiting until cancel_timeout.
TEST_F(IbkrOperations, CancelWaitsForTheConfirmationOrTheRefusal) {
  struct Case {
    const char* name;
    std::function<bool(FakeTwsSession&, const Fields&)> reply;  // to CANCEL_ORDER
    std::string expected;
  };
  // A status of this client's order, or of another client's order of the same number.
  auto status = [](FakeTwsSession& s, int id, const char* text, int client = -1) {
    FakeStatus st;
    st.order_id = id;
    st.status = text;
    st.client_id = std::to_string(client < 0 ? s.client_id() : client);
    s.send(m::order_status(s.version(), st));
  };
  // The bound every case must end within, plus the scaled slack at the loop's check.
  const auto waits = fast_ibkr_timings().cancel_timeout;
  const std::string unconfirmed = unconfirmed_cancel_of_17();
  const Case cases[] = {
      {"pending, then cancelled", nullptr, "Order 17 cancelled"},
      {"TWS's notice without the status",
       [](FakeTwsSession& s, const Fields&) {
         // Error 202 alone is TWS's notice, not the status, so it does not confirm.
         s.send(m::error(s.version(), 17, 202, "Order Canceled - reason:"));
         return true;
       },
       unconfirmed},
      {"pending for ever",
       [&](FakeTwsSession& s, const Fields&) {
         status(s, 17, "PendingCancel");
         return true;
       },
       unconfirmed},
      {"api cancelled after a warning",
       [&](FakeTwsSession& s, const Fields&) {
         // The 2109 warning neither ends nor fails the wait; the ApiCancelled status after it
         // confirms.
         s.send(m::error(s.version(), 17, 2109, "Order Event Warning"));
         status(s, 17, "ApiCancelled");
         return true;
       },
       "Order 17 cancelled"},
      {"no answer at all", [](FakeTwsSession&, const Fields&) { return true; },
       unconfirmed},
      {"the connection ends",
       [](FakeTwsSession& s, const Fields&) {
         // Closing the session ends the wait at once with the connection-lost text, not the
         // timeout text.
         s.close();
         return true;
       },
       "Cancel sent to TWS, connection lost before TWS confirmed it (TWS closed the connection): check the orders before sending again"},
      {"another order's status",
       [&](FakeTwsSession& s, const Fields&) {
         status(s, 18, "Cancelled");
         return true;
       },
       unconfirmed},
      {"another client's order of the same number cancelled",
       [&](FakeTwsSession& s, const Fields&) {
         // Both statuses carry client id 77, so they belong to another client's order 17 and are
         // ignored.
         status(s, 17, "PendingCancel", 77);
         status(s, 17, "Cancelled", 77);
         return true;
       },
       unconfirmed},
      {"already being cancelled by an earlier cancel",
       [&](FakeTwsSession& s, const Fields&) {
         // Error 10148 is told apart by the state in its text: PendingCancel means already being
         // cancelled, while Filled in the next case is a refusal.
         s.send(m::error(s.version(), 17, 10148,
                         "OrderId 17 that needs to be cancelled cannot be cancelled, state: PendingCancel."));
         return true;
       },
       "The order is already being cancelled"},
      {"already filled",
       [&](FakeTwsSession& s, const Fields&) {
         s.send(m::error(s.version(), 17, 10148,
                         "OrderId 17 that needs to be cancelled cannot be cancelled, state: Filled."));
         return true;
       },
       "TWS refused the cancel: TWS error 10148: OrderId 17 that needs to be cancelled cannot be "
       "cancelled, state: Filled."},
      {"refused by TWS",
       [&](FakeTwsSession& s, const Fields&) {
         // A refusal after a PendingCancel still ends the cancel as refused.
         status(s, 17, "PendingCancel");
         s.send(m::error(s.version(), 17, 10147, "OrderId 17 that needs to be cancelled is not found."));
         return true;
       },
       "TWS refused the cancel: TWS error 10147: OrderId 17 that needs to be cancelled is not found."},
      {"too late",
       [](FakeTwsSession& s, const Fields&) {
         s.send(m::error(s.version(), 17, 161, "Cancel attempted when order is not in a cancellable state."));
         return true;
       },
       "TWS refused the cancel: TWS error 161: Cancel attempted when order is not in a cancellable "
       "state."},
  };
  // Each case gets its own fake and connection, so no status from an earlier case can reach the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScenario s;
    if (c.reply)
      s.on_message = [reply = c.reply](FakeTwsSession& session, const Fields& f) {
        return f[0] == "4" && reply(session, f);
      };
    connect(s);
    const auto started = std::chrono::steady_clock::now();
    // The reference "+17" must reach the wire as order 17, and the first argument appears nowhere
    // in the message.
    EXPECT_EQ(shown(broker_->cancel_order("IGNORED", "+17")), c.expected);
    // Even the unconfirmed cases end close to cancel_timeout, not at some longer bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, waits + scaled(1500ms));
    ASSERT_EQ(fake().received(4).size(), 1u);
    // Exactly one cancel message per call: no case resends.
    EXPECT_EQ(fake().received(4)[0], (Fields{"4", "1", "17", "", "", "", "2147483647"}));
    broker_->disconnect();
  }
}

// Two cancels of one order: TWS takes the first (PendingCancel), refuses the second because the
// order is already being cancelled, then confirms. Each answer belongs to its own cancel.
TEST_F(IbkrOperations, ASecondCancelOfAnOrderBeingCancelledLeavesTheFirstAlone) {
  FakeTwsScenario s;
  // Shared through a shared_ptr so the copy of the handler held by the fake owns the counter;
  // atomic because the fake's thread updates it while the test waits.
  auto cancels = std::make_shared<std::atomic<int>>(0);
  s.on_message = [cancels](FakeTwsSession& session, const Fields& f) {
    if (f[0] != "4") return false;
    FakeStatus st;
    st.order_id = 17;
    st.client_id = std::to_string(session.client_id());
    // fetch_add returns the old count, so only the first cancel gets the bare PendingCancel; the
    // second gets the 10148 refusal followed by the Cancelled status and the 202 notice that
    // settle the first.
    if (cancels->fetch_add(1) == 0) {
      st.status = "PendingCancel";
      session.send(m::order_status(session.version(), st));
      return true;
    }
    session.send(m::error(session.version(), 17, 10148,
                          "OrderId 17 that needs to be cancelled cannot be cancelled, state: PendingCancel."));
    st.status = "Cancelled";
    session.send(m::order_status(session.version(), st));
    session.send(m::error(session.version(), 17, 202, "Order Canceled - reason:"));
    return true;
  };
  connect(s);
  // Slow enough a confirmation for the second cancel to come while the first waits.
  std::string first, second;
  // The two cancels name the order with different spellings of the reference, one prefixed with
  // this client's id; the fake answers as order 17 either way.
  std::thread one([&] { first = shown(broker_->cancel_order("", std::to_string(broker_->client_id()) + ":17")); });
  // The second cancel starts only after the first reached the fake, so the counter sees them in
  // this order.
  ASSERT_TRUE(fake().wait_until([&] { return fake().received(4).size() == 1; }, 2000ms));
  std::thread two([&] { second = shown(broker_->cancel_order("", "17")); });
  one.join();
  two.join();
  EXPECT_EQ(first, "Order 17 cancelled");
  EXPECT_EQ(second, "The order is already being cancelled");
  // The second cancel is still sent to TWS; the refusal comes from TWS, not from the broker.
  EXPECT_EQ(fake().received(4).size(), 2u);
}

// TWS's first word on a placed order is what "submitted" stands for; without it the outcome is
// unknown and said to be so. Only this client's records of that order count.
TEST_F(IbkrOperations, PlaceOrderAnswersSubmittedOnlyOnceTwsAcknowledged) {
  struct Case {
    const char* name;
    std::function<void(FakeTwsSession&, int id)> reply;  // to PLACE_ORDER
    std::string expected;                                // {} stands for the order id
  };
  // Sends an open-order record in PreSubmitted state for the given id, as if from the given
  // client.
  auto open_record = [](FakeTwsSession& s, int id, int client) {
    FakeOrder o;
    o.order_id = id;
    o.client_id = std::to_string(client);
    o.status = "PreSubmitted";
    s.send(m::open_order(s.version(), o));
  };
  // The last two cases both wait out the 2 s acknowledgement bound: a record from client 77 does
  // not count for this client's order.
  const Case cases[] = {
      {"open order record", [&](FakeTwsSession& s, int id) { open_record(s, id, s.client_id()); },
       "Order {} submitted"},
      {"status first",
       [](FakeTwsSession& s, int id) {
         FakeStatus st;
         st.order_id = id;
         st.client_id = std::to_string(s.client_id());
         st.status = "PreSubmitted";
         s.send(m::order_status(s.version(), st));
       },
       "Order {} submitted"},
      {"rejected",
       [](FakeTwsSession& s, int id) {
         s.send(m::error(s.version(), id, 399, "Order held until the session opens"));
         // The 399 warning before the rejection does not count as an acknowledgement; the 201
         // error ends the order as refused.
         s.send(m::error(s.version(), id, 201, "Order rejected - reason: no trading permissions"));
       },
       "TWS refused the order: TWS error 201: Order rejected - reason: no trading permissions"},
      {"another client's order of that number", [&](FakeTwsSession& s, int id) { open_record(s, id, 77); },
       "Order sent to TWS, not acknowledged within 2 s: check the orders before sending again"},
      {"nothing", [](FakeTwsSession&, int) {},
       "Order sent to TWS, not acknowledged within 2 s: check the orders before sending again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScenario s;
    // The fake hands out id 40, so "{}" in the expected texts becomes "40".
    s.next_valid_id = 40;
    s.on_message = [reply = c.reply](FakeTwsSession& session, const Fields& f) {
      if (f[0] != "3") return false;
      // Field 1 of PLACE_ORDER is the order id, which the reply echoes in its records.
      reply(session, std::stoi(f[1]));
      return true;
    };
    connect(s);
    const auto asked = std::chrono::steady_clock::now();
    auto r = broker_->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                  std::nullopt));
    const auto took = std::chrono::steady_clock::now() - asked;
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, "40");
    EXPECT_EQ(shown(r), expected);
    // An unanswered order waits the full acknowledgement bound (at least 1.9 s for the 2 s text)
    // and fails as OutcomeUnknown.
    if (expected.find("not acknowledged") != std::string::npos) {
      EXPECT_GE(took, 1900ms);
      // Not a failure: the order may be live, and a failure would invite sending it again.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::OutcomeUnknown);
    } else if (!r) {
      EXPECT_NE(r.error().kind(), CoreError::Kind::OutcomeUnknown);  // TWS's refusal is a known end
    }
    // One message per place_order: an unanswered or refused order is not sent again.
    EXPECT_EQ(fake().received(3).size(), 1u);
    broker_->disconnect();
  }
}

// At the real bound: a TWS that never acknowledges gets the unknown-outcome text after 5 s.
TEST_F(IbkrOperations, AnUnacknowledgedOrderIsReportedUnknownAfterFiveSeconds) {
  FakeTwsScenario s;
  // With answer_orders false the fake never acknowledges an order.
  s.answer_orders = false;
  s.next_valid_id = 7;
  fake_ = std::make_unique<FakeTws>(s);
  ibkr::IbkrTimings t = fast_ibkr_timings();
  // Only the acknowledgement bound is taken from the default timings; the rest stay at the fast
  // test values.
  t.place_ack_timeout = ibkr::IbkrTimings{}.place_ack_timeout;
  auto connected = connect_ibkr_fake(*fake_, std::nullopt, t);
  ASSERT_TRUE(connected) << connected.error().display();
  broker_ = std::dynamic_pointer_cast<ibkr::IbkrBroker>(connected->broker);
  const auto asked = std::chrono::steady_clock::now();
  auto r = broker_->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                std::nullopt));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(shown(r),
            "Order sent to TWS, not acknowledged within 5 s: check the orders before sending again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::OutcomeUnknown);
  EXPECT_GE(took, 4900ms);
  // The call must end near the 5 s bound, with scaled slack, not hang past it.
  EXPECT_LT(took, 5000ms + scaled(2000ms));
}

// Order ids stay below the request ids and never wrap: once TWS's counter reaches that range, no
// order is sent.
TEST_F(IbkrOperations, AnExhaustedOrderIdRangeIsRefused) {
  struct Case {
    int next_valid_id;
    std::vector<std::string> answers;
  };
  const std::string refused =
      "config error: Failed to place order: no order id left on this connection (TWS's next order id is {}; this "
      "program uses ids below 1073741824): reset the API order id sequence in TWS";
  auto refusal = [&](const char* next) {
    std::string t = refused;
    return t.replace(t.find("{}"), 2, next);
  };
  // From 1073741822 the ids 1073741822 and 1073741823 go out and 1073741824 is refused. From
  // 2147483647 every attempt is refused with the same next id, so a refusal does not advance the
  // counter.
  const Case cases[] = {
      {1073741822, {"Order 1073741822 submitted", "Order 1073741823 submitted", refusal("1073741824")}},
      {2147483647, {refusal("2147483647"), refusal("2147483647")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_valid_id);
    FakeTwsScenario s;
    s.next_valid_id = c.next_valid_id;
    connect(s);
    std::size_t sent = 0;
    for (const auto& expected : c.answers) {
      EXPECT_EQ(shown(broker_->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY",
                                           std::nullopt, std::nullopt))),
                expected);
      // Counts the accepted orders, so the fake must hold exactly those and no refused one.
      if (expected.ends_with("submitted")) ++sent;
    }
    EXPECT_EQ(fake().received(3).size(), sent);
    broker_->disconnect();
  }
}

TEST_F(IbkrOperations, SymbolSearchMapsEveryMatch) {
  FakeTwsScenario s;
  // A default symbol and one with an unknown type; both must come back, neither filtered.
  s.symbols = {FakeSymbol{}, FakeSymbol{"9999", "AAPL", "WEIRD", "MEXI", "MXN", ""}};
  connect(s);
  // The leading space is kept: the request carries " aap" as given (checked at the end of this
  // block).
  auto found = broker_->search_symbol(" aap");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (SymbolMatch{"265598", "AAPL", "APPLE INC", "Stock", "SMART", std::nullopt}));
  // The unknown type is kept as Other with the raw text quoted, and the match has no description.
  EXPECT_EQ((*found)[1], (SymbolMatch{"9999", "AAPL", std::nullopt, "Other(\"WEIRD\")", "SMART", std::nullopt}));
  EXPECT_EQ(fake().received(81)[0][2], " aap");

  // Swaps the handler on the live fake so each query text picks an answer; the connection stays
  // open.
  fake().update([](auto& sc) {
    sc.on_message = [](FakeTwsSession& session, const Fields& f) {
      if (f[0] != "81") return false;
      if (f[2] == "err") session.send(m::error(session.version(), std::stoll(f[1]), 321, "Error validating request"));
      if (f[2] == "drop") session.close();
      // A warning about the request does not fail the search; its answer still arrives.
      if (f[2] == "warned") {  // a warning about the request comes before its answer
        session.send(m::error(session.version(), std::stoll(f[1]), 2137, "A warning about this request"));
        session.send(m::symbol_samples(session.version(), std::stoll(f[1]), {FakeSymbol{}}));
      }
      // Every other text, "slow" included, is swallowed, so that search ends at the reply bound.
      return true;  // "slow": never answered
    };
  });
  auto warned = broker_->search_symbol("warned");
  ASSERT_TRUE(warned) << failure_of(warned);
  EXPECT_EQ(warned->size(), 1u);
  EXPECT_EQ(failure_of(broker_->search_symbol("err")),
            "config error: Symbol search failed: TWS error 321: Error validating request");
  EXPECT_EQ(failure_of(broker_->search_symbol("slow")),
            "config error: Symbol search failed: no answer from TWS within " + replies_within());
  // A dropped connection during a search comes back as an empty list, not a failure.
  auto dropped = broker_->search_symbol("drop");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
}

TEST_F(IbkrOperations, InstrumentFromTheFirstContractDetails) {
  FakeTwsScenario s;
  FakeContract second;
  second.con_id = "1";
  second.long_name = "SECOND";
  // Two contracts match AAPL; only the first, the default, gives the instrument.
  s.contracts["AAPL"] = {FakeContract{}, second};
  FakeContract odd;
  odd.symbol = "ODD";
  // A zero tick gives no price increment, "100" gives a multiplier of 100, and empty trading hours
  // give none.
  odd.min_tick = "0";
  odd.multiplier = "100";
  odd.trading_hours = "";
  s.contracts["ODD"] = {odd};
  // An empty answer fails with "No contract found", while an unknown symbol ("nope") fails with
  // TWS's error 200.
  s.contracts["NONE"] = {};
  connect(s);
  auto aapl = broker_->get_instrument("AAPL");
  ASSERT_TRUE(aapl) << aapl.error().display();
  EXPECT_EQ(aapl->id, "265598");
  EXPECT_EQ(aapl->symbol, "AAPL");
  EXPECT_EQ(aapl->description, "APPLE INC");
  EXPECT_EQ(aapl->type, "Stock");
  EXPECT_EQ(aapl->currency, "USD");
  EXPECT_EQ(aapl->tradingHours, "20260812:0400-20260812:2000; 20260813:CLOSED");
  EXPECT_EQ(aapl->priceIncrement, 0.01);
  EXPECT_EQ(aapl->multiplier, std::nullopt);
  EXPECT_EQ(aapl->additionalFields, std::nullopt);
  EXPECT_EQ(aapl->lotSize, std::nullopt);
  // The contract-details request: field 4 symbol, 5 security type, 10 exchange, 12 currency.
  auto request = fake().received(9)[0];
  EXPECT_EQ(request[4], "AAPL");
  EXPECT_EQ(request[5], "STK");
  EXPECT_EQ(request[10], "SMART");
  EXPECT_EQ(request[12], "USD");

  auto o = broker_->get_instrument("ODD");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->priceIncrement, std::nullopt);
  EXPECT_EQ(o->multiplier, 100);
  EXPECT_EQ(o->tradingHours, std::nullopt);
  EXPECT_EQ(failure_of(broker_->get_instrument("NONE")), "config error: No contract found for NONE");
  EXPECT_EQ(failure_of(broker_->get_instrument("nope")),
            "config error: Contract details failed: TWS error 200: No security definition has been found for the "
            "request");
}

TEST_F(IbkrOperations, PositionAndOrderReadsFailRatherThanComeBackEmpty) {
  FakeTwsScenario s;
  s.positions = {FakePosition{}};
  s.open_orders = {FakeOpenOrder{}};
  connect(s);
  auto positions = broker_->get_positions();
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->size(), 1u);
  auto orders = broker_->get_orders();
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->size(), 1u);
  fake().update(
      [](auto& sc) { sc.on_message = [](FakeTwsSession&, const Fields& f) { return f[0] == "61" || f[0] == "16"; }; });
  EXPECT_EQ(failure_of(broker_->get_positions()),
            "config error: Failed to fetch positions: no complete answer from TWS within " + replies_within());
  EXPECT_EQ(failure_of(broker_->get_orders()),
            "config error: Failed to fetch open orders: no complete answer from TWS within " + replies_within());
  fake().drop();
  // Holds the broker's client so the test can wait until it sees the dropped connection.
  auto client = broker_->lock_ibkr_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(fake().wait_until([&] { return !(*client)->is_connected(); }, 2000ms));
  // Captures standard error so the logged line can be checked alongside the returned failure.
  StderrLines err;
  auto gone = broker_->get_positions();
  EXPECT_EQ(err.take(), "[ibkr] failed to fetch positions: not connected to TWS: TWS closed the connection\n");
  EXPECT_EQ(failure_of(gone),
            "config error: Failed to fetch positions: not connected to TWS: TWS closed the connection");
}

// A disconnect closes the connection at once, also under a call that waits on it: the call ends
// with its outcome unknown, and TWS is free to give the client id to the next connection (which a
// connection held open for the call would have taken from it for good).
TEST_F(IbkrOperations, DisconnectClosesTheConnectionUnderCallsUnderWay) {
  FakeTwsScenario s;
  // Cancels are swallowed, so the cancel below would otherwise wait its whole bound.
  s.on_message = [](FakeTwsSession&, const Fields& f) { return f[0] == "4"; };  // cancels never answered
  connect(s);
  std::string result;
  std::thread cancel([&] { result = shown(broker_->cancel_order("", "17")); });
  // Disconnects only once the cancel is on the wire and waiting.
  ASSERT_TRUE(fake().wait_until([&] { return fake().received(4).size() == 1; }, 2000ms));
  const auto asked = std::chrono::steady_clock::now();
  broker_->disconnect();
  // The fake must see the connection closed while the cancel is still under way.
  EXPECT_TRUE(fake().wait_until([&] { return fake().open_connections() == 0; }, 2000ms));
  cancel.join();
  // The cancel ends with the disconnect, well within 2 s, instead of at its own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms);  // not the cancel's own wait
  EXPECT_EQ(result, "Cancel sent to TWS, connection lost before TWS confirmed it (the connection was "
                    "closed): check the orders before sending again");
  // After disconnect every operation fails with "IBKR client disconnected", cancel and place
  // included.
  EXPECT_EQ(failure_of(broker_->search_symbol("A")), "config error: IBKR client disconnected");
  EXPECT_EQ(failure_of(broker_->get_instrument("A")), "config error: IBKR client disconnected");
  EXPECT_EQ(shown(broker_->cancel_order("", "17")), "config error: IBKR client disconnected");
  EXPECT_EQ(shown(broker_->place_order(testing_orders::order("A", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                       std::nullopt))),
            "config error: IBKR client disconnected");
}

}  // namespace
}  // namespace corvex::testing
