// The dispatcher: which type reads which body, what a failure gives, and the diagnostic lines
// written in debug mode (checked byte for byte: people grep for them).
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/dispatcher.h"
#include "core/dxtrade/test_support.h"

namespace corvex::dxtrade {
namespace {

using ::testing::HasSubstr;
using testing::describe_message;

// One table row: a message, what its dispatch must produce, and what it must write.
struct DispatchCase {
  const char* name;
  const char* envelope;  // the message text
  const char* expect;    // a fragment of the described result, which ends in "$"
  // Compared for exact equality, so an empty text means nothing at all may be written.
  const char* lines;     // everything written to standard error in debug mode
};

// googletest calls this overload to print a parameter in failure output; printing only the name
// keeps the long JSON texts out of it.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, ResultAndDebugLines) {
  const auto& c = GetParam();
  // The envelope is read before the capture starts, so only the dispatcher's own output is
  // compared.
  auto envelope = read_ws_envelope(c.envelope);
  // ASSERT ends the test at once on a read failure, so the dereference below never touches an
  // empty result.
  ASSERT_TRUE(envelope.has_value()) << envelope.error();
  testing::StderrCapture capture(true);
  WsMessage message = dispatch_ws_message(std::move(*envelope));
  // The lines are compared as one string, so their order matters too: for ORDERS the raw-body line
  // must come before the failure line.
  EXPECT_EQ(capture.take(), c.lines);
  // The appended "$" lets a fragment pin the end of the description. "AccountSwitched $" matches
  // only when the id is empty, and "Summaries:$" only when no summary content follows.
  EXPECT_THAT(describe_message(std::move(message)) + "$", HasSubstr(c.expect));
}

// The last argument turns each case's `name` into the test name, so names must be unique and made
// of letters, digits and underscores. A few traces: in TypeWithBlank the type's trailing blank
// plus the separator gives two spaces in "ORDERS  []". In NumericEnvelopeAccount the number 12345
// becomes the text "12345" and is stamped on every order. SwitchedNumericId shows that the
// envelope's "X" is ignored. RoutesBad and SettingsBad write the bare type without " body". A
// numeric orderKey falls back to orderCode, or to an empty code when there is none.
INSTANTIATE_TEST_SUITE_P(
    Types, Dispatch,
    ::testing::Values(
        DispatchCase{"TypeIsCaseSensitive", R"({"type":"orders","body":[]})", "Unhandled orders []", ""},
        DispatchCase{"TypeWithBlank", R"({"type":"ORDERS ","body":[]})", "Unhandled ORDERS  []", ""},
        DispatchCase{"NumericEnvelopeAccount", R"({"type":"ORDERS","accountId":12345,"body":[{}]})",
                     R"(Orders: Orders 12345 [{"account":"12345",)", "[ws] ORDERS raw body: [{}]\n"},
        DispatchCase{"NoEnvelopeAccount", R"({"type":"ORDERS","body":[]})", "Orders: Orders  []",
                     "[ws] ORDERS raw body: []\n"},
        DispatchCase{"OrdersBodyObject", R"({"type":"ORDERS","body":{"a":1}})", R"(Unhandled ORDERS {"a":1})",
                     "[ws] ORDERS raw body: {\"a\":1}\n"
                     "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence\n"},
        DispatchCase{"SwitchedNumericId", R"({"type":"ACCOUNT_SWITCHED","accountId":"X","body":{"accountId":12345}})",
                     "AccountSwitched: AccountSwitched $",
                     "[ws] ACCOUNT_SWITCHED to \n"},
        DispatchCase{"SwitchedTextId", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"12345"}})",
                     "AccountSwitched: AccountSwitched 12345", "[ws] ACCOUNT_SWITCHED to 12345\n"},
        DispatchCase{"SwitchedBodyNotObject", R"({"type":"ACCOUNT_SWITCHED","body":["12345"]})",
                     "AccountSwitched: AccountSwitched $", "[ws] ACCOUNT_SWITCHED to \n"},
        DispatchCase{"MetricsWithoutFigures", R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{}})",
                     "Unhandled ACCOUNT_METRICS {}", ""},
        DispatchCase{"MetricsEmptyFigures", R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{}}})",
                     R"(AccountMetrics: AccountMetrics A {"availableFunds":null,)", ""},
        DispatchCase{"MetricsBad", R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"NaN"}}})",
                     "Unhandled ACCOUNT_METRICS",
                     "[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string \"NaN\", expected f64\n"},
        DispatchCase{"PositionsRawLine", R"({"type":"POSITIONS","accountId":"A","body":[{"uid":"u"}]})",
                     R"(Positions: Positions A [{"accountId":null,)", "[ws] POSITIONS raw body: [{\"uid\":\"u\"}]\n"},
        DispatchCase{"QuoteWithoutSymbolDropped",
                     R"({"type":"QUOTE","body":[{"bid":1},{"symbol":"A","markPrice":10.5,"date":1700000000000}]})",
                     R"(Quotes: PriceUpdate {"ask":null,"bid":null,"last":10.5,"symbol":"A","timestamp":1700000000000,)"
                     R"("volume":null})",
                     ""},
        DispatchCase{"QuoteNanText", R"({"type":"QUOTE","body":[{"symbol":"A","bid":"NaN"}]})", "Unhandled QUOTE",
                     "[ws] Failed to parse QUOTE body: invalid type: string \"NaN\", expected f64\n"},
        DispatchCase{"TradeFigures",
                     R"({"type":"TRADE","body":[{"symbol":"A","last":10.25,"volume":300,"quantity":100,"time":1700000000000,"lastDirection":1}]})",
                     R"(Trades: PriceUpdate {"ask":null,"bid":null,"last":10.25,"symbol":"A","timestamp":1700000000000,)"
                     R"("volume":300})",
                     ""},
        DispatchCase{"SummaryNeverPrices",
                     R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":"NaN"},{"symbol":"B","dayLow":1},{}]})",
                     "Summaries:$", ""},
        DispatchCase{"SummaryBadFigure", R"({"type":"SUMMARY","body":[{"dayHigh":"abc"}]})", "Unhandled SUMMARY",
                     "[ws] Failed to parse SUMMARY body: invalid float literal\n"},
        DispatchCase{"LocateOrderWithoutId", R"({"type":"SHORT_LOCATE_ORDER","body":[{"symbol":"A"}]})",
                     "Unhandled SHORT_LOCATE_ORDER",
                     "[ws] SHORT_LOCATE_ORDER raw body: [{\"symbol\":\"A\"}]\n"
                     "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`\n"},
        DispatchCase{"LocateUpdateWithoutId", R"({"type":"SHORT_LOCATE_QUOTE","body":{"symbol":"A"}})",
                     "Unhandled SHORT_LOCATE_QUOTE",
                     "[ws] SHORT_LOCATE_QUOTE raw body: {\"symbol\":\"A\"}\n"
                     "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest\n"},
        DispatchCase{"LocateUpdateNumericId", R"({"type":"SHORT_LOCATE_STATUS","body":{"id":5}})",
                     "Unhandled SHORT_LOCATE_STATUS",
                     "[ws] SHORT_LOCATE_STATUS raw body: {\"id\":5}\n"
                     "[ws] Failed to parse SHORT_LOCATE_STATUS body: invalid type: integer `5`, expected a string\n"},
        DispatchCase{"RoutesLines", R"({"type":"RARE_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A1":{"STOCK":"R1"}}}})",
                     R"(DefaultRoutes: DefaultRoutes {"A1": {"STOCK": "R1"}})",
                     "[ws] DEFAULT_ROUTES: {\"A1\": {\"STOCK\": \"R1\"}}\n"},
        DispatchCase{"RoutesBad", R"({"type":"RARE_DEFAULT_BROKERAGE_ROUTING","body":{}})",
                     "Unhandled RARE_DEFAULT_BROKERAGE_ROUTING",
                     "[ws] Failed to parse RARE_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`\n"},
        DispatchCase{"SettingsLines", R"({"type":"USER_SETTINGS","body":{"settings":{"a":"1","b":"2"}}})",
                     R"(UserSettings: UserSettings {"a": "1", "b": "2"})", "[ws] USER_SETTINGS: 2 keys\n"},
        DispatchCase{"SettingsBad", R"({"type":"USER_SETTINGS","body":null})", "Unhandled USER_SETTINGS null",
                     "[ws] Failed to parse USER_SETTINGS: invalid type: null, expected struct UserSettingsBody\n"},
        DispatchCase{"LadderNullBody", R"({"type":"LADDER"})", "Unhandled LADDER null",
                     "[ws] Failed to parse LADDER body: invalid type: null, expected a sequence\n"},
        DispatchCase{"TimeAndSaleBad", R"({"type":"TIME_AND_SALE","body":[{"list":[]}]})", "Unhandled TIME_AND_SALE",
                     "[ws] Failed to parse TIME_AND_SALE body: missing field `symbol`\n"},
        DispatchCase{"InstrumentsBad", R"({"type":"INSTRUMENTS","body":[{"precision":2.5}]})", "Unhandled INSTRUMENTS",
                     "[ws] Failed to parse INSTRUMENTS body: invalid type: floating point `2.5`, expected i32\n"},
        DispatchCase{"AccountsBad", R"({"type":"ACCOUNTS","body":{"availableAccounts":[{}]}})", "Unhandled ACCOUNTS",
                     "[ws] Failed to parse ACCOUNTS body: missing field `id`\n"},
        DispatchCase{"DestinationsBad", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})",
                     "Unhandled SHORT_LOCATE_DESTINATIONS",
                     "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: integer `1`, expected a string\n"},
        DispatchCase{"RejectionFound",
                     R"({"type":"MESSAGE","body":[{"messageCategory":"NEWS"},{"messageCategory":"TRADE_LOG","parametersTO":)"
                     R"({"orderStatus":"REJECTED","rejectReason":"No shares","symbol":"ABC","orderKey":"123","orderCode":"C9"}}]})",
                     "OrderRejections: OrderRejection 123|ABC|No shares",
                     "[ws] ORDER REJECTED: symbol=ABC reason=No shares\n"},
        DispatchCase{"RejectionNumericKeyUsesCode",
                     R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
                     R"({"orderStatus":"REJECTED","rejectReason":"R","symbol":"ABC","orderKey":123,"orderCode":"C9"}}]})",
                     "OrderRejection C9|ABC|R", "[ws] ORDER REJECTED: symbol=ABC reason=R\n"},
        DispatchCase{"RejectionNumericKeyNoCode",
                     R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
                     R"({"orderStatus":"REJECTED","rejectReason":"R","orderKey":123}}]})",
                     "OrderRejection ||R", "[ws] ORDER REJECTED: symbol= reason=R\n"},
        DispatchCase{"RejectionWithoutReason",
                     R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
                     R"({"orderStatus":"REJECTED","rejectReason":"","symbol":"ABC"}}]})",
                     "Unhandled MESSAGE", ""},
        DispatchCase{"RejectionPathIsOneKey",
                     R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parameters":{"TO":)"
                     R"({"orderStatus":"REJECTED","rejectReason":"R"}}},5,"x",null]})",
                     "Unhandled MESSAGE", ""},
        DispatchCase{"MessageObjectBody", R"({"type":"MESSAGE","body":{"messageCategory":"TRADE_LOG"}})",
                     "Unhandled MESSAGE", ""},
        DispatchCase{"UnknownTypeKeepsBody", R"({"type":"NEWS","body":{"b":[1,2.50],"a":"\u00e9"}})",
                     "Unhandled NEWS {\"a\":\"\xC3\xA9\",\"b\":[1,2.5]}", ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Each case pairs an envelope text with either its fields or a fragment of the error it must give.
TEST(Envelope, ObjectOrArrayWithAStringType) {
  struct Case {
    const char* text;
    const char* expect;  // "type|accountId|body", or an error fragment
  };
  // The cases cover an object or a positional array of one to three elements, unknown keys
  // ignored, a duplicate "type" rejected while a duplicate key inside the body keeps its last
  // value, a non-string type, and trailing text after the value.
  for (const auto& c : {
           Case{R"({"type":"X"})", "X|null|null"},
           Case{R"( {"type":"X","accountId":7,"body":[1],"extra":{"type":1}} )", "X|7|[1]"},
           Case{R"(["X","A1",{}])", R"(X|"A1"|{})"},
           Case{R"(["X"])", "X|null|null"},
           Case{R"({"body":1})", "missing field `type`"},
           Case{R"({"type":5})", "invalid type: integer `5`, expected a string"},
           Case{R"({"type":null})", "invalid type: null, expected a string"},
           Case{R"({"type":"X","type":"Y"})", "duplicate field `type`"},
           Case{R"({"type":"X","body":{"k":1,"k":2}})", R"(X|null|{"k":2})"},
           Case{"[]", "invalid length 0, expected struct WsEnvelope with 3 elements"},
           Case{R"(["X",1,2,3])", "invalid length 4"},
           Case{R"("X")", "expected struct WsEnvelope"},
           Case{R"({"type":"X"}5|)", "parse error"},
           Case{"", "parse error"},
       }) {
    auto r = read_ws_envelope(c.text);
    // On success the three fields are joined, with an absent accountId or body dumped as null; on
    // failure the error text is used. One HasSubstr check therefore covers both outcomes.
    std::string got = r ? r->type + "|" + json::dump_value(r->accountId) + "|" + json::dump_value(r->body) : r.error();
    // Streaming the input text names the failing case in the assertion message.
    EXPECT_THAT(got, HasSubstr(c.expect)) << c.text;
  }
  // Counting the envelope object, 127 arrays nest 128 deep, which is the most the reader allows.
  const std::string deep = R"({"type":"X","body":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(read_ws_envelope(deep).has_value());
  // One more array makes 129 levels, which must be refused.
  const std::string deeper = R"({"type":"X","body":)" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_FALSE(read_ws_envelope(deeper).has_value());
}

// Outside debug mode, the only thing the dispatcher writes is the rejection line, which
// read_order_rejections writes unconditionally.
TEST(Dispatch, QuietWithoutDebugExceptRejections) {
  testing::StderrCapture capture(false);
  // Each of these messages writes at least one line in debug mode: ORDERS with an object body
  // writes its raw body and a failure, the locate update writes its raw body and a parse or
  // convert failure, USER_SETTINGS writes "0 keys", and ACCOUNT_SWITCHED writes "to " with an
  // empty id.
  for (const char* text : {
           R"({"type":"ORDERS","body":{}})",
           R"({"type":"SHORT_LOCATE_UPDATE","body":{}})",
           R"({"type":"USER_SETTINGS","body":{"settings":{}}})",
           R"({"type":"ACCOUNT_SWITCHED","body":{}})",
       })
    dispatch_ws_message(*read_ws_envelope(text));
  // This rejection is logged even though debug mode is off.
  dispatch_ws_message(*read_ws_envelope(
      R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"R","symbol":"S"}}]})"));
  // Exactly one line is expected, which proves the four messages above wrote nothing.
  EXPECT_EQ(capture.take(), "[ws] ORDER REJECTED: symbol=S reason=R\n");
}

}  // namespace
}  // namespace corvex::dxtrade
