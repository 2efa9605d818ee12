// The Broker operations of the DXtrade back end against the fake platform, on a connection whose
// configured account differs from the platform session's first one.
#include "core/broker/test_orders.h"
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/config/test_dirs.h"
#include "core/dxtrade/vor_log.h"
#include "testing/dxtrade_test_support.h"

namespace corvex::testing {
namespace {

using dxtrade::DxTradeBroker;
using dxtrade::testing::StderrCapture;

// Each test gets a fresh fake platform and a connection made for ACC-2. SetUp must succeed before
// any test body runs, because a fatal assertion in SetUp makes gtest skip that body.
class DxTradeOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every snapshot is the fake's default one for the account. Only the snapshot with index 0
    // also carries a SHORT_LOCATE_DESTINATIONS message naming ETB, which is the destination the
    // short-locate tests ask for.
    fake.snapshot = [this](const std::string& account, int index) {
      auto frames = fake.default_snapshot(account);
      if (index == 0)
        frames.push_back(atmosphere_frame({ws_message("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["ETB"]})")}));
      return frames;
    };
    // Connecting writes log lines to stderr. They are captured here so they stay out of the test
    // output.
    StderrCapture quiet(false);
    auto c = connect_fake(fake, paper_account("ACC-2"));
    ASSERT_TRUE(c) << c.error().display();
    connected.emplace(std::move(*c));
    dx = dynamic_cast<DxTradeBroker*>(connected->broker.get());
    ASSERT_NE(dx, nullptr);
    // Connecting for ACC-2 is expected to open exactly two sockets on the fake. If the connection
    // opens more or fewer, every test of this fixture fails at setup.
    ASSERT_EQ(fake.sockets_opened(), 2);
    base = fake.base_url();
  }

  // Only tests that read platform events start the stream. The others leave `stream` as
  // default-constructed.
  void start_stream() { stream = connected->start_events(); }

  // Builds the headers the client should have sent from the fake's CSRF token and tracking id. The
  // Cookie is copied from the recorded request, since its contents change from run to run. A
  // request without a Cookie gets "?", which makes the comparison fail rather than match an empty
  // cookie.
  dxtrade::HeaderList expected_api_headers(const RecordedRequest& r) const {
    return dxtrade::json_api_headers(base, fake.csrf_token, fake.tracking_id, r.header("Cookie").value_or("?"));
  }

  FakeDxTrade fake;
  std::optional<ConnectedBroker> connected;
  DxTradeBroker* dx = nullptr;
  EventStream stream;
  std::string base;
};

