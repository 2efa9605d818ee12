// The TWS client against the fake TWS on loopback: the handshake at several server versions,
// refusals and faults, request routing and cancels, order flow, the end of streams when the
// connection ends, and the asynchronous connect.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "runtime/runtime.h"
#include "testing/fake_tws.h"
#include "tws/client.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using namespace std::chrono_literals;
namespace m = fake_tws_messages;
using tws::TwsError;

tws::ConnectOptions quick() {
  tws::ConnectOptions o;
  o.connect_timeout = 2000ms;
  o.handshake_timeout = 500ms;
  return o;
}

// Connects to the fake with the short bounds from quick() and records a gtest failure carrying the
// error text when that fails. It then returns null, so callers can ASSERT_TRUE on the pointer. The
// default id 7 is the one the refusal cases mark as in use.
std::shared_ptr<TwsClient> connected(const FakeTws& fake, std::int32_t client_id = 7) {
  auto c = TwsClient::connect(fake.address(), client_id, quick());
  // The error text is read only when the connect failed, since calling error() on a success would
  // be invalid.
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

// Every test contract is a USD stock routed SMART, so only the symbol varies between calls.
tws::Contract stock(std::string symbol) {
  tws::Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Takes items until the stream ends (or a second passes without one; longer in the slower builds).
template <class Item>
std::vector<Item> drain(tws::Stream<Item>& s, std::chrono::milliseconds quiet = 1000ms) {
  // next_for reports a timeout and a closed stream alike as no value, so the drain cannot tell
  // them apart. A stream that stays open ends the drain only after a quiet interval.
  std::vector<Item> out;
  for (;;) {
    auto next = s.next_for(scaled(quiet));
    if (!next) break;
    out.push_back(std::move(*next));
  }
  return out;
}

// The next order message, passing over the farm notices (error id -1) that TWS sends every order
// listener right after the API start.
std::optional<tws::OrderUpdate> next_order_message(tws::Stream<tws::OrderUpdate>& s,
                                                   std::chrono::milliseconds within = 1000ms) {
  // One deadline covers the whole search, however many notices are passed over on the way.
  const auto until = std::chrono::steady_clock::now() + scaled(within);
  while (std::chrono::steady_clock::now() < until) {
    // Polls in 10 ms slices, so a closed stream is seen at once instead of after the whole window.
    auto next = s.next_for(10ms);
    if (!next) {
      // Closed ends the search at once; a Timeout only means nothing has come yet, and polling
      // goes on until the deadline.
      if (next.error() == rt::RecvError::Closed) return std::nullopt;
      continue;
    }
    // Only notices with id -1 are passed over. An error for a specific order, or a -1 error that
    // is not a notice, is returned like any other message.
    if (auto* e = std::get_if<TwsError>(&*next); e && e->id == -1 && e->is_notice()) continue;
    return std::move(*next);
  }
  return std::nullopt;
}

// True when the stream ends within the time (stretched in the slower builds), whatever it still
// delivers first.
template <class Item>
bool ends_within(tws::Stream<Item>& s, std::chrono::milliseconds within) {
  // Items that arrive before the close are read and thrown away; only the Closed error ends the
  // wait with true.
  const auto until = std::chrono::steady_clock::now() + scaled(within);
  while (std::chrono::steady_clock::now() < until) {
    auto next = s.next_for(10ms);
    if (!next && next.error() == rt::RecvError::Closed) return true;
  }
  return false;
}

// Copies every item holding alternative T, keeping their order. For example, a positions drain of
// {PositionData, PositionEnd} gives one element for each type.
template <class T, class Item>
std::vector<T> only(const std::vector<Item>& items) {
  std::vector<T> out;
  for (const auto& i : items)
    if (auto* v = std::get_if<T>(&i)) out.push_back(*v);
  return out;
}

// The fake's own encoders against the field counts of the protocol sheet: a simple stock order
// with every optional group absent, a stock's contract details with one security-id pair and no
// ineligibility reasons, and an unsolicited execution. The order's status sits at 85; one further
// on while the order carries faProfile (below 177) and a message version (below 145), one nearer
// while it has no modelCode (below 103).
TEST(FakeTwsEncoders, FieldCountsMatchTheProtocol) {
  // Expected total field counts at one server version, for the open-order and contract-details
  // encodings.
  struct Case {
    int version;
    std::size_t open_order;
    std::size_t contract_data;
  };
  // Versions run down from 187 to 100, so every bound named in the comment above has cases on both
  // sides of it.
  const Case cases[] = {{187, 130, 44}, {186, 130, 44}, {185, 130, 43}, {184, 129, 43}, {183, 128, 43}, {182, 127, 43},
                        {181, 127, 42}, {177, 127, 42}, {176, 128, 42}, {170, 128, 42}, {169, 123, 42}, {164, 123, 42},
                        {163, 123, 42}, {162, 123, 41}, {160, 122, 41}, {158, 121, 41}, {152, 120, 41}, {151, 120, 40},
                        {148, 119, 40}, {145, 118, 40}, {144, 118, 40}, {142, 118, 40}, {141, 112, 40}, {134, 111, 40},
                        {133, 111, 39}, {126, 111, 39}, {125, 111, 38}, {122, 111, 38}, {121, 111, 36}, {111, 111, 35},
                        {110, 110, 35}, {109, 110, 34}, {106, 110, 34}, {103, 107, 34}, {102, 106, 34}, {101, 97, 34},
                        {100, 97, 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto order = m::open_order(c.version, FakeOrder{});
    EXPECT_EQ(order.size(), c.open_order);
    const std::size_t status_at =
        85 + (c.version < 177 ? 1 : 0) + (c.version < 145 ? 1 : 0) - (c.version < 103 ? 1 : 0);
    // Guards the index, so a short encoding fails this case here rather than reading past the end.
    ASSERT_LT(status_at, order.size());
    EXPECT_EQ(order[status_at], "Submitted");
    EXPECT_EQ(m::contract_data(c.version, 1, FakeContract{}).size(), c.contract_data);
    // An execution: 32 fields at 187; pendingPriceRevision from 178, a message version in place of
    // lastLiquidity below 136, modelCode from 103.
    const std::size_t execution = c.version >= 178 ? 32 : c.version >= 103 ? 31 : 30;
    EXPECT_EQ(m::execution(c.version, -1, 1, "0001.01", "AAPL").size(), execution);
  }
}

TEST(TwsClientConnect, HandshakeAtEveryKindOfServerVersion) {
  // Spans the accepted range from its lower end 100 to its upper end 187.
  for (int version : {100, 130, 145, 163, 176, 187}) {
    SCOPED_TRACE(version);
    FakeTwsScenario s;
    s.server_version = version;
    // The empty name in the account list is dropped by the client: the expectation below holds
    // only the two real accounts.
    s.accounts = {"DU111111", "", "U2222222"};
    s.next_valid_id = 41;
    FakeTws fake(s);
    auto client = connected(fake, 9);
    ASSERT_TRUE(client);
    // The client's greeting states the same range v100..187 whatever version the server then
    // picks.
    EXPECT_EQ(fake.greetings(), (std::vector<std::string>{"v100..187"}));
    EXPECT_EQ(fake.client_ids(), (std::vector<int>{9}));
    EXPECT_EQ(client->server_version(), version);
    EXPECT_EQ(client->client_id(), 9);
    EXPECT_EQ(client->connection_time(), "20260812 09:30:00 EST");
    EXPECT_EQ(client->managed_accounts(), (std::vector<std::string>{"DU111111", "U2222222"}));
    // The handshake's next valid id is handed out first, and each further call gives one more.
    EXPECT_EQ(client->next_order_id(), 41);
    EXPECT_EQ(client->next_order_id(), 42);
    EXPECT_TRUE(client->is_connected());
  }
}

TEST(TwsClientConnect, RefusalsAndFaultsBecomeErrorsWithinTheirBounds) {
  struct Case {
    const char* name;
    std::function<void(FakeTwsScenario&)> setup;
    std::vector<std::string> expected;  // pieces of the error text
  };
  // Each setup changes one thing in a default scenario; the expected pieces are substrings that
  // must all appear in the error text.
  const Case cases[] = {
      {"server too old", [](auto& s) { s.server_version = 99; }, {"server version 99", "100..187"}},
      {"server too new", [](auto& s) { s.server_version = 188; }, {"server version 188"}},
      {"client id in use, told", [](auto& s) { s.client_ids_in_use = {7}; }, {"326", "already in use"}},
      {"client id in use, dropped",
       [](auto& s) {
         s.client_ids_in_use = {7};
         // Here the id conflict is met by closing the socket instead of an error message. The text
         // must then contain both "early eof" and "connection reset", since each piece is checked
         // on its own.
         s.refusal = ClientIdRefusal::Close;
       },
       {"early eof", "connection reset"}},
      {"closed on the greeting", [](auto& s) { s.handshake_fault = HandshakeFault::Close; }, {"early eof"}},
      {"never answers", [](auto& s) { s.handshake_fault = HandshakeFault::Stall; }, {"within 500 ms"}},
      {"answers garbage", [](auto& s) { s.handshake_fault = HandshakeFault::Garbage; }, {"bad frame"}},
      {"no managed accounts", [](auto& s) { s.handshake_fault = HandshakeFault::NoAccounts; }, {"within 500 ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScenario s;
    c.setup(s);
    FakeTws fake(s);
    const auto started = std::chrono::steady_clock::now();
    auto client = TwsClient::connect(fake.address(), 7, quick());
    ASSERT_FALSE(client);
    for (const auto& piece : c.expected)
      EXPECT_NE(client.error().text().find(piece), std::string::npos) << client.error().text();
    // Every failure, the stalls included, must come back within 2 s (scaled), so no fault can hang
    // the connect past its bounds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(2s));
    // Nothing is left open towards the peer.
    EXPECT_TRUE(fake.wait_until([&] { return fake.open_connections() == 0; }, 2000ms));
  }
  // A port with no listener gives the operating system's refusal in the error text.
  auto refused = TwsClient::connect("127.0.0.1:" + std::to_string(FakeTws::unused_port()), 7, quick());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos) << refused.error().text();
  // Address forms without a host or port, with a port above 65535, or with a non-digit port are
  // rejected before any connect, all with the same message.
  for (const char* bad : {"", "localhost", "127.0.0.1:", ":4002", "127.0.0.1:70000", "127.0.0.1:40a2"}) {
    auto r = TwsClient::connect(bad, 7, quick());
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("invalid TWS address"), std::string::npos) << r.error().text();
  }
}

TEST(TwsClientRequests, AnswersReachTheirOwnRequestAndReleaseCancelsIt) {
  FakeTwsScenario s;
  // Each summary request gets rows naming its own request id.
  s.on_message = [](FakeTwsSession& session, const Fields& f) {
    if (f[0] != "62") return false;
    auto req = std::stoll(f[2]);
    // The row's value echoes the request id as text, so a row that reached the wrong stream would
    // show a mismatch.
    session.send(m::account_summary(req, FakeSummaryRow{"DU111111", "Req", f[2], "USD"}));
    session.send(m::account_summary_end(req));
    return true;
  };
  FakeTws fake(s);
  auto client = connected(fake);
  auto a = client->account_summary("All", "NetLiquidation");
  auto b = client->account_summary("All", "BuyingPower");
  ASSERT_TRUE(a && b);
  auto rows_a = only<tws::AccountSummaryRow>(drain(*a, 300ms));
  auto rows_b = only<tws::AccountSummaryRow>(drain(*b, 300ms));
  ASSERT_EQ(rows_a.size(), 1u);
  ASSERT_EQ(rows_b.size(), 1u);
  // Value equals the stream's own req_id only if routing matched the answer to its request.
  EXPECT_EQ(rows_a[0].value, std::to_string(rows_a[0].req_id));
  EXPECT_EQ(rows_b[0].value, std::to_string(rows_b[0].req_id));
  EXPECT_NE(rows_a[0].req_id, rows_b[0].req_id);
  auto requests = fake.received(62);
  ASSERT_EQ(requests.size(), 2u);
  // Field 4 of the summary request carries the tags string passed by the caller.
  EXPECT_EQ(requests[0][4], "NetLiquidation");

  // Letting go of a stream cancels its subscription with its own id.
  const auto id_a = requests[0][2];
  a->release();
  ASSERT_TRUE(fake.wait_until([&] { return fake.received(63).size() == 1; }, 2000ms));
  // The cancel repeats the subscription's id in field 2, after a "1" in field 1.
  EXPECT_EQ(fake.received(63)[0], (Fields{"63", "1", id_a}));
}

TEST(TwsClientRequests, FatalErrorsEndTheirRequestNoticesDoNot) {
  FakeTwsScenario s;
  s.on_message = [](FakeTwsSession& session, const Fields& f) {
    if (f[0] == "1") {  // market data: an advisory, then ticks
      auto req = std::stoll(f[2]);
      // Code 10167 is sent as an advisory; the ticks after it must still reach the stream.
      session.send(m::error(session.version(), req, 10167, "Displaying delayed market data"));
      session.send(m::tick_size(req, 8, "2.5"));
      return true;
    }
    if (f[0] == "10") {  // depth: refused
      session.send(m::error(session.version(), std::stoll(f[2]), 10092, "Deep market data is not supported"));
      // This depth row follows the refusal, so it must not appear: the stream already ended on
      // error 10092.
      session.send(m::depth_l2(session.version(), std::stoll(f[2]), 0, "ARCA", 0, 1, "1", "1"));  // too late
      return true;
    }
    return false;
  };
  FakeTws fake(s);
  auto client = connected(fake);
  auto md = client->market_data(stock("AAPL"), "233");
  ASSERT_TRUE(md);
  auto first = md->next_for(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<TwsError>(*first).code, 10167);
  auto second = md->next_for(1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<tws::TickSize>(*second).size, 2.5);
  // Timeout rather than Closed shows the market-data stream outlived the advisory.
  EXPECT_EQ(md->next_for(100ms).error(), rt::RecvError::Timeout);  // still open

  auto depth = client->market_depth(stock("AAPL"), 10, true);
  ASSERT_TRUE(depth);
  auto items = drain(*depth);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<TwsError>(items[0]).code, 10092);

  // Unknown contract: error 200 ends the details request; a known one ends with its end marker.
  fake.update([](auto& sc) { sc.contracts["AAPL"] = {FakeContract{}, FakeContract{}}; });
  auto unknown = client->contract_details(stock("NOPE"));
  ASSERT_TRUE(unknown);
  auto u = drain(*unknown);
  ASSERT_EQ(u.size(), 1u);
  // The error text has the form "TWS error <code>: <message>".
  EXPECT_EQ(std::get<TwsError>(u[0]).text(), "TWS error 200: No security definition has been found for the request");
  auto known = client->contract_details(stock("AAPL"));
  ASSERT_TRUE(known);
  auto k = drain(*known);
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(std::get<tws::ContractDetails>(k[0]).long_name, "APPLE INC");
  EXPECT_TRUE(std::holds_alternative<tws::ContractDetailsEnd>(k[2]));
  // Request-level errors leave the connection itself open.
  EXPECT_TRUE(client->is_connected());
}

TEST(TwsClientRequests, AnUnreadableAnswerEndsOnlyItsOwnRequest) {
  FakeTwsScenario s;
  s.on_message = [](FakeTwsSession& session, const Fields& f) {
    if (f[0] != "81") return false;
    // A symbol-samples answer claiming more entries than it holds.
    session.send({"79", f[1], "40", "1", "A", "STK", "X", "USD", "0"});
    return true;
  };
  FakeTws fake(s);
  auto client = connected(fake);
  // The PnL stream is opened first so the test can show that another stream goes on after both
  // faults.
  auto pnl = client->pnl("DU111111");
  ASSERT_TRUE(pnl);
  auto search = client->matching_symbols("A");
  ASSERT_TRUE(search);
  auto items = drain(*search);
  ASSERT_EQ(items.size(), 1u);
  // The unreadable answer turns into a single error item, and the search stream then ends.
  EXPECT_NE(std::get<TwsError>(items[0]).text().find("could not be read"), std::string::npos);
  // An order message that cannot be read is skipped; the connection and other streams go on.
  fake.send({"5", "not-a-number"});
  // The PnL request's id sits in field 1 of message 92.
  auto req = fake.last_request_id(92, 1);
  ASSERT_TRUE(req);
  fake.send(m::pnl(187, *req, "1", "2", "3"));
  auto update = pnl->next_for(1s);
  ASSERT_TRUE(update);
  // realized_pnl is the third value sent, "3", which proves the update was decoded after both bad
  // messages.
  EXPECT_EQ(std::get<tws::PnlUpdate>(*update).realized_pnl, 3.0);
  EXPECT_TRUE(client->is_connected());
}

TEST(TwsClientOrders, PlaceCancelAndTheOrderUpdates) {
  FakeTwsScenario s;
  s.next_valid_id = 100;
  FakeTws fake(s);
  auto client = connected(fake, 3);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  tws::Order order;
  order.action = "SELL";
  order.total_quantity = 25;
  order.lmt_price = 10.5;
  order.account = "DU111111";
  // 100 comes from the scenario's next_valid_id; -1 would show that no id was handed out.
  const auto id = client->next_order_id().value_or(-1);
  EXPECT_EQ(id, 100);
  ASSERT_TRUE(client->place_order(id, stock("XYZ"), order));
  // The farm notices sent after the API start are skipped, so the first real message is the open
  // order.
  auto open = next_order_message(*updates);
  ASSERT_TRUE(open);
  const auto& o = std::get<tws::OpenOrder>(*open);
  EXPECT_EQ(o.order_id, 100);
  EXPECT_EQ(o.contract.symbol, "XYZ");
  EXPECT_EQ(o.order.action, "SELL");
  EXPECT_EQ(o.order.total_quantity, 25);
  EXPECT_EQ(o.order.lmt_price, 10.5);
  // The open order reports PreSubmitted, while the status message that follows reports Submitted.
  EXPECT_EQ(o.status, "PreSubmitted");
  auto status = next_order_message(*updates);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<tws::OrderStatus>(*status).status, "Submitted");

  // Cancel: the order's statuses and TWS's confirmation arrive on the cancel's own stream too, and
  // only those from after the cancel (the Submitted status just read is not among them).
  auto cancel = client->cancel_order(id);
  ASSERT_TRUE(cancel);
  auto replies = drain(*cancel, 300ms);
  // Exactly three replies: the two statuses that came after the cancel, then the confirmation
  // error 202.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(std::get<tws::OrderStatus>(replies[0]).status, "PendingCancel");
  EXPECT_EQ(std::get<tws::OrderStatus>(replies[1]).status, "Cancelled");
  EXPECT_EQ(std::get<TwsError>(replies[2]).code, 202);
  ASSERT_EQ(fake.received(4).size(), 1u);
  // Exactly one cancel message reached the fake, carrying order id 100 in field 2.
  EXPECT_EQ(fake.received(4)[0], (Fields{"4", "1", "100", "", "", "", "2147483647"}));

  // An order id reported by TWS for this client raises the counter past it.
  FakeOrder later;
  later.order_id = 250;
  // The client id "3" matches this client (connected with 3), so the reported id counts for it.
  later.client_id = "3";
  fake.send(m::open_order(187, later));
  // Each poll reads at most one order message with a 50 ms window, until the OpenOrder for 250 has
  // gone by.
  ASSERT_TRUE(fake.wait_until(
      [&] {
        auto u = next_order_message(*updates, 50ms);
        return u && std::holds_alternative<tws::OpenOrder>(*u) && std::get<tws::OpenOrder>(*u).order_id == 250;
      },
      2000ms));
  // Gives 251, one past the reported id, where the counter would otherwise have given 101.
  EXPECT_EQ(client->next_order_id(), 251);
}

TEST(TwsClientOrders, OpenOrdersAndPositionsTakeTurns) {
  FakeTwsScenario s;
  s.positions = {FakePosition{}};
  // The fake leaves open-orders requests unanswered, so such a request never finishes; the turn
  // test at the end relies on this.
  s.answer_orders = false;
  FakeTws fake(s);
  auto client = connected(fake);
  auto first = client->positions(scaled(2000ms));
  ASSERT_TRUE(first);
  // A second positions request waits for the first: answers carry no request id.
  std::atomic<bool> second_sent{false};
  // This thread blocks inside positions() until the first stream lets go of its turn.
  std::thread second([&] {
    auto again = client->positions(scaled(2000ms));
    // Set only once the second call returns, so it shows whether the turn was handed over.
    second_sent = true;
    ASSERT_TRUE(again);
    EXPECT_EQ(only<tws::PositionData>(drain(*again, 300ms)).size(), 1u);
  });
  auto rows = drain(*first, 300ms);
  EXPECT_EQ(only<tws::PositionData>(rows).size(), 1u);
  EXPECT_EQ(only<tws::PositionEnd>(rows).size(), 1u);
  std::this_thread::sleep_for(100ms);
  // The first stream has already delivered its end marker, yet the turn is still held: the turn
  // passes on release, not on the end.
  EXPECT_FALSE(second_sent.load());
  EXPECT_EQ(fake.received(61).size(), 1u);
  first->release();
  second.join();
  EXPECT_EQ(fake.received(61).size(), 2u);
  // Two 64 messages are expected once both streams are gone; the second stream is destroyed when
  // the thread's lambda returns.
  EXPECT_TRUE(fake.wait_until([&] { return fake.received(64).size() == 2; }, 2000ms));

  // A turn that never comes is given up after its wait.
  auto held = client->all_open_orders(1000ms);
  ASSERT_TRUE(held);
  // The 100 ms wait for a turn runs out because the held request never finishes, so the call fails
  // instead of blocking.
  auto waiting = client->all_open_orders(100ms);
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().text().find("has not finished"), std::string::npos);
}

