// The Interactive Brokers back end's event threads against the fake TWS: polled positions, the
// order stream, P&L with the account summary, and how each thread ends.
#include "core/broker/test_orders.h"
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testing/ibkr_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

namespace m = fake_tws_messages;

// A connected back end with its threads started; at the end it disconnects and waits until every
// thread has let go of its sender.
class IbkrEvents : public ::testing::Test {
 protected:
  void start(FakeTwsScenario s, std::optional<std::string> account = std::nullopt,
             ibkr::IbkrTimings timings = fast_ibkr_timings(), const std::function<void()>& before_threads = {}) {
    fake_ = std::make_unique<FakeTws>(std::move(s));
    auto connected = connect_ibkr_fake(*fake_, std::move(account), timings);
    ASSERT_TRUE(connected) << connected.error().display();
    broker_ = std::dynamic_pointer_cast<ibkr::IbkrBroker>(connected->broker);
    state_ = std::move(connected->state);
    if (before_threads) before_threads();
    stream_ = connected->start_events();
  }
  void TearDown() override {
    if (broker_) broker_->disconnect();
    EXPECT_TRUE(all_threads_ended());
    for (auto& t : stream_.threads)
      if (t.joinable()) t.join();
  }
  // Every sender gone: the receiver reads the end (events still queued are skipped).
  bool all_threads_ended(std::chrono::milliseconds within = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + scaled(within);
    while (std::chrono::steady_clock::now() < until) {
      auto e = stream_.events.recv_for(20ms);
      if (!e && e.error() == rt::RecvError::Closed) return true;
    }
    return false;
  }
  FakeTws& fake() { return *fake_; }
  EventReceiver& events() { return stream_.events; }

  std::unique_ptr<FakeTws> fake_;
  std::shared_ptr<ibkr::IbkrBroker> broker_;
  AppState state_;
  EventStream stream_;
};

std::vector<std::string> order_ids(const std::vector<Order>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(*o.orderId + ":" + o.status.value_or("-"));
  return out;
}

TEST_F(IbkrEvents, PositionsArePolledForTheActiveAccount) {
  FakeTwsScenario s;
  s.accounts = {"DU111111", "DU222222"};
  s.positions = {FakePosition{"DU111111", "1", "AAA", "10", "1"}, FakePosition{"DU222222", "2", "BBB", "-20", "2"}};
  start(s);
  ASSERT_EQ(stream_.threads.size(), 1u);
  auto first = next_event<BrokerEvent::Positions>(events());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU111111");
  ASSERT_EQ(first->positions.size(), 1u);
  EXPECT_EQ(first->positions[0].symbol, "AAA");

  ASSERT_TRUE(broker_->switch_account("DU222222"));
  std::optional<BrokerEvent::Positions> switched;
  for (int i = 0; i < 5 && (!switched || switched->account_id != "DU222222"); ++i)
    switched = next_event<BrokerEvent::Positions>(events());
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->positions.size(), 1u);
  EXPECT_EQ(switched->positions[0].quantity, -20);

  // An account without positions is reported as such...
  fake().update([](auto& sc) { sc.positions.clear(); });
  std::optional<BrokerEvent::Positions> empty;
  for (int i = 0; i < 5 && (!empty || !empty->positions.empty()); ++i)
    empty = next_event<BrokerEvent::Positions>(events());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->positions.empty());
  // ...but a positions request that gets no answer reports nothing: the state keeps what it shows.
  fake().update([](auto& sc) { sc.on_message = [](FakeTwsSession&, const Fields& f) { return f[0] == "61"; }; });
  events_within<BrokerEvent::Positions>(events(), 450ms);  // whatever was already under way
  EXPECT_TRUE(events_within<BrokerEvent::Positions>(events(), 1000ms).empty());
  EXPECT_GE(fake().received(61).size(), 4u);  // it kept asking
}

