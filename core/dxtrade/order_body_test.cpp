// The bodies and ids of the DXtrade order operations, checked byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "core/dxtrade/order_body.h"

namespace corvex::dxtrade {
namespace {

// A market buy of 100 with every optional input absent; each case below edits one field of a fresh
// copy.
OrderBodyInput base_order() {
  OrderBodyInput in;
  in.account_id = "ACC-1";
  in.symbol = "AAPL";
  in.side = "BUY";
  in.order_type = "MARKET";
  in.quantity = 100;
  in.time_in_force = "DAY";
  in.request_id = "gwt-uid-1234-T";
  return in;
}

// The first case pins the whole body. Each other case checks a substring, so it fixes a value
// together with its neighbouring keys and thus the byte order around it.
TEST(OrderBody, FieldsFollowTheirRules) {
  struct Case {
    const char* name;
    void (*edit)(OrderBodyInput&);
    const char* expect;
  };
  const Case cases[] = {
      {"plain market buy", [](OrderBodyInput&) {},
       R"({"accountId":"ACC-1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
      {"sell turns negative", [](OrderBodyInput& o) { o.side = "SELL"; }, R"("quantity":-100,)"},
      {"buy of a negative quantity turns positive", [](OrderBodyInput& o) { o.quantity = -100; }, R"("quantity":100,)"},
      {"lower-case sell is not SELL", [](OrderBodyInput& o) { o.side = "sell"; }, R"("quantity":100,)"},
      {"fractional sell", [](OrderBodyInput& o) { o.side = "SELL"; o.quantity = 2.5; }, R"("quantity":-2.5,)"},
      {"zero is a float", [](OrderBodyInput& o) { o.quantity = 0; }, R"("quantity":0.0,)"},
      {"zero sell keeps its sign", [](OrderBodyInput& o) { o.side = "SELL"; o.quantity = 0; }, R"("quantity":-0.0,)"},
      {"NaN is null", [](OrderBodyInput& o) { o.quantity = std::nan(""); }, R"("quantity":null,)"},
      {"huge saturates", [](OrderBodyInput& o) { o.quantity = 1e30; }, R"("quantity":9223372036854775807,)"},
      {"market ignores both prices",
       [](OrderBodyInput& o) { o.limit_price = 10; o.stop_price = 9; },
       R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce")"},
      {"limit without a price sends none", [](OrderBodyInput& o) { o.order_type = "LIMIT"; },
       R"(}],"orderSide":"BUY","orderType":"LIMIT")"},
      {"limit price keeps a fraction", [](OrderBodyInput& o) { o.order_type = "LIMIT"; o.limit_price = 100; },
       R"(}],"limitPrice":100.0,"orderSide")"},
      {"stop limit sends both",
       [](OrderBodyInput& o) { o.order_type = "STOP_LIMIT"; o.limit_price = 10.25; o.stop_price = 10; },
       R"("limitPrice":10.25,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","stopPrice":10.0,"timeInForce")"},
      {"stop market sends only the stop",
       [](OrderBodyInput& o) { o.order_type = "STOP_MARKET"; o.limit_price = 10.25; o.stop_price = 10; },
       R"(}],"orderSide":"BUY","orderType":"STOP_MARKET","quantity":100,"requestId":"gwt-uid-1234-T","stopPrice":10.0,)"},
      {"route", [](OrderBodyInput& o) { o.route = "ARCA"; },
       R"({"accountId":"ACC-1","additionalParameters":{"DXBRO_ROUTING":"ARCA"},"legs")"},
      {"no account", [](OrderBodyInput& o) { o.account_id = ""; }, R"({"accountId":"","legs")"},
      {"closing effect", [](OrderBodyInput& o) { o.position_effect = "CLOSING"; }, R"("positionEffect":"CLOSING")"},
      {"instrument id", [](OrderBodyInput& o) { o.instrument_id = "12345"; },
       R"([{"instrumentId":12345,"positionEffect")"},
      {"instrument id with plus", [](OrderBodyInput& o) { o.instrument_id = "+7"; }, R"([{"instrumentId":7,)"},
      {"text escapes", [](OrderBodyInput& o) { o.symbol = "A\"B"; }, R"("symbol":"A\"B"})"},
  };
  // A fresh base per case keeps one edit from leaking into the next.
  for (const auto& c : cases) {
    OrderBodyInput in = base_order();
    c.edit(in);
    const std::string body = order_body_json(in);
    EXPECT_NE(body.find(c.expect), std::string::npos) << c.name << "\n" << body;
  }
}

// Empty, sign-only and non-digit texts, embedded or leading spaces, and values one past either
// int64 bound all leave instrumentId out of the body instead of failing it.
TEST(OrderBody, InstrumentIdsThatAreNotIntegersAreLeftOut) {
  for (const char* text : {"", "-", "+", "12a", "1 2", "9223372036854775808", "-9223372036854775809", " 12"}) {
    OrderBodyInput in = base_order();
    in.instrument_id = text;
    EXPECT_EQ(order_body_json(in).find("instrumentId"), std::string::npos) << text;
  }
  // The exact bounds still parse; the minimum does so only because digits accumulate as a negative
  // number.
  EXPECT_EQ(parse_instrument_id("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_instrument_id("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_instrument_id("-12"), -12);
}

// Compared whole, since both key order and the omitted accountId matter.
TEST(OrderBody, ClosePositionBodyKeepsItsFieldOrder) {
  EXPECT_EQ(close_position_body_json(std::string("ACC-1"), "P-9", "AAPL", "gwt-uid-1000-x"),
            R"({"positionKey":{"accountId":"ACC-1","positionCode":"P-9","symbol":"AAPL"},"requestId":"gwt-uid-1000-x"})");
  EXPECT_EQ(close_position_body_json(std::nullopt, "P-9", "AAPL", "r"),
            R"({"positionKey":{"positionCode":"P-9","symbol":"AAPL"},"requestId":"r"})");
}

// Checks the text shape, the version nibble 4 and a variant nibble of 8 to b, and that request
// numbers stay within 1000..9999.
TEST(OrderBody, RequestIdsComeFromFreshUuids) {
  const std::regex uuid_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<int> numbers;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = random_uuid();
    EXPECT_TRUE(std::regex_match(u.text(), uuid_form)) << u.text();
    const int n = request_number(u);
    EXPECT_GE(n, 1000);
    EXPECT_LE(n, 9999);
    numbers.insert(n);
  }
  EXPECT_GT(numbers.size(), 150u);  // drawn at random, so rarely the same
  // The 128-bit value read big-endian: 2^120 mod 9000 + 1000.
  Uuid top{};
  // Setting only the top byte makes the 128-bit value 2^120.
  top.bytes[0] = 1;
  unsigned expect = 1;
  // Doubling 120 times modulo 9000 gives 2^120 mod 9000 without big integers.
  for (int i = 0; i < 120; ++i) expect = expect * 2 % 9000;
  EXPECT_EQ(request_number(top), static_cast<int>(expect) + 1000);
  // The id is a plain concatenation of prefix, number and suffix.
  EXPECT_EQ(request_id(4321, "abc"), "gwt-uid-4321-abc");
}

}  // namespace
}  // namespace corvex::dxtrade