// A stop-limit sell with an instrument id goes out twice with the same body: first to the
// pre-check, then as the order. The order is reported on the event stream.
TEST_F(DxTradeOperations, PlaceOrderChecksThenSendsOneSortedBody) {
  start_stream();
  StderrCapture err(false);
  auto reply = dx->place_order(testing_orders::order("AAPL", "SELL", "STOP_LIMIT", 100, 187.5, 186.0, "GTC", std::nullopt, "4242"));
  const std::string out = err.take();
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_NE(reply->find("\"orderId\":1"), std::string::npos) << *reply;

  const auto reqs = fake.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The pre-check is taken to be the request just before the order, so nothing may be sent between
  // the two.
  const auto& check = reqs[reqs.size() - 2];
  const auto& order = reqs.back();
  EXPECT_EQ(check.path, "/api/prospectiveMetrics/orders/single");
  EXPECT_EQ(order.path, "/api/orders/single");
  EXPECT_EQ(check.body, order.body);
  // The body's keys are in alphabetical order. A SELL of 100 is sent as quantity -100. The
  // instrument id "4242" becomes the number 4242, and the stop price keeps its ".0". The requestId
  // is "gwt-uid-", a four-digit number that does not start with 0, a dash, and the fake's tracking
  // id.
  const std::regex body_form(
      R"re(\{"accountId":"ACC-2","additionalParameters":\{"DXBRO_ROUTING":"SMART"\},"legs":\[\{"instrumentId":4242,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],)re"
      R"re("limitPrice":187\.5,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-100,"requestId":"gwt-uid-[1-9][0-9]{3}-)re" +
      fake.tracking_id + R"re(","stopPrice":186\.0,"timeInForce":"GTC"\})re");
  EXPECT_TRUE(std::regex_match(order.body, body_form)) << order.body;
  EXPECT_EQ(as_fake(expected_api_headers(order)), set_headers(order));
  // The pre-check carries exactly the same headers as the order, not only the same body.
  EXPECT_EQ(set_headers(check), set_headers(order));

  EXPECT_NE(out.find("[order] payload: " + order.body + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[order] POST " + base + "/api/prospectiveMetrics/orders/single (pre-check)\n"), std::string::npos);
  // The pre-check's figures are logged with fixed decimals: two for resultingBP and four for
  // estimatedBPEffect.
  EXPECT_NE(out.find("[order] pre-check: resultingBP=250.50, estimatedBPEffect=-1234.5000, PDT=false\n"),
            std::string::npos)
      << out;
  // The pre-check's log line must come before the order's POST line, which shows the check is sent
  // first.
  EXPECT_LT(out.find("(pre-check)"), out.find("[order] POST " + base + "/api/orders/single (order)\n"));

  // The platform reports the order on the stream.
  auto events = events_until(stream.events, "Orders ACC-2 [{");
  // Waits for the first Orders event for ACC-2 and requires the new order to appear as WORKING.
  EXPECT_TRUE(contains(events, "\"status\":\"WORKING\"")) << ::testing::PrintToString(events);
}

TEST_F(DxTradeOperations, PlaceOrderOutcomes) {
  // A failing pre-check does not hold the order back; the order's own failure is the result.
  fake.fail_next("POST", "/api/prospectiveMetrics/orders/single", reply_with(500, "down"));
  fake.fail_next("POST", "/api/orders/single", reply_with(400, R"({"error":"bad quantity"})"));
  StderrCapture err(false);
  // A fractional quantity of 1.5 with a CLOSING position effect. The check at the end of this
  // block shows the effect reaches the body even though the order is refused.
  auto reply = dx->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1.5, std::nullopt, std::nullopt, "DAY", "CLOSING", std::nullopt));
  const std::string out = err.take();
  ASSERT_FALSE(reply);
  // A refusal shows the HTTP status and the platform's body as they came.
  EXPECT_EQ(reply.error().display(), R"(The platform refused the order: HTTP 400: {"error":"bad quantity"})");
  EXPECT_NE(out.find("[order] pre-check failed (continuing): HTTP status 500"), std::string::npos) << out;
  EXPECT_NE(fake.requests().back().body.find(R"("positionEffect":"CLOSING")"), std::string::npos);

  // A pre-check reply without figures is shown as it came.
  fake.fail_next("POST", "/api/prospectiveMetrics/orders/single", reply_with(200, "not json"));
  StderrCapture err2(false);
  ASSERT_TRUE(dx->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt)));
  // A pre-check body that is not JSON is logged as raw text, and the order still goes out.
  EXPECT_NE(err2.take().find("[order] pre-check response: not json\n"), std::string::npos);

  // Two orders share the tracking id; their random numbers are drawn afresh.
  std::set<std::string> ids;
  // Six orders, each with its requestId collected. At least two distinct ids show the random part
  // is not fixed for the connection.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(dx->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt)));
    auto body = nlohmann::json::parse(fake.requests().back().body);
    ids.insert(body["requestId"].get<std::string>());
  }
  EXPECT_GT(ids.size(), 1u);
}

// Every order a connection sends carries an id no other order of that connection carries: the
// platform's list names an order by it, and a request whose answer was lost is settled by the order
// listed under its id. An id handed out twice in a day's trading lets an earlier order of the same
// symbol and side settle a later order whose outcome is unknown, and the same order go out again.
TEST(DxTradeRequestIds, ADaysOrdersOnOneConnectionEachCarryAnIdOfTheirOwn) {
  // The broker points at port 1 on loopback, where no platform runs. new_request_id never contacts
  // it, so this test needs no fake.
  DxTradeBroker broker(DxTradeBroker::Fields{"http://127.0.0.1:1", "csrf", "track", std::nullopt,
                                             dxtrade::HttpClient(), nullptr, nullptr});
  // 2000 ids stand for one day's orders on a single connection. The map records the index of the
  // first order that got each id, so a repeat names both orders.
  constexpr int kOrders = 2000;
  std::map<std::string, int> first_of;
  for (int i = 0; i < kOrders; ++i) {
    auto id = broker.new_request_id();
    ASSERT_TRUE(id) << id.error().display();
    // A failed emplace means the id text was already handed out; `at` points to the earlier
    // holder.
    const auto [at, fresh] = first_of.emplace(id->text(), i);
    ASSERT_TRUE(fresh) << "order " << i << " carries " << id->text() << ", the id of order " << at->second;
  }
}

