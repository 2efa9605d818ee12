// The WebSocket feed client against the fake market-data server on loopback: the upgrade with the
// key, the subscriptions, every message kind reaching its channel, depth commands, the server's
// texts and pings, sequence gaps, reconnection after every kind of loss, the shutdown signal in
// every state, dropped receivers, connect failures and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/test_dirs.h"
#include "depthfeed/msgpack_test_encoder.h"
#include "depthfeed/ws_client.h"
#include "depthfeed/ws_link.h"
#include "runtime/runtime.h"
#include "testing/fake_feed_server.h"
#include "testing/feed_msgpack.h"
#include "testing/feed_test_support.h"
#include "testing/log_capture.h"
#include "testing/test_pki.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FeedWsTest : public ::testing::Test {
 protected:
  using Start = FeedStart<WsFeedTimings, fast_ws_timings>;

  FeedHandle start(Start s) { return start(std::move(s), shutdown.receiver()); }
  FeedHandle start(Start s, ShutdownSignal signal) {
    return start_ws_l2(runtime.executor(), s.url.empty() ? server.url() : s.url, s.symbol, s.api_key, s.luld, s.l1,
                       std::move(signal), s.timings);
  }

  // Starts with defaults and waits until the subscription has reached the server.
  FeedHandle start_subscribed() {
    FeedHandle h = start({});
    EXPECT_TRUE(server.wait_until([&] { return !server.messages().empty(); }));
    // The feed is up once the session has taken the emptied book.
    EXPECT_EQ(next(h.depth_rx), book_reset());
    EXPECT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    return h;
  }

  // Frames are handled in order, so once this print is out every earlier frame has been handled.
  // Prints that came before it are skipped. Trades are what every session reads.
  // `seq` follows the last number the server sent (the snapshot that answered the subscription is
  // numbered 0): a number at or below it would be dropped as a replay.
  void sync(FeedHandle& h, std::uint64_t seq = 1) {
    server.push(trade_message(seq, "AAPL", "sync", 1.0, 1, "SYNC"));
    for (;;) {
      auto print = next(h.trade_rx);
      ASSERT_TRUE(print) << "the marker print never came";
      if (print->exchange == "SYNC") return;
    }
  }


  // Declared in this order so the runtime (and every feed task with it) goes first.
  LogCapture log{"vantor::ws_client"};
  FakeFeedServer server;
  Shutdown shutdown;
  rt::Runtime runtime{2};
};

TEST_F(FeedWsTest, UpgradesWithTheKeyAndSubscribesByMode) {
  const struct {
    Start start;
    std::string target;  // the upgrade's request target
    std::vector<std::string> messages;
    std::string line;
  } cases[] = {
      {{}, "/api/ws/l2?api_key=k-123", {subscribe_text("subscribe")}, "info L2 WS connected, subscribed to AAPL"},
      {{.luld = true},
       "/api/ws/l2?api_key=k-123",
       {subscribe_text("subscribe"), subscribe_text("subscribe_luld")},
       "info L2 WS connected, subscribed to AAPL (with LULD)"},
      {{.luld = true, .l1 = true},
       "/api/ws/l2?api_key=k-123",
       {subscribe_text("subscribe_l1"), subscribe_text("subscribe_luld")},
       "info L1 WS connected, subscribed to AAPL (with LULD)"},
      // The symbol is a JSON string; the key is percent-encoded wherever a query would read it
      // otherwise.
      {{.api_key = "a b&c", .symbol = "BRK\"B\\"},
       "/api/ws/l2?api_key=a%20b%26c",
       {R"({"action":"subscribe","symbol":"BRK\"B\\"})"},
       "info L2 WS connected, subscribed to BRK\"B\\"},
      {{.url = "", .api_key = std::nullopt}, "/api/ws/l2", {subscribe_text("subscribe")}, ""},
  };
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.messages.front());
    Shutdown own;
    FeedHandle h = start(c.start, own.receiver());
    ASSERT_TRUE(server.wait_until([&] { return server.messages_of(connection).size() == c.messages.size(); }));
    EXPECT_EQ(server.messages_of(connection), c.messages);
    ASSERT_TRUE(log.wait_for("connected, subscribed", std::size_t(connection + 1)));
    // Live once the server's first answer (its snapshot, or the first quote) has come.
    EXPECT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    const FeedUpgrade upgrade = server.upgrades().at(connection);
    EXPECT_EQ(upgrade.target, c.target);
    EXPECT_EQ(upgrade.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(upgrade.header("User-Agent")) << "no request headers beyond the protocol's own";
    if (!c.line.empty()) {
      EXPECT_EQ(log.matching("connected, subscribed").back(), c.line);
    }
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
    ++connection;
  }
}