TEST_F(IbkrEvents, OrderUpdatesCarryTheActiveAccountsListAndTheChangedOrder) {
  FakeTwsScenario s;
  s.accounts = {"DU111111", "DU222222"};
  FakeOrder known;
  known.order_id = 5;
  FakeOrder known_elsewhere;
  known_elsewhere.order_id = 6;
  known_elsewhere.account = "DU222222";
  s.open_orders = {FakeOpenOrder{known, std::nullopt, false}, FakeOpenOrder{known_elsewhere, std::nullopt, false}};
  start(s);
  ASSERT_EQ(order_ids(state_.orders), (std::vector<std::string>{"5:WORKING"}));

  FakeOrder fresh;
  fresh.order_id = 9;
  fresh.status = "PreSubmitted";
  fake().send(m::open_order(187, fresh));
  auto first = next_event<BrokerEvent::Orders>(events());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU111111");
  EXPECT_EQ(order_ids(first->orders), (std::vector<std::string>{"5:WORKING", "9:PENDING"}));
  ASSERT_TRUE(first->changed);
  EXPECT_EQ(order_ids(*first->changed), (std::vector<std::string>{"9:PENDING"}));

  // A status ahead of its order waits for it; executions, commissions, notices and repeats of
  // what was reported say nothing.
  FakeStatus early;
  early.order_id = 11;
  early.status = "Submitted";
  early.filled = "40";
  early.remaining = "60";
  fake().send(m::order_status(187, early));
  fake().send(m::execution(187, -1, 9, "0001.01", "AAPL"));
  fake().send(m::commission_report("0001.01", "1.5"));
  fake().send(m::error(187, 9, 399, "Order held until the session opens"));
  fake().send(m::open_order(187, fresh));
  fake().send(m::open_order(187, known));
  FakeOrder late = fresh;
  late.order_id = 11;
  fake().send(m::open_order(187, late));
  auto second = next_event<BrokerEvent::Orders>(events());
  ASSERT_TRUE(second);
  EXPECT_EQ(order_ids(second->orders), (std::vector<std::string>{"5:WORKING", "9:PENDING", "11:WORKING"}));
  EXPECT_EQ(order_ids(*second->changed), (std::vector<std::string>{"11:WORKING"}));
  EXPECT_EQ(second->orders[2].filledQuantity, 40);

  // After a switch the list is the new account's; a change of an order of the old account is
  // still handed on, with its own account.
  ASSERT_TRUE(broker_->switch_account("DU222222"));
  FakeStatus s9;
  s9.order_id = 9;
  s9.status = "Filled";
  s9.filled = "100";
  s9.remaining = "0";
  s9.avg_fill_price = "150.5";
  fake().send(m::order_status(187, s9));
  auto filled = next_event<BrokerEvent::Orders>(events());
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->account_id, "DU222222");
  EXPECT_EQ(order_ids(filled->orders), (std::vector<std::string>{"6:WORKING"}));
  ASSERT_EQ(filled->changed->size(), 1u);
  EXPECT_EQ((*filled->changed)[0].account, "DU111111");
  EXPECT_EQ((*filled->changed)[0].status, "FILLED");
  EXPECT_EQ((*filled->changed)[0].averagePrice, 150.5);

  // An order placed through the broker comes back on the stream, on the active account.
  auto placed = broker_->place_order(testing_orders::order("MSFT", "BUY", "LIMIT", 3, 10.0, std::nullopt, "DAY", std::nullopt, std::nullopt));
  ASSERT_TRUE(placed);
  auto echo = next_event<BrokerEvent::Orders>(events());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->orders.back().instrument, "MSFT");
  EXPECT_EQ(echo->orders.back().account, "DU222222");
  EXPECT_EQ(echo->orders.size(), 2u);
}

