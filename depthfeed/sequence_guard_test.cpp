#include "depthfeed/sequence_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvex {
namespace {

using namespace std::chrono_literals;
using Clock = SequenceGuard::Clock;

L2Envelope message(std::uint64_t seq) {
  return L2Envelope{seq, DepthStatusMessage{"AAPL", "m" + std::to_string(seq)}};
}

// One arrival: its number and how long after the first it came.
struct Arrival {
  std::uint64_t seq;
  std::chrono::milliseconds at;
};

TEST(SequenceGuard, PassesMessagesOnInTheirOrderAndCountsOnlyAGapLeftOpenAsALoss) {
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::uint64_t> passed;  // in the order passed on
    bool resync;                        // a loss, at the last arrival or by its time
    std::optional<std::chrono::milliseconds> lost_by;  // the gap counts as lost this long after the first
  } cases[] = {
      {"in order", {{5, 0ms}, {6, 1ms}, {7, 2ms}}, {5, 6, 7}, false, std::nullopt},
      // A message that took the other carrier arrives after the next one: it is waited for, and
      // both go on in their order.
      {"one late by 50 ms", {{1, 0ms}, {3, 1ms}, {2, 51ms}, {4, 52ms}}, {1, 2, 3, 4}, false, std::nullopt},
      {"several late, out of order", {{1, 0ms}, {4, 1ms}, {5, 2ms}, {3, 30ms}, {2, 60ms}}, {1, 2, 3, 4, 5}, false,
       std::nullopt},
      // Lost: what came after it waits, and the gap counts as lost the hold time after it opened.
      {"one lost", {{1, 0ms}, {3, 10ms}, {4, 20ms}}, {1}, false, 210ms},
      {"a copy of one held", {{1, 0ms}, {3, 1ms}, {3, 2ms}, {2, 3ms}}, {1, 2, 3}, false, std::nullopt},
      // Below the last one with nothing waiting: passed on, and the numbering goes on from it.
      {"the numbering goes back", {{5000, 0ms}, {5001, 1ms}, {1, 2ms}, {2, 3ms}}, {5000, 5001, 1, 2}, false,
       std::nullopt},
      {"the first message of a connection may have any number", {{900, 0ms}, {901, 1ms}}, {900, 901}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceGuard guard(200ms);
    const auto start = Clock::now();
    std::vector<std::uint64_t> passed;
    bool resync = false;
    for (const Arrival& a : c.arrivals) {
      auto out = guard.accept(message(a.seq), start + a.at);
      resync = resync || out.resync;
      for (const auto& e : out.due) passed.push_back(e.seq);
    }
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(resync, c.resync);
    if (c.lost_by) {
      ASSERT_TRUE(guard.deadline());
      EXPECT_EQ(*guard.deadline(), start + *c.lost_by);
      EXPECT_FALSE(guard.lost(start + *c.lost_by - 1ms));
      EXPECT_TRUE(guard.lost(start + *c.lost_by));
      EXPECT_EQ(guard.first_held(), std::optional<std::uint64_t>(c.arrivals[1].seq));
    } else if (!c.resync) {
      EXPECT_FALSE(guard.deadline()) << "no gap is left open";
      EXPECT_FALSE(guard.lost(start + 1h));
    }
  }
}

TEST(SequenceGuard, TooManyMessagesWaitingBehindAGapIsALossAtOnce) {
  SequenceGuard guard(200ms);
  const auto now = Clock::now();
  ASSERT_FALSE(guard.accept(message(1), now).resync);
  bool resync = false;
  for (std::uint64_t seq = 3; seq < 3 + kMaxHeldMessages + 1 && !resync; ++seq) resync = guard.accept(message(seq), now).resync;
  EXPECT_TRUE(resync);
}

TEST(SequenceGuard, ANewConnectionNumbersAfreshAndForgetsWhatWaited) {
  SequenceGuard guard(200ms);
  const auto now = Clock::now();
  (void)guard.accept(message(10), now);
  (void)guard.accept(message(12), now);
  ASSERT_TRUE(guard.deadline());
  guard.restart();
  EXPECT_FALSE(guard.deadline());
  auto out = guard.accept(message(1), now);
  ASSERT_EQ(out.due.size(), 1u);
  EXPECT_EQ(out.due[0].seq, 1u);
  EXPECT_TRUE(guard.accept(message(2), now).due.size() == 1) << "nothing of the old connection is released";
}

}  // namespace
}  // namespace corvex