// A request sized on the account that was current before a switch sends nothing: the platform
// would take it on the account it moved to.
TEST_F(DxTradeOperations, ARequestSizedOnAnotherAccountIsNotSent) {
  // The request count is taken before both attempts so the test can prove that neither attempt
  // sent anything, not even the pre-check.
  const auto before = fake.requests().size();
  const std::string refusal = "The account changed to ACC-2 while the request for ACC-1 was under way: nothing was sent";
  // The last argument is the account the order was sized on. The connection's current account is
  // ACC-2.
  auto order = dx->place_order(testing_orders::order("AAPL", "SELL", "MARKET", 100, std::nullopt, std::nullopt, "DAY",
                                                     "CLOSING", std::nullopt, "ACC-1"));
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().display(), refusal);
  // A position close sized on ACC-1 is refused the same way as an order, with the same text.
  auto close = dx->close_position(testing_orders::position_close("P-ACC-1", "AAPL", "ACC-1"));
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().display(), refusal);
  EXPECT_EQ(fake.requests().size(), before);
  // Sized on the current account, the order names it.
  ASSERT_TRUE(dx->place_order(testing_orders::order("AAPL", "BUY", "LIMIT", 1, 10.0, std::nullopt, "DAY", std::nullopt,
                                                    std::nullopt, "ACC-2")));
  EXPECT_NE(fake.requests().back().body.find(R"("accountId":"ACC-2")"), std::string::npos);
}

TEST_F(DxTradeOperations, CancelAndClose) {
  // The chain id contains '&' so the test can check how it is encoded in the query string.
  auto cancelled = dx->cancel_order("ACC-2", "chain&7");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, R"({"status":"OK"})");
  auto cancel = fake.requests().back();
  EXPECT_EQ(cancel.method, "DELETE");
  // The '&' inside the chain id is percent-encoded as %26 and does not split the query. The cancel
  // goes out as a DELETE with an empty body.
  EXPECT_EQ(cancel.query, "accountId=ACC-2&orderChainId=chain%267");
  EXPECT_EQ(cancel.body, "");
  EXPECT_EQ(as_fake(expected_api_headers(cancel)), set_headers(cancel));

  std::vector<std::string> request_ids;
  // Two closes of the same position must differ only in their requestId, so the whole bodies are
  // compared at the end.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(dx->close_position(testing_orders::position_close("P-ACC-2", "AAPL")));
    const auto close = fake.requests().back();
    EXPECT_EQ(close.path, "/api/positions/close");
    const std::regex form(
        R"re(\{"positionKey":\{"accountId":"ACC-2","positionCode":"P-ACC-2","symbol":"AAPL"\},"requestId":"gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re");
    EXPECT_TRUE(std::regex_match(close.body, form)) << close.body;
    request_ids.push_back(close.body);
  }
  EXPECT_NE(request_ids[0], request_ids[1]);
}