TEST_F(FeedWsTest, EveryMessageKindReachesItsChannel) {
  FeedHandle h = start_subscribed();
  server.push(depth_message(1, "AAPL", 3, 2, "ask", 10.5, 200, "ARCA"));
  server.push(trade_message(2, "AAPL", "09:30:01.123", 10.25, 100, "NSDQ"));
  server.push(rt_volume_message(3, "AAPL", 123456.0, 10.1));
  server.push(contract_info_message(4, "AAPL", "Apple Inc", "Technology", "Computers"));
  server.push(
      snapshot_message(5, "AAPL", {{0, "bid", 10.0, 5, "A"}, {1, "bid", 9.9, 6, "B"}}, {{0, "bid", 10.2, 7, "C"}}));
  server.push(depth_status_message(6, "AAPL", "depth delayed"));
  server.push(luld_message(7, "AAPL", 11.0, 9.0, "A"));

  EXPECT_EQ(next_row(h.depth_rx), (DepthRow{"ARCA", 10.5, 200, 3, BookSide::Ask, DepthOperation::Delete}));
  EXPECT_EQ(next(h.trade_rx), (TradePrint{"09:30:01.123", "NSDQ", 10.25, 100}));
  EXPECT_EQ(next(h.rt_volume_rx), (RtVolumeUpdate{123456.0, 10.1}));
  EXPECT_EQ(next(h.contract_info_rx),
            std::optional<ContractInfo>(ContractInfo{"Apple Inc", "Technology", "Computers"}));
  // One group replacing the book: bids first, then asks, each row's side from its own text, every
  // one an insert.
  EXPECT_EQ(next(h.depth_rx), DepthChange(DepthGroup{.reset_book = true,
                                                     .rows = {{"A", 10.0, 5, 0, BookSide::Bid, DepthOperation::Insert},
                                                              {"B", 9.9, 6, 1, BookSide::Bid, DepthOperation::Insert},
                                                              {"C", 10.2, 7, 0, BookSide::Bid, DepthOperation::Insert}}}));
  EXPECT_EQ(next(h.depth_status_rx), "depth delayed");
  EXPECT_EQ(next(h.luld_rx), (LuldBands{11.0, 9.0}));
  EXPECT_THAT(log.matching("seq gap"), IsEmpty());
}

