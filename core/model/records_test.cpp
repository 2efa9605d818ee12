/*
 * Tests the JSON writing and reading of the trading records and the epoch formatter. The writing
 * tests compare whole texts or fragments from serialize_order and the other writers. The reading
 * tests run a parameterised table of order texts through read_order_json, checking a fragment of
 * the re-serialised order on success and a fragment of the error on failure. Further tests cover
 * the nesting limit, a write-then-read round trip, the stricter readers of positions, instruments
 * and account metrics, list reading and the UTC formatter.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/record.h"
#include "core/model/records.h"
#include "core/model/records_json.h"

namespace corvex {
namespace {

using ::testing::HasSubstr;

// Every order field is written as null, in the order the writer emits them; instruments,
// createdTime, modifiedTime and lastFillTime never appear.
constexpr const char* kEmptyOrder =
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,)"
    R"("legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
    R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
    R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null})";

TEST(RecordWriting, EmptyOrderHasExactly24NullKeysAndNeverTheReadOnlyFields) {
  EXPECT_EQ(serialize_order(Order{}), kEmptyOrder);
  Order o;
  o.instruments = nlohmann::json::object({{"a", 1}});
  // Setting the fields the writer leaves out must change neither the text nor the 24-key count.
  o.createdTime = 1;
  o.modifiedTime = 2;
  o.lastFillTime = 3;
  EXPECT_EQ(serialize_order(o), kEmptyOrder);
  EXPECT_EQ(order_to_value(o).size(), 24u);
}

TEST(RecordWriting, NumbersTextAndNesting) {
  Order o;
  o.orderId = "A\"1";
  o.quantity = 100;
  // NaN and infinity have no JSON number form and are written as null, while the quantity 100
  // comes out as 100.0.
  o.averagePrice = std::nan("");
  o.limitPrice = std::numeric_limits<double>::infinity();
  o.version = -3;
  o.finalStatus = false;
  o.legs = std::vector<OrderLeg>{};
  std::string text = serialize_order(o);
  EXPECT_THAT(text, HasSubstr(R"("orderId":"A\"1")"));
  EXPECT_THAT(text, HasSubstr(R"("quantity":100.0,"limitPrice":null,"averagePrice":null)"));
  EXPECT_THAT(text, HasSubstr(R"("version":-3)"));
  EXPECT_THAT(text, HasSubstr(R"("finalStatus":false)"));
  EXPECT_THAT(text, HasSubstr(R"("legs":[])"));

  Position p;
  p.positionKey = PositionKey{"7", "PC1"};
  // The free JSON value comes out with its keys sorted, a before b, whatever order the parsed text
  // had.
  p.takeProfit = nlohmann::json::parse(R"({"b":2,"a":[1,"x"]})");
  EXPECT_EQ(json::to_json_text(p),
            R"({"uid":null,"accountId":null,"positionKey":{"instrumentId":"7","positionCode":"PC1"},"quantity":null,)"
            R"("cost":null,"costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,)"
            R"("userLogin":null,"takeProfit":{"a":[1,"x"],"b":2},"stopLoss":null,"symbol":null})");

  // The fields are given by position; the enumerated status is written as the text EXPIRED and the
  // empty quote as null.
  ShortLocateRequest r{"L1", "XYZ", 100, "ETB", ShortLocateStatus::Expired, std::nullopt, "2024-01-01T00:00:00Z"};
  EXPECT_EQ(serialize_short_locate_request(r),
            R"({"id":"L1","symbol":"XYZ","requestedQuantity":100,"destination":"ETB","status":"EXPIRED",)"
            R"("quote":null,"createdAt":"2024-01-01T00:00:00Z"})");
  r.quote = ShortLocateQuote{50, 0.01, 0.5, "2024-01-01T00:05:00Z"};
  EXPECT_THAT(serialize_short_locate_request(r),
              HasSubstr(R"("quote":{"availableQuantity":50,"ratePerShare":0.01,"totalCost":0.5,)"
                        R"("expiresAt":"2024-01-01T00:05:00Z"})"));

  Account a{"A1", std::nullopt, true, std::nullopt, std::vector<std::string>{"STOCK"}, "USD"};
  EXPECT_EQ(serialize_account(a),
            R"({"id":"A1","accountCode":null,"paperMoney":true,"cashType":null,"tradeAssetTypes":["STOCK"],)"
            R"("currency":"USD"})");
}

// The dynamic value from order_to_value lists its keys in byte order, unlike the fixed field order
// of serialize_order, so account comes first and version last.
TEST(RecordWriting, DynamicValueListsKeysInByteOrder) {
  Order o;
  o.account = "A";
  std::string dumped = json::dump_value(order_to_value(o));
  EXPECT_EQ(dumped.rfind(R"({"account":"A","actionCode":null,"averagePrice":null,"clientOrderId":null,)", 0), 0u);
  EXPECT_THAT(dumped, HasSubstr(R"("type":null,"version":null})"));
}

// Reading: one table over every field kind, both forms and the failure rules.
struct OrderCase {
  const char* name;
  const char* text;
  const char* expect;  // the re-serialised order's fragment, or the error fragment
  // Decides whether expect is matched against the re-serialised order or against the error text.
  bool ok;
};

class OrderReading : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderReading, ReadsOrFails) {
  const auto& c = GetParam();
  auto r = read_order_json(c.text);
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(serialize_order(*r), HasSubstr(c.expect));
  } else {
    // The streamed message is evaluated only when the assertion fails, that is when r holds an
    // order, so the dereference is then valid.
    ASSERT_FALSE(r.has_value()) << serialize_order(*r);
    EXPECT_THAT(r.error(), HasSubstr(c.expect));
  }
}

// Order ids accept any JSON value and keep it as text: 12345 becomes "12345", true becomes "true",
// 5.0 keeps its fraction, and an object is rewritten with sorted keys and 2.50 as 2.5. The string
// NaN in a floating field reads as absent, integers must fit i64, and texts and booleans must be
// of their own kind. Repeated known fields are refused, repeated unknown keys are skipped, and the
// array form fills the fields by position.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OrderReading,
    ::testing::Values(
        OrderCase{"NumericIdNanQuantityIntegerPrice", R"({"orderId":12345,"quantity":"NaN","limitPrice":10})",
                  R"("orderId":"12345")", true},
        OrderCase{"NanQuantityIsAbsent", R"({"quantity":"NaN","limitPrice":10})", R"("quantity":null,"limitPrice":10.0)",
                  true},
        OrderCase{"IdTrue", R"({"orderId":true})", R"("orderId":"true")", true},
        OrderCase{"IdNull", R"({"orderId":null})", R"("orderId":null)", true},
        OrderCase{"IdObject", R"({"orderId":{"b":1, "a": [2.50]}})", R"("orderId":"{\"a\":[2.5],\"b\":1}")", true},
        OrderCase{"IdFloat", R"({"orderChainId":5.0})", R"("orderChainId":"5.0")", true},
        OrderCase{"NegativeVersion", R"({"version":-3})", R"("version":-3)", true},
        OrderCase{"FractionalVersion", R"({"version":1.5})", "invalid type: floating point `1.5`, expected i64", false},
        OrderCase{"HugeVersion", R"({"version":9223372036854775808})", "expected i64", false},
        OrderCase{"TextAsNumber", R"({"status":5})", "invalid type: integer `5`, expected a string", false},
        OrderCase{"BoolAsText", R"({"finalStatus":"yes"})", "expected a boolean", false},
        OrderCase{"UnknownKeySkipped", R"({"zzz":{"deep":[1,2,3]},"status":"OPEN"})", R"("status":"OPEN")", true},
        OrderCase{"DuplicateField", R"({"status":"A","status":"B"})", "duplicate field `status`", false},
        OrderCase{"DuplicateUnknownKeyIsFine", R"({"x":1,"x":2,"status":"A"})", R"("status":"A")", true},
        OrderCase{"ReadOnlyFieldsAccepted", R"({"instruments":{"a":1},"createdTime":5,"lastFillTime":null})",
                  R"("account":null)", true},
        OrderCase{"NotAnObject", R"("order")", "invalid type: string \"order\", expected struct Order", false},
        OrderCase{"ArrayForm", R"(["ACC","7",null,2])", R"({"account":"ACC","orderId":"7","orderCode":null,"version":2,)",
                  true},
        OrderCase{"ArrayTooLong",
                  "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                  "null,null,null,null,null,null,null,null,null,null]",
                  "invalid length 29", false},
        OrderCase{"LegsNull", R"({"legs":null})", R"("legs":null)", true},
        OrderCase{"LegsEmpty", R"({"legs":[]})", R"("legs":[])", true},
        OrderCase{"LegAsArray", R"({"legs":[["AAPL","OPENING",1.5]]})",
                  R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":1.5,"legRatio":null,)", true},
        OrderCase{"LegDuplicate", R"({"legs":[{"price":1,"price":2}]})", "duplicate field `price`", false},
        OrderCase{"LegNotArray", R"({"legs":{"price":1}})", "expected a sequence", false},
        OrderCase{"LegWrongElement", R"({"legs":[5]})", "expected struct OrderLeg", false},
        OrderCase{"LegTooLong", R"({"legs":[[null,null,1,2,3,4,5,6,7]]})", "invalid length 9", false},
        OrderCase{"TrailingGarbage", R"({"status":"A"} x)", "parse error", false},
        OrderCase{"TrailingWhitespace", "{\"status\":\"A\"} \n\t", R"("status":"A")", true}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(RecordReading, NestingLimitIs128Levels) {
  // nested(d) puts d - 1 brackets inside the order object, so nested(128) is 128 levels deep and
  // nested(129) is one beyond the limit.
  auto nested = [](int depth) {
    // The order object is level 1; the unknown key holds depth-1 nested arrays.
    return std::string(R"({"x":)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_order_json(nested(128)).has_value());
  auto deep = read_order_json(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error(), HasSubstr("recursion limit"));
}

// Writing and then reading back gives the same order, except for two fields that cannot survive:
// the NaN price, written as null, and createdTime, never written.
TEST(RecordReading, WriteThenReadGivesTheSame24Fields) {
  Order o;
  o.account = "A1";
  o.orderId = "9";
  o.version = 4;
  o.legCount = 1;
  o.finalStatus = true;
  o.legs = std::vector<OrderLeg>{OrderLeg{"XYZ", "CLOSING", 1.25, 1.0, 100.0, 0.0, 100.0, std::nullopt}};
  o.quantity = 100;
  o.averagePrice = std::nan("");  // written as null, comes back absent
  o.createdTime = 77;             // never written, comes back absent
  auto back = read_order_json(serialize_order(o));
  ASSERT_TRUE(back.has_value()) << back.error();
  Order expected = o;
  expected.averagePrice.reset();
  expected.createdTime.reset();
  EXPECT_EQ(*back, expected);
}

// Strict floats, 32-bit integers, maps and nested records of the other readers.
TEST(RecordReading, StrictKindsOfPositionInstrumentAndMetrics) {
  struct Case {
    const char* text;
    bool ok;
    const char* fragment;
  };
  for (const auto& c : {
           // Positions are stricter than orders: the string NaN is refused for a floating field
           // and 1.0 for an integer one, yet a numeric instrumentId is still taken as the text 7.
           Case{R"({"quantity":"NaN"})", false, "invalid type: string \"NaN\", expected f64"},
           Case{R"({"quantity":5,"positionKey":{"instrumentId":7}})", true, R"("instrumentId":"7")"},
           Case{R"({"positionKey":"x"})", false, "expected struct PositionKey"},
           Case{R"({"time":1.0})", false, "expected i64"},
       }) {
    auto p = json::read_record_text<Position>(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_THAT(json::to_json_text(*p), HasSubstr(c.fragment));
    else
      EXPECT_THAT(p.error(), HasSubstr(c.fragment));
  }
  for (const auto& c : {
           // Instrument precision is a 32-bit integer, so 2147483647 is the largest accepted;
           // additionalFields values must be strings, and a repeated map key keeps the last value.
           Case{R"({"precision":2147483647,"id":3,"additionalFields":{"EASY_TO_BORROW":"true","A":"1"}})", true,
                R"("id":"3")"},
           Case{R"({"precision":2147483648})", false, "expected i32"},
           Case{R"({"additionalFields":{"A":1}})", false, "expected a string"},
           Case{R"({"additionalFields":{"A":"1","A":"2"}})", true, R"("additionalFields":{"A":"2"})"},
           Case{R"({"open":1})", false, "expected a boolean"},
       }) {
    auto i = json::read_record_text<Instrument>(c.text);
    ASSERT_EQ(i.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_THAT(json::to_json_text(*i), HasSubstr(c.fragment));
    else
      EXPECT_THAT(i.error(), HasSubstr(c.fragment));
  }
  EXPECT_FALSE(json::read_record<AccountMetrics>(nlohmann::json::parse(R"({"equity":"NaN"})")).has_value());
  // The positional form puts the third element in equity, so [1,2,3] reads equity as 3.0.
  EXPECT_EQ(json::read_record<AccountMetrics>(nlohmann::json::parse("[1,2,3]"))->equity, 3.0);
  EXPECT_THAT(json::read_record<AccountMetrics>(nlohmann::json(true)).error(),
              HasSubstr("invalid type: boolean `true`, expected struct AccountMetrics"));
}

TEST(RecordReading, ListFailsOnFirstBadElement) {
  auto ok = json::read_record_list<Position>(nlohmann::json::parse(R"([{"uid":"a"},{"uid":"b"}])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
  // One bad element fails the whole list, and a single object is not a list.
  EXPECT_FALSE(json::read_record_list<Position>(nlohmann::json::parse(R"([{"uid":"a"},{"uid":1}])")).has_value());
  EXPECT_FALSE(json::read_record_list<Position>(nlohmann::json::parse(R"({"uid":"a"})")).has_value());
}

TEST(EpochFormatting, UtcSecondsWithoutMilliseconds) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Fractional milliseconds are dropped for positive values but make negative values empty. The
  // largest int64 and the smallest whole-second value fall outside the supported year range, so
  // they also give the empty text.
  for (const auto& c : {
           Case{0, "1970-01-01T00:00:00Z"},
           Case{1'700'000'000'999, "2023-11-14T22:13:20Z"},
           Case{-1000, "1969-12-31T23:59:59Z"},
           Case{-1, ""},
           Case{-1500, ""},
           Case{951'782'400'000, "2000-02-29T00:00:00Z"},
           Case{253'402'300'799'000, "9999-12-31T23:59:59Z"},
           Case{std::numeric_limits<std::int64_t>::max(), ""},
           Case{std::numeric_limits<std::int64_t>::min() / 1000 * 1000, ""},
       }) {
    EXPECT_EQ(format_epoch_ms_utc(c.ms), c.text) << c.ms;
  }
}

}  // namespace
}  // namespace corvex
