// The DXtrade wire records: what each field accepts, what absence gives, and the error texts the
// dispatcher passes on. Each case reads one body the way the dispatcher does (from a parsed
// value) and compares the record, rendered as JSON with sorted keys, or the error.
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/account_wire.h"
#include "core/dxtrade/locate_wire.h"
#include "core/dxtrade/market_wire.h"
#include "core/dxtrade/order_wire.h"
#include "core/dxtrade/position_wire.h"
#include "core/dxtrade/test_support.h"
#include "core/json/parse.h"

namespace corvex::dxtrade {
namespace {

using ::testing::HasSubstr;
using testing::list_text;
using testing::record_text;

using ReadText = json::ReadResult<std::string>;

// Reads a JSON array into a list of R the way the dispatcher does and renders it with list_text. A
// reader error is passed on unchanged, so a case can match a fragment of its exact text.
template <class R>
ReadText list_of(const nlohmann::json& v) {
  auto r = json::read_record_list<R>(v);
  if (!r) return std::unexpected(r.error());
  return list_text(*r);
}

// The same for a body that is a single record, such as the short-locate update or the accounts
// body.
template <class R>
ReadText one(const nlohmann::json& v) {
  auto r = json::read_record<R>(v);
  if (!r) return std::unexpected(r.error());
  return record_text(*r);
}

// Metrics have their own reader, which may find no metrics at all. That absent result renders as
// "none", as the cases show for "{}", for a null "allMetrics" and for an empty array, while an
// array of two is an error.
ReadText metrics(const nlohmann::json& v) {
  auto r = read_account_metrics_body(v);
  if (!r) return std::unexpected(r.error());
  return *r ? record_text(**r) : std::string("none");
}

// One parameterised case. `read` is a plain function pointer so that list_of, one and metrics all
// fit the same field, and `ok` says whether `expect` is looked for in the rendered record or in
// the error text.
struct WireCase {
  const char* name;
  ReadText (*read)(const nlohmann::json&);
  const char* body;
  const char* expect;  // a fragment of the rendered record, or of the error
  bool ok;
};

// Found by argument-dependent lookup, this lets gtest print the case's name for a failing
// parameter instead of the struct's raw bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// An empty fixture: each of the four instantiations below runs the one ReadOrFail test over its
// own list of cases.
class WireRecords : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireRecords, ReadOrFail) {
  const auto& c = GetParam();
  // The body goes through the project's JSON parser first, so every case body must be valid JSON.
  // A parse failure stops the case with the parser's message instead of counting as the reader's
  // error.
  auto body = json::parse_json_value(c.body);
  ASSERT_TRUE(body.has_value()) << body.error();
  auto r = c.read(*body);
  // A case that expects success must read, and its fragment is looked for in the rendered record.
  // Otherwise the read must fail, and the fragment is looked for in the error text.
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(*r, HasSubstr(c.expect));
  } else {
    // When a read that should fail succeeds, the rendered record is streamed so the failure
    // message shows what was accepted.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_THAT(r.error(), HasSubstr(c.expect));
  }
}