TEST(TwsClientLifetime, TheEndOfTheConnectionEndsEveryStream) {
  struct Case {
    const char* name;
    std::function<void(FakeTws&, std::shared_ptr<TwsClient>&)> end;
    const char* reason;
  };
  const Case cases[] = {
      {"TWS drops the connection", [](FakeTws& f, auto&) { f.drop(); }, "TWS closed the connection"},
      {"TWS sends an impossible frame", [](FakeTws& f, auto&) { f.send_raw(std::string("\0\0\0\0", 4)); }, "bad frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTws fake;
    auto client = connected(fake);
    auto pnl = client->pnl("DU111111");
    auto orders = client->order_updates();
    ASSERT_TRUE(pnl && orders);
    c.end(fake, client);
    // Both streams must close, even though the PnL stream is keyed by request and the order stream
    // is not.
    EXPECT_TRUE(ends_within(*pnl, 2000ms));
    EXPECT_TRUE(ends_within(*orders, 2000ms));
    EXPECT_FALSE(client->is_connected());
    EXPECT_NE(client->close_reason().find(c.reason), std::string::npos) << client->close_reason();
    // After the close, new requests and orders fail at once without reaching a connection.
    auto late = client->account_summary("All", "NetLiquidation");
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().text().find("not connected to TWS"), std::string::npos);
    EXPECT_FALSE(client->place_order(1, stock("A"), tws::Order{}));
  }
}

