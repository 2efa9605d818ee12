// Frame in, events out: one length-prefixed frame per message type (and the shapes that must not
// produce events), each with the exact events it must yield, in order. Then the same messages
// all in one frame, and that frame cut into two at every character.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/frame_parser.h"
#include "core/dxtrade/test_support.h"

namespace corvex::dxtrade {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::describe_all;

// The server's prefix: the message's length in UTF-16 code units.
std::string framed(std::string_view message) {
  // Counts UTF-16 code units from the UTF-8 bytes. Every byte that is not a continuation byte
  // (10xxxxxx) starts a character and counts one. A lead byte of 0xF0 or above starts a four-byte
  // character, which UTF-16 stores as a surrogate pair, so it counts one more. For example, "ü"
  // (two bytes) gives 1 and "😀" (four bytes) gives 2, so "Zürich 😀", 12 bytes long, is framed as
  // 9.
  std::size_t units = 0;
  for (unsigned char c : message) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  // The prefix and the message are joined by a single "|" and nothing follows the message. Frames
  // built from several fixtures therefore put the next prefix right against the previous message's
  // closing brace.
  return std::to_string(units) + "|" + std::string(message);
}

// One case. `message` is the bare JSON, because framed adds the prefix. `events` holds the
// describe_all lines it must yield in order, and is empty when it must yield none. `reported` says
// whether a "[ws] Failed to " line must appear in the captured error output.
struct Fixture {
  const char* name;
  const char* message;
  std::vector<std::string> events;
  bool reported;  // a "Failed to …" line is written in debug mode
};

// Lets googletest name a failing parameter by its fixture name instead of printing the struct's
// bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Flattens a parsed frame into description lines. Messages come in parse order, and within each
// message its events come in the order ws_message_to_events returned them.
std::vector<std::string> events_of(ParsedFrame frame) {
  std::vector<std::string> out;
  for (auto& m : frame.messages)
    for (auto& line : describe_all(ws_message_to_events(std::move(m)))) out.push_back(std::move(line));
  return out;
}

// The part of the expected Orders description from clientOrderId up to the instrument's value. It
// is shared so the long expected line stays readable; the fixture appends the instrument and the
// rest.
const char* const kNullOrderTail =
    R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":"LIMIT","instrument":)";

const std::vector<Fixture>& fixtures() {
  // Built once and shared by the parameterised test and the combined tests, which depend on this
  // order. Besides well-formed cases, it holds entries dropped within a message (the quote without
  // a symbol, the ladder book with lowercase "order"). Some yield nothing and report nothing (NaN
  // words, an unknown type). Others yield nothing but must be reported (a text finalStatus, a legs
  // object, a fractional ladder size, malformed JSON).
  static const std::vector<Fixture> all = {
      {"Accounts",
       R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":12345,"accountCode":"C1","paperMoney":true},)"
       R"("availableAccounts":[{"id":12345,"accountCode":"C1","paperMoney":true},{"id":"A2","tradeAssetTypes":["STOCK"]}]}})",
       {R"(Accounts current={"id":"12345","accountCode":"C1","paperMoney":true,"cashType":null,"tradeAssetTypes":null,)"
        R"("currency":null} accounts=[{"accountCode":"C1","cashType":null,"currency":null,"id":"12345","paperMoney":true,)"
        R"("tradeAssetTypes":null},{"accountCode":null,"cashType":null,"currency":null,"id":"A2","paperMoney":null,)"
        R"("tradeAssetTypes":["STOCK"]}])"},
       false},
      {"AccountSwitched", R"({"type":"ACCOUNT_SWITCHED","accountId":"A1","body":{"accountId":"A2"}})",
       {"AccountSwitched A2"}, false},
      {"AccountMetrics", R"({"type":"ACCOUNT_METRICS","accountId":12345,"body":{"allMetrics":{"equity":1000,"openPl":-2.5}}})",
       {R"(AccountMetrics 12345 {"availableFunds":null,"cashWithoutLoan":null,"dayClosedPl":null,"dayNetPl":null,)"
        R"("dayOpenPl":null,"equity":1000.0,"initialMargin":null,"maintenanceMargin":null,"netLiquidation":null,)"
        R"("openPl":-2.5,"settledFunds":null,"stockBuyingPower":null})"},
       false},
      {"Orders",
       R"({"type":"ORDERS","accountId":12345,"body":[{"orderId":42,"orderChainId":"c7","type":"LIMIT",)"
       R"("instruments":{"TSLA":1,"AAPL":2},"quantity":-200,"timeInForce":"DAY","createdTime":1700000000000,)"
       R"("finalStatus":false,"legs":[]}]})",
       {std::string(R"(Orders 12345 [{"account":"12345","orderId":"42","orderCode":null,"version":null,)") +
        kNullOrderTail +
        R"("AAPL","status":null,"finalStatus":false,"side":"SELL","tif":"DAY","legs":[],)"
        R"("issueTime":"2023-11-14T22:13:20Z","transactionTime":null,"orderChainId":"c7","quantity":-200.0,)"
        R"("limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
        R"("timeInForce":"DAY"}])"},
       false},
      {"OrdersFinalStatusText", R"({"type":"ORDERS","body":[{"orderId":1},{"orderId":2,"finalStatus":"false"}]})", {},
       true},
      {"OrdersLegsObject", R"({"type":"ORDERS","body":[{"orderId":1,"legs":{}}]})", {}, true},
      {"Positions",
       R"({"type":"POSITIONS","accountId":"A1","body":[{"uid":"p1","positionKey":{"instrumentId":3041,"positionCode":"PC"},"quantity":-10}]})",
       {R"(Positions A1 [{"accountId":null,"cost":null,"costBasis":null,"marginRate":null,"modifiedTime":null,)"
        R"("openCost":null,"positionKey":{"instrumentId":"3041","positionCode":"PC"},"quantity":-10.0,)"
        R"("stopLoss":null,"symbol":null,"takeProfit":null,"time":null,"uid":"p1","userLogin":null}])"},
       false},
      {"Quote", R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":10.1,"ask":10.2,"markPrice":10.15,"date":1700000000000},{"bid":1},{"symbol":"MSFT"}]})",
       {R"(PriceUpdate {"ask":10.2,"bid":10.1,"last":10.15,"symbol":"AAPL","timestamp":1700000000000,"volume":null})",
        R"(PriceUpdate {"ask":null,"bid":null,"last":null,"symbol":"MSFT","timestamp":null,"volume":null})"},
       false},
      {"Trade", R"({"type":"TRADE","body":[{"symbol":"AAPL","last":10.25,"volume":300,"quantity":100,"time":1700000000001}]})",
       {R"(PriceUpdate {"ask":null,"bid":null,"last":10.25,"symbol":"AAPL","timestamp":1700000000001,"volume":300})"},
       false},
      {"SummaryNanWords",
       R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":"NaN","dayLow":"nan","dayOpen":"NAN","dayClosePrice":"inf","prevDayClose":1}]})",
       {}, false},
      {"SummaryNotANumber", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":"abc"}]})", {}, true},
      {"LocateDestinations", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["ETB","HTB"]}})",
       {R"(ShortLocateDestinations ["ETB", "HTB"])"}, false},
      {"LocateOrder",
       R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":17,"state":"LOCATE_OFFER_RECEIVED","symbol":"XYZ",)"
       R"("requestedQuantity":500,"offerQuantity":500,"offerPrice":0.02,"totalPrice":10.0,"provider":"ETB",)"
       R"("expiresIn":1700000060000,"createdTime":1700000000000},{"orderId":18,"state":"LOCATE_FILLED","createdTime":1000}]})",
       {R"(ShortLocateUpdate {"id":"17","symbol":"XYZ","requestedQuantity":500,"destination":"ETB","status":"QUOTED",)"
        R"("quote":{"availableQuantity":500,"ratePerShare":0.02,"totalCost":10.0,"expiresAt":"2023-11-14T22:14:20Z"},)"
        R"("createdAt":"2023-11-14T22:13:20Z"})",
        R"(ShortLocateUpdate {"id":"18","symbol":"","requestedQuantity":0,"destination":"","status":"ACCEPTED",)"
        R"("quote":null,"createdAt":"1970-01-01T00:00:01Z"})"},
       false},
      {"LocateUpdate", R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L1","symbol":"XYZ","status":"ACCEPTED","createdTime":0}})",
       {R"(ShortLocateUpdate {"id":"L1","symbol":"XYZ","requestedQuantity":0,"destination":"","status":"ACCEPTED",)"
        R"("quote":null,"createdAt":"1970-01-01T00:00:00Z"})"},
       false},
      {"LocateQuote",
       R"({"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"R1","status":"OFFER","availableQuantity":100,"rate":0.05,"createdTime":1000}})",
       {R"(ShortLocateUpdate {"id":"R1","symbol":"","requestedQuantity":0,"destination":"","status":"QUOTED",)"
        R"("quote":{"availableQuantity":100,"ratePerShare":0.05,"totalCost":5.0,"expiresAt":""},)"
        R"("createdAt":"1970-01-01T00:00:01Z"})"},
       false},
      {"LocateStatus", R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"L1","status":"TIMEOUT","quantity":300,"createdTime":0}})",
       {R"(ShortLocateUpdate {"id":"L1","symbol":"","requestedQuantity":300,"destination":"","status":"EXPIRED",)"
        R"("quote":null,"createdAt":"1970-01-01T00:00:00Z"})"},
       false},
      {"LocateRequest",
       R"({"type":"SHORT_LOCATE_REQUEST","body":{"id":"L2","status":"SUBMITTED","destination":"ETB","createdTime":0}})",
       {R"(ShortLocateUpdate {"id":"L2","symbol":"","requestedQuantity":0,"destination":"ETB","status":"PENDING",)"
        R"("quote":null,"createdAt":"1970-01-01T00:00:00Z"})"},
       false},
      {"LocateUpdateWithoutId", R"({"type":"SHORT_LOCATE_REQUEST","body":{"status":"SUBMITTED"}})", {}, true},
      {"Instruments",
       R"({"type":"INSTRUMENTS","body":[{"id":3041,"symbol":"AAPL","precision":2,"additionalFields":{"EASY_TO_BORROW":"true"}}]})",
       {R"(Instruments [{"additionalFields":{"EASY_TO_BORROW":"true"},"currency":null,"currencyPrecision":null,)"
        R"("description":null,"id":"3041","lotSize":null,"multiplier":null,"open":null,"pipsSize":null,"precision":2,)"
        R"("priceIncrement":null,"quantityIncrement":null,"quantityPrecision":null,"subtype":null,"symbol":"AAPL",)"
        R"("tradingHours":null,"type":null}])"},
       false},
      {"DefaultRoutes", R"({"type":"RARE_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A1":{"STOCK":"R1"}}}})",
       {R"(DefaultRoutes {"A1": {"STOCK": "R1"}})"}, false},
      {"UserSettings", R"({"type":"USER_SETTINGS","body":{"settings":{"theme":"dark"}}})",
       {R"(UserSettings {"theme": "dark"})"}, false},
      {"Ladder",
       R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},)"
       R"("bids":[{"price":10,"size":100,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":60},{"exchangeCode":"ARCA"}]}],)"
       R"("asks":[{"price":10.5,"size":5}]},{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"order"},"bids":[{"price":9,"size":1}]}]})",
       {"Depth AAPL bids=[10.0x100(NSDQ:60,ARCA:0)] asks=[10.5x5()]"}, false},
      {"LadderSizeWithFraction",
       R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":10,"size":100.0}]}]})",
       {}, true},
      {"TimeAndSale",
       R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"time":1700000000000,"exchangeCode":"Q","price":10,"size":100,"type":"T"},)"
       R"({"time":1700000000001,"price":10.5,"size":2.5}]},{"symbol":"B","list":[{"time":1700000000002,"exchangeCode":"N","price":20,"size":1}]}]})",
       {"Trade A Q 1700000000000 10.0 100.0", "Trade A  1700000000001 10.5 2.5", "Trade B N 1700000000002 20.0 1.0"},
       false},
      {"OrderRejection",
       R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
       R"("rejectReason":"Not enough buying power","symbol":"ABC","orderKey":"123"}}]})",
       {"OrderRejection 123|ABC|Not enough buying power"}, false},
      {"UnknownType", R"({"type":"NEWS","body":{"headline":"x"}})", {}, false},
      {"MalformedBody", R"({"type":"QUOTE","body":{"symbol":"AAPL"}})", {}, true},
      {"MalformedJson", R"({"type":"QUOTE","body":[})", {}, true},
  };
  return all;
}

