// Decoded messages becoming broker events: one event per message, or one per element where the
// message is a batch, in wire order; ladder books filtered by model; nothing for Unhandled.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/test_support.h"
#include "core/dxtrade/ws_message.h"
#include "core/json/parse.h"

namespace corvex::dxtrade {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::describe_all;

// Reads a JSON array into wire records; a failed read fails the test with its error text and
// yields an empty list so the checks that follow still run.
template <class R>
std::vector<R> read_list(const char* text) {
  auto r = json::read_record_list<R>(*json::parse_json_value(text));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(std::vector<R>{});
}

// Three books: an "ORDER" book for AAPL with two bid levels, a second AAPL book whose model is
// "order" in lower case and is dropped because the match is exact, and an "ORDER" book for MSFT
// with no sides at all.
TEST(MessageEvents, LadderKeepsOnlyOrderBooksWithLevelsAsSent) {
  auto books = read_list<LadderBookWire>(
      R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},)"
      R"("bids":[{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA"}]},)"
      R"({"price":10.6,"size":5}],"asks":[]},)"
      R"({"orderBookSymbol":{"symbol":"AAPL","modelFilter":"order"},"bids":[{"price":1,"size":1}]},)"
      R"({"orderBookSymbol":{"symbol":"MSFT","modelFilter":"ORDER"}}])");
  // The expected text shows ARCA, sent without a size, as 0, a level without market makers as an
  // empty pair of parentheses, and MSFT as a Depth with two empty sides.
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::Ladder{std::move(books)})),
              ElementsAre("Depth AAPL bids=[10.5x300(NSDQ:200,ARCA:0) 10.6x5()] asks=[]",
                          "Depth MSFT bids=[] asks=[]"));
}

// Group C has no prints and contributes nothing; A's second print has no exchange code.
TEST(MessageEvents, OneTradePerPrintAcrossGroups) {
  auto groups = read_list<TimeAndSaleSymbolWire>(
      R"([{"symbol":"A","list":[{"time":1,"exchangeCode":"Q","price":10,"size":100,"type":"T"},)"
      R"({"time":2,"price":10.5,"size":1.5}]},{"symbol":"C","list":[]},)"
      R"({"symbol":"B","list":[{"time":3,"exchangeCode":"N","price":20,"size":7}]}])");
  // Events come out A, A, B, as sent, not sorted; the missing exchange code leaves an empty field
  // between two spaces.
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::TimeAndSale{std::move(groups)})),
              ElementsAre("Trade A Q 1 10.0 100.0", "Trade A  2 10.5 1.5", "Trade B N 3 20.0 7.0"));
}

TEST(MessageEvents, BatchesGiveOneEventPerElementAndNoneWhenEmpty) {
  // Two quotes for A are not merged: each of the three gives its own event.
  std::vector<PriceQuote> three{{"A", 1.0, 2.0, std::nullopt, 5, std::nullopt},
                                {"B", std::nullopt, std::nullopt, 3.0, std::nullopt, 10},
                                {"A", std::nullopt, 2.5, std::nullopt, std::nullopt, std::nullopt}};
  auto events = describe_all(ws_message_to_events(WsMessage::Quotes{three}));
  ASSERT_EQ(events.size(), 3u);
  // The described payload lists its keys alphabetically, so "ask" comes before "bid".
  EXPECT_THAT(events[0], ::testing::StartsWith(R"(PriceUpdate {"ask":2.0,"bid":1.0,)"));
  EXPECT_THAT(events[2], ::testing::HasSubstr(R"("ask":2.5)"));
  // Trades go through the same path as Quotes and give the same count.
  EXPECT_EQ(ws_message_to_events(WsMessage::Trades{three}).size(), 3u);
  EXPECT_THAT(ws_message_to_events(WsMessage::Quotes{}), IsEmpty());
  EXPECT_THAT(ws_message_to_events(WsMessage::Summaries{}), IsEmpty());
  EXPECT_THAT(ws_message_to_events(WsMessage::ShortLocateOrders{}), IsEmpty());

  // Two requests with only their ids set, to check that both come out in order.
  std::vector<ShortLocateRequest> requests(2);
  requests[0].id = "1";
  requests[1].id = "2";
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::ShortLocateOrders{requests})),
              ElementsAre(::testing::HasSubstr(R"("id":"1")"), ::testing::HasSubstr(R"("id":"2")")));
  // An empty first field passes on as is: the description joins the three fields with "|".
  EXPECT_THAT(describe_all(ws_message_to_events(
                  WsMessage::OrderRejections{{{"C1", "S1", "R1"}, {"", "S2", "R2"}}})),
              ElementsAre("OrderRejection C1|S1|R1", "OrderRejection |S2|R2"));
}

TEST(MessageEvents, SingleEventKindsPassPayloadsOn) {
  // A numeric id comes out as the text "12345", a null id as an empty string, and paperMoney false
  // is kept.
  auto accounts = json::read_record<AccountsBody>(
      *json::parse_json_value(R"({"availableAccounts":[{"id":12345},{"id":null,"paperMoney":false}]})"));
  ASSERT_TRUE(accounts.has_value());
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::Accounts{std::move(*accounts)})),
              ElementsAre(R"(Accounts current=none accounts=[{"accountCode":null,"cashType":null,"currency":null,)"
                          R"("id":"12345","paperMoney":null,"tradeAssetTypes":null},{"accountCode":null,)"
                          R"("cashType":null,"currency":null,"id":"","paperMoney":false,"tradeAssetTypes":null}])"));
  // An empty body still gives exactly one Accounts event.
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::Accounts{})), ElementsAre("Accounts current=none accounts=[]"));
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::ShortLocateDestinations{})),
              ElementsAre("ShortLocateDestinations []"));
  // An Orders message with no orders still gives one event, so an account's list can become empty.
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::Orders{"A1", {}})), ElementsAre("Orders A1 []"));
  EXPECT_THAT(describe_all(ws_message_to_events(WsMessage::AccountSwitched{"A2"})), ElementsAre("AccountSwitched A2"));
}

// A 300-character string body makes the cut visible; the type NEWS is short enough to pass whole.
TEST(MessageEvents, UnhandledGivesNoEventAndOneCutDebugLine) {
  const std::string long_text(300, 'x');
  {
    // With the capture made with false, the Unhandled message writes nothing to stderr.
    testing::StderrCapture quiet(false);
    EXPECT_THAT(ws_message_to_events(WsMessage::Unhandled{"NEWS", nlohmann::json(long_text)}), IsEmpty());
    EXPECT_EQ(quiet.take(), "");
  }
  testing::StderrCapture debug(true);
  EXPECT_THAT(ws_message_to_events(WsMessage::Unhandled{"NEWS", nlohmann::json(long_text)}), IsEmpty());
  // The body's JSON text is cut to 200 characters: its opening quote and 199 letters.
  EXPECT_EQ(debug.take(), "[ws] Unhandled message type=NEWS body=\"" + std::string(199, 'x') + "\n");
}

}  // namespace
}  // namespace corvex::dxtrade
