// Copies of a message that come while a connection waits for its snapshot: each is dropped and
// counted, whichever kind it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "depthfeed/sequence_guard.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;

TEST(SequenceGuardCopies, ACopyBeforeTheSnapshotIsCountedWhateverItsKind) {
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
    for (int copy = 0; copy < 2; ++copy) passed += guard.accept(L2Envelope{6, c.payload}, now).due.size();
    passed += guard.accept(L2Envelope{5, SnapshotMessage{"AAPL", {}, {}}}, now).due.size();
    EXPECT_EQ(guard.replays(), 1u) << "the second copy of 6 went uncounted";
    EXPECT_EQ(passed, 2u);  // the snapshot and one 6
  }
}

}  // namespace
}  // namespace corvex