// Every depth goes out within the bounds a session keeps, whoever asked; a new connection asks
// again for the last one, since a server starts every connection at its own depth.
TEST_F(FeedWsTest, DepthCommandsGoOutBoundedAndAgainAfterEveryReconnect) {
  FeedHandle h = start_subscribed();
  const std::pair<int, int> cases[] = {{25, 25}, {-1, 10}, {9, 10}, {31, 30}, {30, 30}, {12, 12}};
  for (const auto& [depth, sent] : cases) ASSERT_TRUE(h.command_tx.try_send(DepthCommand{depth}));
  ASSERT_TRUE(server.wait_until([&] { return server.messages().size() == 1 + std::size(cases); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(server.messages().at(1 + i),
              R"({"action":"set_depth","depth":)" + std::to_string(cases[i].second) + R"(,"symbol":"AAPL"})");
  }
  EXPECT_TRUE(log.wait_for("debug L2 WS: sent set_depth 12 for AAPL"));

  server.close_connection();
  ASSERT_TRUE(server.wait_until([&] { return server.messages_of(1).size() == 2; }));
  EXPECT_THAT(server.messages_of(1),
              ElementsAre(subscribe_text("subscribe"), R"({"action":"set_depth","depth":12,"symbol":"AAPL"})"));

  // A closed command channel is reported once and the session goes on serving frames.
  h.command_tx.close();
  ASSERT_TRUE(log.wait_for("debug L2 WS: command channel closed for AAPL"));
  sync(h, 1);
  sync(h, 2);
  EXPECT_EQ(log.matching("command channel closed").size(), 1u);
  EXPECT_TRUE(h.connected->load());
}

TEST_F(FeedWsTest, AnswersPingsAndLogsTheServersTexts) {
  FeedHandle h = start_subscribed();
  server.push_text(R"({"type":"Ping","ts":17})");
  server.push_text(R"({"type":"ping"})");
  server.push_text(R"({"type":"Status","state":"ok"})");
  server.push_text("not json at all");
  server.push_text(R"({"type":7})");
  server.push_text("[1,2]");
  server.ping("abcd");
  sync(h);

  ASSERT_TRUE(server.wait_until([&] { return server.messages().size() == 2 && !server.pongs().empty(); }));
  EXPECT_EQ(server.messages().back(), R"({"action":"pong"})");
  EXPECT_THAT(server.pongs(), ElementsAre("abcd"));
  EXPECT_THAT(log.matching("text message"), ElementsAre(R"(debug L2 WS unknown text message: {"type":"ping"})",
                                                        R"(debug L2 WS unknown text message: {"type":7})",
                                                        "debug L2 WS unknown text message: [1,2]"));
  EXPECT_THAT(log.matching("status message"),
              ElementsAre(R"(debug L2 WS status message: {"type":"Status","state":"ok"})"));
  EXPECT_THAT(log.matching("not json"), IsEmpty());
}

// A lost message leaves the book unreliable until the feed has a fresh one from a new connection.
TEST_F(FeedWsTest, ALostMessageResynchronisesTheBookFromANewConnection) {
  std::vector<FeedLevel> bids{{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, "NSDQ"}};
  server.set_responder([&](int connection, const std::string& message) -> std::vector<std::string> {
    if (connection > 0 || message != subscribe_text("subscribe")) return {};
    return {snapshot_message(1, "AAPL", bids, {})};
  });
  FeedHandle h = start({});
  expect_a_lost_message_resynchronises_the_book(
      server, h, [&](int n) { return !server.messages_of(n).empty(); },
      [&](std::string m) { server.push(std::move(m)); }, bids);
  EXPECT_EQ(server.connections(), 2);
  const std::string gap =
      "warning L2 seq gap for AAPL: a gap in the numbering stayed open (last=1, next held=3); fetching a fresh book";
  EXPECT_THAT(log.matching("seq gap"), ElementsAre(gap, gap));
}

// A connection made for a fresh book that brings none is given up for another after the wait.
TEST_F(FeedWsTest, AFreshBookThatNeverComesIsFetchedAgain) {
  const std::vector<FeedLevel> first{{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, "NSDQ"}};
  const std::vector<FeedLevel> third{{0, "bid", 10.0, 150, "ARCA"}};
  server.set_responder([&](int connection, const std::string& message) -> std::vector<std::string> {
    if (message != subscribe_text("subscribe") || connection == 1) return {};
    return {snapshot_message(1, "AAPL", connection == 0 ? first : third, {})};
  });
  Start s;
  s.timings.book_wait = 300ms;
  s.timings.resync_interval = 300ms;
  FeedHandle h = start(s);
  expect_a_fresh_book_that_never_comes_is_fetched_again(
      server, h, log, [&](int n) { return !server.messages_of(n).empty(); },
      [&](std::string m) { server.push(std::move(m)); }, third);
  EXPECT_THAT(log.matching("no fresh book"),
              ElementsAre("warning L2 WS: no fresh book for AAPL within 300 ms of the subscription; fetching it again"));
}

// A message that comes late by less than the hold is waited for: the rows go out in the server's
// order and nothing is resynchronised.
TEST_F(FeedWsTest, AMessageLateByLessThanTheHoldIsNoLoss) {
  // A hold far longer than the message's delay: a busy machine may stretch the test's own 50 ms
  // between the two pushes, and what is checked is that a message late within the hold is waited for.
  Start s;
  s.timings.gap_hold = scaled(2000ms);
  FeedHandle h = start(s);
  ASSERT_TRUE(server.wait_until([&] { return !server.messages().empty(); }));
  ASSERT_EQ(next(h.depth_rx), book_reset());
  ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
  server.push(depth_message(1, "AAPL", 0, 0, "bid", 10.0, 1, "A"));
  ASSERT_TRUE(next_row(h.depth_rx));
  server.push(depth_message(3, "AAPL", 0, 2, "bid", 10.0, 1, "SECOND"));
  std::this_thread::sleep_for(50ms);  // the message's delay, not a wait for a result
  server.push(depth_message(2, "AAPL", 0, 0, "bid", 10.0, 1, "FIRST"));
  auto first = next_row(h.depth_rx);
  auto second = next_row(h.depth_rx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->exchange, "FIRST");
  EXPECT_EQ(second->exchange, "SECOND");
  sync(h, 4);
  EXPECT_EQ(h.link.borrow(), FeedLink::Up);
  EXPECT_THAT(log.matching("seq gap"), IsEmpty());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(FeedWsTest, OnlyTheSymbolsSaneDataReachesTheSession) {
  FeedHandle h = start_subscribed();
  expect_only_sane_data_of_the_symbol(h, [&](std::string m) { server.push(std::move(m)); });
}

TEST_F(FeedWsTest, TheEmptiedBookIsQueuedBeforeTheLinkIsUp) {
  Start s;
  FeedHandle h = start(s);
  expect_the_reset_is_queued_before_the_link_is_up(
      server, h, [&](int n) { return !server.messages_of(n).empty(); },
      [&](std::string m) { server.push(std::move(m)); }, true);
}

// A Close frame ends the connection at once, also when the server keeps the TCP connection open.
TEST_F(FeedWsTest, ACloseFrameEndsTheConnectionAtOnce) {
  Start s;
  s.timings.silence_limit = 60s;  // the loss must not be found by the silence limit
  FeedHandle h = start(s);
  ASSERT_TRUE(server.wait_until([&] { return !server.messages_of(0).empty(); }));
  ASSERT_EQ(next(h.depth_rx), book_reset());
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
  const auto closed = std::chrono::steady_clock::now();
  server.close_connection();
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Lost; }));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
}