TEST_F(IbkrEvents, PnlUpdatesBecomeMetricsWithTheAccountSummary) {
  FakeTwsScenario s;
  s.summary = {{"DU111111", "NetLiquidation", "1000", "USD"},
               {"DU111111", "AvailableFunds", "600", "USD"},
               {"DU111111", "RealizedPnL", "99", "USD"}};
  s.pnl_on_request = {{"12.5", "3", "-2"}};
  start(s);
  auto first = next_event<BrokerEvent::AccountMetrics>(events());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU111111");
  // Summary figures, with the P&L figures from the update itself.
  EXPECT_EQ(first->metrics, (AccountMetrics{600, 3, std::nullopt, std::nullopt, std::nullopt, 1000, std::nullopt,
                                            std::nullopt, std::nullopt, -2, 12.5, std::nullopt}));

  // A summary that cannot be read leaves the last figures in place; unset figures stay absent and
  // an absent realized P&L counts as 0.
  fake().update([](auto& sc) { sc.on_message = [](FakeTwsSession&, const Fields& f) { return f[0] == "62"; }; });
  auto req = fake().last_request_id(92, 1);
  ASSERT_TRUE(req);
  fake().send(m::pnl(187, *req, "1", "1.7976931348623157E308", ""));
  auto second = next_event<BrokerEvent::AccountMetrics>(events());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->account_id, "DU111111");
  EXPECT_EQ(second->metrics.netLiquidation, 1000);
  EXPECT_EQ(second->metrics.openPl, std::nullopt);
  EXPECT_EQ(second->metrics.dayClosedPl, 0);
  EXPECT_EQ(second->metrics.dayNetPl, 1);
}

// After a switch the P&L and the summary are the new account's: the old subscription is cancelled,
// the new one opened, and the new account's figures come at once, not at its first P&L update.
TEST_F(IbkrEvents, AnAccountSwitchMovesTheProfitAndLossToTheNewAccount) {
  FakeTwsScenario s;
  s.accounts = {"DU111111", "DU222222"};
  s.summary = {{"DU111111", "NetLiquidation", "1000", "USD"}, {"DU222222", "NetLiquidation", "2000", "USD"},
               {"DU222222", "UnrealizedPnL", "-4", "USD"}};
  s.pnl_by_account = {{"DU111111", {"1", "2", "3"}}};
  start(s);
  auto first = next_event<BrokerEvent::AccountMetrics>(events());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU111111");
  EXPECT_EQ(first->metrics.netLiquidation, 1000);
  const auto old_req = fake().last_request_id(92, 1);
  ASSERT_TRUE(old_req);

  const auto switched_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(broker_->switch_account("DU222222"));
  auto moved = next_event<BrokerEvent::AccountMetrics>(events());
  ASSERT_TRUE(moved);
  EXPECT_LT(std::chrono::steady_clock::now() - switched_at, scaled(1s));
  EXPECT_EQ(moved->account_id, "DU222222");
  EXPECT_EQ(moved->metrics.netLiquidation, 2000);
  EXPECT_EQ(moved->metrics.openPl, -4);
  ASSERT_TRUE(fake().wait_until([&] { return fake().received(92).size() == 2; }, 1000ms));
  EXPECT_EQ(fake().received(92)[1][2], "DU222222");
  ASSERT_EQ(fake().received(93).size(), 1u);
  EXPECT_EQ(fake().received(93)[0][1], std::to_string(*old_req));

  // A late update of the old subscription is not taken for the new account's; the new one's are.
  fake().send(m::pnl(187, *old_req, "99", "99", "99"));
  const auto new_req = fake().last_request_id(92, 1);
  fake().send(m::pnl(187, *new_req, "5", "6", "7"));
  auto update = next_event<BrokerEvent::AccountMetrics>(events());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->account_id, "DU222222");
  EXPECT_EQ(update->metrics.dayNetPl, 5);
  EXPECT_EQ(update->metrics.netLiquidation, 2000);
}

