/*
 * Tests that MarketScreen passes only values meeting the shared rules, counting each refusal, and
 * how it trims a snapshot, a broker's ladder and a row list for a book kept by position. Every
 * screen is built for AAPL with no logger, so only dropped() shows the drops.
 */
#include "depthfeed/market_screen.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corvex {
namespace {

// Non-finite values must fail every price, size, volume and VWAP check.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A bid-side Insert with exchange "X" unless the caller gives another position or operation.
DepthRow row(double price, std::int64_t size, std::int32_t position = 0, DepthOperation op = DepthOperation::Insert) {
  return DepthRow{"X", price, size, position, BookSide::Bid, op};
}

// The rules every source's values meet, each value alone.
TEST(MarketScreen, PassesOnlySoundValuesWhateverTheirKind) {
  // One screen for every case, so its drop count adds up across them.
  MarketScreen screen("AAPL", nullptr);
  // Each case calls one screen method. The price limit is exclusive (kMaxSanePrice fails,
  // 9'999'999.99 passes), the size limit inclusive (kMaxSaneSize passes, one more fails).
  const struct {
    const char* name;
    bool passes;
    bool (*check)(MarketScreen&);
  } cases[] = {
      {"a plain row", true, [](MarketScreen& s) { return s.row(row(10.5, 100)).has_value(); }},
      {"price below 0", false, [](MarketScreen& s) { return s.row(row(-5, 100)).has_value(); }},
      {"price 0", false, [](MarketScreen& s) { return s.row(row(0, 100)).has_value(); }},
      {"price 1e308", false, [](MarketScreen& s) { return s.row(row(1e308, 100)).has_value(); }},
      {"price at the limit", false, [](MarketScreen& s) { return s.row(row(kMaxSanePrice, 1)).has_value(); }},
      {"price just below the limit", true, [](MarketScreen& s) { return s.row(row(9'999'999.99, 1)).has_value(); }},
      {"price NaN", false, [](MarketScreen& s) { return s.row(row(kNaN, 1)).has_value(); }},
      {"size -100", false, [](MarketScreen& s) { return s.row(row(10, -100)).has_value(); }},
      {"size 2^53", true, [](MarketScreen& s) { return s.row(row(10, kMaxSaneSize)).has_value(); }},
      {"size 2^53 + 1", false, [](MarketScreen& s) { return s.row(row(10, kMaxSaneSize + 1)).has_value(); }},
      {"a delete at price 0", true,
       [](MarketScreen& s) { return s.row(row(0, 0, 3, DepthOperation::Delete)).has_value(); }},
      {"a position beyond the book", false, [](MarketScreen& s) { return s.row(row(10, 1, kMaxBookPositions)).has_value(); }},
      {"a negative position", false, [](MarketScreen& s) { return s.row(row(10, 1, -1)).has_value(); }},
      {"a print", true, [](MarketScreen& s) { return s.print(TradePrint{"t", "X", 10.0, 5}).has_value(); }},
      {"a print at -1", false, [](MarketScreen& s) { return s.print(TradePrint{"t", "X", -1.0, 5}).has_value(); }},
      {"a print at 1e308", false, [](MarketScreen& s) { return s.print(TradePrint{"t", "X", 1e308, 5}).has_value(); }},
      {"a volume", true, [](MarketScreen& s) { return s.volume(RtVolumeUpdate{1e6, 10.5}).has_value(); }},
      {"a volume without VWAP", true, [](MarketScreen& s) { return s.volume(RtVolumeUpdate{1e6, 0.0}).has_value(); }},
      {"an infinite volume", false, [](MarketScreen& s) { return s.volume(RtVolumeUpdate{kInf, 10.0}).has_value(); }},
      {"a NaN VWAP", false, [](MarketScreen& s) { return s.volume(RtVolumeUpdate{1.0, kNaN}).has_value(); }},
      {"an infinite VWAP", false, [](MarketScreen& s) { return s.volume(RtVolumeUpdate{1.0, kInf}).has_value(); }},
      {"bands", true, [](MarketScreen& s) { return s.bands(LuldBands{11.0, 9.0}).has_value(); }},
      {"a band at 1e308", false, [](MarketScreen& s) { return s.bands(LuldBands{1e308, 9.0}).has_value(); }},
      {"a broker print of another symbol", false,
       [](MarketScreen& s) { return s.print(BrokerEvent::Trade{"MSFT", "", 0, 10.0, 1.0}).has_value(); }},
      {"a broker print, symbol in another case", true,
       [](MarketScreen& s) { return s.print(BrokerEvent::Trade{"aapl", "", 0, 10.0, 1.0}).has_value(); }},
      {"a broker print of infinite size", false,
       [](MarketScreen& s) { return s.print(BrokerEvent::Trade{"AAPL", "", 0, 10.0, kInf}).has_value(); }},
  };
  std::uint64_t drops = 0;
  // A refused case must add exactly one drop and a passing case none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(screen), c.passes);
    if (!c.passes) ++drops;
    EXPECT_EQ(screen.dropped(), drops) << "every drop is counted";
  }
}

TEST(MarketScreen, AGroupOrLadderLosesItsBadEntriesAndKeepsTheRest) {
  // The rows at 1 (price 1e308) and 2 (size -100) go: two drops, with reset_book kept.
  MarketScreen screen("AAPL", nullptr);
  Screened<DepthChange> group =
      screen.group(DepthGroup{.reset_book = true, .rows = {row(10, 1, 0), row(1e308, 1, 1), row(9.9, -100, 2), row(9.8, 5, 3)}});
  const auto& kept = std::get<DepthGroup>(*group);
  EXPECT_TRUE(kept.reset_book);
  ASSERT_EQ(kept.rows.size(), 2u);
  EXPECT_EQ(kept.rows[0].position, 0);
  EXPECT_EQ(kept.rows[1].position, 3);

  // The -5 bid, the 1e308 ask and exchange "C" of size -1 go: three drops, 10.1 keeps only "B";
  // with the MSFT ladder below that makes six.
  auto ladder = screen.ladder(BrokerEvent::Depth{"AAPL",
                                                 {{10.0, 100, {{"A", 100}}}, {-5.0, 10, {}}},
                                                 {{1e308, 5, {}}, {10.1, 7, {{"B", 7}, {"C", -1}}}}});
  ASSERT_TRUE(ladder);
  ASSERT_EQ((*ladder)->bids.size(), 1u);
  ASSERT_EQ((*ladder)->asks.size(), 1u);
  EXPECT_EQ((*ladder)->asks[0].price, 10.1);
  EXPECT_EQ((*ladder)->asks[0].exchanges.size(), 1u);
  EXPECT_TRUE((*ladder)->data);
  EXPECT_FALSE(screen.ladder(BrokerEvent::Depth{"MSFT", {{10.0, 1, {}}}, {}})) << "another symbol's ladder";
  EXPECT_EQ(screen.dropped(), 6u);

  // A ladder that lost every level shows an empty book and holds none of the broker's data; one the
  // broker sent empty is its book.
  auto refused = screen.ladder(BrokerEvent::Depth{"AAPL", {{-5.0, 10, {}}}, {{10.1, -100, {}}}});
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)->bids.empty() && (*refused)->asks.empty());
  EXPECT_FALSE((*refused)->data);
  auto empty = screen.ladder(BrokerEvent::Depth{"AAPL", {}, {}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->data);
}

// For a book kept by position, a refused row empties its position instead of leaving the level
// that was there; a position no book holds is dropped outright.
TEST(MarketScreen, ARefusedRowOfABookKeptByPositionEmptiesThatPosition) {
  MarketScreen screen("AAPL", nullptr);
  // What a refused row at position 1 becomes: a Delete with nothing but its position and side
  // kept.
  const DepthRow emptied{"", 0.0, 0, 1, BookSide::Bid, DepthOperation::Delete};
  // The -5 Update at position 1 becomes emptied in place while its neighbours pass unchanged; the
  // good rows set data.
  auto [change, data] = screen.positions({row(10, 1, 0), row(-5, 2, 1, DepthOperation::Update), row(9.8, 3, 2)});
  ASSERT_TRUE(change);
  EXPECT_TRUE(data);
  const auto& group = std::get<DepthGroup>(**change);
  EXPECT_FALSE(group.reset_book);
  EXPECT_EQ(group.rows, (std::vector<DepthRow>{row(10, 1, 0), emptied, row(9.8, 3, 2)}));

  // A single refused row comes back as a single change, not as a group, and brings no data.
  auto alone = screen.positions({row(10, -100, 1, DepthOperation::Update)});
  ASSERT_TRUE(alone.change);
  EXPECT_EQ(**alone.change, DepthChange(emptied));
  EXPECT_FALSE(alone.data) << "an emptied position is none of the source's data";
  // A position beyond the book cannot be emptied, so nothing comes back; three drops in all.
  EXPECT_FALSE(screen.positions({row(1e308, 1, kMaxBookPositions)}).change) << "no book holds that position";
  EXPECT_EQ(screen.dropped(), 3u);
}

}  // namespace
}  // namespace corvex
