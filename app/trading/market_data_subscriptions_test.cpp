/*
 * Drives each subscription function against a RecordingBroker, which logs every call as text such
 * as "depth +[aapl] -[]". In that text, "+" lists symbols being added and "-" lists symbols being
 * removed. The tests check the order of those calls, that the symbol passes through unchanged in
 * case, and which broker answer each function hands back when a back end refuses.
 */
#include "app/trading/market_data_subscriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testing/recording_broker.h"

namespace corvex {
namespace {

using ::testing::ElementsAreArray;
using testing_support::RecordingBroker;

TEST(MarketDataSubscriptions, EachCallAsksTheBrokerInItsOrderWithTheSymbolUnchanged) {
  struct Case {
    const char* name;
    BrokerResult<void> (*call)(Broker&, const std::string&);
    std::vector<std::string> expected;
  };
  // Each case names its function and lists the exact calls it must log, in order. Quotes appear
  // only in the prints-and-quotes case.
  const std::vector<Case> cases = {
      {"subscribe depth", subscribe_depth_blocking, {"depth +[aapl] -[]"}},
      {"unsubscribe depth", unsubscribe_depth_blocking, {"depth +[] -[aapl]"}},
      {"subscribe prints and quotes", subscribe_prints_and_quotes_blocking, {"tas +[aapl] -[]", "quotes [aapl]"}},
      // Quotes stay: there is no quote unsubscription.
      {"unsubscribe market data", unsubscribe_market_data_blocking, {"depth +[] -[aapl]", "tas +[] -[aapl]"}},
  };
  for (const auto& c : cases) {
    // A fresh broker per case keeps the calls logged by one case out of the next.
    RecordingBroker broker;
    (void)c.call(broker, "aapl");
    // The case name labels which row failed.
    EXPECT_THAT(broker.calls(), ElementsAreArray(c.expected)) << c.name;
  }
}

// The time and sales' refusal is handed back (a session shows it and asks again); the quotes are
// asked for all the same.
TEST(MarketDataSubscriptions, ARefusedTimeAndSalesSubscriptionDoesNotStopTheQuotes) {
  RecordingBroker broker;
  // Only time and sales is refused; quotes still succeed.
  broker.fail_prints(RecordingBroker::Failure::Refuse);
  auto refused = subscribe_prints_and_quotes_blocking(broker, "SPY");
  EXPECT_THAT(broker.calls(), ElementsAreArray({"tas +[SPY] -[]", "quotes [SPY]"}));
  ASSERT_FALSE(refused) << "the time and sales' refusal is handed back";
  // Clearing the log lets the next expectation see only the unsubscribe's calls.
  broker.clear();
  (void)unsubscribe_market_data_blocking(broker, "SPY");
  EXPECT_THAT(broker.calls(), ElementsAreArray({"depth +[] -[SPY]", "tas +[] -[SPY]"}));
}

TEST(MarketDataSubscriptions, TheQuoteSubscriptionHandsBackItsError) {
  RecordingBroker broker;
  // A first success shows the refusal applies only to calls made after fail_quotes.
  EXPECT_TRUE(subscribe_symbol_quotes_blocking(broker, "SPY").has_value());
  broker.fail_quotes(RecordingBroker::Failure::Refuse);
  auto refused = subscribe_symbol_quotes_blocking(broker, "SPY");
  ASSERT_FALSE(refused.has_value());
  // The refusal surfaces as an http error whose text names the call and symbol.
  EXPECT_EQ(refused.error().display(), CoreError::http("refused quotes [SPY]").display());
}

}  // namespace
}  // namespace corvex
