#include "depthfeed/sequence_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvex {
namespace {

using namespace std::chrono_literals;
using Clock = SequenceGuard::Clock;

// The guard takes only what a feed's screen passed.
ScreenedMessage screened(L2Envelope envelope) {
  static FeedScreen screen("AAPL", nullptr);
  auto passed = screen.pass(std::move(envelope), false);
  EXPECT_TRUE(passed) << "the screen refused a message of the test";
  return std::move(*passed);
}

ScreenedMessage message(std::uint64_t seq) {
  return screened(L2Envelope{seq, DepthStatusMessage{"AAPL", "m" + std::to_string(seq)}});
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
      // At or below the last one passed on: a copy or a replay, never passed on again.
      {"a replayed number", {{1, 0ms}, {2, 1ms}, {3, 2ms}, {2, 3ms}, {4, 4ms}}, {1, 2, 3, 4}, false, std::nullopt},
      {"the numbering goes back", {{5000, 0ms}, {5001, 1ms}, {1, 2ms}, {2, 3ms}}, {5000, 5001}, false,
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

// A book starts at its connection's snapshot: rows wait for it (no longer than a gap), what does
// not touch the book passes as it comes, and an unreadable message fills its number.
TEST(SequenceGuard, TheBookStartsAtTheSnapshotAndSkippedNumbersOpenNoGap) {
  // 'S' snapshot, 'R' row, 'T' print, '-' a message that could not be read.
  struct In {
    char kind;
    std::uint64_t seq;
    std::chrono::milliseconds at;
  };
  const struct {
    const char* name;
    std::vector<In> arrivals;
    std::vector<std::uint64_t> passed;
    bool started;
    std::optional<std::chrono::milliseconds> lost_by;
  } cases[] = {
      {"snapshot first", {{'S', 5, 0ms}, {'R', 6, 1ms}, {'R', 7, 2ms}}, {5, 6, 7}, true, std::nullopt},
      {"a row overtakes the snapshot", {{'R', 6, 0ms}, {'S', 5, 10ms}, {'R', 7, 11ms}}, {5, 6, 7}, true, std::nullopt},
      {"the snapshot lost", {{'R', 2, 0ms}, {'R', 3, 5ms}, {'R', 4, 6ms}}, {}, false, 200ms},
      {"rows numbered before the snapshot are in it", {{'R', 4, 0ms}, {'S', 5, 1ms}, {'R', 6, 2ms}}, {5, 6}, true,
       std::nullopt},
      {"prints pass before the snapshot", {{'T', 1, 0ms}, {'S', 2, 1ms}, {'R', 3, 2ms}}, {1, 2, 3}, true, std::nullopt},
      {"a print numbered after the snapshot fills its number", {{'T', 3, 0ms}, {'S', 2, 1ms}, {'R', 4, 2ms}},
       {3, 2, 4}, true, std::nullopt},
      // Prints, but never the snapshot: the book cannot be whole, as when the snapshot was lost.
      {"prints and no snapshot", {{'T', 1, 0ms}, {'T', 2, 50ms}}, {1, 2}, false, 200ms},
      // A text of the server's (here a message the feed cannot read) says nothing of its book.
      {"an unreadable first message and no snapshot", {{'-', 1, 0ms}}, {}, false, std::nullopt},
      {"an unreadable message is no gap", {{'S', 1, 0ms}, {'-', 2, 1ms}, {'R', 3, 2ms}}, {1, 3}, true, std::nullopt},
      {"an unreadable message before the snapshot", {{'-', 6, 0ms}, {'S', 5, 1ms}, {'R', 7, 2ms}}, {5, 7}, true,
       std::nullopt},
      // The tape runs forward only, the book awaited or not.
      {"a replayed print before the snapshot", {{'T', 5, 0ms}, {'T', 3, 1ms}, {'T', 5, 2ms}, {'S', 6, 3ms}}, {5, 6},
       true, std::nullopt},
      {"a late print behind the snapshot, older than one shown", {{'T', 5, 0ms}, {'S', 3, 1ms}, {'T', 4, 2ms}},
       {5, 3}, true, std::nullopt},
      {"a late row behind the snapshot still fills its book", {{'T', 5, 0ms}, {'S', 3, 1ms}, {'R', 4, 2ms}},
       {5, 3, 4}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceGuard guard(200ms);
    guard.restart(true);
    const auto start = Clock::now();
    std::vector<std::uint64_t> passed;
    for (const In& in : c.arrivals) {
      SequenceGuard::Outcome out;
      if (in.kind == '-') {
        out = guard.skip(in.seq, start + in.at);
      } else {
        L2Payload payload = in.kind == 'S'   ? L2Payload(SnapshotMessage{"AAPL", {}, {}})
                            : in.kind == 'R' ? L2Payload(DepthMessage{"AAPL", 0, 0, "bid", 1.0, 1, ""})
                                             : L2Payload(TradeMessage{"AAPL", "t", 1.0, 1, ""});
        out = guard.accept(screened(L2Envelope{in.seq, std::move(payload)}), start + in.at);
      }
      EXPECT_FALSE(out.resync);
      for (const auto& e : out.due) passed.push_back(e.seq);
    }
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(guard.started(), c.started);
    if (c.lost_by) {
      ASSERT_TRUE(guard.deadline());
      EXPECT_EQ(*guard.deadline(), start + *c.lost_by);
      EXPECT_TRUE(guard.lost(start + *c.lost_by));
    } else {
      EXPECT_FALSE(guard.deadline()) << "nothing waits";
    }
  }
}

// The book is asked for afresh on a connection whose numbering has run (the server withdrew the
// symbol and took it again): rows still on their way from before wait for the new snapshot and are
// dropped with it, and nothing numbered at or below what was passed on comes back, a snapshot
// included.
TEST(SequenceGuard, ABookAskedForAfreshStartsAtItsNewSnapshot) {
  SequenceGuard guard(200ms);
  guard.restart(true);
  const auto now = Clock::now();
  std::vector<std::uint64_t> passed;
  const auto take = [&](std::uint64_t seq, L2Payload payload) {
    auto out = guard.accept(screened(L2Envelope{seq, std::move(payload)}), now);
    EXPECT_FALSE(out.resync);
    for (const auto& e : out.due) passed.push_back(e.seq);
  };
  const DepthMessage row{"AAPL", 0, 0, "bid", 1.0, 1, ""};
  take(1, SnapshotMessage{"AAPL", {}, {}});
  take(2, row);
  guard.await_snapshot();
  EXPECT_FALSE(guard.started());
  take(3, row);                             // on its way before the book was asked for again
  take(2, TradeMessage{"AAPL", "t", 1.0, 1, ""});  // a replay
  take(2, SnapshotMessage{"AAPL", {}, {}});        // an old book
  EXPECT_FALSE(guard.started());
  take(4, SnapshotMessage{"AAPL", {}, {}});
  take(5, row);
  EXPECT_TRUE(guard.started());
  EXPECT_EQ(passed, (std::vector<std::uint64_t>{1, 2, 4, 5}));
  EXPECT_EQ(guard.replays(), 2u);
  EXPECT_FALSE(guard.deadline()) << "nothing waits";
}

// The largest number has no next one: a message numbered 0 (or any other) after it lies below the
// last one applied and is a replay, whether the largest number came as a message or as the
// snapshot the book started from. Passed on, it would put an old level back over a newer one.
TEST(SequenceGuard, NoNumberFollowsTheLargestOne) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    bool book_from_snapshot;
  } cases[] = {{"after a message numbered with the largest", false}, {"after a snapshot numbered with the largest", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceGuard guard(200ms);
    guard.restart(c.book_from_snapshot);
    const auto now = Clock::now();
    L2Payload first = c.book_from_snapshot ? L2Payload(SnapshotMessage{"AAPL", {}, {}})
                                           : L2Payload(DepthStatusMessage{"AAPL", "largest"});
    ASSERT_EQ(guard.accept(screened(L2Envelope{kLargest, std::move(first)}), now).due.size(), 1u);
    std::vector<std::uint64_t> passed;
    for (const std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{1}}) {
      auto out = guard.accept(screened(L2Envelope{seq, DepthMessage{"AAPL", 0, 0, "bid", 1.0, 1, "OLD"}}), now);
      for (const auto& e : out.due) passed.push_back(e.seq);
    }
    EXPECT_TRUE(passed.empty()) << "numbers below the last one applied were passed on: "
                                << ::testing::PrintToString(passed);
    EXPECT_EQ(guard.replays(), 2u);
  }
}

TEST(SequenceGuard, ALongRunOfReplaysEndsTheConnection) {
  SequenceGuard guard(200ms);
  const auto now = Clock::now();
  (void)guard.accept(message(100), now);
  bool resync = false;
  std::size_t n = 0;
  for (; n <= kMaxStaleRun && !resync; ++n) resync = guard.accept(message(50), now).resync;
  EXPECT_TRUE(resync);
  EXPECT_EQ(n, kMaxStaleRun + 1);
  EXPECT_EQ(guard.replays(), kMaxStaleRun + 1);
}

// Copies of a message that come while a connection waits for its snapshot: each is dropped and
// counted, whichever kind it is.
TEST(SequenceGuard, ACopyBeforeTheSnapshotIsCountedWhateverItsKind) {
  const struct {
    const char* name;
    L2Payload payload;
  } cases[] = {
      {"a print", TradeMessage{"AAPL", "t", 1.0, 1, ""}},
      {"a depth row", DepthMessage{"AAPL", 0, 0, "bid", 1.0, 1, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceGuard guard(200ms);
    guard.restart(true);
    const auto now = SequenceGuard::Clock::now();
    std::size_t passed = 0;
    for (int copy = 0; copy < 2; ++copy) passed += guard.accept(screened(L2Envelope{6, c.payload}), now).due.size();
    passed += guard.accept(screened(L2Envelope{5, SnapshotMessage{"AAPL", {}, {}}}), now).due.size();
    EXPECT_EQ(guard.replays(), 1u) << "the second copy of 6 went uncounted";
    EXPECT_EQ(passed, 2u);  // the snapshot and one 6
  }
}

}  // namespace
}  // namespace corvex
