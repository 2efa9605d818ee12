// The broker operations that never reach TWS: argument checks made before the client is looked
// at, the refusals, the no-op subscriptions, the account switch and disconnect. A broker whose
// client is already gone shows which checks come first.
#include "core/ibkr/ibkr_broker.h"

#include "core/broker/test_orders.h"

#include <gtest/gtest.h>

namespace corvex::ibkr {
namespace {

IbkrBroker gone_broker() { return IbkrBroker(nullptr, "DU1", IbkrTimings{}); }

std::string failure(const BrokerResult<std::string>& r) { return r ? "ok: " + *r : r.error().display(); }
template <class T>
std::string failure_of(const BrokerResult<T>& r) {
  return r ? std::string("<succeeded>") : r.error().display();
}

TEST(IbkrBrokerOffline, OrderArgumentsAreCheckedBeforeTheClient) {
  using testing_orders::order;
  auto broker = gone_broker();
  struct Case {
    OrderRequest request;
    std::string expected;
  };
  const Case cases[] = {
      {order("AAPL", "BUY", "STOP_MARKET", 1, std::nullopt, 9.5), "config error: Unsupported order type: STOP_MARKET"},
      {order("AAPL", "BUY", "STOP_LIMIT", 1, 10.0, 9.5), "config error: Unsupported order type: STOP_LIMIT"},
      // TWS is sent no time in force it was not asked for: an order good till the extended hours
      // is no day order.
      {order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "GTX"),
       "config error: Unsupported time in force: GTX"},
      // Sized on another account than the one orders now go to: not sent.
      {order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt, "DU2"),
       "The account changed to DU1 while the request for DU2 was under way: nothing was sent"},
      {order("AAPL", "BUY", "MARKET", 1), "config error: IBKR client disconnected"},
      {order("AAPL", "SELL", "LIMIT", 1, 10.0, std::nullopt, "GTC", std::nullopt, std::nullopt, "DU1"),
       "config error: IBKR client disconnected"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(broker.place_order(c.request)), c.expected) << c.request.text();
}

TEST(IbkrBrokerOffline, CancelTakesOnlyA32BitDecimalOrderId) {
  auto broker = gone_broker();
  for (const char* good : {"17", "+17", "-5", "2147483647", "-2147483648", "0"})
    EXPECT_EQ(failure(broker.cancel_order("ACC", good)), "config error: IBKR client disconnected") << good;
  for (const char* bad : {"", " 17", "17 ", "2147483648", "-2147483649", "+", "-", "1e3", "0x11", "++1", "1_000"})
    EXPECT_EQ(failure(broker.cancel_order("ACC", bad)), "config error: Invalid order ID: " + std::string(bad)) << bad;
}

TEST(IbkrBrokerOffline, RefusalsNoOpsAndAccountSwitch) {
  auto broker = gone_broker();
  EXPECT_EQ(failure(broker.close_position(testing_orders::position_close("anything", "AAPL"))),
            "config error: Use close_symbol_position for AAPL instead");
  EXPECT_EQ(failure_of(broker.request_short_locate("AAPL", 100, "ETB")), "HTTP error: Short locate not supported");
  EXPECT_EQ(failure_of(broker.accept_short_locate("L1")), "HTTP error: Short locate not supported");
  EXPECT_EQ(failure_of(broker.decline_short_locate("L1")), "HTTP error: Short locate not supported");
  const std::vector<std::string> symbols{"AAPL"};
  EXPECT_TRUE(broker.subscribe_quotes(symbols));
  EXPECT_TRUE(broker.subscribe_depth(symbols, symbols));
  EXPECT_TRUE(broker.subscribe_time_and_sales(symbols, {}));
  EXPECT_TRUE(broker.request_order_history(0, 1));
  EXPECT_EQ(broker.broker_name(), "ibkr");
  for (const auto& failed : {failure_of(broker.get_positions()), failure_of(broker.get_orders()),
                             failure_of(broker.search_symbol("A")), failure_of(broker.get_instrument("A"))})
    EXPECT_EQ(failed, "config error: IBKR client disconnected");
  EXPECT_TRUE(broker.switch_account("NOT-MANAGED"));
  EXPECT_EQ(broker.active_account(), "NOT-MANAGED");
}

// The waits a trader relies on: a cancel confirmed within 10 s or reported as not confirmed, TWS
// asked for its clock every 5 s and given up after 15 s without a byte.
TEST(IbkrBrokerOffline, TheRealWaitsAndTheUnconfirmedCancelText) {
  const IbkrTimings real;
  EXPECT_EQ(real.cancel_timeout, std::chrono::seconds(10));
  EXPECT_EQ(real.connect.keepalive_interval, std::chrono::seconds(5));
  EXPECT_EQ(real.connect.silence_limit, std::chrono::seconds(15));
  EXPECT_EQ(unconfirmed_cancel_text(real.cancel_timeout),
            "Cancel sent to TWS, not confirmed within 10 s: check the orders before sending again");
  const std::pair<int, const char*> waits[] = {{300, "0.3 s"}, {1250, "1.25 s"}, {10, "0.01 s"}, {60000, "60 s"}};
  for (const auto& [ms, text] : waits)
    EXPECT_EQ(unconfirmed_cancel_text(std::chrono::milliseconds(ms)),
              "Cancel sent to TWS, not confirmed within " + std::string(text) +
                  ": check the orders before sending again");
}

TEST(IbkrBrokerOffline, DisconnectTwiceSaysTheClientIsAlreadyGone) {
  auto broker = gone_broker();
  ::testing::internal::CaptureStderr();
  broker.disconnect();
  broker.disconnect();
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client already gone\n"
            "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client already gone\n");
  EXPECT_TRUE(broker.shutdown_flag()->load());
}

// The Cancel of an order another API client placed (its row's Cancel, in a window of this program)
// is refused with what to do. The trader reads it beside the orders table, which shows no client
// ids: the refusal names the order's owner in words, never by numbers the trader cannot find.
TEST(IbkrBrokerOffline, ACancelOfAnotherClientsOrderNamesNoClientIds) {
  auto broker = gone_broker();  // this connection is client 0
  const std::string said = failure(broker.cancel_order("DU1", "7:5"));
  EXPECT_NE(said.find("cancel it in TWS"), std::string::npos) << said;
  for (const char* id : {"client 7", "client 0", "7:5"})
    EXPECT_EQ(said.find(id), std::string::npos) << "names " << id << ", which no table shows: " << said;
}

}  // namespace
}  // namespace corvex::ibkr
