// Request layouts against the protocol's verified field lists, and the version gates of the two
// requests whose layout moves most: PLACE_ORDER and CANCEL_ORDER.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tws/encode.h"
#include "tws/test_support.h"
#include "tws/wire.h"

namespace corvex::tws {
namespace {

using testing::shown;

// con_id and strike stay 0, and the other contract texts stay empty, so each layout below shows
// "0" or an empty field in those places.
Contract aapl() {
  Contract c;
  c.symbol = "AAPL";
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.primary_exchange = "NASDAQ";
  c.currency = "USD";
  return c;
}

// Every field ends in a NUL, as FieldWriter::raw writes them, so the count equals the number of
// NULs: "3\0\0" gives {"3", ""}.
std::vector<std::string> fields_of(const std::string& payload) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < payload.size()) {
    auto end = payload.find('\0', start);
    out.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(TwsEncode, RequestsMatchTheVerifiedLayouts) {
  // The strike goes out as "0" where the reference capture shows "0.0": TWS reads both.
  struct Case {
    const char* name;
    Payload payload;
    const char* expected;
  };
  const Contract c = aapl();
  // bare has no primary exchange, so the older depth layout is exercised, and so the smart-depth
  // refusal test can fail only on its own gate.
  Contract bare = c;
  bare.primary_exchange.clear();
  // Every expected string ends in '|', because the last field carries a NUL too. Cases are at
  // version 187 unless their name gives another.
  const Case cases[] = {
      {"market data", encode_req_mkt_data(187, 5, c, "233", false), "1|11|5|0|AAPL|STK||0|||SMART|NASDAQ|USD|||0|233|0|0||"},
      {"cancel market data", encode_cancel_mkt_data(5), "2|2|5|"},
      {"market depth", encode_req_mkt_depth(187, 6, c, 10, true), "10|5|6|0|AAPL|STK||0|||SMART|NASDAQ|USD|||10|1||"},
      {"cancel depth", encode_cancel_mkt_depth(187, 6, true), "11|1|6|1|"},
      {"tick by tick", encode_req_tick_by_tick(187, 7, c, "AllLast", 0, false),
       "97|7|0|AAPL|STK||0|||SMART|NASDAQ|USD|||AllLast|0|0|"},
      {"cancel tick by tick", encode_cancel_tick_by_tick(7), "98|7|"},
      {"contract data", encode_req_contract_data(187, 8, c), "9|8|8|0|AAPL|STK||0|||SMART|NASDAQ|USD|||0||||"},
      {"matching symbols", encode_req_matching_symbols(187, 11, "AAP"), "81|11|AAP|"},
      {"pnl", encode_req_pnl(187, 10, "DU123456", ""), "92|10|DU123456||"},
      {"cancel pnl", encode_cancel_pnl(10), "93|10|"},
      {"account summary", encode_req_account_summary(3, "All", "NetLiquidation,$LEDGER:ALL"),
       "62|1|3|All|NetLiquidation,$LEDGER:ALL|"},
      {"cancel account summary", encode_cancel_account_summary(3), "63|1|3|"},
      {"positions", encode_req_positions(), "61|1|"},
      {"cancel positions", encode_cancel_positions(), "64|1|"},
      {"all open orders", encode_req_all_open_orders(), "16|1|"},
      {"current time", encode_req_current_time(), "49|1|"},
      {"cancel order", encode_cancel_order(187, 1001, ""), "4|1|1001||||2147483647|"},
      {"cancel order at 169", encode_cancel_order(169, 1001, ""), "4|1|1001||"},
      {"cancel order at 168", encode_cancel_order(168, 1001, ""), "4|1|1001|"},
      // Older servers: depth without the primary exchange and the smart flag, tick-by-tick
      // without the count and ignore-size pair, contract data without the issuer id.
      {"depth at 145", encode_req_mkt_depth(145, 6, bare, 10, false), "10|5|6|0|AAPL|STK||0|||SMART|USD|||10||"},
      {"cancel depth at 145", encode_cancel_mkt_depth(145, 6, false), "11|1|6|"},
      {"tick by tick at 139", encode_req_tick_by_tick(139, 7, c, "AllLast", 0, false),
       "97|7|0|AAPL|STK||0|||SMART|NASDAQ|USD|||AllLast|"},
      {"contract data at 175", encode_req_contract_data(175, 8, c), "9|8|8|0|AAPL|STK||0|||SMART|NASDAQ|USD|||0|||"},
      {"market data at 113", encode_req_mkt_data(113, 5, c, "233", false),
       "1|11|5|0|AAPL|STK||0|||SMART|NASDAQ|USD|||0|233|0||"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The ASSERT comes before the dereference, and the error text is printed if encoding was
    // refused.
    ASSERT_TRUE(k.payload) << k.payload.error().text();
    EXPECT_EQ(shown(*k.payload), k.expected);
  }
}

TEST(TwsEncode, RefusesWhatTheServerVersionCannotCarry) {
  const Contract c = aapl();
  Contract bare = c;
  bare.primary_exchange.clear();
  Order fractional;
  fractional.total_quantity = 0.5;
  struct Case {
    const char* name;
    Payload payload;
  };
  // Each case sits one version below a gate. Tick-by-tick at 139 passes with a count of 0 in the
  // layout test and is refused here with 5, so the count is what needs 140.
  const Case cases[] = {
      {"pnl below 127", encode_req_pnl(126, 1, "DU1", "")},
      {"symbol search below 108", encode_req_matching_symbols(107, 1, "A")},
      {"tick-by-tick below 137", encode_req_tick_by_tick(136, 1, c, "AllLast", 0, false)},
      {"historical ticks below 140", encode_req_tick_by_tick(139, 1, c, "AllLast", 5, false)},
      {"smart depth below 146", encode_req_mkt_depth(145, 1, bare, 10, true)},
      {"depth primary exchange below 149", encode_req_mkt_depth(148, 1, c, 10, true)},
      {"fractional shares below 101", encode_place_order(100, 1, c, fractional)},
      {"manual cancel time below 169", encode_cancel_order(168, 1, "20260101 10:00:00")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.payload);
    // Checking the wording means a refusal for another reason, such as an unsendable text, does
    // not pass as a version refusal.
    EXPECT_NE(k.payload.error().text().find("does not support"), std::string::npos) << k.payload.error().text();
  }
}

// Spans are inclusive, and together they cover every version from 111 to 187. The count is not
// monotonic: it falls from 115 to 114 at 177.
TEST(TwsEncode, PlaceOrderHasTheVerifiedFieldCountAtEveryGate) {
  struct Span {
    int from, to;
    std::size_t fields;
  };
  // Counts of the same simple LMT order, verified with the official client.
  const Span spans[] = {{111, 137, 103}, {138, 138, 105}, {139, 140, 107}, {141, 147, 108}, {148, 150, 109},
                        {151, 157, 110}, {158, 159, 111}, {160, 161, 112}, {162, 165, 113}, {166, 168, 114},
                        {169, 176, 115}, {177, 182, 114}, {183, 183, 115}, {184, 186, 116}, {187, 187, 118}};
  // Every other order field keeps its default: BUY, LMT and DAY.
  Order o;
  o.total_quantity = 100;
  o.lmt_price = 150.25;
  for (const auto& s : spans)
    for (int v = s.from; v <= s.to; ++v) {
      auto p = encode_place_order(v, 1001, aapl(), o);
      ASSERT_TRUE(p) << v;
      EXPECT_EQ(fields_of(*p).size(), s.fields) << "server version " << v;
    }
}

TEST(TwsEncode, PlaceOrderPutsEachValueInItsField) {
  Order o;
  o.action = "SELL";
  o.total_quantity = 12.5;
  o.order_type = "LMT";
  o.lmt_price = 150.25;
  o.tif = "GTC";
  o.account = "DU123456";
  o.outside_rth = true;
  auto f = fields_of(*encode_place_order(187, 1001, aapl(), o));
  ASSERT_EQ(f.size(), 118u);
  // Pairs of field index and expected text, for the order written at version 187.
  const std::pair<std::size_t, std::string> at[] = {
      {0, "3"},          {1, "1001"},  {3, "AAPL"}, {4, "STK"},   {9, "SMART"}, {10, "NASDAQ"}, {11, "USD"},
      {16, "SELL"},      {17, "12.5"}, {18, "LMT"}, {19, "150.25"}, {20, ""},  {21, "GTC"},    {23, "DU123456"},
      {24, ""},          {25, "0"},    {27, "1"},   {33, "1"},     {34, "0"},   {45, "-1"},     {50, ""},
      {89, "0"},         {91, ""},     {96, "0"},   {108, ""},     {116, ""},   {117, "2147483647"}};
  for (const auto& [i, v] : at) EXPECT_EQ(f[i], v) << "field " << i;

  // A market order leaves the limit price empty; the old layout has a version and an "O".
  o.order_type = "MKT";
  o.lmt_price.reset();
  // At 144 the order id moves to index 2 after the "45" at index 1, so the order type appears at
  // 19 rather than 18.
  auto old = fields_of(*encode_place_order(144, 7, aapl(), o));
  EXPECT_EQ(old[1], "45");
  EXPECT_EQ(old[2], "7");
  EXPECT_EQ(old[19], "MKT");
  EXPECT_EQ(old[20], "");
  EXPECT_EQ(old[25], "O");
  // Below 101 the quantity is a whole number.
  o.total_quantity = 300;
  // The quantity field is still index 18 at version 100, and 300 is written with no decimal point.
  EXPECT_EQ(fields_of(*encode_place_order(100, 7, aapl(), o))[18], "300");
}

TEST(TwsEncode, PlaceOrderRefusesValuesThatWouldCorruptTheRequest) {
  Order o;
  // NaN, negative infinity and an embedded NUL must each make the whole payload fail, not just
  // produce an empty field.
  o.total_quantity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encode_place_order(187, 1, aapl(), o));
  o.total_quantity = 1;
  o.lmt_price = std::numeric_limits<double>::infinity() * -1;
  EXPECT_FALSE(encode_place_order(187, 1, aapl(), o));
  o.lmt_price = 1;
  Contract c = aapl();
  // The length argument keeps the NUL; a plain literal would stop the string at "AA".
  c.symbol = std::string("AA\0PL", 5);
  EXPECT_FALSE(encode_place_order(187, 1, c, o));
  c.symbol = "AAPL";
  o.account = "DU1\n";  // a layout character is printable enough for TWS
  EXPECT_TRUE(encode_place_order(187, 1, c, o));
}

}  // namespace
}  // namespace corvex::tws