// A server never reached: the status says the feed cannot connect, and why.
TEST_F(FeedWsTest, AServerNeverReachedSaysItCannotConnectAndWhy) {
  FeedHandle h = start({.url = "ws://127.0.0.1:1/api/ws/l2"});
  auto status = next(h.depth_status_rx);
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, ::testing::StartsWith("Cannot connect to the market data server: "));
  EXPECT_GT(status->size(), std::string("Cannot connect to the market data server: ").size()) << "no reason";
  EXPECT_NE(h.link.borrow(), FeedLink::Up);
}

TEST_F(FeedWsTest, ReconnectsAfterEveryKindOfLoss) {
  FeedHandle h = start_subscribed();
  const struct {
    const char* name;
    std::function<void()> fault;
    const char* error;  // the ERROR line's start, or nullptr for none
  } cases[] = {
      {"Close frame", [&] { server.close_connection(); }, nullptr},
      {"cut connection", [&] { server.drop_connection(); }, "error L2 WS error: "},
      {"garbage", [&] { server.send_garbage(); }, "error L2 WS error: "},
  };
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto errors_before = log.matching("error L2 WS error").size();
    c.fault();
    ++connection;
    ASSERT_TRUE(server.wait_until([&] { return server.messages_of(connection).size() == 1; }));
    EXPECT_EQ(server.messages_of(connection).front(), subscribe_text("subscribe"));
    EXPECT_EQ(log.matching("info L2 WS disconnected for AAPL, reconnecting in 5s...").size(), std::size_t(connection));
    EXPECT_EQ(log.matching("error L2 WS error").size(), errors_before + (c.error ? 1 : 0));
    ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    sync(h);
  }
}

TEST_F(FeedWsTest, TheLinkFollowsEachConnectionAndEachStartsAFreshBook) {
  Start s;
  s.timings.reconnect_delay = 500ms;
  FeedHandle h = start(s);
  EXPECT_EQ(h.link.borrow(), FeedLink::Connecting);
  expect_link_and_fresh_book_per_connection(
      server, h, [&](int n) { return server.messages_of(n).size() == 1; },
      [&](std::string m) { server.push(std::move(m)); });
}

// The server must show it is there: a quiet one answers the feed's pings and keeps the connection;
// one that falls silent with the connection open is given up after the silence limit. A feed held
// up by a slow session has not heard the server meanwhile, and that is no silence of the server's.
// The limit is ten pings long, and longer in the slower builds, so that only the silent server
// reaches it, not a busy machine.
TEST_F(FeedWsTest, ASilentServerIsGivenUpAndAQuietOneKept) {
  const auto silence = scaled(std::chrono::milliseconds(1000));
  Start s;
  s.timings.ping_interval = 100ms;
  s.timings.silence_limit = silence;
  s.timings.reconnect_delay = 300ms;
  FeedHandle h = start(s);
  ASSERT_TRUE(server.wait_until([&] { return server.messages_of(0).size() == 1; }));

  std::this_thread::sleep_for(silence * 5 / 2);  // nothing but the feed's pings and their answers
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(h.link.borrow(), FeedLink::Up);
  EXPECT_GE(server.pings(), 10);

  // The session reads no trades for twice the limit while the server keeps sending.
  for (int i = 0; i < static_cast<int>(kTradeChannelCapacity) + 20; ++i)
    server.push(trade_message(static_cast<std::uint64_t>(i + 1), "AAPL", "t", 1.0, 1, "X"));
  std::this_thread::sleep_for(silence * 2);
  for (std::size_t i = 0; i < kTradeChannelCapacity + 20; ++i) ASSERT_TRUE(next(h.trade_rx)) << i;
  sync(h, kTradeChannelCapacity + 21);
  EXPECT_EQ(server.connections(), 1);

  server.go_silent();
  const auto silent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Lost; }));
  const auto took = std::chrono::steady_clock::now() - silent_at;
  EXPECT_LT(took, silence + scaled(std::chrono::milliseconds(2000)));
  EXPECT_THAT(log.matching("nothing from the server"),
              ElementsAre("warning L2 WS: nothing from the server for " + std::to_string(silence.count()) +
                          " ms, giving up the connection"));
  ASSERT_TRUE(server.wait_until([&] { return server.messages_of(1).size() == 1; }));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
}