// Runs EventsInOrder once for each fixture, which is passed as the test parameter.
class FrameFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(FrameFixtures, EventsInOrder) {
  const auto& f = GetParam();
  // Captures the error output for the whole test so the diagnostic lines can be checked against
  // `reported` below.
  testing::StderrCapture capture(true);
  WsFrameParser parser;
  // A fresh parser reads the single framed message, and the events must match exactly, count and
  // order included.
  EXPECT_THAT(events_of(parser.parse(framed(f.message))), ElementsAreArray(f.events));
  // Nothing may be held back for a next frame: the prefix's count must have let the parser end the
  // message within this frame.
  EXPECT_EQ(parser.pending_size(), 0u);
  const std::string lines = capture.take();
  // Only the "Failed to " marker is checked, not the rest of the line; on a mismatch the captured
  // text is printed.
  EXPECT_EQ(lines.find("[ws] Failed to ") != std::string::npos, f.reported) << lines;
}

// Names each instantiation after its fixture, so fixture names must stay unique and use only
// characters allowed in test names.
INSTANTIATE_TEST_SUITE_P(Messages, FrameFixtures, ::testing::ValuesIn(fixtures()),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The expected result of the combined frame: every fixture's events, in fixture order.
std::vector<std::string> all_events() {
  std::vector<std::string> out;
  for (const auto& f : fixtures()) out.insert(out.end(), f.events.begin(), f.events.end());
  return out;
}

// Puts every message, each with its own prefix, back to back with no separator, as in
// `...}}<n>|{"type":...`. The parser must find where one message ends from its prefix or from the
// next prefix that follows it.
std::string all_in_one_frame() {
  std::string frame;
  for (const auto& f : fixtures()) frame += framed(f.message);
  return frame;
}

TEST(FrameFixturesTogether, BadMessagesDoNotHideTheirNeighbours) {
  testing::StderrCapture quiet(false);  // rejections are always reported
  // parse_ws_frame keeps nothing for a later frame. Each broken fixture (a malformed body,
  // unparsable JSON, a fractional size) must therefore be given up without the message after it
  // being lost or merged into it.
  EXPECT_THAT(events_of(parse_ws_frame(all_in_one_frame())), ElementsAreArray(all_events()));
}

TEST(FrameFixturesTogether, CutIntoTwoFramesAnywhere) {
  testing::StderrCapture quiet(false);
  // An extra message with a two-byte and a four-byte character, so cuts also fall around
  // multi-byte text whose prefix counts 1 and 2 units for them.
  const std::string frame = all_in_one_frame() + framed(R"({"type":"USER_SETTINGS","body":{"settings":{"ville":"Zürich 😀"}}})");
  std::vector<std::string> expected = all_events();
  expected.push_back(R"(UserSettings {"ville": "Zürich 😀"})");
  // Every cut near the start of a message or a multi-byte character, and a sample elsewhere.
  std::vector<bool> near(frame.size() + 1, false);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const bool starts = frame[i] == '{' && i > 0 && frame[i - 1] == '|';
    if (starts || static_cast<unsigned char>(frame[i]) >= 0x80)
      for (std::size_t k = i >= 6 ? i - 6 : 0; k <= std::min(frame.size(), i + 6); ++k) near[k] = true;
  }
  // Tries every marked position plus every 29th byte, which keeps the run short while still
  // cutting inside message bodies.
  for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
    if (!near[cut] && cut % 29 != 0) continue;
    if (cut < frame.size() && (static_cast<unsigned char>(frame[cut]) & 0xC0) == 0x80) continue;  // frames hold whole characters
    // Uses a fresh parser for each cut. The first call may leave an unfinished message or a lone
    // prefix held, which the second call must complete. Cut 0 gives an empty first frame, and cut
    // frame.size() gives an empty second one.
    WsFrameParser parser;
    std::vector<std::string> got = events_of(parser.parse(std::string_view(frame).substr(0, cut)));
    for (auto& e : events_of(parser.parse(std::string_view(frame).substr(cut)))) got.push_back(std::move(e));
    // ASSERT stops at the first failing cut rather than reporting every neighbouring one. The
    // message shows the text on each side of the cut.
    ASSERT_THAT(got, ElementsAreArray(expected)) << "cut at " << cut << ": " << frame.substr(cut - 40, 40) << " / " << frame.substr(cut, 40);
  }
}

}  // namespace
}  // namespace corvex::dxtrade
