// Incoming layouts: every version gate inside the supported range and every optional group of the
// open-order record, read back from payloads laid out as the protocol tables give them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tws/decode.h"
#include "tws/test_support.h"

namespace corvex::tws {
namespace {

using testing::join_fields;
using testing::wire;

// Returns the decoded record of kind T, or a default-constructed T after recording a failure. A
// bad decode then fails the test, but the caller's checks still run on plain values instead of
// dereferencing an error, an empty optional or the wrong variant.
template <class T>
T decoded_as(std::string_view payload, int version) {
  auto d = decode_message(payload, version);
  EXPECT_TRUE(d) << (d ? "" : d.error().reason);
  // The value is itself optional: an empty one means the id was skipped, which counts as a failure
  // for a test that expects a record.
  if (!d || !*d) {
    ADD_FAILURE() << "nothing decoded";
    return T{};
  }
  auto* v = std::get_if<T>(&**d);
  if (!v) {
    ADD_FAILURE() << "decoded as another kind";
    return T{};
  }
  return *v;
}

// The simple open order at 187 (130 fields; the status at 85), with the values a test looks for.
std::vector<std::string> open_order_fields() {
  // Fields not set below stay empty. The zeros at 70, 71, 72, 81 and 102 keep every counted or
  // flagged group absent, so each test grows this baseline by exactly the group it means to
  // exercise.
  std::vector<std::string> f(130);
  // Field 0 is the message id, in::kOpenOrder.
  f[0] = "5";
  f[1] = "42";  // order id
  f[2] = "265598";
  f[3] = "AAPL";
  f[4] = "STK";
  f[6] = "0";
  f[9] = "SMART";
  f[10] = "USD";
  f[11] = "AAPL";
  f[12] = "NMS";
  f[13] = "BUY";
  f[14] = "100";
  f[15] = "STP LMT";
  f[16] = "150.25";
  f[17] = "149.5";
  f[18] = "GTC";
  f[20] = "DU123456";
  f[22] = "0";
  f[23] = "ref-1";
  f[24] = "7";        // client id
  f[25] = "1234567";  // perm id
  f[26] = "1";        // outsideRth
  f[57] = "0";        // parent id
  f[70] = "0";        // combo legs
  f[71] = "0";
  f[72] = "0";
  f[81] = "0";
  f[85] = "Submitted";
  f[102] = "0";  // conditions
  return f;
}

// Each case adds one optional group, or reshapes the head for an older version, then checks fields
// on both sides of it down to the status near the end. A group read with the wrong length would
// shift the status away from "Submitted".
TEST(TwsDecode, OpenOrderFindsTheStatusBehindEveryOptionalGroup) {
  using Edit = std::function<void(std::vector<std::string>&)>;
  // insert_after(at, extra) places extra directly after index at, so every later field moves by
  // extra.size(). For example, inserting two fields after 71 moves the old field 72 to 74.
  auto insert_after = [](std::size_t at, std::vector<std::string> extra) {
    return [at, extra](std::vector<std::string>& f) { f.insert(f.begin() + at + 1, extra.begin(), extra.end()); };
  };
  struct Case {
    const char* name;
    int version;
    Edit edit;
  };
  const Case cases[] = {
      {"simple", 187, [](auto&) {}},
      {"delta-neutral order", 187,
       [&](auto& f) {
         // A non-empty delta-neutral order type at 61 makes eight more fields follow field 62.
         f[61] = "LMT";
         insert_after(62, {"1", "firm", "acct", "intent", "O", "0", "0", "loc"})(f);
       }},
      {"two combo legs", 187,
       [&](auto& f) {
         // A leg count of 2 is followed by two legs of eight fields each, sixteen inserted fields
         // in all.
         f[70] = "2";
         insert_after(70, {"1", "1", "BUY", "SMART", "0", "0", "", "-1", "2", "1", "SELL", "SMART", "0", "0", "", "-1"})(f);
       }},
      {"combo leg prices and routing params", 187,
       [&](auto& f) {
         // The routing count at 72 and its pair go in before the leg-price count at 71 is touched,
         // so index 72 still names the original field. Doing 71 first would push that field to 74.
         f[72] = "1";
         insert_after(72, {"NonGuaranteed", "1"})(f);
         f[71] = "2";
         insert_after(71, {"1.5", "2.5"})(f);
       }},
      {"scale order", 187,
       [&](auto& f) {
         // A scale price increment that is set brings seven more scale fields after it.
         f[75] = "0.05";
         insert_after(75, {"", "", "", "0", "", "", "0"})(f);
       }},
      {"hedge", 187,
       [&](auto& f) {
         // A non-empty hedge type brings one hedge parameter field.
         f[76] = "D";
         insert_after(76, {"0.5"})(f);
       }},
      {"delta-neutral contract", 187,
       [&](auto& f) {
         // A delta-neutral contract flag of 1 brings three contract fields.
         f[81] = "1";
         insert_after(81, {"1", "0.5", "100"})(f);
       }},
      {"algo with parameters", 187,
       [&](auto& f) {
         // A non-empty algo strategy is followed by a parameter count and that many tag/value
         // pairs, here one pair.
         f[82] = "Adaptive";
         insert_after(82, {"1", "adaptivePriority", "Normal"})(f);
       }},
      {"everything at once", 187,
       [&](auto& f) {
         // The edits run from the highest index down (82, 81, 76, 75, 70, then 61/62), so each
         // index still points at its baseline field when it is used.
         f[82] = "Vwap";
         insert_after(82, {"2", "a", "1", "b", "2"})(f);
         f[81] = "1";
         insert_after(81, {"1", "0.5", "100"})(f);
         f[76] = "F";
         insert_after(76, {"x"})(f);
         f[75] = "1";
         insert_after(75, {"", "", "", "0", "", "", "0"})(f);
         f[70] = "1";
         insert_after(70, {"1", "1", "BUY", "SMART", "0", "0", "", "-1"})(f);
         f[61] = "MKT";
         insert_after(62, {"1", "", "", "", "", "0", "0", ""})(f);
       }},
      // An unset scale increment (max double) adds nothing.
      {"unset scale increment", 187, [](auto& f) { f[75] = "1.7976931348623157E308"; }},
      // The old profile field sits after the allocation percentage; the model code came at 103;
      // a version number followed the message id until 145.
      {"with faProfile at 176", 176, [&](auto& f) { insert_after(33, {""})(f); }},
      {"with version number at 144", 144,
       [&](auto& f) {
         // The profile field goes in before the version number. Inserting after 0 first would move
         // the allocation field off index 33.
         insert_after(33, {""})(f);
         insert_after(0, {"34"})(f);
       }},
      {"without model code at 102", 102,
       [&](auto& f) {
         // Erasing field 34 before inserting after 33 makes the erase hit the baseline field at
         // 34, not the newly inserted empty one.
         f.erase(f.begin() + 34);
         insert_after(33, {""})(f);
         insert_after(0, {"34"})(f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = open_order_fields();
    c.edit(f);
    // Each case decodes with its own server version; the expected values are the same for all of
    // them.
    auto o = decoded_as<OpenOrder>(join_fields(f), c.version);
    EXPECT_EQ(o.order_id, 42);
    EXPECT_EQ(o.status, "Submitted");
    EXPECT_EQ(o.contract.symbol, "AAPL");
    EXPECT_EQ(o.contract.con_id, 265598);
    EXPECT_EQ(o.order.action, "BUY");
    EXPECT_EQ(o.order.total_quantity, 100);
    EXPECT_EQ(o.order.order_type, "STP LMT");
    EXPECT_EQ(o.order.lmt_price, 150.25);
    EXPECT_EQ(o.order.aux_price, 149.5);
    EXPECT_EQ(o.order.tif, "GTC");
    EXPECT_EQ(o.order.account, "DU123456");
    EXPECT_EQ(o.order.order_ref, "ref-1");
    EXPECT_EQ(o.client_id, 7);
    EXPECT_EQ(o.perm_id, 1234567);
    EXPECT_TRUE(o.order.outside_rth);
  }
}

// An empty limit price and an aux price of the maximum double both decode as no price at all.
TEST(TwsDecode, OpenOrderWithoutALimitPriceHasNone) {
  auto f = open_order_fields();
  f[15] = "MKT";
  f[16] = "";
  f[17] = "1.7976931348623157E308";
  auto o = decoded_as<OpenOrder>(join_fields(f), 187);
  EXPECT_EQ(o.order.lmt_price, std::nullopt);
  EXPECT_EQ(o.order.aux_price, std::nullopt);
}

// Each case must be refused with an error naming message 5 and giving a reason, instead of
// following a count or reading past the end.
TEST(TwsDecode, HostileCountsAndShortMessagesAreRefusedNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
  };
  // 4294967296 is 2^32, one past what a 32-bit order id can hold. "lots" is not a number, and a
  // count of one billion or -1 cannot be followed.
  const Case cases[] = {
      {"combo leg count far beyond the message", [](auto& f) { f[70] = "1000000000"; }},
      {"negative count", [](auto& f) { f[71] = "-1"; }},
      {"algo parameter count too large", [](auto& f) {
         // The count is inserted at 83, right after the non-empty strategy, so 99999 pairs are
         // claimed where the message holds far fewer fields.
         f[82] = "Adaptive";
         f.insert(f.begin() + 83, "99999");
       }},
      {"cut before the status", [](auto& f) { f.resize(80); }},
      {"order id beyond 32 bits", [](auto& f) { f[1] = "4294967296"; }},
      {"quantity that is no number", [](auto& f) { f[14] = "lots"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = open_order_fields();
    c.edit(f);
    auto d = decode_message(join_fields(f), 187);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().msg_id, 5);
    EXPECT_FALSE(d.error().reason.empty());
  }
  // A message id that is not a number fails the whole decode.
  auto bad = decode_message(wire("x5|1|"), 187);
  ASSERT_FALSE(bad);
  // Ids this client does not read are skipped whole.
  auto skipped = decode_message(wire("21|6|1|10|0.2|"), 187);
  ASSERT_TRUE(skipped);
  // The outer expected succeeds while the optional inside it stays empty.
  EXPECT_FALSE(*skipped);
}

// At 131 no version field follows the id and the market cap price ends the message. At 130 a
// version (6) follows the id and no cap price comes, so mkt_cap_price stays empty.
TEST(TwsDecode, OrderStatusAndErrorsFollowTheirGates) {
  auto s131 = decoded_as<OrderStatus>(wire("3|17|Filled|100|0|101.25|555|0|101.25|7|locate|0|"), 131);
  EXPECT_EQ(s131.order_id, 17);
  EXPECT_EQ(s131.status, "Filled");
  EXPECT_EQ(s131.filled, 100);
  EXPECT_EQ(s131.avg_fill_price, 101.25);
  EXPECT_EQ(s131.why_held, "locate");
  EXPECT_EQ(s131.mkt_cap_price, 0.0);
  auto s130 = decoded_as<OrderStatus>(wire("3|6|17|PendingCancel|0|100|0|555|0|0|7||"), 130);
  EXPECT_EQ(s130.order_id, 17);
  EXPECT_EQ(s130.status, "PendingCancel");
  EXPECT_EQ(s130.remaining, 100);
  EXPECT_EQ(s130.mkt_cap_price, std::nullopt);

  auto e166 = decoded_as<TwsError>(wire("4|2|17|201|Order rejected - caf\\u00e9|{\"8230\":1}|"), 166);
  EXPECT_EQ(e166.id, 17);
  EXPECT_EQ(e166.code, 201);
  EXPECT_EQ(e166.message, "Order rejected - caf\xC3\xA9");
  EXPECT_EQ(e166.advanced_json, "{\"8230\":1}");
  EXPECT_EQ(e166.text(), "TWS error 201: Order rejected - caf\xC3\xA9");
  // At 165 the message ends after the text; id -1 with code 2104 counts as a notice.
  auto e165 = decoded_as<TwsError>(wire("4|2|-1|2104|Market data farm connection is OK:usfarm|"), 165);
  EXPECT_EQ(e165.id, -1);
  EXPECT_TRUE(e165.is_notice());
}

TEST(TwsDecode, ContractDetailsAcrossTheirGates) {
  // 187: no version, the last trade date after the contract month.
  const std::string at187 =
      "10|8|AAPL|STK||20260116|0||SMART|USD|AAPL|NMS|NMS|265598|0.01||ACTIVETIM,AD|SMART,NASDAQ|1|0|APPLE INC|"
      "NASDAQ||Technology|Computers|Computers|US/Eastern|20260812:0400-20260812:2000;20260813:CLOSED;|"
      "20260812:0930-20260812:1600|";
  auto d = decoded_as<ContractDetails>(wire(at187), 187);
  // 163: a version number (then the request id), no last trade date, the size multiplier.
  const std::string at163 =
      "10|8|8|AAPL|STK||0||SMART|USD|AAPL|NMS|NMS|265598|0.01|1||ACTIVETIM,AD|SMART,NASDAQ|1|0|APPLE INC|"
      "NASDAQ||Technology|Computers|Computers|US/Eastern|20260812:0400-20260812:2000;20260813:CLOSED;|"
      "20260812:0930-20260812:1600|";
  auto old = decoded_as<ContractDetails>(wire(at163), 163);
  // Both layouts must give the same record. The trading hours are split at ';', and the empty
  // piece after the trailing ';' is dropped.
  for (const auto* x : {&d, &old}) {
    EXPECT_EQ(x->req_id, 8);
    EXPECT_EQ(x->contract.symbol, "AAPL");
    EXPECT_EQ(x->contract.con_id, 265598);
    EXPECT_EQ(x->contract.exchange, "SMART");
    EXPECT_EQ(x->contract.primary_exchange, "NASDAQ");
    EXPECT_EQ(x->min_tick, 0.01);
    EXPECT_EQ(x->long_name, "APPLE INC");
    EXPECT_EQ(x->industry, "Technology");
    EXPECT_EQ(x->category, "Computers");
    EXPECT_EQ(x->trading_hours, (std::vector<std::string>{"20260812:0400-20260812:2000", "20260813:CLOSED"}));
  }
  auto end = decoded_as<ContractDetailsEnd>(wire("52|1|8|"), 187);
  EXPECT_EQ(end.req_id, 8);
}

TEST(TwsDecode, AccountMessagesAndTheirVersionFields) {
  // Message version 3 carries the trading class before the position. Version 1 has neither the
  // trading class nor the average cost, which then reads 0.
  auto p3 = decoded_as<PositionData>(wire("61|3|DU1|42|XYZ|STK||0|||SMART|USD|XYZ|NMS|-100|10.5|"), 187);
  EXPECT_EQ(p3.account, "DU1");
  EXPECT_EQ(p3.contract.con_id, 42);
  EXPECT_EQ(p3.contract.trading_class, "NMS");
  EXPECT_EQ(p3.position, -100);
  EXPECT_EQ(p3.avg_cost, 10.5);
  auto p1 = decoded_as<PositionData>(wire("61|1|DU1|42|XYZ|STK||0|||SMART|USD|XYZ|0.5|"), 187);
  EXPECT_EQ(p1.position, 0.5);
  EXPECT_EQ(p1.avg_cost, 0);
  // An empty position field becomes NaN, not 0.
  auto unset = decoded_as<PositionData>(wire("61|3|DU1|42|XYZ|STK||0|||SMART|USD|XYZ|NMS||10|"), 187);
  EXPECT_TRUE(std::isnan(unset.position));

  // The account value is kept as its text, not parsed.
  auto row = decoded_as<AccountSummaryRow>(wire("63|1|9|DU1|NetLiquidation|100000.5|USD|"), 187);
  EXPECT_EQ(row.req_id, 9);
  EXPECT_EQ(row.tag, "NetLiquidation");
  EXPECT_EQ(row.value, "100000.5");

  struct PnlCase {
    int version;
    std::string payload;
    std::optional<double> unrealized, realized;
  };
  // At 128 only the daily figure is read, at 134 the unrealized one as well, and at 187 the
  // realized one too. In that last field the maximum double means none.
  const PnlCase pnls[] = {{128, "94|4|12.5|", std::nullopt, std::nullopt},
                          {134, "94|4|12.5|3|", 3.0, std::nullopt},
                          {187, "94|4|12.5|3|1.7976931348623157E308|", 3.0, std::nullopt},
                          {187, "94|4|12.5|3|-2|", 3.0, -2.0}};
  for (const auto& c : pnls) {
    SCOPED_TRACE(c.payload);
    auto p = decoded_as<PnlUpdate>(wire(c.payload), c.version);
    EXPECT_EQ(p.req_id, 4);
    EXPECT_EQ(p.daily_pnl, 12.5);
    EXPECT_EQ(p.unrealized_pnl, c.unrealized);
    EXPECT_EQ(p.realized_pnl, c.realized);
  }
  // Empty entries, both between commas and after the final comma, are dropped.
  EXPECT_EQ(decoded_as<ManagedAccounts>(wire("15|1|DU1,,DU2,|"), 187).accounts,
            (std::vector<std::string>{"DU1", "DU2"}));
}

TEST(TwsDecode, SymbolSamplesWithAndWithoutDescriptions) {
  // At 176 each description ends with its text and one further field (e1, e2). The 2 after USD
  // counts the derivative types OPT and WAR.
  auto at176 = decoded_as<SymbolSamples>(
      wire("79|11|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|WAR|Apple Inc|e1|38708077|AAPL|STK|MEXI|MXN|0|APPLE INC|e2|"), 176);
  ASSERT_EQ(at176.descriptions.size(), 2u);
  EXPECT_EQ(at176.req_id, 11);
  EXPECT_EQ(at176.descriptions[0].contract.description, "Apple Inc");
  EXPECT_EQ(at176.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
  EXPECT_EQ(at176.descriptions[1].contract.currency, "MXN");
  // At 175 those two trailing fields are absent and the description stays empty.
  auto at175 = decoded_as<SymbolSamples>(wire("79|11|1|265598|AAPL|STK|NASDAQ|USD|0|"), 175);
  ASSERT_EQ(at175.descriptions.size(), 1u);
  EXPECT_EQ(at175.descriptions[0].contract.description, "");
  // A count the message cannot hold names its request, so the request can be told.
  auto bad = decode_message(wire("79|11|5|265598|AAPL|STK|NASDAQ|USD|0|"), 175);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().req_id, 11);
}

TEST(TwsDecode, MarketDataMessages) {
  // Level-2 depth at 146 ends with the smart-depth flag. At 145 that flag is absent and reads
  // false, while the other fields keep their places.
  auto l2 = decoded_as<DepthUpdate>(wire("13|1|6|3|ARCA|0|1|150.25|200|1|"), 146);
  EXPECT_TRUE(l2.level2);
  EXPECT_EQ(l2.req_id, 6);
  EXPECT_EQ(l2.position, 3);
  EXPECT_EQ(l2.market_maker, "ARCA");
  EXPECT_EQ(l2.side, 1);
  EXPECT_EQ(l2.size, 200);
  EXPECT_TRUE(l2.is_smart_depth);
  auto l2old = decoded_as<DepthUpdate>(wire("13|1|6|3|ARCA|2|0|150.25|200|"), 145);
  EXPECT_FALSE(l2old.is_smart_depth);
  EXPECT_EQ(l2old.operation, 2);
  // Plain depth (id 12) has no market-maker field, and its size may be fractional.
  auto plain = decoded_as<DepthUpdate>(wire("12|1|6|0|1|1|150.5|12.7|"), 187);
  EXPECT_FALSE(plain.level2);
  EXPECT_EQ(plain.market_maker, "");
  EXPECT_EQ(plain.size, 12.7);

  // The tick-by-tick layout follows the tick type. Type 2 ends with exchange and conditions, with
  // the leading space kept; type 3 carries bid, ask and both sizes; type 4 carries only the mid
  // point.
  auto last = decoded_as<TickByTick>(wire("99|7|2|1700000000|150.25|100|2|NYSE| I|"), 187);
  EXPECT_EQ(last.tick_type, 2);
  EXPECT_EQ(last.time, 1700000000);
  EXPECT_EQ(last.price, 150.25);
  EXPECT_EQ(last.exchange, "NYSE");
  EXPECT_EQ(last.special_conditions, " I");
  auto bidask = decoded_as<TickByTick>(wire("99|7|3|1700000000|150|150.5|10|20|0|"), 187);
  EXPECT_EQ(bidask.ask_size, 20);
  auto mid = decoded_as<TickByTick>(wire("99|7|4|1700000000|150.25|"), 187);
  EXPECT_EQ(mid.mid_point, 150.25);

  // A string tick keeps its ';'-separated value whole.
  auto rtv = decoded_as<TickString>(wire("46|6|5|48|701.28;1;1348075471534;67854;701.46918464;true|"), 187);
  EXPECT_EQ(rtv.tick_type, 48);
  EXPECT_EQ(rtv.value, "701.28;1;1348075471534;67854;701.46918464;true");
  auto volume = decoded_as<TickSize>(wire("2|6|5|8|2.5|"), 187);
  EXPECT_EQ(volume.size, 2.5);
  // A price of -1 passes through as -1 rather than being treated as missing.
  auto price = decoded_as<TickPrice>(wire("1|6|5|1|-1|0|0|"), 187);
  EXPECT_EQ(price.price, -1);
}

}  // namespace
}  // namespace corvex::tws