// ---- messages that would take the program's memory or its thread ----

// The process's resident memory at its peak since the last reset_peak_memory(), in kB.
long peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::chrono::microseconds process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A snapshot just under the WebSocket message limit, its bids made of one entry written again and
// again.
std::string snapshot_filling_a_message(std::uint64_t seq, std::size_t entry_bytes,
                                       const std::function<void(testing_mp::Mp&, std::uint32_t)>& entry) {
  const auto count = static_cast<std::uint32_t>((kWsMessageLimit - 1024) / entry_bytes);
  testing_mp::Mp m;
  m.map(5).kv("seq", [&](testing_mp::Mp& v) { v.uint(seq); }).kv("type", [](testing_mp::Mp& v) { v.str("snapshot"); });
  m.kv("symbol", [](testing_mp::Mp& v) { v.str("AAPL"); }).kv("asks", [](testing_mp::Mp& v) { v.arr(0); });
  m.str("bids").arr32(count);
  for (std::uint32_t i = 0; i < count; ++i) entry(m, i);
  return std::string(m.bytes.begin(), m.bytes.end());
}

// A snapshot filling a whole message holds far more entries than a book has positions: it is
// refused unread and a fresh book fetched, at a cost in memory and time that does not grow with
// its entries, while the connection's pings keep their cadence.
TEST_F(FeedWsTest, ASnapshotFillingAWholeMessageIsRefusedCheaplyAndAFreshBookFetched) {
  const struct {
    const char* name;
    std::size_t entry_bytes;
    std::function<void(testing_mp::Mp&, std::uint32_t)> entry;
  } cases[] = {
      {"the smallest entries", 5, [](testing_mp::Mp& m, std::uint32_t) { m.arr(4).fixint(1).str("").fixint(2).fixint(3); }},
      {"valid entries", 25,
       [](testing_mp::Mp& m, std::uint32_t i) { m.arr(5).u32(i).str("bid").f64(10.25).fixint(100).str("ARCA"); }},
  };
  std::vector<std::string> messages;
  for (const auto& c : cases) messages.push_back(snapshot_filling_a_message(2, c.entry_bytes, c.entry));
  Start s;
  s.timings.silence_limit = 5s;  // the program's own ping cadence and silence limit
  s.timings.ping_interval = 2s;
  server.set_responder([&](int, const std::string& message) -> std::vector<std::string> {
    if (message != subscribe_text("subscribe")) return {};
    return {snapshot_message(1, "AAPL", {{0, "bid", 10.0, 100, "ARCA"}}, {})};
  });
  FeedHandle h = start(s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int connection = static_cast<int>(i);
    ASSERT_TRUE(server.wait_until([&] { return server.messages_of(connection).size() == 1; }, kWait));
    ASSERT_EQ(next(h.depth_rx), book_reset());
    ASSERT_TRUE(next(h.depth_rx)) << "the first snapshot";
    ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
    const std::size_t message_bytes = messages[i].size();
    reset_peak_memory();
    const long before_kb = peak_memory_kb();
    const auto cpu_before = process_cpu();
    server.push(std::move(messages[i]));
    ASSERT_TRUE(log.wait_for("warning L2 feed: refused a snapshot of ", i + 1));
    const auto cpu = process_cpu() - cpu_before;
    const long grown_mb = (peak_memory_kb() - before_kb) / 1024;
    std::printf("%s: a snapshot of %zu bytes refused; peak memory grew %ld MB, CPU %lld ms\n", cases[i].name,
                message_bytes, grown_mb,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()));
    EXPECT_LT(grown_mb, 100);
    // The figure includes the fake server's own work of sending the message.
    EXPECT_LT(cpu, scaled(std::chrono::milliseconds(1500)));
    // The refusal ends the connection and the next one brings a fresh book.
    ASSERT_TRUE(server.wait_until([&] { return server.connections() == connection + 2; }, kWait));
  }
  EXPECT_TRUE(log.matching("nothing from the server").empty()) << "the pings kept their cadence";
}

