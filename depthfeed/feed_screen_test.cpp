/*
 * Tests FeedScreen::check with tables of cases. Each case gets a fresh "AAPL" screen, so verdicts,
 * drop counts and log lines cannot leak from one case into the next. Refusal WARNs are captured in
 * an spdlog ring-buffer sink and compared word for word. The last test passes explicit time points
 * to check, which makes the once-per-interval drop report deterministic.
 */
#include "depthfeed/feed_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace corvex {
namespace {

using namespace std::chrono_literals;

// Only the session's symbol, and only prints a tape can show, get through; a snapshot keeps the
// entries that pass.
TEST(FeedScreen, DropsOtherSymbolsAndInsaneRowsAndPrintsAndKeepsTheRestOfASnapshot) {
  // NaN, 1e308 and the largest int64 are the values the cases below expect the screen to reject as
  // prices or sizes.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // The position is always 0, inside the book, so only the price, size, op and symbol decide each
  // case.
  auto row = [](double price, std::int64_t size, std::int32_t op = 0, std::string symbol = "AAPL") -> L2Payload {
    return DepthMessage{std::move(symbol), 0, op, "bid", price, size, "X"};
  };
  auto print = [](double price, std::int64_t size, std::string symbol = "AAPL") -> L2Payload {
    return TradeMessage{std::move(symbol), "t", price, size, "X"};
  };
  const struct {
    const char* name;
    L2Payload payload;
    bool admitted;
  } cases[] = {
      {"a good row", row(10.5, 100), true},
      {"the symbol in another case", row(10.5, 100, 0, "aapl"), true},
      {"a row of another symbol", row(10.5, 100, 0, "MSFT"), false},
      {"a print of another symbol", print(10.5, 100, "MSFT"), false},
      {"a snapshot of another symbol", SnapshotMessage{"MSFT", {{0, "bid", 1.0, 1, ""}}, {}}, false},
      {"volume of another symbol", RtVolumeMessage{"MSFT", 1.0, 1.0}, false},
      {"bands of another symbol", LuldMessage{"MSFT", 2.0, 1.0, std::nullopt}, false},
      {"a status of another symbol", DepthStatusMessage{"MSFT", "x"}, false},
      {"company data of another symbol", ContractInfoMessage{"MSFT", "a", "b", "c"}, false},
      // A row's price and size are screened when it is dispatched, where a refused row empties its
      // position (the dispatch tests): here it passes as it came.
      {"a row priced negative", row(-1.0, 100), true},
      {"a print priced NaN", print(nan, 10), false},
      {"a print priced 1e308", print(1e308, 10), false},
      {"a print sized 2^63-1", print(10.5, huge), false},
      {"a print with a negative size", print(10.5, -5), false},
      {"a good print", print(10.5, 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a fresh screen, dropped() is exactly 1 when this case's message was dropped and 0
    // otherwise.
    FeedScreen screen("AAPL", nullptr);
    // check may edit its argument, so a copy is screened and then compared with the untouched
    // case.
    L2Payload payload = c.payload;
    EXPECT_EQ(screen.check(payload), c.admitted ? FeedScreen::Verdict::Pass : FeedScreen::Verdict::Drop);
    EXPECT_EQ(screen.dropped(), c.admitted ? 0u : 1u);
    if (c.admitted) {
      EXPECT_EQ(payload, c.payload) << "a message let through is left as it was";
    }
  }

  FeedScreen screen("AAPL", nullptr);
  // Four entries fail: B (NaN price), C (size -3), D (price 1e308) and E (size 2^63-1). A and F
  // survive, so refused and dropped both come to 4, and F keeps position 2.
  L2Payload snapshot = SnapshotMessage{"AAPL",
                                       {{0, "bid", 10.0, 100, "A"}, {1, "bid", nan, 100, "B"}, {2, "bid", 9.9, -3, "C"}},
                                       {{0, "ask", 1e308, 1, "D"}, {1, "ask", 10.1, huge, "E"}, {2, "ask", 10.2, 7, "F"}}};
  ASSERT_EQ(screen.check(snapshot), FeedScreen::Verdict::Pass);
  SnapshotMessage kept{"AAPL", {{0, "bid", 10.0, 100, "A"}}, {{2, "ask", 10.2, 7, "F"}}};
  kept.refused = 4;  // what the book lacks of the server's
  EXPECT_EQ(snapshot, L2Payload(kept));
  EXPECT_EQ(screen.dropped(), 4u);
}

// A side holds positions 0 to kMaxBookPositions - 1. A row or snapshot entry outside them, or a
// snapshot side longer than that, would leave the book incomplete: the message is refused with a
// WARN, and the feed is to fetch a fresh book.
TEST(FeedScreen, RefusesPositionsAndSnapshotsBeyondTheBookAndAsksForAFreshOne) {
  // 9999 here, the highest position the screen accepts.
  constexpr std::int32_t last = kMaxBookPositions - 1;
  auto row = [](std::int32_t position, std::int32_t op = 0) -> L2Payload {
    // Op 2 carries size 0, a delete; the delete case shows that positions are checked whatever the
    // op.
    return DepthMessage{"AAPL", position, op, "ask", 10.5, op == 2 ? 0 : 100, "X"};
  };
  auto snapshot = [](std::int32_t bid_position, std::int32_t ask_position) -> L2Payload {
    return SnapshotMessage{"AAPL", {{bid_position, "bid", 10.0, 1, "A"}}, {{ask_position, "ask", 10.1, 1, "B"}}};
  };
  SnapshotMessage oversized{"AAPL", {}, {}};
  // Set directly, with both sides empty, so only the count can cause the refusal.
  oversized.oversized = 2'800'000;
  const struct {
    const char* name;
    L2Payload payload;
    FeedScreen::Verdict verdict;
    std::string warning;
  } cases[] = {
      {"a row at position 0", row(0), FeedScreen::Verdict::Pass, ""},
      {"a row at the last position", row(last), FeedScreen::Verdict::Pass, ""},
      {"a row just past the last position", row(last + 1), FeedScreen::Verdict::Resync,
       "L2 feed: refused a depth row at position 10000 (a side holds positions 0 to 9999 only)"},
      {"a delete past the last position", row(last + 1, 2), FeedScreen::Verdict::Resync,
       "L2 feed: refused a depth row at position 10000 (a side holds positions 0 to 9999 only)"},
      {"a row at the largest position", row(std::numeric_limits<std::int32_t>::max()), FeedScreen::Verdict::Resync,
       "L2 feed: refused a depth row at position 2147483647 (a side holds positions 0 to 9999 only)"},
      {"a row at a negative position", row(-1), FeedScreen::Verdict::Resync,
       "L2 feed: refused a depth row at position -1 (a side holds positions 0 to 9999 only)"},
      {"a snapshot within the book", snapshot(0, last), FeedScreen::Verdict::Pass, ""},
      {"a snapshot with a bid past the book", snapshot(last + 1, 0), FeedScreen::Verdict::Resync,
       "L2 feed: refused a snapshot with an entry at position 10000 (a side holds positions 0 to 9999 only)"},
      {"a snapshot with an ask at a negative position", snapshot(0, -7), FeedScreen::Verdict::Resync,
       "L2 feed: refused a snapshot with an entry at position -7 (a side holds positions 0 to 9999 only)"},
      {"a snapshot too long for a side", oversized, FeedScreen::Verdict::Resync,
       "L2 feed: refused a snapshot of 2800000 entries on one side (a side holds positions 0 to 9999 only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink per case, so only this case's lines are captured; "%v" keeps just the message
    // text.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%v");
    auto log = std::make_shared<spdlog::logger>("screen", sink);
    FeedScreen screen("AAPL", log);
    L2Payload payload = c.payload;
    EXPECT_EQ(screen.check(payload), c.verdict);
    const auto lines = sink->last_formatted();
    if (c.warning.empty()) {
      // The streamed front() is evaluated only when the expectation fails, which is exactly when
      // lines is non-empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Strips the trailing line ending the formatter appends before comparing.
      EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1), c.warning);
    }
  }
}

TEST(FeedScreen, TellsOfDropsInAtMostOneLinePerInterval) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // "%l" puts the level name first, so the lines below begin with "warning".
  sink->set_pattern("%l %v");
  auto log = std::make_shared<spdlog::logger>("screen-test", sink);
  FeedScreen screen("AAPL", log, 1000ms);
  const auto start = std::chrono::steady_clock::now();
  L2Payload other = TradeMessage{"MSFT", "t", 1.0, 1, "X"};
  for (int i = 0; i < 50; ++i) {
    L2Payload p = other;
    // The 50 drops fall at 0 to 490 ms. Only the first is reported at once; the other 49 go silent
    // within the 1000 ms interval.
    EXPECT_EQ(screen.check(p, start + std::chrono::milliseconds(i * 10)), FeedScreen::Verdict::Drop);  // 50 drops within 0.5 s
  }
  L2Payload p = other;
  // This 51st drop comes one full interval after the first report, so it produces the second line,
  // which names 49 unreported drops and 51 in all.
  EXPECT_EQ(screen.check(p, start + 1000ms), FeedScreen::Verdict::Drop);
  EXPECT_EQ(screen.dropped(), 51u);
  const auto lines = sink->last_formatted(64);
  ASSERT_EQ(lines.size(), 2u);
  // rfind at position 0 returning 0 checks that the line starts with this text.
  EXPECT_EQ(lines[0].rfind("warning L2 feed: dropped a message for MSFT on the AAPL feed (1 in all)", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("(49 more dropped since the last report, 51 in all)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvex
