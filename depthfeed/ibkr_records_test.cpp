#include "depthfeed/ibkr_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "depthfeed/local_zone_for_test.h"

namespace corvex {
namespace {

using testing_support::LocalZone;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IbkrRecords, SizesTruncateTowardZeroClampToSixtyFourBitsAndNoSizeIsNone) {
  const struct {
    std::optional<double> in;
    std::int64_t out;
  } cases[] = {
      {12.7, 12},         {-3.5, -3},   {99.9, 99},
      {0.0, 0},           {kNaN, kMax}, {std::nullopt, kMax},
      {1e30, kMax},       {-1e30, kMin}, {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin}, {9.2e18, 9200000000000000000}, {INFINITY, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? std::to_string(*c.in) : "unset");
    EXPECT_EQ(size_from_tws(c.in), c.out);
  }
}

TEST(IbkrRecords, DepthRowsTakeMakerOnlyFromLevelTwoRowsAndMapSideAndOperation) {
  const struct {
    bool level2;
    int operation, side;
    DepthRow row;
  } cases[] = {
      {false, 0, 1, {"", 150.25, 12, 3, BookSide::Bid, DepthOperation::Insert}},
      {true, 1, 0, {"ARCA", 150.25, 12, 3, BookSide::Ask, DepthOperation::Update}},
      {true, 2, 2, {"ARCA", 150.25, 12, 3, BookSide::Ask, DepthOperation::Delete}},
      {false, 3, 1, {"", 150.25, 12, 3, BookSide::Bid, DepthOperation::Update}},
      {true, -1, -1, {"ARCA", 150.25, 12, 3, BookSide::Ask, DepthOperation::Update}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level2) + " op " + std::to_string(c.operation) + " side " + std::to_string(c.side));
    tws::DepthUpdate u;
    u.level2 = c.level2;
    u.market_maker = "ARCA";  // a plain row never names one; its exchange stays empty regardless
    u.position = 3;
    u.operation = c.operation;
    u.side = c.side;
    u.price = 150.25;
    u.size = 12.9;
    EXPECT_EQ(depth_row_from_tws(u), c.row);
  }
}

TEST(IbkrRecords, TickByTickTradesCarryTheirNewYorkTimeWithMilliseconds) {
  tws::TickByTick t;
  t.tick_type = 2;
  t.time = 1755005405;  // 2025-08-12 13:30:05 UTC, daylight-saving time in New York
  t.price = 150.25;
  t.size = 99.9;
  t.exchange = "ARCA";
  for (const char* machine : {"UTC", "Asia/Tokyo"}) {
    LocalZone zone(machine);  // the machine's zone plays no part
    EXPECT_EQ(trade_print_from_tick(t), (TradePrint{"09:30:05.000", "ARCA", 150.25, 99}));
  }
  t.time = 1767277800;  // 2026-01-01 14:30:00 UTC, standard time
  EXPECT_EQ(trade_print_from_tick(t)->time, "09:30:00.000");
  // No size is no print of 0 shares: it passes as a size no screen takes, and is dropped there.
  t.size = kNaN;
  EXPECT_EQ(trade_print_from_tick(t)->size, std::numeric_limits<std::int64_t>::max());
  t.size.reset();
  EXPECT_EQ(trade_print_from_tick(t)->size, std::numeric_limits<std::int64_t>::max());
  t.size = 99.9;
  t.time = kMax;
  EXPECT_FALSE(trade_print_from_tick(t)) << "a time no calendar holds";
  t.time = 1767277800;
  t.price.reset();
  EXPECT_FALSE(trade_print_from_tick(t)) << "a tick without a price is no trade";
}

TEST(IbkrRecords, RtVolumeTextsGiveTheVwapAndANewYorkTimePrintOrAReasonToDrop) {
  LocalZone zone("Europe/Berlin");  // the machine's zone plays no part
  struct Case {
    const char* text;
    std::optional<RtVolumeTick> tick;  // nothing: dropped
    bool routine = false;              // when dropped: an expected volume-only update
  };
  auto tick = [](double vwap, const char* time, double price, std::int64_t size) {
    return std::optional<RtVolumeTick>(RtVolumeTick{{0.0, vwap}, {time, "", price, size}});
  };
  const Case cases[] = {
      // September: daylight-saving time, four hours behind UTC (17:24:31 UTC).
      {"701.28;1;1348075471534;67854;701.46918464;true", tick(701.46918464, "13:24:31.534", 701.28, 1)},
      // January: standard time, five hours behind.
      {"10;200;1704067200000;5;10.5;false", tick(10.5, "19:00:00.000", 10.0, 200)},
      {"10;5;0;1;10.5;false", tick(10.5, "19:00:00.000", 10.0, 5)},
      {"10;5;-1;1;10.5;false", tick(10.5, "18:59:59.999", 10.0, 5)},
      {"10;5;+1348075471007;1;10.5;false", tick(10.5, "13:24:31.007", 10.0, 5)},
      // A time that is no whole number leaves the time empty; the tick is still used.
      {"10;5;;1;10.5;false", tick(10.5, "", 10.0, 5)},
      {"10;5;12a;1;10.5;false", tick(10.5, "", 10.0, 5)},
      {"10;5; 12;1;10.5;false", tick(10.5, "", 10.0, 5)},
      {"10;5;-;1;10.5;false", tick(10.5, "", 10.0, 5)},
      {"10;5;99999999999999999999;1;10.5;false", tick(10.5, "", 10.0, 5)},
      // The total volume and the single-trade flag are never read.
      {"+1.5e2;2.9;0;garbage;10.5;whatever;extra", tick(10.5, "19:00:00.000", 150.0, 2)},
      // A size that is no number passes as one no screen takes (the print is dropped there).
      {"10;nan;0;;INF;", tick(INFINITY, "19:00:00.000", 10.0, std::numeric_limits<std::int64_t>::max())},
      // A time no calendar holds drops the whole tick.
      {"10;5;9223372036854775807;1;10.5;false", std::nullopt},
      {"10;5;-9223372036854775808;1;10.5;false", std::nullopt},
      {"1;2;3;4", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {";5;1348075471534;1;10.5;true", std::nullopt, true},
      {"10;;1348075471534;1;10.5;true", std::nullopt, true},
      {"abc;5;0;1;10.5;true", std::nullopt},
      {"10;5x;0;1;10.5;true", std::nullopt},
      {"10;5;0;1;;true", std::nullopt},
      {"10;5;0;1; 10.5;true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rt_volume(c.text);
    if (c.tick) {
      ASSERT_TRUE(parsed) << parsed.error().reason;
      EXPECT_EQ(parsed->update, c.tick->update);
      EXPECT_EQ(parsed->print, c.tick->print);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_FALSE(parsed.error().reason.empty());
      EXPECT_EQ(parsed.error().routine, c.routine);
    }
  }
}

TEST(IbkrRecords, StockContractAndCompanyDescription) {
  const tws::Contract c = stock_contract("brk b");
  EXPECT_EQ(c.symbol, "brk b");
  EXPECT_EQ(c.sec_type, "STK");
  EXPECT_EQ(c.exchange, "SMART");
  EXPECT_EQ(c.currency, "USD");
  EXPECT_EQ(c.primary_exchange, "");
  EXPECT_EQ(c.trading_class, "");
  tws::ContractDetails d;
  d.long_name = "BERKSHIRE HATHAWAY INC-CL B";
  d.industry = "Financial";
  d.category = "";
  EXPECT_EQ(contract_info_from_details(d), (ContractInfo{"BERKSHIRE HATHAWAY INC-CL B", "Financial", ""}));
}

}  // namespace
}  // namespace corvex