// Market bodies. Integer prices and print sizes widen to floats (10 becomes 10.0), while fields
// read as i64 reject any fraction, even 100.0. A missing exchange size reads as 0, but a missing
// exchangeCode, orderBookSymbol or modelFilter is an error, and null is not taken for an empty
// list. A record may come as an array filled in field order, with absent trailing fields set to
// null or empty; too many elements is an error. A repeated key keeps its last value, and the final
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Market, WireRecords,
    ::testing::Values(
        WireCase{"LadderEmptyBody", list_of<LadderBookWire>, "[]", "[]", true},
        WireCase{"QuoteBodyObject", list_of<QuoteWire>, R"({"symbol":"A"})", "invalid type: map, expected a sequence",
                 false},
        WireCase{"LadderIntegerPriceAndSize", list_of<LadderBookWire>,
                 R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":10,"size":100}]}])",
                 R"({"asks":[],"bids":[{"marketMakerTOs":[],"price":10.0,"size":100}],)"
                 R"("orderBookSymbol":{"modelFilter":"ORDER","symbol":"AAPL"}})",
                 true},
        WireCase{"LadderSizeWithFraction", list_of<LadderBookWire>,
                 R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":100.0}]}])",
                 "invalid type: floating point `100.0`, expected i64", false},
        WireCase{"ExchangeWithoutSizeIsZero", list_of<LadderLevelWire>,
                 R"([{"price":1.5,"size":3,"marketMakerTOs":[{"exchangeCode":"NSDQ"}]}])",
                 R"("marketMakerTOs":[{"exchangeCode":"NSDQ","size":0}])", true},
        WireCase{"ExchangeWithoutCode", list_of<LadderLevelWire>,
                 R"([{"price":1.5,"size":3,"marketMakerTOs":[{"size":3}]}])", "missing field `exchangeCode`", false},
        WireCase{"BookWithoutSymbol", list_of<LadderBookWire>, R"([{"bids":[]}])", "missing field `orderBookSymbol`",
                 false},
        WireCase{"SymbolWithoutModel", list_of<LadderBookWire>, R"([{"orderBookSymbol":{"symbol":"A"}}])",
                 "missing field `modelFilter`", false},
        WireCase{"BidsNull", list_of<LadderBookWire>,
                 R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":null}])",
                 "invalid type: null, expected a sequence", false},
        WireCase{"BookAsOneElementArray", list_of<LadderBookWire>, R"([[{"symbol":"A","modelFilter":"ORDER"}]])",
                 R"({"asks":[],"bids":[],"orderBookSymbol")", true},
        WireCase{"BookAsEmptyArray", list_of<LadderBookWire>, "[[]]",
                 "invalid length 0, expected struct LadderBookWire with 3 elements", false},
        WireCase{"BookNotARecord", list_of<LadderBookWire>, "[5]",
                 "invalid type: integer `5`, expected struct LadderBookWire", false},
        WireCase{"RepeatedKeyLastWins", list_of<LadderLevelWire>, R"([{"price":1,"price":2,"size":1}])",
                 R"("price":2.0)", true},
        WireCase{"QuoteBidNanText", list_of<QuoteWire>, R"([{"symbol":"A","bid":"NaN"}])",
                 R"(invalid type: string "NaN", expected f64)", false},
        WireCase{"QuoteBidNull", list_of<QuoteWire>, R"([{"symbol":"A","bid":null,"zz":[1,{}]}])", R"("bid":null)",
                 true},
        WireCase{"QuoteShortArray", list_of<QuoteWire>, R"([["A",1.5]])",
                 R"({"ask":null,"bid":1.5,"date":null,"markPrice":null,"symbol":"A"})", true},
        WireCase{"QuoteArrayTooLong", list_of<QuoteWire>, R"([["A",1,2,3,4,5]])",
                 "invalid length 6, expected fewer elements in array", false},
        WireCase{"TradeVolumeFraction", list_of<TradeWire>, R"([{"symbol":"A","volume":1.5}])", "expected i64", false},
        WireCase{"SummaryNanWords", list_of<SummaryWire>, R"([{"dayHigh":"NaN","dayLow":"nan","dayOpen":"12.5"}])",
                 R"("dayHigh":null,"dayLow":null,"dayOpen":12.5)", true},
        WireCase{"SummaryNotANumber", list_of<SummaryWire>, R"([{"dayHigh":"abc"}])", "invalid float literal", false},
        WireCase{"PrintTimeWithFraction", list_of<TimeAndSaleSymbolWire>,
                 R"([{"symbol":"A","list":[{"time":1000.0,"price":1,"size":1}]}])", "expected i64", false},
        WireCase{"PrintWithoutPrice", list_of<TimeAndSaleEntryWire>, R"([{"time":1,"size":1}])",
                 "missing field `price`", false},
        WireCase{"PrintIntegerSizeNoExchangeNoType", list_of<TimeAndSaleEntryWire>,
                 R"([{"time":1,"price":2,"size":100}])",
                 R"({"exchangeCode":null,"price":2.0,"size":100.0,"time":1,"type":null})", true},
        WireCase{"PrintArrayForm", list_of<TimeAndSaleEntryWire>, "[[1000,null,10.5,100]]",
                 R"({"exchangeCode":null,"price":10.5,"size":100.0,"time":1000,"type":null})", true},
        WireCase{"PrintArrayMissingSize", list_of<TimeAndSaleEntryWire>, "[[1000,null,10.5]]",
                 "invalid length 3, expected struct TimeAndSaleEntryWire with 5 elements", false},
        WireCase{"GroupWithoutSymbol", list_of<TimeAndSaleSymbolWire>, R"([{"list":[]}])", "missing field `symbol`",
                 false},
        WireCase{"GroupWithoutList", list_of<TimeAndSaleSymbolWire>, R"([{"symbol":"A"}])",
                 R"({"list":[],"symbol":"A"})", true}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Short-locate bodies. An order needs only orderId, and every other field takes an empty or zero
// value, but an explicit null for a text or float field is rejected rather than treated as absent.
// The id must be a number, not a numeric string. In array form [7,"A1"] fills the first fields in
// order, so "A1" lands in accountId, and an empty array is too short. The update body reads from
// "{}" with null fields, and missing destination codes give an empty list.
INSTANTIATE_TEST_SUITE_P(
    ShortLocate, WireRecords,
    ::testing::Values(
        WireCase{"OrderOnlyId", list_of<ShortLocateOrderWire>, R"([{"orderId":42}])",
                 R"({"accountCode":"","accountId":"","createdTime":0,"expiresIn":0,"fillPrice":0.0,"filledQuantity":0,)"
                 R"("offerPrice":0.0,"offerQuantity":0,"orderId":42,"provider":"","rejectReason":null,)"
                 R"("requestedQuantity":0,"state":"","symbol":"","totalPrice":0.0})",
                 true},
        WireCase{"OrderWithoutId", list_of<ShortLocateOrderWire>, R"([{"orderId":1},{"symbol":"A"}])",
                 "missing field `orderId`", false},
        WireCase{"OrderIdAsText", list_of<ShortLocateOrderWire>, R"([{"orderId":"42"}])",
                 R"(invalid type: string "42", expected i64)", false},
        WireCase{"OfferPriceNull", list_of<ShortLocateOrderWire>, R"([{"orderId":1,"offerPrice":null}])",
                 "invalid type: null, expected f64", false},
        WireCase{"OfferPriceInteger", list_of<ShortLocateOrderWire>, R"([{"orderId":1,"offerPrice":3}])",
                 R"("offerPrice":3.0)", true},
        WireCase{"SymbolNullIsNotMissing", list_of<ShortLocateOrderWire>, R"([{"orderId":1,"symbol":null}])",
                 "invalid type: null, expected a string", false},
        WireCase{"OrderEmptyArrayForm", list_of<ShortLocateOrderWire>, "[[]]",
                 "invalid length 0, expected struct ShortLocateOrderWire with 15 elements", false},
        WireCase{"OrderShortArrayForm", list_of<ShortLocateOrderWire>, R"([[7,"A1"]])",
                 R"("accountId":"A1","createdTime":0)", true},
        WireCase{"UpdateEmpty", one<ShortLocateUpdateBody>, "{}", R"("id":null)", true},
        WireCase{"UpdateRateAsText", one<ShortLocateUpdateBody>, R"({"rate":"0.05"})", "expected f64", false},
        WireCase{"UpdateQuantityFraction", one<ShortLocateUpdateBody>, R"({"availableQuantity":100.0})",
                 "expected i64", false},
        WireCase{"UpdateNotARecord", one<ShortLocateUpdateBody>, R"("x")",
                 R"(invalid type: string "x", expected struct ShortLocateUpdateBody)", false},
        WireCase{"DestinationsMissing", one<ShortLocateDestinationsBody>, "{}", R"({"destinationCodes":[]})", true},
        WireCase{"DestinationsNull", one<ShortLocateDestinationsBody>, R"({"destinationCodes":null})",
                 "invalid type: null, expected a sequence", false},
        WireCase{"DestinationsNumber", one<ShortLocateDestinationsBody>, R"({"destinationCodes":["A",1]})",
                 "invalid type: integer `1`, expected a string", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Accounts and settings. An empty accounts body gives no available accounts and no current one,
// but an explicit null list is an error, and every available account needs an id. A current
// account may have a null id, and its unknown keys are dropped. Settings must be present and hold
// only text values. Default routes are a map of maps of text, and a non-object or null inner value
// is rejected.
INSTANTIATE_TEST_SUITE_P(
    AccountsAndSettings, WireRecords,
    ::testing::Values(
        WireCase{"AccountsEmpty", one<AccountsBody>, "{}", R"({"availableAccounts":[],"currentAccount":null})", true},
        WireCase{"AccountsAvailableNull", one<AccountsBody>, R"({"availableAccounts":null})",
                 "invalid type: null, expected a sequence", false},
        WireCase{"AccountWithoutId", one<AccountsBody>, R"({"availableAccounts":[{"id":1},{"accountCode":"X"}]})",
                 "missing field `id`", false},
        WireCase{"AccountIdNullAndUnknownKey", one<AccountsBody>,
                 R"({"currentAccount":{"id":null,"flags":[1,2],"tradeAssetTypes":["STOCK"]}})",
                 R"("currentAccount":{"accountCode":null,"cashType":null,"currency":null,"id":null,)"
                 R"("paperMoney":null,"tradeAssetTypes":["STOCK"]})",
                 true},
        WireCase{"AccountAssetTypeNotText", one<AccountsBody>, R"({"currentAccount":{"id":1,"tradeAssetTypes":[1]}})",
                 "expected a string", false},
        WireCase{"SettingsMissing", one<UserSettingsBody>, "{}", "missing field `settings`", false},
        WireCase{"SettingsNonText", one<UserSettingsBody>, R"({"settings":{"a":"1","b":2}})", "expected a string",
                 false},
        WireCase{"RoutesNested", one<DefaultRoutesBody>, R"({"defaultRoutes":{"A1":{"STOCK":"R1"}}})",
                 R"({"defaultRoutes":{"A1":{"STOCK":"R1"}}})", true},
        WireCase{"RoutesInnerNotObject", one<DefaultRoutesBody>, R"({"defaultRoutes":{"A1":"R1"}})",
                 R"(invalid type: string "R1", expected a map)", false},
        WireCase{"RoutesInnerNull", one<DefaultRoutesBody>, R"({"defaultRoutes":{"A1":null}})",
                 "invalid type: null, expected a map", false},
        WireCase{"RoutesInnerValueNotText", one<DefaultRoutesBody>, R"({"defaultRoutes":{"A1":{"STOCK":1}}})",
                 "invalid type: integer `1`, expected a string", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Positions, metrics and instruments. A positions body must be an array, and a position keeps a
// null quantity, an object takeProfit and a numeric stopLoss as given, while a numeric
// instrumentId comes out as the text "3041". Metric figures must be numbers, not "NaN" text. An
// instrument's precision must be a whole number within i32, its flags and trading hours must be
// text, and its id may be text or a number.
INSTANTIATE_TEST_SUITE_P(
    PositionsMetricsInstruments, WireRecords,
    ::testing::Values(
        WireCase{"PositionsObject", list_of<Position>, "{}", "expected a sequence", false},
        WireCase{"PositionQuantityText", list_of<Position>, R"([{"quantity":"100"}])", "expected f64", false},
        WireCase{"PositionKeptValues", list_of<Position>,
                 R"([{"quantity":null,"takeProfit":{},"stopLoss":12.5,"positionKey":{"instrumentId":3041}}])",
                 R"("positionKey":{"instrumentId":"3041","positionCode":null},"quantity":null,"stopLoss":12.5,)"
                 R"("symbol":null,"takeProfit":{})",
                 true},
        WireCase{"MetricsEmptyBody", metrics, "{}", "none", true},
        WireCase{"MetricsNull", metrics, R"({"allMetrics":null})", "none", true},
        WireCase{"MetricsEmptyArray", metrics, "[]", "none", true},
        WireCase{"MetricsArrayTooLong", metrics, "[{},{}]", "invalid length 2", false},
        WireCase{"MetricsEmptyFigures", metrics, R"({"allMetrics":{},"other":[1]})", R"("availableFunds":null)", true},
        WireCase{"MetricsNanText", metrics, R"({"allMetrics":{"equity":"NaN"}})", "expected f64", false},
        WireCase{"MetricsNotARecord", metrics, "true", "expected struct AccountMetricsBody", false},
        WireCase{"InstrumentPrecisionFraction", list_of<Instrument>, R"([{"precision":2.0}])", "expected i32", false},
        WireCase{"InstrumentPrecisionRange", list_of<Instrument>, R"([{"precision":3000000000}])", "expected i32",
                 false},
        WireCase{"InstrumentFlagNotText", list_of<Instrument>, R"([{"additionalFields":{"EASY_TO_BORROW":true}}])",
                 "expected a string", false},
        WireCase{"InstrumentHoursObject", list_of<Instrument>, R"([{"tradingHours":{}}])", "expected a string", false},
        WireCase{"InstrumentIdTextOrNumber", list_of<Instrument>, R"([{"id":3041},{"id":"3041","symbol":"S","symbol":"T"}])",
                 R"("id":"3041")", true}),
    [](const auto& tc) { return std::string(tc.param.name); });

// read_float_or_nan gives an error, no value, or a float. Null, "NaN" and "nan" count as absent,
// but other spellings such as "NAN" and "-nan" give a NaN value. Numeric strings follow a strict
// grammar: signs, a bare leading or trailing dot, exponents and infinity words pass, and
// out-of-range exponents become inf or a signed zero. Whitespace, hex, "nan(1)", a lone sign or
// dot and an empty string fail, as do booleans, arrays and objects.
TEST(FloatOrNan, NumbersTextsAndWrongKinds) {
  struct Case {
    const char* json;
    const char* expect;  // the value as text, "absent", or an error fragment
  };
  for (const auto& c : {
           Case{"null", "absent"},
           Case{R"("NaN")", "absent"},
           Case{R"("nan")", "absent"},
           Case{"7", "7.0"},
           Case{"-2.25", "-2.25"},
           Case{R"("1.5")", "1.5"},
           Case{R"("NAN")", "NaN"},
           Case{R"("-nan")", "NaN"},
           Case{R"("inf")", "inf"},
           Case{R"("-Infinity")", "-inf"},
           Case{R"("+.5")", "0.5"},
           Case{R"("1.")", "1.0"},
           Case{R"("1e3")", "1000.0"},
           Case{R"("1E400")", "inf"},
           Case{R"("-1e-400")", "-0.0"},
           Case{R"("0.000e999999999999999999")", "0.0"},
           Case{R"("")", "cannot parse float from empty string"},
           Case{R"("abc")", "invalid float literal"},
           Case{R"(" 1")", "invalid float literal"},
           Case{R"("0x10")", "invalid float literal"},
           Case{"\"nan(1)\"", "invalid float literal"},
           Case{R"("1e")", "invalid float literal"},
           Case{R"(".")", "invalid float literal"},
           Case{R"("+")", "invalid float literal"},
           Case{"true", R"(invalid type: boolean `true`, expected a float or the string "NaN")"},
           Case{"[]", "invalid type: sequence"},
           Case{"{}", "invalid type: map"},
       }) {
    auto r = read_float_or_nan(nlohmann::json::parse(c.json));
    // Folds the three outcomes into one text: the error message, "absent" for an empty optional,
    // or the number through diag::number, which writes 7 as "7.0".
    std::string got = !r ? r.error() : !*r ? "absent" : diag::number(**r);
    // This is a fragment match, so an error case needs only the distinctive part of the message;
    // the JSON input is printed on failure.
    EXPECT_THAT(got, HasSubstr(c.expect)) << c.json;
  }
}

// json_value_to_string drops the quotes from strings, turns null into an empty string and keeps
// integers up to the u64 maximum exact. A float prints in its shortest form, so 1.50 gives "1.5",
// yet 42.0 keeps its ".0". Arrays and objects are dumped compactly, with object keys in sorted
// order.
TEST(JsonValueToString, EveryKindOfValue) {
  struct Case {
    const char* json;
    const char* text;
  };
  for (const auto& c : {
           Case{R"("abc")", "abc"},
           Case{R"("")", ""},
           Case{"7", "7"},
           Case{"-3", "-3"},
           Case{"1.5", "1.5"},
           Case{"1.50", "1.5"},
           Case{"42.0", "42.0"},
           Case{"0.1", "0.1"},
           Case{"18446744073709551615", "18446744073709551615"},
           Case{"true", "true"},
           Case{"null", ""},
           Case{"[1, 2]", "[1,2]"},
           Case{R"({"b": 1, "a": "x"})", R"({"a":"x","b":1})"},
       }) {
    EXPECT_EQ(json_value_to_string(nlohmann::json::parse(c.json)), c.text) << c.json;
  }
}

// account_from_dxtrade renders a numeric id as text ("12345") and keeps absent fields absent
// instead of defaulting them. An account whose id is null becomes a default-constructed Account.
TEST(AccountConversion, IdRenderedAndAbsentFieldsKept) {
  auto body = json::read_record<AccountsBody>(nlohmann::json::parse(
      R"({"availableAccounts":[{"id":12345,"paperMoney":true},{"id":null},{"id":"A-1","accountCode":"C","cashType":"MARGIN","tradeAssetTypes":["STOCK"],"currency":"USD"}]})"));
  ASSERT_TRUE(body.has_value()) << body.error();
  ASSERT_EQ(body->availableAccounts.size(), 3u);
  EXPECT_EQ(account_from_dxtrade(body->availableAccounts[0]),
            (Account{"12345", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(account_from_dxtrade(body->availableAccounts[1]), Account{});
  EXPECT_EQ(account_from_dxtrade(body->availableAccounts[2]),
            (Account{"A-1", "C", std::nullopt, "MARGIN", std::vector<std::string>{"STOCK"}, "USD"}));
}

// read_suggest_response reads from raw text with rules of its own. A missing root or suggests
// gives an empty list, a suggest may be an object or an array, and an unknown key may repeat. A
// repeated known field such as name is an error, unlike the record reader, where the last value
// wins. Every error, syntax errors included, carries the line and column where reading stopped.
TEST(SuggestReply, ReadFromTextWithItsOwnRules) {
  struct Case {
    const char* text;
    const char* expect;  // a fragment of the rendered reply, or the whole error
    bool ok;
  };
  for (const auto& c : {
           Case{"{}", R"({"root":{"suggests":[]}})", true},
           Case{R"({"root":{}})", R"({"root":{"suggests":[]}})", true},
           Case{R"({"root":{"suggests":[{"id":7,"tickSize":null},["X",null,"d"]]}})",
                R"([{"description":null,"exchange":null,"id":7,"name":null,"tickSize":null,"type":null},)"
                R"({"description":"d","exchange":null,"id":"X","name":null,"tickSize":null,"type":null}])",
                true},
           Case{R"({"root":{"suggests":[{"extra":1,"extra":2}]}})", R"("suggests":[{)", true},
           // Every error names the place of the value it could not take.
           Case{R"({"root":null})", "invalid type: null, expected struct MultiAssetRoot at line 1 column 12", false},
           Case{R"({"root":{"suggests":[{"tickSize":"0.01"}]}})",
                R"(invalid type: string "0.01", expected f64 at line 1 column 39)", false},
           Case{R"({"root":{"suggests":[{"tickSize":12,"name":true}]}})",
                "invalid type: boolean `true`, expected a string at line 1 column 47", false},
           Case{R"({"root":{"suggests":[{"name":"A","name":"B"}]}})", "duplicate field `name` at line 1 column 44", false},
           Case{"{\n  \"root\": {\n    \"suggests\": [1]\n  }\n}",
                "invalid type: integer `1`, expected struct DxTradeSuggest at line 3 column 18", false},
           Case{"<html>", "syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1", false},
           Case{R"({"root":)",
                "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
                "column 8",
                false},
       }) {
    auto r = read_suggest_response(c.text);
    // Stops the loop at the first case whose success or failure is wrong, printing the text and
    // either the rendered reply or the error.
    ASSERT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? record_text(*r) : r.error());
    // Success is matched by fragment, but an error must equal the expected text whole, position
    // included.
    if (r)
      EXPECT_THAT(record_text(*r), HasSubstr(c.expect)) << c.text;
    else
      EXPECT_EQ(r.error(), c.expect) << c.text;
  }
}

}  // namespace
}  // namespace corvex::dxtrade