// Rows at ever new positions would grow the book without end: the first past the book's last
// position is refused, and the feed starts again from a fresh book.
TEST_F(FeedWsTest, RowsAtEverNewPositionsStopAtTheBooksLastPosition) {
  FeedHandle h = start_subscribed();
  ASSERT_EQ(next(h.depth_rx), book_reset()) << "the server's empty snapshot";
  for (std::int32_t p = 0; p <= kMaxBookPositions; ++p)
    server.push(depth_message(static_cast<std::uint64_t>(p) + 1, "AAPL", p, 0, "ask", 10.0 + p * 0.01, 100, "ARCA"));
  std::int32_t rows = 0;
  for (;;) {
    auto change = next(h.depth_rx);
    ASSERT_TRUE(change) << "after " << rows << " rows";
    if (*change == book_reset()) break;
    ASSERT_EQ(std::get<DepthRow>(*change).position, rows);
    ++rows;
  }
  EXPECT_EQ(rows, kMaxBookPositions);
  EXPECT_THAT(log.matching("L2 feed: refused"),
              ElementsAre("warning L2 feed: refused a depth row at position 10000 (a side holds positions 0 to 9999 "
                          "only)"));
  // The fresh book is queued before the next connection is made.
  EXPECT_TRUE(server.wait_until([&] { return server.connections() == 2; }, kWait)) << server.connections();
}

// Keys holding what a query or a JSON text would read otherwise reach the server as they are.
TEST(FeedWsKeys, KeysWithQuotesBackslashesAndQuerySignsAuthenticate) {
  for (const std::string key : {"q\"uo\\te", "a&b#c%d", "+ /?=:@"}) {
    SCOPED_TRACE(key);
    LogCapture log("vantor::ws_client");
    FakeFeedServer::Options options;
    options.api_key = key;
    FakeFeedServer server(options);
    Shutdown shutdown;
    rt::Runtime runtime(2);
    FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", key, false, false, shutdown.receiver(),
                               fast_ws_timings());
    ASSERT_TRUE(server.wait_until([&] { return server.messages().size() == 1; }));
    server.push(trade_message(1, "AAPL", "t", 2.5, 10, "X"));
    EXPECT_EQ(next(h.trade_rx), (TradePrint{"t", "X", 2.5, 10}));
    shutdown.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
    for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(key)));
  }
}

TEST_F(FeedWsTest, ConnectFailuresAreLoggedWithoutTheKeyAndRetried) {
  const struct {
    const char* name;
    std::function<void()> fault;
    const char* error;
  } cases[] = {
      {"refused upgrade", [&] { server.refuse_next_upgrades(1, 403); }, "WebSocket handshake answered with HTTP 403"},
      {"stalled upgrade", [&] { server.stall_next_upgrades(1); }, "timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shutdown own;
    c.fault();
    const auto connections = server.connections();
    Start s;
    s.timings.connect_timeout = 200ms;
    s.timings.resubscribe_interval = 100ms;  // a refused upgrade is tried again after this pause
    FeedHandle h = start(s, own.receiver());
    ASSERT_TRUE(server.wait_until([&] { return server.connections() == connections + 1; }));
    const std::string shown = "warning L2 WS connect failed (" + server.url() + "?api_key=***): " + c.error;
    EXPECT_THAT(log.matching("connect failed"), ::testing::Contains(shown));
    ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
  // Nowhere in the log, whatever happened.
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("k-123")));

  // Nothing listening: the refusal of the connect itself.
  FeedHandle h = start({.url = "ws://127.0.0.1:1/api/ws/l2"});
  EXPECT_TRUE(
      log.wait_for("warning L2 WS connect failed (ws://127.0.0.1:1/api/ws/l2?api_key=***): failed to connect", 2));
  EXPECT_FALSE(h.connected->load());
}

