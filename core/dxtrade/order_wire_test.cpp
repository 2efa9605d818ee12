// Reading an ORDERS body and completing each order from the envelope and the server's other names.
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/order_wire.h"
#include "core/json/parse.h"
#include "core/model/records_json.h"

namespace corvex::dxtrade {
namespace {

using ::testing::HasSubstr;

// One completion case: a lone order object, the envelope account passed to complete_dxtrade_order,
// and a fragment that the serialized result must contain.
struct CompletionCase {
  const char* name;
  const char* order;    // one order object as the server sends it
  const char* account;  // the envelope's account text
  const char* expect;   // a fragment of the completed order's stored form
};

// Makes gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class OrderCompletion : public ::testing::TestWithParam<CompletionCase> {};

// The order is wrapped in an array so it goes through the same list reader as a real ORDERS body.
// The reader must yield exactly one order, which is then completed and serialized.
TEST_P(OrderCompletion, FillsOnlyWhatIsAbsent) {
  const auto& c = GetParam();
  auto body = json::parse_json_value(std::string("[") + c.order + "]");
  ASSERT_TRUE(body.has_value()) << body.error();
  auto orders = read_dxtrade_orders(*body);
  ASSERT_TRUE(orders.has_value()) << orders.error();
  ASSERT_EQ(orders->size(), 1u);
  complete_dxtrade_order(orders->front(), c.account);
  EXPECT_THAT(serialize_order(orders->front()), HasSubstr(c.expect));
}

// The last argument names each instance after its case, so the names must stay unique identifiers.
// Several cases pin down what the reader does. A quantity sent as text or as an object reads
// without error but gives no side. An array or empty instruments object gives no instrument.
// createdTime 1700000000999 and 1700000000000 format to the same text, so the milliseconds are
// dropped. createdTime -1 formats to empty text. A numeric orderId is stored as text, and a leg
// price sent as text is stored as null.
INSTANTIATE_TEST_SUITE_P(
    Steps, OrderCompletion,
    ::testing::Values(
        CompletionCase{"AccountFromEnvelope", "{}", "A1", R"({"account":"A1",)"},
        CompletionCase{"EmptyEnvelopeAccountLeavesAbsent", "{}", "", R"({"account":null,)"},
        CompletionCase{"ServerAccountKept", R"({"account":"B2"})", "A1", R"({"account":"B2",)"},
        CompletionCase{"SmallestInstrumentKey", R"({"instruments":{"TSLA":1,"AAPL":2}})", "",
                       R"("instrument":"AAPL")"},
        CompletionCase{"InstrumentsArrayIgnored", R"({"instruments":["TSLA"]})", "", R"("instrument":null)"},
        CompletionCase{"InstrumentsEmptyObject", R"({"instruments":{}})", "", R"("instrument":null)"},
        CompletionCase{"ServerInstrumentKept", R"({"instrument":"MSFT","instruments":{"AAPL":1}})", "",
                       R"("instrument":"MSFT")"},
        CompletionCase{"NegativeQuantitySells", R"({"quantity":-200})", "", R"("side":"SELL")"},
        CompletionCase{"ZeroQuantityBuys", R"({"quantity":0})", "", R"("side":"BUY")"},
        CompletionCase{"NegativeZeroBuys", R"({"quantity":-0.0})", "", R"("side":"BUY")"},
        CompletionCase{"ServerSideKept", R"({"quantity":5,"side":"SELL"})", "", R"("side":"SELL")"},
        CompletionCase{"QuantityTextGivesNoSide", R"({"quantity":"100"})", "", R"("side":null)"},
        CompletionCase{"QuantityObjectGivesNoSide", R"({"quantity":{}})", "", R"("side":null)"},
        CompletionCase{"TifFromTimeInForce", R"({"timeInForce":"DAY"})", "", R"("tif":"DAY")"},
        CompletionCase{"BothTifsKept", R"({"tif":"GTC","timeInForce":"DAY"})", "", R"("tif":"GTC")"},
        CompletionCase{"IssueTimeFromCreated", R"({"createdTime":1700000000999})", "",
                       R"("issueTime":"2023-11-14T22:13:20Z")"},
        CompletionCase{"ServerIssueTimeKept", R"({"createdTime":1700000000000,"issueTime":"x"})", "",
                       R"("issueTime":"x")"},
        CompletionCase{"TransactionFromModified", R"({"modifiedTime":1700000000000})", "",
                       R"("transactionTime":"2023-11-14T22:13:20Z")"},
        CompletionCase{"LastFillWins", R"({"modifiedTime":0,"lastFillTime":1700000000000})", "",
                       R"("transactionTime":"2023-11-14T22:13:20Z")"},
        CompletionCase{"UnrepresentableTimeIsEmptyText", R"({"createdTime":-1})", "", R"("issueTime":"")"},
        CompletionCase{"NumericOrderId", R"({"orderId":42,"orderChainId":43})", "",
                       R"("orderId":"42")"},
        CompletionCase{"LegPriceTextIsAbsent", R"({"legs":[{"price":"1.25","quantity":3}]})", "",
                       R"("legs":[{"instrument":null,"positionEffect":null,"price":null,"legRatio":null,"quantity":3.0,)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A body that is not an array, or any element that is not a well-formed order, fails the whole
// read. Each expected error is matched as a substring of the reader's message.
TEST(OrderBody, WholeBodyFailsOnOneBadOrder) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The cases cover a map and null at the top level, a string after a valid order, a quoted
  // boolean, a fractional version and legs sent as a map.
  for (const auto& c : {
           Case{"{}", "invalid type: map, expected a sequence"},
           Case{"null", "invalid type: null, expected a sequence"},
           Case{R"([{"status":"OK"},"order"])", R"(invalid type: string "order", expected struct Order)"},
           Case{R"([{"finalStatus":"false"}])", "expected a boolean"},
           Case{R"([{"version":2.0}])", "expected i64"},
           Case{R"([{"legs":{}}])", "invalid type: map, expected a sequence"},
       }) {
    // The parse result is dereferenced unchecked; every case body here is valid JSON.
    auto r = read_dxtrade_orders(*json::parse_json_value(c.body));
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.body;
  }
  // An empty array is a successful read of zero orders, not an error.
  auto empty = read_dxtrade_orders(nlohmann::json::array());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An empty legs array reads as an empty vector while null legs stay absent, so the two are kept
  // apart.
  auto legs = read_dxtrade_orders(*json::parse_json_value(R"([{"legs":[]},{"legs":null}])"));
  ASSERT_TRUE(legs.has_value());
  EXPECT_EQ((*legs)[0].legs, std::vector<OrderLeg>{});
  EXPECT_FALSE((*legs)[1].legs.has_value());
}

}  // namespace
}  // namespace corvex::dxtrade