TEST(TwsClientLifetime, LettingGoOfTheClientClosesTheConnectionUnderABlockedReader) {
  FakeTws fake;
  auto client = connected(fake);
  auto pnl = client->pnl("DU111111");
  ASSERT_TRUE(pnl);
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    // Only the client's closing can end this wait.
    auto next = pnl->next();  // blocks without a limit
    ended = !next.has_value();
  });
  // Gives the reader time to block before the client goes away.
  std::this_thread::sleep_for(50ms);
  // Drops the test's pointer; the blocked next() must then return with no value.
  client.reset();
  reader.join();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(fake.wait_until([&] { return fake.open_connections() == 0; }, 2000ms));
  // Releasing the stream after the client is gone must not touch the closed connection.
  pnl->release();  // the stream outlives the client harmlessly
}

// The three market-data subscriptions for AAPL on one connection, with the request ids TWS saw.
struct MarketSubscriptions {
  tws::Stream<tws::DepthItem> depth;
  tws::Stream<tws::TickByTickItem> trades;
  tws::Stream<tws::MarketDataItem> md;
  // Ids as the fake received them, used to address messages to each stream and to check its
  // cancel.
  std::int64_t depth_id = 0;
  std::int64_t trades_id = 0;
  std::int64_t md_id = 0;
};