// The threads start a moment after connect; a switch made in between still moves the P&L, and
// the old account's update is never shown under the new account.
TEST_F(IbkrEvents, ASwitchBeforeTheThreadsStartIsCaughtUp) {
  FakeTwsScenario s;
  s.accounts = {"DU111111", "DU222222"};
  s.summary = {{"DU111111", "NetLiquidation", "1000", "USD"}, {"DU222222", "NetLiquidation", "2000", "USD"}};
  s.pnl_by_account = {{"DU111111", {"1", "2", "3"}}, {"DU222222", {"4", "5", "6"}}};
  start(s, std::nullopt, fast_ibkr_timings(), [&] {
    ASSERT_TRUE(fake().wait_until([&] { return fake().received(92).size() == 1; }, 1000ms));
    std::this_thread::sleep_for(50ms);  // the first account's update is under way
    ASSERT_TRUE(broker_->switch_account("DU222222"));
  });
  auto metrics = events_within<BrokerEvent::AccountMetrics>(events(), 600ms);
  ASSERT_FALSE(metrics.empty());
  for (const auto& m : metrics) {
    EXPECT_EQ(m.account_id, "DU222222");
    EXPECT_EQ(m.metrics.netLiquidation, 2000);
    EXPECT_NE(m.metrics.dayNetPl, 1);
  }
  EXPECT_EQ(metrics.back().metrics.dayNetPl, 4);
  ASSERT_EQ(fake().received(92).size(), 2u);
  EXPECT_EQ(fake().received(92)[1][2], "DU222222");
}

TEST_F(IbkrEvents, OlderServersSendFewerPnlFigures) {
  FakeTwsScenario s;
  s.server_version = 128;
  s.pnl_on_request = {{"7", "5", "4"}};
  start(s);
  auto e = next_event<BrokerEvent::AccountMetrics>(events());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->metrics.dayNetPl, 7);
  EXPECT_EQ(e->metrics.openPl, std::nullopt);
  EXPECT_EQ(e->metrics.dayClosedPl, 0);
  EXPECT_EQ(e->metrics.netLiquidation, std::nullopt);
}