TEST_F(FeedWsTest, ShutdownEndsTheTaskInEveryState) {
  const struct {
    const char* name;
    std::function<void(Start&)> prepare;     // before the start
    std::function<void(FeedHandle&)> reach;  // waits until the state is reached
    const char* line;                        // the INFO line of the end, or nullptr for none
    bool close_frame;
  } cases[] = {
      {"before connect", [&](Start&) { shutdown.stop(); }, [](FeedHandle&) {},
       "info L2 WS task: shutdown before connect for AAPL", false},
      {"during the connect",
       [&](Start& s) {
         server.stall_next_upgrades(1);
         s.timings.connect_timeout = 60s;
       },
       [&](FeedHandle&) { ASSERT_TRUE(server.wait_until([&] { return server.upgrades().size() == 1; })); },
       "info L2 WS task: shutdown during connect for AAPL", false},
      {"while streaming", [](Start&) {},
       [&](FeedHandle&) { ASSERT_TRUE(server.wait_until([&] { return server.messages().size() == 1; })); },
       "info L2 WS task: shutdown signal for AAPL, closing", true},
      // The Close frame goes out, its answer never comes: the closing handshake is cut short.
      {"while the server reads nothing", [&](Start&) { server.deafen_next_connections(1); },
       // The server never sees the subscription, so it sends nothing and the feed is never live:
       // the subscribe written is the state (the case before this one wrote the first).
       [&](FeedHandle& h) {
         ASSERT_TRUE(log.wait_for("info L2 WS connected, subscribed to AAPL", 2));
         EXPECT_FALSE(h.connected->load()) << "live with no data";
       },
       "info L2 WS task: shutdown signal for AAPL, closing", false},
      {"waiting to reconnect",
       [&](Start& s) {
         server.refuse_next_upgrades(1, 503);
         s.timings.reconnect_delay = 60s;
       },
       [&](FeedHandle&) { ASSERT_TRUE(log.wait_for("reconnecting in 5s")); }, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shutdown = Shutdown();
    Start s;
    c.prepare(s);
    const auto lines_before = log.lines().size();
    const auto closes_before = server.close_frames();
    FeedHandle h = start(s);
    c.reach(h);
    const auto stopped_at = std::chrono::steady_clock::now();
    shutdown.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, scaled(2s)) << "not held up by the long waits";
    // The task lets go of its ends one after another: the data channels may close a moment later.
    EXPECT_TRUE(rt::testing::eventually([&] { return all_channels_closed(h); }));
    EXPECT_FALSE(h.connected->load());
    const auto lines = log.lines();
    if (c.line) {
      EXPECT_EQ(lines.back(), c.line);
    } else {
      EXPECT_THAT(lines.back(), HasSubstr("reconnecting in 5s")) << "the end of the wait says nothing";
    }
    EXPECT_GT(lines.size(), lines_before);
    if (c.close_frame) {
      EXPECT_TRUE(server.wait_until([&] { return server.close_frames() == closes_before + 1; }));
    }
  }
}

TEST_F(FeedWsTest, AChangeToFalseKeepsTheSessionAndAGoneSignalEndsIt) {
  auto signal = std::make_unique<Shutdown>();
  FeedHandle h = start({}, signal->receiver());
  ASSERT_TRUE(server.wait_until([&] { return !server.messages().empty(); }));
  signal->pair.tx.send(false);
  sync(h);
  EXPECT_TRUE(h.connected->load());

  // An owner that goes away without saying true can never stop the task any more: it ends now.
  signal.reset();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  EXPECT_EQ(server.connections(), 1);
}

// A top-of-book session reads no depth: the rows and snapshots a server sends anyway are dropped,
// and the connection goes on carrying trades.
TEST_F(FeedWsTest, ATopOfBookFeedDropsDepthItHasNoReaderFor) {
  Shutdown own;
  const int connection = server.connections();
  FeedHandle h = start({.l1 = true}, own.receiver());
  ASSERT_TRUE(server.wait_until([&] { return server.messages_of(connection).size() == 1; }));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
  h.depth_rx = {};  // as the session does
  server.push(depth_message(1, "AAPL", 0, 0, "bid", 1.0, 1, ""));
  server.push(snapshot_message(2, "AAPL", {{0, "bid", 10.0, 5, "A"}}, {{0, "ask", 10.1, 6, "B"}}));
  server.push(trade_message(3, "AAPL", "09:30:00", 10.25, 100, "NSDQ"));
  EXPECT_EQ(next(h.trade_rx), (TradePrint{"09:30:00", "NSDQ", 10.25, 100}));
  EXPECT_EQ(server.connections(), connection + 1);
  EXPECT_TRUE(h.connected->load());
  own.stop();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}