class TwsClientMarketData : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = connected(fake_);
    ASSERT_TRUE(client_);
    auto depth = client_->market_depth(stock("AAPL"), 10, true);
    auto trades = client_->tick_by_tick(stock("AAPL"), "AllLast");
    auto md = client_->market_data(stock("AAPL"), "233");
    ASSERT_TRUE(depth && trades && md);
    // Waits for all three requests, so last_request_id below finds each of them.
    ASSERT_TRUE(fake_.wait_until([&] { return fake_.received().size() == 3; }, 2000ms));
    // The request id sits in field 2 for messages 10 and 1 but in field 1 for message 97.
    s_.emplace(MarketSubscriptions{std::move(*depth), std::move(*trades), std::move(*md),
                                   *fake_.last_request_id(10, 2), *fake_.last_request_id(97, 1),
                                   *fake_.last_request_id(1, 2)});
  }

  FakeTws fake_;
  std::shared_ptr<TwsClient> client_;
  // Filled in SetUp; left empty if an ASSERT there stops it early.
  std::optional<MarketSubscriptions> s_;
};

TEST_F(TwsClientMarketData, SubscriptionsDeliverTheirRowsAndCancelWithTheirFlags) {
  fake_.send(m::depth_l2(187, s_->depth_id, 0, "ARCA", 0, 1, "150.25", "300"));
  fake_.send(m::tick_by_tick_last(s_->trades_id, 1700000000, "150.3", "99.9", "NYSE"));
  fake_.send(m::tick_string(s_->md_id, 48, "150.3;100;1700000000000;5000;150.1;true"));
  // The item is dereferenced without a check, so a missing row fails the test through the variant
  // access.
  auto row = std::get<tws::DepthUpdate>(*s_->depth.next_for(1s));
  EXPECT_EQ(row.market_maker, "ARCA");
  EXPECT_EQ(row.side, 1);
  EXPECT_EQ(row.size, 300);
  auto trade = std::get<tws::TickByTick>(*s_->trades.next_for(1s));
  EXPECT_EQ(trade.exchange, "NYSE");
  EXPECT_EQ(trade.size, 99.9);
  auto tick = std::get<tws::TickString>(*s_->md.next_for(1s));
  EXPECT_EQ(tick.tick_type, 48);
  s_->depth.release();
  s_->trades.release();
  s_->md.release();
  // Six messages in all: the three subscriptions plus one cancel for each stream released.
  ASSERT_TRUE(fake_.wait_until([&] { return fake_.received().size() == 6; }, 2000ms));
  // Each cancel has its own layout. The depth cancel carries a trailing "1" field, the
  // tick-by-tick cancel has only the id, and the market-data cancel puts "2" before the id.
  EXPECT_EQ(fake_.received(11)[0], (Fields{"11", "1", std::to_string(s_->depth_id), "1"}));
  EXPECT_EQ(fake_.received(98)[0], (Fields{"98", std::to_string(s_->trades_id)}));
  EXPECT_EQ(fake_.received(2)[0], (Fields{"2", "2", std::to_string(s_->md_id)}));
}