TEST_F(IbkrEvents, DisconnectEndsEveryThreadAndClosesTheConnection) {
  start(FakeTwsScenario{});
  ASSERT_TRUE(next_event<BrokerEvent::Positions>(events()));
  StderrLines err;
  broker_->disconnect();
  EXPECT_TRUE(all_threads_ended());
  const std::string out = err.take();
  for (const char* line :
       {"[ibkr] disconnect: setting shutdown flag\n", "[ibkr] disconnect: client dropped, subscriptions will unblock\n",
        "[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
        "[ibkr] P&L stream thread exited\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_TRUE(fake().wait_until([&] { return fake().open_connections() == 0; }, 2000ms));
  EXPECT_EQ(failure_of(broker_->get_positions()), "config error: IBKR client disconnected");
  broker_.reset();
}

TEST_F(IbkrEvents, ALostConnectionEndsEveryThread) {
  start(FakeTwsScenario{});
  StderrLines err;
  fake().drop();
  // The channel closes, which the application reads as the end of the connection.
  EXPECT_TRUE(all_threads_ended(1000ms));
  const std::string out = err.take();
  for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                           "[ibkr] P&L stream thread exited\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_FALSE(broker_->shutdown_flag()->load());
}

// TWS asked for its clock keeps the connection proven alive; a TWS that then answers nothing at
// all, with its socket still open, is given up like a dropped one. The limit is ten probes long,
// and longer in the slower builds, so that only the silent TWS reaches it, not a busy machine.
TEST_F(IbkrEvents, ATwsThatFallsSilentEndsEveryThread) {
  auto timings = fast_ibkr_timings();
  const auto probe = timings.connect.keepalive_interval;
  const auto silence = timings.connect.silence_limit;
  const std::string limit_text = "nothing received for " + std::to_string(silence.count()) + " ms";
  start(FakeTwsScenario{}, std::nullopt, timings);
  ASSERT_TRUE(fake().wait_until([&] { return fake().received(49).size() >= 3; }, 2000ms));
  EXPECT_EQ(fake().received(49)[0], (Fields{"49", "1"}));
  // Answered probes keep it going past the silence limit.
  std::this_thread::sleep_for(silence * 6 / 5);
  auto client = broker_->lock_ibkr_client();
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->is_connected());

  StderrLines err;
  fake().update([](auto& sc) { sc.on_message = [](FakeTwsSession&, const Fields&) { return true; }; });
  const auto silent_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(all_threads_ended(silence + scaled(std::chrono::milliseconds(2000))));
  const auto took = std::chrono::steady_clock::now() - silent_from;
  // The silence limit, not a probe left unanswered once; the last answer came a probe or two before.
  EXPECT_GE(took, silence - 3 * probe);
  EXPECT_LT(took, silence + scaled(std::chrono::milliseconds(1500)));
  EXPECT_FALSE((*client)->is_connected());
  EXPECT_EQ((*client)->close_reason(), "TWS stopped answering (" + limit_text + ")");
  const std::string out = err.take();
  EXPECT_NE(out.find("[tws] TWS stopped answering (" + limit_text + ")\n"), std::string::npos) << out;
  EXPECT_EQ(failure_of(broker_->get_positions()),
            "config error: Failed to fetch positions: not connected to TWS: TWS stopped answering (" + limit_text +
                ")");
  EXPECT_TRUE(fake().wait_until([&] { return fake().open_connections() == 0; }, 2000ms));
}

TEST_F(IbkrEvents, AGoneReceiverEndsEveryThreadWithoutADisconnect) {
  start(FakeTwsScenario{});
  for (auto& t : stream_.threads) t.detach();  // as the application lets them go
  StderrLines err;
  stream_.events = EventReceiver();
  // Each thread lets go of the broker as it ends, after its exit line.
  poll_until([&] { return broker_.use_count() <= 1; }, 3s, 10ms);
  EXPECT_EQ(broker_.use_count(), 1);
  const std::string out = err.take();
  for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                           "[ibkr] P&L stream thread exited\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_FALSE(broker_->shutdown_flag()->load());
  EXPECT_EQ(fake().open_connections(), 1);  // the broker still holds the client
  broker_->disconnect();
  broker_.reset();
  stream_.threads.clear();
}

TEST_F(IbkrEvents, LettingGoOfTheThreadHandleStopsPollingAtOnce) {
  start(FakeTwsScenario{});
  auto polling = std::move(stream_.threads);
  const auto started = std::chrono::steady_clock::now();
  polling.clear();  // requests the stop and joins
  EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(500ms));
}

// The real cadence, about 22 seconds: positions 10 s after the start and every 10 s after that,
// and the polling thread gone within a second of the disconnect.
class IbkrEventsRealTime : public IbkrEvents {};

TEST_F(IbkrEventsRealTime, DISABLED_PositionsAtRealSpeed) {
  FakeTwsScenario s;
  s.positions = {FakePosition{}};
  const auto started = std::chrono::steady_clock::now();
  start(s, std::nullopt, ibkr::IbkrTimings{});
  std::vector<std::chrono::steady_clock::duration> at;
  const auto until = started + 21s;
  while (std::chrono::steady_clock::now() < until)
    if (auto e = events().recv_for(100ms); e && std::holds_alternative<BrokerEvent::Positions>(e->value))
      at.push_back(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[0], 10s);
  EXPECT_LT(at[0], 11500ms);
  EXPECT_GE(at[1] - at[0], 9500ms);
  const auto stopping = std::chrono::steady_clock::now();
  broker_->disconnect();
  EXPECT_TRUE(all_threads_ended(3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
}

}  // namespace
}  // namespace corvex::testing
