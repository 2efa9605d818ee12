// The broker's depth refusals by symbol: each for its pause, whatever else is refused meanwhile.
#include "app/state/broker_depth_refusals.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex {
namespace {

using namespace std::chrono_literals;
using Clock = BrokerDepthRefusals::Clock;

TEST(BrokerDepthRefusals, ARefusalHoldsItsSymbolForItsPauseAlone) {
  BrokerDepthRefusals refusals(5s);
  const Clock::time_point t0 = Clock::now();
  refusals.refused("AAPL", "refused AAPL", t0);
  refusals.refused("MSFT", "refused MSFT", t0 + 1s);
  // Another symbol's refusal, later, leaves this one's standing and its pause where it was.
  ASSERT_TRUE(refusals.in_pause("AAPL", t0 + 4s));
  EXPECT_EQ(refusals.in_pause("AAPL", t0 + 4s)->text, "refused AAPL");
  EXPECT_EQ(refusals.in_pause("AAPL", t0 + 4s)->at, t0);
  EXPECT_FALSE(refusals.in_pause("AAPL", t0 + 5s)) << "the pause is over";
  EXPECT_FALSE(refusals.in_pause("SPY", t0)) << "never refused";
  // Refused again: the pause runs from the new refusal.
  refusals.refused("AAPL", "refused again", t0 + 5500ms);
  ASSERT_TRUE(refusals.in_pause("AAPL", t0 + 10s));
  EXPECT_EQ(refusals.in_pause("AAPL", t0 + 10s)->text, "refused again");
  // Taken: nothing stands, whatever the time.
  refusals.taken("AAPL");
  EXPECT_FALSE(refusals.in_pause("AAPL", t0 + 6s));
  EXPECT_TRUE(refusals.in_pause("MSFT", t0 + 5s));
}

// However many symbols are refused within one pause, no more than kKept refusals are kept, and
// those that go first are the oldest.
TEST(BrokerDepthRefusals, TheRefusalsKeptAreBoundedOldestFirst) {
  BrokerDepthRefusals refusals(1h);
  const Clock::time_point t0 = Clock::now();
  const std::size_t refused = BrokerDepthRefusals::kKept + 8;
  for (std::size_t i = 0; i < refused; ++i)
    refusals.refused("S" + std::to_string(i), "no", t0 + std::chrono::milliseconds(i));
  const auto later = t0 + 1s;
  for (std::size_t i = 0; i < refused; ++i)
    EXPECT_EQ(refusals.in_pause("S" + std::to_string(i), later).has_value(), i >= refused - BrokerDepthRefusals::kKept)
        << i;
}

}  // namespace
}  // namespace corvex