// An order, cancel or close that went out and got no answer may have been acted on: it is an
// unknown outcome, never a failure that invites sending it again; and it is sent once.
TEST_F(DxTradeOperations, TradingRequestsWithoutAnAnswerAreUnknownNotFailed) {
  // Each case arms one failed reply, runs one trading call, and checks four things: the error
  // kind, the start of the error text, that exactly one request was sent, and how many orders the
  // fake placed.
  enum class Op { Order, Cancel, Close };
  struct Case {
    const char* name;
    Op op;
    FakeReply reply;
    CoreError::Kind kind;
    std::string text;  // the display text, or its start for a failure
    int orders_placed;
  };
  const std::string unknown_order =
      "The platform may have received the order and did not answer: check the orders before sending again";
  FakeReply late = reply_with(200, "{}");
  late.delay = 8000ms;  // past the client's time-out
  // With act_first, the fake places the order before waiting out the delay. That is why this case
  // expects one order placed while the client gives up.
  late.act_first = true;
  const Case cases[] = {
      {"order placed, then the connection closed", Op::Order, act_then_hang_up(), CoreError::Kind::OutcomeUnknown,
       unknown_order, 1},
      {"order read, connection closed", Op::Order, hang_up_reply(), CoreError::Kind::OutcomeUnknown, unknown_order, 0},
      {"order placed, answer too late", Op::Order, late, CoreError::Kind::OutcomeUnknown, unknown_order, 1},
      {"order refused", Op::Order, reply_with(400, R"({"error":"bad"})"), CoreError::Kind::Rejected,
       R"(The platform refused the order: HTTP 400: {"error":"bad"})", 0},
      {"order refused in the platform's words", Op::Order,
       reply_with(400, R"({"errorCode":"ORD_QTY","message":"Insufficient buying power\u0007 for 100 AAPL"})"),
       CoreError::Kind::Rejected, "The platform refused the order: Insufficient buying power\\x07 for 100 AAPL", 0},
      {"order refused with a page of text", Op::Order, reply_with(503, "<html>" + std::string(500, 'x') + "</html>"),
       CoreError::Kind::Rejected, "The platform refused the order: HTTP 503: <html>" + std::string(113, 'x') + "…", 0},
      {"cancel read, connection closed", Op::Cancel, act_then_hang_up(), CoreError::Kind::OutcomeUnknown,
       "The platform may have received the cancel and did not answer: check the orders before sending again", 0},
      {"cancel refused", Op::Cancel, reply_with(404, "{}"), CoreError::Kind::Rejected,
       "The platform refused the cancel: HTTP 404: {}", 0},
      {"close refused", Op::Close, reply_with(409, R"({"message":""})"), CoreError::Kind::Rejected,
       R"(The platform refused the close: HTTP 409: {"message":""})", 0},
      {"close read, connection closed", Op::Close, act_then_hang_up(), CoreError::Kind::OutcomeUnknown,
       "The platform may have received the close and did not answer: check the orders before sending again", 0},
  };
  for (const auto& c : cases) {
    // Cancels go to /api/orders/cancel as DELETE; orders and closes are POSTs.
    const char* path = c.op == Op::Order ? "/api/orders/single" : c.op == Op::Cancel ? "/api/orders/cancel" : "/api/positions/close";
    const char* method = c.op == Op::Cancel ? "DELETE" : "POST";
    fake.fail_next(method, path, c.reply);
    // The placed-order and request counts are taken before each call, so every case is checked by
    // its own difference from them.
    const int placed = fake.orders_placed();
    const std::size_t sent = fake.requests_to(path).size();
    StderrCapture err(false);
    BrokerResult<std::string> result =
        c.op == Op::Order ? dx->place_order(testing_orders::order("AAPL", "BUY", "LIMIT", 100, 10.0, std::nullopt, "DAY", std::nullopt, std::nullopt))
        : c.op == Op::Cancel ? dx->cancel_order("ACC-2", "chain-1")
                             : dx->close_position(testing_orders::position_close("P-ACC-2", "AAPL"));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().display();
    // Only the start of the text is compared, because failure texts may go on with details.
    EXPECT_TRUE(result.error().display().starts_with(c.text)) << c.name << ": " << result.error().display();
    // Exactly one more request at the path: the client never resends after a hang-up or a
    // time-out.
    EXPECT_EQ(fake.requests_to(path).size(), sent + 1) << c.name << ": sent once, never again";
    EXPECT_EQ(fake.orders_placed() - placed, c.orders_placed) << c.name;
  }

  // Nothing went out at all (no platform there): a plain failure, safe to send again.
  DxTradeBroker nowhere(DxTradeBroker::Fields{"http://127.0.0.1:1", "csrf", "track", std::nullopt,
                                              dxtrade::HttpClient(), nullptr, nullptr});
  StderrCapture err(false);
  auto refused = nowhere.place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                     std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Http) << refused.error().display();
  // What failed, without the request's address (its path names, for a cancel, the order's chain).
  EXPECT_TRUE(refused.error().display().starts_with("HTTP error: ")) << refused.error().display();
  // The error text must not name the path or the "for url" part. A cancel's path would reveal the
  // order's chain id.
  EXPECT_EQ(refused.error().display().find("/api/orders"), std::string::npos) << refused.error().display();
  EXPECT_EQ(refused.error().display().find("for url"), std::string::npos) << refused.error().display();
}