TEST_F(FeedWsTest, AGoneReceiverEndsTheConnectionOnlyForTradesAndVolume) {
  const std::vector<ReceiverDrop> cases = receiver_drops();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shutdown own;
    const int connection = server.connections();
    FeedHandle h = start({}, own.receiver());
    ASSERT_TRUE(server.wait_until([&] { return server.messages_of(connection).size() == 1; }));
    ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    const auto closes_before = server.close_frames();
    const auto dropped_before = log.matching("debug Receiver dropped, closing WS").size();
    const auto lost_before = log.matching("reconnecting in 5s").size();
    c.drop(h);
    server.push(c.message);
    if (c.ends_connection) {
      // A Close frame of its own, then the usual pause and a new connection; the task stays.
      EXPECT_TRUE(server.wait_until([&] { return server.close_frames() == closes_before + 1; }));
      ASSERT_TRUE(server.wait_until([&] { return server.messages_of(connection + 1).size() == 1; }));
      EXPECT_EQ(log.matching("debug Receiver dropped, closing WS").size(), dropped_before + 1);
      EXPECT_EQ(log.matching("info L2 WS disconnected for AAPL, reconnecting in 5s...").size(), lost_before + 1);
      EXPECT_FALSE(feed_ended(h));
    } else {
      // The record is dropped and the connection goes on.
      sync(h, 2);  // after the message numbered 1
      EXPECT_EQ(server.connections(), connection + 1);
      EXPECT_TRUE(h.connected->load());
    }
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

TEST(FeedWsTls, CertificatesAreCheckedAgainstTheSystemAuthoritiesAndTheHost) {
  const TestPki pki = make_test_pki({"localhost"}, {});
  testing_support::TempDir dir;
  testing_support::write_text_file(dir / "ca.pem", pki.ca_pem);
  testing_support::ScopedEnv env;
  env.set("SSL_CERT_FILE", (dir / "ca.pem").string());

  LogCapture log("vantor::ws_client");
  FakeFeedServer::Options options;
  options.tls = true;
  options.cert_chain_pem = pki.server_cert_pem;
  options.key_pem = pki.server_key_pem;
  options.api_key = "secret key";
  FakeFeedServer server(options);
  Shutdown shutdown;
  rt::Runtime runtime(2);
  const std::string port = std::to_string(server.port());

  FeedHandle h = start_ws_l2(runtime.executor(), "wss://localhost:" + port + "/api/ws/l2", "AAPL", "secret key", false,
                             false, shutdown.receiver(), fast_ws_timings());
  ASSERT_TRUE(server.wait_until([&] { return !server.messages().empty(); }));
  server.push(trade_message(1, "AAPL", "t", 2.5, 10, "X"));
  EXPECT_EQ(next(h.trade_rx), (TradePrint{"t", "X", 2.5, 10}));
  EXPECT_EQ(server.upgrades().at(0).header("Host"), "localhost:" + port);

  // A name the certificate does not carry is refused before anything is sent.
  FeedHandle wrong = start_ws_l2(runtime.executor(), "wss://127.0.0.1:" + port + "/api/ws/l2", "AAPL", "secret key",
                                 false, false, shutdown.receiver(), fast_ws_timings());
  EXPECT_TRUE(log.wait_for("TLS handshake with 127.0.0.1 failed"));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(wrong.connected->load());

  // So is a certificate for the right name from an authority the machine does not trust.
  const TestPki stranger = make_test_pki({"localhost"}, {});
  FakeFeedServer::Options impostor_options = options;
  impostor_options.cert_chain_pem = stranger.server_cert_pem;
  impostor_options.key_pem = stranger.server_key_pem;
  FakeFeedServer impostor(impostor_options);
  FeedHandle untrusted = start_ws_l2(runtime.executor(), "wss://localhost:" + std::to_string(impostor.port()) +
                                                             "/api/ws/l2",
                                     "AAPL", "secret key", false, false, shutdown.receiver(), fast_ws_timings());
  EXPECT_TRUE(log.wait_for("TLS handshake with localhost failed"));
  EXPECT_EQ(impostor.connections(), 0);
  EXPECT_TRUE(impostor.upgrades().empty());
  EXPECT_FALSE(untrusted.connected->load());
  shutdown.stop();
}

// The program's own pause, at its real length: every loss is followed by the same wait, with no
// growth from one loss to the next.
TEST(FeedWsRealTime, DISABLED_ReconnectsAfterTheSamePauseEveryTime) {
  FakeFeedServer server;
  Shutdown shutdown;
  rt::Runtime runtime(2);
  FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", "k", false, false, shutdown.receiver());
  expect_reconnect_pauses(server, [&](int n) { return server.messages_of(n).size() == 1; }, 5s);
  shutdown.stop();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}

// A top-of-book subscription of a quiet symbol (no print or quote yet),
// which the server acknowledges with a status text that says all is well. Nothing refused it: the
// status line must not show that acknowledgement as the server's refusal, and the subscription must
// not be asked for again and again while the market is quiet.
TEST_F(FeedWsTest, AnOkStatusBeforeTheFirstQuoteIsNoRefusal) {
  Start s;
  s.l1 = true;
  s.timings.resubscribe_interval = std::chrono::milliseconds(100);
  server.set_responder([](int, const std::string&) { return std::vector<std::string>{}; });  // quiet market
  FeedHandle h = start(std::move(s));
  ASSERT_TRUE(server.wait_until([&] { return !server.messages().empty(); }));
  server.push_text(R"({"type":"Status","state":"ok"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto shown = next(h.depth_status_rx, std::chrono::milliseconds(50));
  EXPECT_FALSE(shown) << "the server's ok shown on the status line as its refusal: " << shown.value_or("");
  const auto messages = server.messages();
  const auto asks = std::count(messages.begin(), messages.end(), subscribe_text("subscribe_l1"));
  EXPECT_EQ(asks, 1) << "an acknowledged subscription asked for again " << asks - 1 << " times in 600 ms";
  EXPECT_FALSE(h.connected->load());
}
}  // namespace
}  // namespace corvex::testing