// A subscription of market data reads on past a message of it that cannot be read: the message is
// handed on for its reader to skip, the subscription stays open, and what follows it arrives.
// (Any other request ends on one: TwsClientRequests.AnUnreadableAnswerEndsOnlyItsOwnRequest.)
TEST_F(TwsClientMarketData, AnUnreadableMessageIsHandedOnAndTheSubscriptionGoesOn) {
  // "ten" cannot be read as a number, so this row cannot be decoded; the good row after it must
  // still arrive.
  fake_.send(m::depth_l2(187, s_->depth_id, 0, "ARCA", 0, 1, "ten", "300"));
  fake_.send(m::depth_l2(187, s_->depth_id, 0, "ARCA", 0, 1, "150.25", "300"));
  fake_.send(m::tick_by_tick_last(s_->trades_id, 1700000000, "150.3", "ten", "NYSE"));
  fake_.send(m::tick_by_tick_last(s_->trades_id, 1700000000, "150.3", "99", "NYSE"));
  fake_.send(m::tick_size(s_->md_id, 8, "ten"));
  fake_.send(m::tick_size(s_->md_id, 8, "2.5"));
  // Expects an Undecodable item naming msg_id, then the next readable item, then a timeout showing
  // the stream is still open.
  auto unreadable_then = [](auto& stream, int msg_id) {
    auto first = stream.next_for(1s);
    EXPECT_TRUE(first && std::holds_alternative<tws::Undecodable>(*first)) << "message " << msg_id;
    if (first && std::holds_alternative<tws::Undecodable>(*first)) {
      EXPECT_EQ(std::get<tws::Undecodable>(*first).msg_id, msg_id);
    }
    auto next = stream.next_for(1s);
    EXPECT_TRUE(next) << "the subscription ended after message " << msg_id;
    EXPECT_EQ(stream.next_for(100ms).error(), rt::RecvError::Timeout) << "still open";
    return next;
  };
  // 13, 99 and 2 are the ids of the depth, tick-by-tick and tick-size messages sent above.
  auto row = unreadable_then(s_->depth, 13);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<tws::DepthUpdate>(*row).price, 150.25);
  auto trade = unreadable_then(s_->trades, 99);
  ASSERT_TRUE(trade);
  EXPECT_EQ(std::get<tws::TickByTick>(*trade).size, 99.0);
  auto volume = unreadable_then(s_->md, 2);
  ASSERT_TRUE(volume);
  EXPECT_EQ(std::get<tws::TickSize>(*volume).size, 2.5);
  // No cancel reached the fake, so no unreadable message closed its subscription.
  EXPECT_TRUE(fake_.received(11).empty() && fake_.received(98).empty() && fake_.received(2).empty())
      << "a subscription was cancelled";
  EXPECT_TRUE(client_->is_connected());
}

TEST(TwsClientConnect, ConnectsFromACoroutine) {
  FakeTws fake;
  // The coroutine runs on this runtime's executor, apart from the test thread.
  rt::Runtime runtime(1);
  auto task = [&]() -> boost::asio::awaitable<std::expected<std::shared_ptr<TwsClient>, TwsError>> {
    std::string address = fake.address();  // named: no temporaries inside a co_await (g++ 12)
    auto result = co_await TwsClient::async_connect(std::move(address), 11, quick());
    if (result) {
      auto s = (*result)->account_summary("All", "NetLiquidation");
      if (s) {
        // With no summary handler in the scenario, the first item is expected to be the end
        // marker.
        auto end = co_await s->async_next_for(std::chrono::seconds(1));
        if (!end || !std::holds_alternative<tws::AccountSummaryEnd>(*end))
          co_return std::unexpected(TwsError::client("no end marker"));
      }
    }
    co_return result;
  };
  // use_future bridges the coroutine's result to this thread, and the 5 s wait bounds it.
  auto future = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto client = future.get();
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->client_id(), 11);
}

}  // namespace
}  // namespace corvex::testing