TEST_F(DxTradeOperations, SearchAndInstrument) {
  auto found = dx->search_symbol("A");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  // The fields map in order: id, symbol, name, type, exchange, tick size. A missing name or
  // exchange becomes nullopt.
  EXPECT_EQ((*found)[0], (SymbolMatch{"123", "AAPL", "Apple Inc.", "STOCK", "NASDAQ", 0.01}));
  EXPECT_EQ((*found)[1], (SymbolMatch{"A-9", "AMD", std::nullopt, "STOCK", std::nullopt, 0.01}));
  // The query always lists the STOCK and ETF instrument types, each as its own parameter, followed
  // by groupBy=NONE.
  EXPECT_EQ(fake.requests().back().query, "text=A&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");

  ASSERT_TRUE(dx->search_symbol("a b&c=d"));
  // Space, '&' and '=' in the search text are percent-encoded, so they cannot add query
  // parameters.
  EXPECT_EQ(fake.requests().back().query, "text=a%20b%26c%3Dd&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");

  struct Case {
    const char* reply;
    int status;
    std::string expect;  // count of matches, the whole reading error, or the start of an HTTP error
  };
  const Case search_cases[] = {
      {"{}", 200, "0"},
      {R"({"root":{}})", 200, "0"},
      {R"({"root":{"suggests":[{"name":"X","tickSize":"0.01"}]}})", 200,
       R"(IO error: Failed to read JSON: invalid type: string "0.01", expected f64 at line 1 column 50)"},
      {"<html>", 200,
       "IO error: Failed to read JSON: syntax error while parsing value - invalid literal; last read: '<' at line 1 "
       "column 1"},
      {R"({"root":{},"root":{}})", 200, "IO error: Failed to read JSON: duplicate field `root` at line 1 column 21"},
      {"gone", 404, "HTTP error: HTTP 404 from " + base + "/api/suggest/multiasset?text=Q&"},
  };
  for (const auto& c : search_cases) {
    fake.fail_next("GET", "/api/suggest/multiasset", reply_with(c.status, c.reply));
    auto r = dx->search_symbol("Q");
    const std::string got = r ? std::to_string(r->size()) : r.error().display();
    // Reading errors are compared whole. For HTTP errors only the start is compared, because the
    // text goes on with the rest of the request's address.
    EXPECT_EQ(c.expect.starts_with("IO") ? got : got.substr(0, c.expect.size()), c.expect) << c.reply;
  }

  auto instrument = dx->get_instrument("MSFT");
  ASSERT_TRUE(instrument) << instrument.error().display();
  EXPECT_EQ(instrument->symbol, std::optional<std::string>("MSFT"));
  EXPECT_EQ(instrument->id, std::optional<std::string>("4242"));
  EXPECT_EQ(instrument->precision, 2);
  EXPECT_EQ(instrument->additionalFields->at("industry"), "Technology");
  // Instrument requests always carry timezoneOffset=-300 and withExDividends=true, along with the
  // symbol.
  EXPECT_EQ(fake.requests().back().query, "symbol=MSFT&timezoneOffset=-300&withExDividends=true");

  fake.fail_next("GET", "/api/instruments/info", reply_with(200, "{}"));
  // An empty JSON object reads as a default Instrument, not as an error.
  EXPECT_EQ(dx->get_instrument("X"), Instrument{});
  fake.fail_next("GET", "/api/instruments/info", reply_with(200, R"({"pipsSize":"NaN"})"));
  auto bad = dx->get_instrument("X");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "IO error: Failed to read JSON: invalid type: string \"NaN\", expected f64 at line 1 column 17");
  fake.fail_next("GET", "/api/instruments/info", reply_with(200, R"({"additionalFields":{"a":"1","a":"2"}})"));
  auto later_wins = dx->get_instrument("X");
  ASSERT_TRUE(later_wins) << later_wins.error().display();
  EXPECT_EQ(later_wins->additionalFields->at("a"), "2");
}

