// Interactive Brokers through the application's own commands, against the fake TWS: connect with
// the configured gateway, the first state in the windows, an order placed, reported back by TWS,
// logged and cancelled, and the ends of the connection (disconnect, and TWS going away).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/order_log/session_orders.h"
#include "app/testing/trading_commands.h"
#include "app/trading/ibkr_app_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using ::testing::HasSubstr;

class IbkrThroughTheApp : public IbkrAppFixture {
 protected:
  void SetUp() override {
    IbkrAppFixture::SetUp();
    FakeTwsScenario s;
    s.accounts = {"DU111111"};
    s.next_valid_id = 700;
    s.positions = {FakePosition{}};
    s.summary = {{"DU111111", "NetLiquidation", "25000", "USD"}};
    start_fake(s);
  }
};

TEST_F(IbkrThroughTheApp, AnOrderFromPlacementToCancel) {
  connect();
  EXPECT_EQ(fake_->client_ids().size(), 1u);
  EXPECT_TRUE(
      wait_for_payload("connection-status", R"({"connected":true,"account":"DU111111","status":"IBKR: Connected"})"));
  EXPECT_TRUE(wait_for_payload("state-update", R"("uid":"DU111111-265598")"));
  EXPECT_TRUE(wait_for_payload("state-update", R"("netLiquidation":25000.0)"));

  auto placed = call("place_order", {{"symbol", "MSFT"},
                                     {"side", "BUY"},
                                     {"orderType", "LIMIT"},
                                     {"quantity", 5},
                                     {"price", 10.5},
                                     {"stopPrice", nullptr},
                                     {"tif", "GTC"}});
  ASSERT_TRUE(placed.ok) << placed.payload;
  EXPECT_EQ(placed.payload, R"("Order 700 submitted")");
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->received(3).size() == 1; }, scaled(2000ms)));
  const auto wire = fake_->received(3)[0];
  EXPECT_EQ(wire[1], "700");
  EXPECT_EQ(wire[3], "MSFT");
  EXPECT_EQ(wire[16], "BUY");
  EXPECT_EQ(wire[17], "5");
  EXPECT_EQ(wire[19], "10.5");
  EXPECT_EQ(wire[21], "GTC");
  EXPECT_EQ(wire[23], "DU111111");
  // TWS reports the order back (open order, then its status): the windows show it working.
  EXPECT_TRUE(wait_for_payload("state-update", R"("orderId":"700")"));
  EXPECT_TRUE(wait_for_payload("state-update", R"("status":"WORKING")"));

  auto cancelled = call("cancel_order", {{"orderChainId", "700"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.payload;
  EXPECT_EQ(cancelled.payload, R"("Order 700 cancelled")");
  EXPECT_TRUE(wait_for_payload("state-update", R"("status":"CANCELLED")"));

  // Every update reached the order log.
  EXPECT_TRUE(poll_until(
      [&] {
        auto today = load_session_orders();
        if (today)
          for (const auto& o : *today)
            if (o.orderId == "700" && o.status == "CANCELLED") return true;
        return false;
      },
      2s, 10ms));

  EXPECT_EQ(call("disconnect_broker").payload, "null");
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->open_connections() == 0; }, scaled(2000ms)));
  EXPECT_EQ(call("cancel_order", {{"orderChainId", "700"}}).payload, "Not connected");
}

TEST_F(IbkrThroughTheApp, TwsGoingAwayShowsTheBrokerDisconnected) {
  connect();
  ASSERT_TRUE(wait_for_event("state-update"));
  shell_->clear_events();
  fake_->drop();
  ASSERT_TRUE(wait_for_payload("connection-status", R"({"connected":false,"account":null,"status":"Disconnected","lost":true})"));
  EXPECT_THAT(call("get_trading_state").payload, HasSubstr(R"("connected":false)"));
  // A lost connection trades nothing: no command reaches the back end, which would answer in
  // words of its own, until a new connect.
  const auto cases = testing_support::broker_commands("DU111111-265598", "DU111111");
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.payload, "Not connected") << c.command;
  }
  const auto orders_before = fake_->received(3).size();
  connect();
  auto placed = call(cases[0].command, cases[0].args);
  EXPECT_TRUE(placed.ok) << placed.payload;
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->received(3).size() == orders_before + 1; }, scaled(2000ms)));
}

TEST_F(IbkrThroughTheApp, AGatewayThatIsNotRunning) {
  const std::string address = "127.0.0.1:" + std::to_string(FakeTws::unused_port());
  use_gateway(address);
  auto r = call("connect_broker");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("Connection failed: config error: Failed to connect to TWS/Gateway at " + address));
  EXPECT_THAT(r.payload,
              HasSubstr("Connection refused \xE2\x80\x94 is TWS/Gateway running and accepting API connections?"));
  EXPECT_EQ(call("refresh").payload, "Not connected");
  EXPECT_TRUE(fake_->client_ids().empty());
}

}  // namespace
}  // namespace corvex::testing