TEST_F(DxTradeOperations, SubscriptionsAndHistoryGoOutAndOnlyARefusedDepthFails) {
  const std::vector<std::string> two{"AAPL", "MSFT"}, one{"AAPL"}, none;
  ASSERT_TRUE(dx->subscribe_quotes(two));
  ASSERT_TRUE(dx->subscribe_depth(one, none));
  ASSERT_TRUE(dx->subscribe_time_and_sales(none, one));
  // The history range goes in the query (from -1 to the given time), and the POST body stays
  // empty.
  ASSERT_TRUE(dx->request_order_history(-1, 1700000000000));
  auto reqs = fake.requests();
  ASSERT_GE(reqs.size(), 5u);
  // Only the last five requests are kept: the four subscription requests and the history request,
  // in the order they were sent.
  reqs.erase(reqs.begin(), reqs.end() - 5);
  struct Expect {
    const char* method;
    const char* path;
    const char* body;
  };
  // One quote subscription sends two requests: instrument symbols, then marketdata. A depth
  // subscription asks for two model filters per symbol. Time and sales with (none, one) removes
  // AAPL.
  const Expect expected[] = {
      {"PUT", "/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["AAPL","MSFT"]})"},
      {"PUT", "/api/marketdata", R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})"},
      {"PUT", "/api/marketdepth",
       R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})"},
      {"PUT", "/api/timeandsale", R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL"]})"},
      {"POST", "/api/orders/historyToOrders", ""},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(reqs[i].method, expected[i].method);
    EXPECT_EQ(reqs[i].path, expected[i].path);
    EXPECT_EQ(reqs[i].body, expected[i].body);
    EXPECT_EQ(as_fake(expected_api_headers(reqs[i])), set_headers(reqs[i])) << reqs[i].path;
  }
  EXPECT_EQ(reqs[4].query, "from=-1&to=1700000000000");

  // Failures show in debug lines; the second quote request goes out anyway. A refused depth is
  // handed back, so the session can show it and ask again.
  fake.fail_next("PUT", "/api/instruments/subscribeInstrumentSymbols", reply_with(500, "down"));
  fake.fail_next("PUT", "/api/marketdepth", reply_with(500, "down"));
  StderrCapture err(true);
  // The instruments request fails with 500, but subscribe_quotes still succeeds. Its second
  // request, to marketdata, goes out anyway.
  EXPECT_TRUE(dx->subscribe_quotes(one));
  auto depth = dx->subscribe_depth(none, one);
  ASSERT_FALSE(depth);
  // A depth failure comes back to the caller as the status plus the start of the non-JSON body.
  EXPECT_EQ(depth.error().message(), "HTTP 500: down") << "not JSON: the status and the start of the answer";
  const std::string out = err.take();
  // This removal body shows the depth request was sent even though it was refused.
  EXPECT_EQ(fake.requests().back().body,
            R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}]})");
  for (const std::string& line :
       {"[instruments] PUT " + base + "/api/instruments/subscribeInstrumentSymbols body={\"instruments\":[\"AAPL\"]}\n",
        std::string("[instruments] subscribe failed: HTTP status 500"), std::string("[quotes] marketdata subscribe response: {}\n"),
        std::string("[depth] marketdepth subscribe failed: HTTP status 500")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  // Positions and orders are not served by REST calls on this back end. Both report Unavailable.
  EXPECT_EQ(dx->get_positions().error().kind(), CoreError::Kind::Unavailable);
  EXPECT_EQ(dx->get_orders().error().kind(), CoreError::Kind::Unavailable);
  EXPECT_EQ(dx->broker_name(), "dxtrade");
}

TEST_F(DxTradeOperations, ShortLocateWorkflowArrivesAsEvents) {
  start_stream();
  StderrCapture err(false);
  // The stream's own requests may come in between: each call is found by its path.
  const auto last_to = [&](std::string_view path) {
    const auto sent = fake.requests_to(path);
    return sent.empty() ? RecordedRequest{} : sent.back();
  };
  ASSERT_TRUE(dx->request_short_locate("XYZ", 100, "ETB"));
  const auto issue = last_to("/api/shortlocate/issue");
  EXPECT_EQ(issue.path, "/api/shortlocate/issue");
  // The issue request puts account, symbol and quantity in the query with an empty body. The
  // destination ETB is not among the parameters.
  EXPECT_EQ(issue.query, "accountId=ACC-2&symbol=XYZ&quantity=100");
  EXPECT_EQ(issue.body, "");
  EXPECT_EQ(as_fake(expected_api_headers(issue)), set_headers(issue));
  auto events = events_until(stream.events, "\"status\":\"QUOTED\"");
  EXPECT_TRUE(contains(events, R"(ShortLocateUpdate {"id":"L1","symbol":"XYZ","requestedQuantity":100,"destination":"","status":"PENDING")"))
      << ::testing::PrintToString(events);
  EXPECT_TRUE(contains(events, R"("status":"QUOTED","quote":{"availableQuantity":100,"ratePerShare":0.02,"totalCost":2.0)"))
      << ::testing::PrintToString(events);

  ASSERT_TRUE(dx->accept_short_locate("L1"));
  // Accept names the locate as shortLocateOrderId, while decline below names it as locateId.
  EXPECT_EQ(last_to("/api/shortlocate/accept").query, "accountId=ACC-2&shortLocateOrderId=L1");
  EXPECT_TRUE(contains(events_until(stream.events, "ACCEPTED"), R"({"id":"L1","symbol":"XYZ")"));

  ASSERT_TRUE(dx->request_short_locate("QQQ", 50, "HTB"));
  ASSERT_TRUE(dx->decline_short_locate("L2"));
  EXPECT_EQ(last_to("/api/shortlocate/decline").query, "accountId=ACC-2&locateId=L2");
  EXPECT_TRUE(contains(events_until(stream.events, "DECLINED"), R"({"id":"L2","symbol":"QQQ")"));

  const std::string out = err.take();
  // Each short-locate log line carries "[vor]" after another bracketed prefix, which is why only
  // the text from "] [vor]" on is matched.
  EXPECT_NE(out.find("] [vor] POST " + base + "/api/shortlocate/issue?accountId=ACC-2&symbol=XYZ&quantity=100 (issue)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(] [vor] issue response (200): {"locateId":"L1","status":"OK"})"), std::string::npos) << out;
  EXPECT_NE(out.find("] [vor] accept response (200): "), std::string::npos);
  EXPECT_NE(out.find("] [vor] Cookie keys: ["), std::string::npos);
}

TEST_F(DxTradeOperations, ShortLocateRefusalsAndFailures) {
  struct Case {
    const char* name;
    const char* path;
    FakeReply reply;
    std::string error;          // display text, or empty for success
    std::string log;            // a line that must appear
    std::string absent = "";    // a text that must not appear
  };
  const std::string issue = "/api/shortlocate/issue";
  // A 200 reply whose status is exactly FAILED or ERROR counts as a refusal, while lower-case
  // "failed" and an empty body count as success. A non-JSON 502 on decline is an Http error, not a
  // refusal.
  const Case cases[] = {
      {"refused with a message", "/api/shortlocate/issue", reply_with(200, R"({"status":"FAILED","message":"No borrow"})"),
       "The platform refused the short locate request: No borrow", "] [vor] issue REJECTED by server: No borrow\n"},
      {"error without a message", "/api/shortlocate/issue", reply_with(200, R"({"status":"ERROR"})"),
       "The platform refused the short locate request: unknown error",
       "] [vor] issue REJECTED by server: unknown error\n"},
      {"lower-case failed is accepted", "/api/shortlocate/issue", reply_with(200, R"({"status":"failed"})"), "",
       R"(] [vor] issue response (200): {"status":"failed"})", "REJECTED"},
      {"empty body is accepted", "/api/shortlocate/issue", reply_with(200, ""), "", "] [vor] issue response (200):\n"},
      {"accept refused", "/api/shortlocate/accept", reply_with(200, R"({"status":"FAILED","message":"Expired"})"),
       "The platform refused the short locate acceptance: Expired", "] [vor] accept response (200): ",
       "REJECTED by server"},
      {"400 with a message", "/api/shortlocate/issue", reply_with(400, R"({"message":"Symbol not shortable"})"),
       "The platform refused the short locate request: Symbol not shortable",
       R"(] [vor] HTTP 400 response body: {"message":"Symbol not shortable"})"},
      {"403 page without JSON", "/api/shortlocate/accept", reply_with(403, "<html>forbidden</html>"),
       "The platform refused the short locate acceptance: HTTP 403: <html>forbidden</html>",
       "] [vor] accept FAILED: HTTP status 403"},
      {"502 without JSON", "/api/shortlocate/decline", reply_with(502, "<html>bad gateway</html>"),
       "HTTP error: Short locate decline failed: HTTP status 502 for url (", "] [vor] decline FAILED: HTTP status 502"},
      {"no reply", "/api/shortlocate/issue", hang_up_reply(), "HTTP error: Short locate issue failed: error sending request",
       "] [vor] Non-HTTP error (connection/timeout): "},
  };
  for (const auto& c : cases) {
    fake.fail_next("POST", c.path, c.reply);
    StderrCapture err(false);
    BrokerResult<void> r;
    // The method is chosen from the path's last word: issue, accept or decline.
    if (std::string_view(c.path).ends_with("issue"))
      r = dx->request_short_locate("XYZ", 10, "ETB");
    else if (std::string_view(c.path).ends_with("accept"))
      r = dx->accept_short_locate("L1");
    else
      r = dx->decline_short_locate("L1");
    const std::string out = err.take();
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    else
      EXPECT_EQ(r ? std::string("success") : r.error().display().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_NE(out.find(c.log), std::string::npos) << c.name << "\n" << out;
    if (!c.absent.empty()) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << c.name << "\n" << out;
    }
  }

  // Cookies set by an issue reply are counted, kept and sent from then on.
  fake.fail_next("POST", issue, reply_with(200, R"({"status":"OK"})", {{"Set-Cookie", "LB=node-7-abcdef; Path=/"}, {"Set-Cookie", "AWSALB=zzz"}}));
  StderrCapture err(false);
  ASSERT_TRUE(dx->request_short_locate("XYZ", 10, "ETB"));
  EXPECT_NE(err.take().find("] [vor] issue Set-Cookie received: 2 cookies updated\n"), std::string::npos);
  ASSERT_TRUE(dx->cancel_order("ACC-2", "c1"));
  const std::string cookie = fake.requests().back().header("Cookie").value_or("");
  EXPECT_NE(cookie.find("LB=node-7-abcdef"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("AWSALB=zzz"), std::string::npos) << cookie;
}

TEST_F(DxTradeOperations, SwitchAccountStoresOnlyWhatThePlatformTook) {
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;  // nothing: the fake's own answer
    const char* target;
    bool ok;
    const char* account_after;
  };
  // The cases run in order on one connection, so each starts from the account the previous case
  // left. A 409 for switching to the account already current counts as success.
  const Case cases[] = {
      {"accepted", std::nullopt, "ACC-1", true, "ACC-1"},
      {"already there (409)", std::nullopt, "ACC-1", true, "ACC-1"},
      {"forbidden", reply_with(403, R"({"error":"not yours"})"), "ACC-2", false, "ACC-1"},
      {"unknown account", std::nullopt, "NOPE", false, "ACC-1"},
      {"no reply", hang_up_reply(), "ACC-2", false, "ACC-1"},
      {"back again", std::nullopt, "ACC-2", true, "ACC-2"},
  };
  for (const auto& c : cases) {
    if (c.reply) fake.fail_next("POST", "/api/accounts/switch", *c.reply);
    StderrCapture err(false);
    auto r = dx->switch_account(c.target);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().display());
    if (!r) {
      // An answer is the platform's refusal; no answer is a failure of the link.
      EXPECT_EQ(r.error().kind(), c.reply && c.reply->hang_up ? CoreError::Kind::Http : CoreError::Kind::Rejected) << c.name;
    }
    EXPECT_EQ(dx->account_id(), std::optional<std::string>(c.account_after)) << c.name;
    const auto sw = fake.requests().back();
    // Account switches use their own header set, built without the tracking id.
    EXPECT_EQ(set_headers(sw), as_fake(dxtrade::account_switch_headers(base, fake.csrf_token, sw.header("Cookie").value_or("?"))));
  }
  ASSERT_TRUE(dx->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt)));
  // After switching back, orders name ACC-2 as the first key of their body.
  EXPECT_EQ(fake.requests().back().body.rfind(R"({"accountId":"ACC-2",)", 0), 0u);
}

}  // namespace
}  // namespace corvex::testing
