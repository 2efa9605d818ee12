// The QUIC feed client against the fake market-data server on loopback: authentication and
// subscription lines, messages by datagram and by stream with their framing limits, depth
// commands, sequence gaps, refused and unanswered authentication, reconnection after every end,
// the shutdown signal in every state, dropped receivers, URL errors and the check of the server's
// certificate with the known_servers file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/config/test_dirs.h"
#include "core/json/json_out.h"
#include "depthfeed/quic_client.h"
#include "quic/connection.h"
#include "runtime/runtime.h"
#include "testing/fake_quic_feed_server.h"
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
using Carrier = FakeQuicFeedServer::Carrier;

class FeedQuicTest : public ::testing::Test {
 protected:
  using Start = FeedStart<QuicFeedTimings, fast_quic_timings>;

  FeedHandle start(Start s) { return start(std::move(s), shutdown.receiver()); }
  FeedHandle start(Start s, ShutdownSignal signal) {
    return start_quic_l2(runtime.executor(), s.url.empty() ? server.url() : s.url, s.symbol, s.api_key, s.luld, s.l1,
                         std::move(signal), s.timings, known_servers.path() / "known_servers");
  }

  FeedHandle start_subscribed(Start s = {}) {
    FeedHandle h = start(std::move(s));
    EXPECT_TRUE(server.wait_until([&] { return server.lines().size() == 2; }));
    // The feed is up once the session has taken the emptied book.
    EXPECT_EQ(next(h.depth_rx), book_reset());
    EXPECT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    return h;
  }

  // Streams are taken one at a time in the order they were opened, so once this print is out every
  // message sent on a stream before it has been handled. Prints that came before it are skipped.
  // Trades are what every session reads.
  // `seq` follows the last number the server sent (the snapshot that answered the subscription is
  // numbered 0): a number at or below it would be dropped as a replay.
  void sync(FeedHandle& h, std::uint64_t seq = 1) {
    server.push(trade_message(seq, "AAPL", "sync", 1.0, 1, "SYNC"), Carrier::Stream);
    for (;;) {
      auto print = next(h.trade_rx);
      ASSERT_TRUE(print) << "the marker print never came";
      if (print->exchange == "SYNC") return;
    }
  }

  LogCapture log{"vantor::quic_client"};
  testing_support::TempDir known_servers;  // the fake's made-up certificate is remembered here
  FakeQuicFeedServer server;
  Shutdown shutdown;
  rt::Runtime runtime{2};
};

TEST_F(FeedQuicTest, AuthenticatesAndSubscribesByMode) {
  const struct {
    Start start;
    std::vector<std::string> lines;
    std::string info;
  } cases[] = {
      {{},
       {R"({"action":"auth","api_key":"k-123"})", subscribe_text("subscribe")},
       "info L2 QUIC: authenticated and subscribed to AAPL"},
      {{.luld = true, .l1 = true},
       {R"({"action":"auth","api_key":"k-123"})", subscribe_text("subscribe_l1"), subscribe_text("subscribe_luld")},
       "info L1 QUIC: authenticated and subscribed to AAPL (with LULD)"},
      // No key is the empty key; texts are JSON strings, escaped where they must be.
      {{.api_key = std::nullopt, .symbol = "A\"B"},
       {R"({"action":"auth","api_key":""})", R"({"action":"subscribe","symbol":"A\"B"})"},
       "info L2 QUIC: authenticated and subscribed to A\"B"},
      {{.api_key = "x\"y\\z"}, {R"({"action":"auth","api_key":"x\"y\\z"})", subscribe_text("subscribe")}, ""},
  };
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.at(1));
    Shutdown own;
    FeedHandle h = start(c.start, own.receiver());
    ASSERT_TRUE(server.wait_until([&] { return server.lines_of(connection).size() == c.lines.size(); }));
    EXPECT_EQ(server.lines_of(connection), c.lines);
    ASSERT_TRUE(log.wait_for("authenticated and subscribed", std::size_t(connection + 1)));
    // Live once the server's first answer (its snapshot, or the first quote) has come.
    EXPECT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    if (!c.info.empty()) {
      EXPECT_EQ(log.matching("authenticated and subscribed").back(), c.info);
    }
    EXPECT_EQ(log.matching("info L2 QUIC: connected to").back(),
              "info L2 QUIC: connected to " + server.url().substr(7));
    // A literal address sends no server name; the client announces its eleven signature schemes.
    EXPECT_EQ(server.server_name(connection), "");
    EXPECT_THAT(server.signature_schemes(connection),
                ElementsAre(0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808));
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
    ++connection;
  }
}

TEST_F(FeedQuicTest, MessagesArriveByDatagramAndByStream) {
  FeedHandle h = start_subscribed();
  for (Carrier carrier : {Carrier::Datagram, Carrier::Stream}) {
    SCOPED_TRACE(carrier == Carrier::Datagram ? "datagram" : "stream");
    // The server numbers on across both carriers.
    const std::uint64_t n = carrier == Carrier::Datagram ? 0 : 7;
    server.push(depth_message(n + 1, "AAPL", 3, 0, "bid", 10.5, 200, "ARCA"), carrier);
    EXPECT_EQ(next_row(h.depth_rx), (DepthRow{"ARCA", 10.5, 200, 3, BookSide::Bid, DepthOperation::Insert}));
    server.push(trade_message(n + 2, "AAPL", "09:30:00", 10.25, 100, "NSDQ"), carrier);
    EXPECT_EQ(next(h.trade_rx), (TradePrint{"09:30:00", "NSDQ", 10.25, 100}));
    server.push(rt_volume_message(n + 3, "AAPL", 5000.0, 10.2), carrier);
    EXPECT_EQ(next(h.rt_volume_rx), (RtVolumeUpdate{5000.0, 10.2}));
    server.push(contract_info_message(n + 4, "AAPL", "Apple", "Tech", "Hardware"), carrier);
    EXPECT_EQ(next(h.contract_info_rx), std::optional<ContractInfo>(ContractInfo{"Apple", "Tech", "Hardware"}));
    server.push(snapshot_message(n + 5, "AAPL", {{0, "bid", 10.0, 5, "A"}}, {{0, "ask", 10.1, 6, "B"}}), carrier);
    EXPECT_EQ(next(h.depth_rx), DepthChange(DepthGroup{.reset_book = true,
                                                       .rows = {{"A", 10.0, 5, 0, BookSide::Bid, DepthOperation::Insert},
                                                                {"B", 10.1, 6, 0, BookSide::Ask, DepthOperation::Insert}}}));
    server.push(depth_status_message(n + 6, "AAPL", "ok"), carrier);
    EXPECT_EQ(next(h.depth_status_rx), "ok");
    server.push(luld_message(n + 7, "AAPL", 11.0, 9.5, std::nullopt), carrier);
    EXPECT_EQ(next(h.luld_rx), (LuldBands{11.0, 9.5}));
  }
}

// A message of exactly the largest length is read whole. A megabyte through the transport's flow
// control takes a while on a full machine or in a sanitized build: longer than the short bound the
// other tests give a stream's message, and than their usual wait. Neither bound is what this test
// is about, so both are long here.
TEST_F(FeedQuicTest, AMessageOfTheLargestLengthIsReadWhole) {
  Start s;
  s.timings.stream_read_timeout = 4 * kWait;
  FeedHandle h = start_subscribed(std::move(s));
  // Padded with a key the reader ignores. Past 64 KiB the padding's header no longer changes size,
  // so one correction lands on the length.
  const auto padded = [](std::size_t pad) {
    return FeedMessage(1, "depth_status")
        .text("symbol", "AAPL")
        .text("message", "big")
        .encoded("pad", MsgPackWriter().bin(std::string(pad, 'x')).bytes())
        .bytes();
  };
  const std::size_t pad = 900'000;
  const std::string largest = padded(pad + 1'000'000 - padded(pad).size());
  ASSERT_EQ(largest.size(), 1'000'000u);
  server.push(largest, Carrier::Stream);
  EXPECT_EQ(next(h.depth_status_rx, 4 * kWait), "big");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(FeedQuicTest, StreamsAreFramedAndBoundedAndBadMessagesSkipped) {
  FeedHandle h = start_subscribed();
  const auto prefix = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  server.push_stream_bytes(prefix(100) + "only ten b");      // cut short: dropped in silence
  server.push_stream_bytes(std::string("\x00\x00", 2));      // not even a length
  server.push_stream_bytes(prefix(4) + "\x93\x01\x02\x03");  // not a message
  server.push_stream_bytes(prefix(100) + "stalls", false);   // never finished: given up on
  sync(h);
  EXPECT_THAT(log.matching("Failed to decode QUIC stream payload"),
              ElementsAre(HasSubstr("debug Failed to decode QUIC stream payload: invalid type: ")));
  // Not a message either. A datagram may be lost on the way (it is not resent): send it until one
  // has been seen.
  EXPECT_TRUE(rt::testing::eventually([&] {
    server.push(std::string("\xc1", 1), Carrier::Datagram);
    return log.wait_for("debug Failed to decode QUIC datagram: wrong msgpack marker", 1, 100ms);
  }));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(h.connected->load());

  // A message too large is not read, so whatever it held is missing: the book is fetched afresh
  // from a new connection.
  server.push_stream_bytes(prefix(1'000'001) + "x");
  ASSERT_TRUE(log.wait_for("warning QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_TRUE(server.wait_until([&] { return server.connections() == 2; }, kWait));
}

// Every depth goes out within the bounds a session keeps, whoever asked; a new connection asks
// again for the last one, since a server starts every connection at its own depth.
TEST_F(FeedQuicTest, DepthCommandsGoOutBoundedAndAgainAfterEveryReconnect) {
  FeedHandle h = start_subscribed();
  const std::pair<int, int> cases[] = {{25, 25}, {-3, 10}, {9, 10}, {31, 30}, {30, 30}, {12, 12}};
  for (const auto& [depth, sent] : cases) ASSERT_TRUE(h.command_tx.try_send(DepthCommand{depth}));
  ASSERT_TRUE(server.wait_until([&] { return server.lines().size() == 2 + std::size(cases); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(server.lines().at(2 + i),
              R"({"action":"set_depth","symbol":"AAPL","depth":)" + std::to_string(cases[i].second) + "}");
  }
  EXPECT_TRUE(log.wait_for("debug L2 QUIC: sent set_depth 12 for AAPL"));

  server.close_connection();
  ASSERT_TRUE(server.wait_until([&] { return server.lines_of(1).size() == 3; }));
  EXPECT_THAT(server.lines_of(1), ElementsAre(R"({"action":"auth","api_key":"k-123"})", subscribe_text("subscribe"),
                                              R"({"action":"set_depth","symbol":"AAPL","depth":12})"));

  h.command_tx.close();
  ASSERT_TRUE(log.wait_for("debug L2 QUIC: command channel closed for AAPL"));
  sync(h, 1);
  sync(h, 2);
  EXPECT_EQ(log.matching("command channel closed").size(), 1u);
}

// A lost datagram leaves the book unreliable until the feed has a fresh one from a new connection.
TEST_F(FeedQuicTest, ALostDatagramResynchronisesTheBookFromANewConnection) {
  std::vector<FeedLevel> bids{{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, "NSDQ"}};
  server.set_responder([&](int connection, const std::string& line) -> std::vector<std::string> {
    if (connection > 0 || line != subscribe_text("subscribe")) return {};
    return {snapshot_message(1, "AAPL", bids, {})};
  }, Carrier::Stream);
  FeedHandle h = start({});
  // The new connection's snapshot comes on a stream (a message the size of a book), rows as datagrams.
  expect_a_lost_message_resynchronises_the_book(
      server, h, [&](int n) { return server.lines_of(n).size() == 2; },
      [&](std::string m) {
        const bool snapshot = m.find("bids") != std::string::npos;
        server.push(std::move(m), snapshot ? Carrier::Stream : Carrier::Datagram);
      },
      bids);
  EXPECT_EQ(server.connections(), 2);
  const std::string gap =
      "warning L2 QUIC seq gap for AAPL: a gap in the numbering stayed open (last=1, next held=3); fetching a fresh "
      "book";
  EXPECT_THAT(log.matching("seq gap"), ElementsAre(gap, gap));
}

// A session that falls behind: once its channel is full the feed waits, rows pile up unread in the
// connection's queue and the oldest are dropped there. The loss is told in the log with its count,
// and the gap it leaves brings a fresh book from a new connection.
TEST_F(FeedQuicTest, RowsDroppedUnreadAreToldInTheLogAndBringAFreshBook) {
  FeedHandle h = start_subscribed();
  const std::uint64_t dropped_before = quic::datagrams_dropped_unread_total();
  // Rows in rounds until the connection's queue has dropped some, as nothing is taken yet. Rounds,
  // not one burst: a burst a slow machine cannot put on the wire at once is dropped by the
  // server's own queue instead.
  int seq = 0;
  ASSERT_TRUE(rt::testing::eventually([&] {
    for (int i = 0; i < 2000; ++i, ++seq) server.push(depth_message(seq + 1, "AAPL", 1, 0, "bid", 9.99, seq + 1, "ARCA"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of the rounds only
    return quic::datagrams_dropped_unread_total() > dropped_before;
  }));
  // The session catches up; the feed reads on, tells of the loss and starts afresh.
  bool reset = false;
  while (!reset) {
    auto change = next(h.depth_rx);
    ASSERT_TRUE(change) << "the fresh book never came";
    reset = *change == book_reset();
  }
  ASSERT_TRUE(log.wait_for("dropped unread"));
  const auto told = log.matching("dropped unread");
  ASSERT_FALSE(told.empty());
  EXPECT_THAT(told.front(), HasSubstr("warning L2 QUIC: "));
  EXPECT_THAT(told.front(), HasSubstr(" datagrams for AAPL dropped unread from a full receive queue ("));
  EXPECT_TRUE(server.wait_until([&] { return server.connections() == 2; }));
}

// A connection made for a fresh book that brings none is given up for another after the wait.
TEST_F(FeedQuicTest, AFreshBookThatNeverComesIsFetchedAgain) {
  const std::vector<FeedLevel> first{{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, "NSDQ"}};
  const std::vector<FeedLevel> third{{0, "bid", 10.0, 150, "ARCA"}};
  server.set_responder([&](int connection, const std::string& line) -> std::vector<std::string> {
    if (line != subscribe_text("subscribe") || connection == 1) return {};
    return {snapshot_message(1, "AAPL", connection == 0 ? first : third, {})};
  }, Carrier::Stream);
  Start s;
  s.timings.book_wait = 300ms;
  s.timings.resync_interval = 300ms;
  FeedHandle h = start(s);
  expect_a_fresh_book_that_never_comes_is_fetched_again(
      server, h, log, [&](int n) { return server.lines_of(n).size() == 2; },
      [&](std::string m) { server.push(std::move(m)); }, third);
  EXPECT_THAT(log.matching("no fresh book"),
              ElementsAre("warning L2 QUIC: no fresh book for AAPL within 300 ms of the subscription; fetching it again"));
}

// A message that took the other carrier and comes late is waited for: the book gets every row in
// the server's order and nothing is resynchronised.
TEST_F(FeedQuicTest, AMessageLateOnTheOtherCarrierIsNoLoss) {
  // A hold far longer than the carrier's delay: a busy machine may stretch the test's own 50 ms
  // between the two pushes, and what is checked is that a message late within the hold is waited for.
  Start s;
  s.timings.gap_hold = scaled(2000ms);
  FeedHandle h = start(s);
  ASSERT_TRUE(server.wait_until([&] { return server.lines_of(0).size() == 2; }));
  ASSERT_EQ(next(h.depth_rx), book_reset());
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
  server.push(depth_message(1, "AAPL", 0, 0, "bid", 10.0, 1, "A"), Carrier::Datagram);
  ASSERT_TRUE(next_row(h.depth_rx));
  for (const Carrier late : {Carrier::Stream, Carrier::Datagram}) {
    SCOPED_TRACE(late == Carrier::Stream ? "late on a stream" : "late as a datagram");
    const Carrier early = late == Carrier::Stream ? Carrier::Datagram : Carrier::Stream;
    const std::uint64_t base = late == Carrier::Stream ? 1 : 3;
    server.push(depth_message(base + 2, "AAPL", 0, 2, "bid", 10.0, 1, "SECOND"), early);
    std::this_thread::sleep_for(50ms);  // the delay of the other carrier, not a wait for a result
    server.push(depth_message(base + 1, "AAPL", 0, 0, "bid", 10.0, 1, "FIRST"), late);
    auto first = next_row(h.depth_rx);
    auto second = next_row(h.depth_rx);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->exchange, "FIRST");
    EXPECT_EQ(second->exchange, "SECOND");
  }
  sync(h, 6);
  EXPECT_EQ(h.link.borrow(), FeedLink::Up);
  EXPECT_THAT(log.matching("seq gap"), IsEmpty());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(FeedQuicTest, OnlyTheSymbolsSaneDataReachesTheSession) {
  FeedHandle h = start_subscribed();
  expect_only_sane_data_of_the_symbol(h, [&](std::string m) { server.push(std::move(m), Carrier::Stream); });
}

// Messages on streams keep their order; one sent just before the server closes may be lost with
// the connection, so no row is left waiting for room at the close.
TEST_F(FeedQuicTest, TheEmptiedBookIsQueuedBeforeTheLinkIsUp) {
  FeedHandle h = start({});
  expect_the_reset_is_queued_before_the_link_is_up(
      server, h, [&](int n) { return server.lines_of(n).size() == 2; },
      [&](std::string m) { server.push(std::move(m), Carrier::Stream); }, false);
}

// A server never reached: the status says the feed cannot connect, and why.
TEST_F(FeedQuicTest, AServerNeverReachedSaysItCannotConnectAndWhy) {
  FeedHandle h = start({.url = "quic://127.0.0.1"});
  auto status = next(h.depth_status_rx);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "Cannot connect to the market data server: QUIC URL must include port: 127.0.0.1");
  EXPECT_NE(h.link.borrow(), FeedLink::Up);
}

TEST_F(FeedQuicTest, RefusedOrUnansweredAuthenticationIsRetried) {
  const std::string ok_at_limit = "\"ok\"" + std::string(4096 - 4, ' ');
  const struct {
    std::string reply;  // empty: no reply at all
    std::optional<std::string> error;  // the connection error's text, or nothing when accepted
  } cases[] = {
      {R"({"status":"OK"})", R"(QUIC auth failed: {"status":"OK"})"},
      {"status ok", "QUIC auth failed: status ok"},
      {R"({"error":"unknown key k-123"})", R"(QUIC auth failed: {"error":"unknown key ***"})"},  // never logged
      {"", "no authentication reply within " + std::to_string(fast_quic_timings().auth_timeout.count()) + " ms"},
      {ok_at_limit + "x", "Response too large"},
      {ok_at_limit, std::nullopt},
      {R"(whatever "ok" else)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    server.set_auth_reply(c.reply);
    server.set_auth_silent(c.reply.empty());
    Shutdown own;
    const auto attempts = server.attempts();
    FeedHandle h = start({}, own.receiver());
    if (c.error) {
      const std::string line = "warning L2 QUIC connection error for AAPL: " + *c.error;
      ASSERT_TRUE(log.wait_for(line, 2)) << "tried again";
      EXPECT_GE(server.attempts(), attempts + 2);
      EXPECT_FALSE(h.connected->load());
    } else {
      ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    }
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// A server that refuses the key would refuse it again at once: it is asked again no sooner than the
// refusal pause, and meanwhile the link is not live with the server's answer as its reason, however
// the server ends the refused connection: left open after its answer, closed right after it (the
// close may overtake the answer), or closed with a code of its own instead of an answer. Once the
// key is taken the link is up.
TEST_F(FeedQuicTest, ARefusedLoginIsShownAndAskedAgainOnlyAfterThePause) {
  using End = FakeQuicFeedServer::RefusalEnd;
  // The waits of the fake stretch their time by the build's factor themselves: the pause is
  // stretched here once, for the client, and the waits are given it unstretched.
  const auto pause = std::chrono::milliseconds(2000);
  const std::string by_reply =
      R"(Market data server refused the login: {"status":"error","message":"invalid api_key"})";
  const std::string by_close = "Market data server refused the login: connection closed with code 1: unauthorized";
  const struct {
    const char* name;
    End end;
    std::vector<std::string> reasons;  // the refusal the link may show
  } cases[] = {
      {"left open", End::KeepOpen, {by_reply}},
      {"closed after the answer", End::ReplyThenClose, {by_reply, by_close}},
      {"closed without an answer", End::CloseOnly, {by_close}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start s;
    s.timings.refused_retry = scaled(pause);
    server.set_auth_reply(R"({"status":"error","message":"invalid api_key"})");
    server.set_refusal_end(c.end);
    // Attempts are counted by their authentication lines: the last case's subscription may reach
    // the server after its link was up.
    auto attempts = [&] {
      return std::ranges::count_if(server.lines(), [](const std::string& l) { return l.starts_with(R"({"action":"auth")"); });
    };
    const auto before = attempts();
    Shutdown own;
    FeedHandle h = start(s, own.receiver());
    LinkRecorder link(h.link);
    auto is_refusal = [&](const FeedLink& l) {
      return l.state == FeedLink::Lost && std::ranges::find(c.reasons, l.reason) != c.reasons.end();
    };
    ASSERT_TRUE(server.wait_until([&] { return attempts() == before + 1; }));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(link.wait_until(is_refusal)) << ::testing::PrintToString(link.texts());
    // This thread sees the attempt late by however long a busy machine keeps it waiting, so both
    // checks leave it half the pause: a client that ignored the pause would ask again at once.
    EXPECT_FALSE(server.wait_until([&] { return attempts() > before + 1; }, pause / 2)) << "asked again within the pause";
    server.set_auth_reply(R"({"status":"ok"})");
    ASSERT_TRUE(server.wait_until([&] { return attempts() > before + 1; }, kWait + pause));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, s.timings.refused_retry / 2);
    ASSERT_TRUE(link.wait_for(FeedLink::Up));
    // Nothing but the refusal before the link came up: no plain loss, no second attempt.
    std::vector<std::string> refusals;
    for (const auto& reason : c.reasons) refusals.push_back(link_text(FeedLink(FeedLink::Lost, reason)));
    EXPECT_THAT(link.texts(), ElementsAre(::testing::AnyOfArray(refusals), "Up"));
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

TEST_F(FeedQuicTest, ReconnectsAfterEveryEndOfAConnection) {
  Start s;
  // Pinged well within its idle period, as the program's own settings have it: a live server that
  // sends nothing keeps its connection however slowly a busy machine lets its answers through, and
  // only the silent one is given up. Short, so that giving it up is quick.
  s.timings.idle_timeout = scaled(1000ms);
  s.timings.keep_alive = 150ms;
  FeedHandle h = start(s);
  // The newest connection, once it is past `before`, has authenticated and subscribed.
  const auto subscribed_after = [&](int before) {
    return server.wait_until([&] {
      const int n = server.connections();
      return n > before && server.lines_of(n - 1).size() == 2;
    });
  };
  ASSERT_TRUE(subscribed_after(0));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));

  const struct {
    const char* name;
    std::function<void()> end;
    std::function<void()> restore;  // after the end was noticed, or not
    const char* line;               // what the task says about the end
  } cases[] = {
      {"server closes", [&] { server.close_connection(7, "maintenance"); }, [] {},
       "warning L2 QUIC connection error for AAPL: QUIC datagram read error: connection closed by peer"},
      {"server goes silent", [&] { server.set_silent(true); }, [&] { server.set_silent(false); },
       "warning L2 QUIC connection error for AAPL: QUIC datagram read error: connection timed out"},
  };
  std::size_t ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server.connections();
    const auto said = log.matching(c.line).size();
    c.end();
    const bool noticed = log.wait_for(c.line, said + 1);
    c.restore();  // the server is reachable again whatever became of this case
    ASSERT_TRUE(noticed) << "the end of the connection was not noticed";
    ++ends;
    ASSERT_TRUE(subscribed_after(before)) << "no new connection subscribed";
    EXPECT_GE(log.matching("info L2 QUIC disconnected for AAPL, reconnecting in 3s...").size(), ends);
    ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
  }
}

// A top-of-book session reads no depth: the rows and snapshots a server sends anyway are dropped,
// and the connection goes on carrying trades.
TEST_F(FeedQuicTest, ATopOfBookFeedDropsDepthItHasNoReaderFor) {
  Shutdown own;
  const int connection = server.connections();
  FeedHandle h = start({.l1 = true}, own.receiver());
  ASSERT_TRUE(server.wait_until([&] { return server.lines_of(connection).size() == 2; }));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
  h.depth_rx = {};  // as the session does
  server.push(depth_message(1, "AAPL", 0, 0, "bid", 1.0, 1, ""), Carrier::Stream);
  server.push(snapshot_message(2, "AAPL", {{0, "bid", 10.0, 5, "A"}}, {{0, "ask", 10.1, 6, "B"}}), Carrier::Stream);
  server.push(trade_message(3, "AAPL", "09:30:00", 10.25, 100, "NSDQ"), Carrier::Stream);
  EXPECT_EQ(next(h.trade_rx), (TradePrint{"09:30:00", "NSDQ", 10.25, 100}));
  EXPECT_EQ(server.connections(), connection + 1);
  EXPECT_TRUE(h.connected->load());
  own.stop();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}

TEST_F(FeedQuicTest, AGoneReceiverEndsTheConnectionOnlyForTradesAndVolume) {
  const std::vector<ReceiverDrop> cases = receiver_drops();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shutdown own;
    const int connection = server.connections();
    FeedHandle h = start({}, own.receiver());
    ASSERT_TRUE(server.wait_until([&] { return server.lines_of(connection).size() == 2; }));
    ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    const auto clean_before = log.matching("info L2 QUIC: clean disconnect for AAPL").size();
    c.drop(h);
    server.push(c.message, Carrier::Stream);
    if (c.ends_connection) {
      // Ended without an error, then built again after the usual pause; the task stays.
      ASSERT_TRUE(server.wait_until([&] { return server.lines_of(connection + 1).size() == 2; }));
      EXPECT_EQ(log.matching("info L2 QUIC: clean disconnect for AAPL").size(), clean_before + 1);
      EXPECT_FALSE(feed_ended(h));
    } else {
      sync(h, 2);  // after the message numbered 1
      EXPECT_EQ(server.connections(), connection + 1);
      EXPECT_TRUE(h.connected->load());
    }
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

TEST_F(FeedQuicTest, TheLinkFollowsEachConnectionAndEachStartsAFreshBook) {
  Start s;
  s.timings.reconnect_delay = 500ms;
  FeedHandle h = start(s);
  EXPECT_EQ(h.link.borrow(), FeedLink::Connecting);
  expect_link_and_fresh_book_per_connection(
      server, h, [&](int n) { return server.lines_of(n).size() == 2; },
      [&](std::string m) { server.push(std::move(m), Carrier::Stream); });
}

// The server must show it is there: a quiet one answers the transport's pings and keeps the
// connection; one that stops answering is given up after the idle period, counted from its last
// packet, and the feed connects again once it is back. The idle period is six pings long, and
// longer in the slower builds, so that only the silent server reaches it, not a busy machine.
TEST_F(FeedQuicTest, ASilentServerIsGivenUpAndAQuietOneKept) {
  const auto idle = scaled(std::chrono::milliseconds(1200));
  Start s;
  s.timings.idle_timeout = idle;
  s.timings.keep_alive = 200ms;
  s.timings.reconnect_delay = 300ms;
  FeedHandle h = start(s);
  ASSERT_TRUE(server.wait_until([&] { return server.lines_of(0).size() == 2; }));
  std::this_thread::sleep_for(idle * 5 / 2);  // no data at all: only the pings and their answers
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(h.link.borrow(), FeedLink::Up);

  server.set_silent(true);
  const auto silent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Lost; }));
  EXPECT_LT(std::chrono::steady_clock::now() - silent_at, idle + scaled(std::chrono::milliseconds(2000)));
  EXPECT_TRUE(log.wait_for("nothing received for the idle period"));
  server.set_silent(false);
  ASSERT_TRUE(server.wait_until([&] { return server.lines_of(1).size() == 2; }, 10s));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
}

// A server restarted on the same port, without the connection's keys: every packet of the client
// is answered with one its QUIC library cannot read (a short-header packet of random bytes), and
// more come unasked. Plain UDP, on its own thread, until destroyed.
class RestartedServer {
 public:
  explicit RestartedServer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The old server's socket is closed as it goes; a moment of grace all the same.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("port not free again");
      std::this_thread::sleep_for(10ms);
    }
    timeval wait{.tv_sec = 0, .tv_usec = 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  ~RestartedServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  RestartedServer(const RestartedServer&) = delete;
  RestartedServer& operator=(const RestartedServer&) = delete;

  std::size_t sent() const { return sent_; }

 private:
  void run(const std::stop_token& stop) {
    std::mt19937 random(7);
    std::optional<sockaddr_in> client;
    while (!stop.stop_requested()) {
      std::uint8_t in[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      if (::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len) > 0) client = from;
      if (!client) continue;
      std::uint8_t out[64];
      for (auto& b : out) b = static_cast<std::uint8_t>(random());
      out[0] = static_cast<std::uint8_t>(0x40 | (out[0] & 0x3f));  // the form of a 1-RTT packet
      if (::sendto(fd_, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&*client), sizeof *client) > 0) ++sent_;
    }
  }

  int fd_;
  std::atomic<std::size_t> sent_{0};
  std::jthread thread_;  // last: it ends before the socket is closed
};

// Packets the QUIC library throws away are no sign of the server: a server that restarted and
// answers with packets of no known connection is noticed at the idle limit, counted from the
// last packet the old one sent, however many of those keep arriving. (The library's own timer
// would wait longer: it starts again when the client sends, here a depth command half-way.)
TEST_F(FeedQuicTest, PacketsOfARestartedServerDoNotKeepTheConnectionAlive) {
  const auto idle = scaled(std::chrono::milliseconds(2000));
  auto old = std::make_unique<FakeQuicFeedServer>();
  const std::uint16_t port = old->port();
  Start s;
  s.url = old->url();
  s.timings.idle_timeout = idle;
  s.timings.keep_alive = 60s;  // no pings: the last packet of the old server is the print below
  s.timings.reconnect_delay = 60s;  // the loss is what is looked at, not the next attempt
  FeedHandle h = start(s);
  LinkRecorder link(h.link);
  ASSERT_TRUE(old->wait_until([&] { return old->lines_of(0).size() == 2; }));
  ASSERT_TRUE(link.wait_for(FeedLink::Up));
  old->push(trade_message(1, "AAPL", "t", 1.0, 1, "LAST"), Carrier::Stream);
  ASSERT_TRUE(next(h.trade_rx));

  old->set_silent(true);  // not even its closing goes out
  old.reset();
  const auto gone = std::chrono::steady_clock::now();
  RestartedServer restarted(port);
  std::this_thread::sleep_for(idle / 2);  // when the client speaks, not a wait for a result
  ASSERT_TRUE(h.command_tx.try_send(DepthCommand{12}));
  ASSERT_TRUE(link.wait_for(FeedLink::Lost, idle * 3));
  const auto took = std::chrono::steady_clock::now() - gone;
  EXPECT_LT(took, idle * 13 / 10);
  EXPECT_TRUE(log.wait_for("nothing received for the idle period"));
  EXPECT_GT(restarted.sent(), std::size_t(5)) << "the client heard from the new server all along";
}

// Keys holding what a JSON text would read otherwise reach the server as they are, and appear in
// no log line, not even where a refusing server echoes them back.
TEST(FeedQuicKeys, KeysWithQuotesBackslashesAndQuerySignsAuthenticate) {
  testing_support::TempDir dir;
  for (const std::string key : {"q\"uo\\te", "a&b#c%d"}) {
    SCOPED_TRACE(key);
    LogCapture log("vantor::quic_client");
    FakeQuicFeedServer::Options options;
    options.api_key = key;
    FakeQuicFeedServer server(options);
    Shutdown shutdown;
    rt::Runtime runtime(2);
    FeedHandle h = start_quic_l2(runtime.executor(), server.url(), "AAPL", key, false, false, shutdown.receiver(),
                                 fast_quic_timings(), dir.path() / "known_servers");
    ASSERT_TRUE(server.wait_until([&] { return server.lines().size() == 2; }));
    server.push(trade_message(1, "AAPL", "t", 2.5, 10, "X"), Carrier::Stream);
    EXPECT_EQ(next(h.trade_rx), (TradePrint{"t", "X", 2.5, 10}));
    shutdown.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));

    // Refused by a server that repeats the key, plain and as it was sent.
    FakeQuicFeedServer echoing;
    std::string escaped;
    json::append_string(escaped, key);
    echoing.set_auth_reply(R"({"error":"no such key )" + key + " or " + escaped + "\"}");
    Shutdown other;
    FeedHandle refused = start_quic_l2(runtime.executor(), echoing.url(), "AAPL", key, false, false,
                                       other.receiver(), fast_quic_timings(), dir.path() / "known_servers");
    ASSERT_TRUE(log.wait_for("QUIC auth failed"));
    other.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(refused); }));
    for (const auto& line : log.lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(key)));
      EXPECT_THAT(line, ::testing::Not(HasSubstr(escaped.substr(1, escaped.size() - 2))));
    }
  }
}

TEST_F(FeedQuicTest, ShutdownEndsTheTaskInEveryState) {
  const struct {
    const char* name;
    std::function<void(Start&, FakeQuicFeedServer&)> prepare;
    std::function<void(FeedHandle&, FakeQuicFeedServer&)> reach;
    std::vector<std::string> last_lines;
  } cases[] = {
      {"before connect",
       [&](Start&, FakeQuicFeedServer&) { shutdown.stop(); },
       [](FeedHandle&, FakeQuicFeedServer&) {},
       {"info L2 QUIC task: shutdown before connect for AAPL"}},
      {"during the handshake",
       [](Start& s, FakeQuicFeedServer& fake) {
         fake.set_silent(true);
         s.timings.handshake_timeout = 60s;
       },
       // Nothing comes back, so there is nothing to wait for but the attempt under way.
       [](FeedHandle&, FakeQuicFeedServer&) { std::this_thread::sleep_for(200ms); },
       {"info L2 QUIC: clean disconnect for AAPL"}},
      {"waiting for the authentication reply",
       [](Start& s, FakeQuicFeedServer& fake) {
         fake.set_auth_silent(true);
         s.timings.auth_timeout = 60s;
       },
       [](FeedHandle&, FakeQuicFeedServer& fake) {
         ASSERT_TRUE(fake.wait_until([&] { return fake.lines().size() == 1; }));
       },
       {"info L2 QUIC: clean disconnect for AAPL"}},
      {"while streaming",
       [](Start&, FakeQuicFeedServer&) {},
       [](FeedHandle& h, FakeQuicFeedServer&) {
         ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
       },
       {"info L2 QUIC: shutdown signal for AAPL", "info L2 QUIC: clean disconnect for AAPL"}},
      {"waiting to reconnect",
       [](Start& s, FakeQuicFeedServer&) {
         s.url = "quic://127.0.0.1";  // no port: the attempt fails at once
         s.timings.reconnect_delay = 60s;
       },
       [&](FeedHandle&, FakeQuicFeedServer&) { ASSERT_TRUE(log.wait_for("reconnecting in 3s")); },
       {"info L2 QUIC disconnected for AAPL, reconnecting in 3s..."}},
      {"waiting to log in again after a refusal",
       [](Start& s, FakeQuicFeedServer& fake) {
         fake.set_auth_reply("no");
         s.timings.refused_retry = 60s;
       },
       [&](FeedHandle&, FakeQuicFeedServer&) { ASSERT_TRUE(log.wait_for("trying again in")); },
       {"info L2 QUIC login refused for AAPL, trying again in 60000 ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuicFeedServer fake;  // a server of its own, so the faults of one case stay there
    shutdown = Shutdown();
    Start s;
    s.url = fake.url();
    c.prepare(s, fake);
    FeedHandle h = start(s);
    c.reach(h, fake);
    const auto stopped_at = std::chrono::steady_clock::now();
    shutdown.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, scaled(2s)) << "not held up by the long waits";
    // The task lets go of its ends one after another: the data channels may close a moment later.
    EXPECT_TRUE(rt::testing::eventually([&] { return all_channels_closed(h); }));
    EXPECT_FALSE(h.connected->load());
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), c.last_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), lines.end()),
              c.last_lines);
    if (c.last_lines.front() == "info L2 QUIC: shutdown signal for AAPL") {
      ASSERT_TRUE(fake.wait_until([&] { return fake.close_info(0).has_value(); }));
      const quic::CloseInfo info = *fake.close_info(0);
      EXPECT_TRUE(info.application);
      EXPECT_EQ(info.code, 0u);
      EXPECT_EQ(info.reason, "shutdown");
    }
  }
}

TEST_F(FeedQuicTest, AChangeToFalseKeepsTheSessionAndAGoneSignalEndsIt) {
  auto signal = std::make_unique<Shutdown>();
  FeedHandle h = start({}, signal->receiver());
  ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
  signal->pair.tx.send(false);
  sync(h);
  EXPECT_TRUE(h.connected->load());

  signal.reset();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(FeedQuicTest, BadUrlsAreConnectionErrorsRetriedLikeAnyOther) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"quic://feed-host", "QUIC URL must include port: feed-host"},
      {"quic://feed-host:70000", "Invalid port '70000': number too large to fit in target type"},
      {"quic://feed-host:-1", "Invalid port '-1': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Shutdown own;
    FeedHandle h = start({.url = c.url}, own.receiver());
    EXPECT_TRUE(log.wait_for("warning L2 QUIC connection error for AAPL: " + c.error, 2));
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// Who answers is checked at every connection: a certificate a trusted authority vouches for, or
// the one remembered for the host and port in the known_servers file.
class FeedQuicServerCheck : public ::testing::Test {
 protected:
  static constexpr auto kPause = 400ms;
  static constexpr const char* kKey = "key-9f2b";

  // The system's authorities vouch for none of the test certificates.
  void SetUp() override { env.unset("SSL_CERT_FILE"); }

  void trust(const TestPki& pki) {
    testing_support::write_text_file(home / "ca.pem", pki.ca_pem);
    env.set("SSL_CERT_FILE", (home / "ca.pem").string());
  }

  FeedHandle start(const std::string& url, KnownServersFile known, const Shutdown& signal) {
    QuicFeedTimings t = fast_quic_timings();
    t.reconnect_delay = kPause;
    return start_quic_l2(runtime.executor(), url, "AAPL", kKey, false, false, signal.receiver(), t, std::move(known));
  }

  void stop(Shutdown& signal, const FeedHandle& h) {
    signal.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }

  static FakeQuicFeedServer::Options serving(const TestPki* pki, std::uint16_t port = 0) {
    FakeQuicFeedServer::Options o;
    if (pki != nullptr) {
      o.certificate.chain_pem = pki->server_cert_pem;
      o.certificate.key_pem = pki->server_key_pem;
    }
    o.port = port;
    return o;
  }

  static std::string auth_line() { return std::string(R"({"action":"auth","api_key":")") + kKey + "\"}"; }

  LogCapture log{"vantor::quic_client"};
  testing_support::ScopedEnv env;
  testing_support::TempDir home;
  const std::filesystem::path file = home / "config" / "corvex2" / "known_servers";
  rt::Runtime runtime{2};
};

TEST_F(FeedQuicServerCheck, TheFirstServerIsRememberedKeptAcrossRestartsAndAnotherRefusedBeforeTheKey) {
  const TestPki pki = make_test_pki({"localhost"}, {"127.0.0.1"});  // by an authority nobody here trusts
  std::uint16_t port = 0;
  std::string first;
  std::string line;
  {
    FakeQuicFeedServer server(serving(&pki));
    port = server.port();
    first = server.certificate_sha256();
    line = "127.0.0.1 " + std::to_string(port) + " " + first + "\n";
    Shutdown signal;
    FeedHandle h = start(server.url(), file, signal);
    ASSERT_TRUE(server.wait_until([&] { return server.lines().size() == 2; }));
    EXPECT_EQ(server.lines().at(0), auth_line());
    EXPECT_EQ(testing_support::read_text_file(file), line);
    EXPECT_EQ(testing_support::mode_of(file), 0600u);
    EXPECT_EQ(testing_support::mode_of(file.parent_path()), 0700u);
    EXPECT_THAT(log.matching("Remembered"),
                ElementsAre("info Remembered the certificate of 127.0.0.1:" + std::to_string(port) + " (SHA-256 " +
                            first + ") in " + file.string()));
    stop(signal, h);
  }
  {
    // A restart of both ends: the same certificate on the same port passes as it is.
    FakeQuicFeedServer server(serving(&pki, port));
    Shutdown signal;
    FeedHandle h = start(server.url(), file, signal);
    ASSERT_TRUE(server.wait_until([&] { return server.lines().size() == 2; }));
    EXPECT_EQ(server.lines().at(0), auth_line());
    EXPECT_EQ(testing_support::read_text_file(file), line);
    EXPECT_EQ(log.matching("Remembered").size(), 1u);
    stop(signal, h);
  }
  // Someone else answers on that port, with a new self-signed certificate.
  FakeQuicFeedServer server(serving(nullptr, port));
  const std::string shown = server.certificate_sha256();
  Shutdown signal;
  const auto started = std::chrono::steady_clock::now();
  FeedHandle h = start(server.url(), file, signal);
  const auto status = next(h.depth_status_rx);
  ASSERT_TRUE(status);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(status->starts_with("Refused " + where + ": its certificate changed")) << *status;
  EXPECT_THAT(*status, HasSubstr("SHA-256 " + shown));
  EXPECT_THAT(*status, HasSubstr("delete its line in " + file.string()));
  EXPECT_TRUE(log.wait_for("warning L2 QUIC connection error for AAPL: " + *status));
  // Tried again no sooner than after the usual pause, refused the same way each time.
  ASSERT_TRUE(server.wait_until([&] { return server.attempts() >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kPause);
  EXPECT_EQ(next(h.depth_status_rx), status);
  // Nothing reached that server: no handshake it could finish, no key.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_THAT(server.lines(), IsEmpty());
  EXPECT_FALSE(h.connected->load());
  EXPECT_EQ(testing_support::read_text_file(file), line);

  // The user has checked the change and takes it by hand, pasting the fingerprint the way some
  // tools print it; the next attempt goes through, and the status line is cleared.
  std::string pasted;
  for (char c : shown)
    if (c != ':') pasted.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string edited = "# checked with the provider\n127.0.0.1 " + std::to_string(port) + " " + pasted + "\n";
  testing_support::write_text_file(file, edited);
  ASSERT_TRUE(server.wait_until([&] { return server.lines().size() == 2; }));
  EXPECT_EQ(server.lines().at(0), auth_line());
  bool cleared = false;
  while (auto text = next(h.depth_status_rx, 2000ms)) {
    if (text->empty()) {
      cleared = true;
      break;
    }
  }
  EXPECT_TRUE(cleared);
  EXPECT_EQ(testing_support::read_text_file(file), edited);
  stop(signal, h);
}

TEST_F(FeedQuicServerCheck, AVouchedForCertificateReplacesTheRememberedOne) {
  const TestPki pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  trust(pki);
  FakeQuicFeedServer server(serving(&pki));
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  const std::string earlier = "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";
  testing_support::write_text_file(file, "# mine\n127.0.0.1 " + std::to_string(server.port()) + " " + earlier + "\n");
  Shutdown signal;
  FeedHandle h = start(server.url(), file, signal);
  ASSERT_TRUE(server.wait_until([&] { return server.lines().size() == 2; }));
  EXPECT_EQ(testing_support::read_text_file(file),
            "# mine\n127.0.0.1 " + std::to_string(server.port()) + " " + server.certificate_sha256() + "\n");
  EXPECT_THAT(log.matching("trusted authority"),
              ElementsAre("info The certificate of " + where + " changed to one a trusted authority vouches for (SHA-256 " +
                          server.certificate_sha256() + "); updated " + file.string()));
  stop(signal, h);
}

TEST_F(FeedQuicServerCheck, WithoutAConfigurationFolderOnlyVouchedForServersAreTaken) {
  const TestPki pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  const struct {
    const char* what;
    bool vouched_for;
  } cases[] = {{"vouched for", true}, {"nobody vouches", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.vouched_for) {
      trust(pki);
    } else {
      env.unset("SSL_CERT_FILE");
    }
    FakeQuicFeedServer server(serving(&pki));
    Shutdown signal;
    FeedHandle h = start(server.url(), std::nullopt, signal);
    if (c.vouched_for) {
      ASSERT_TRUE(server.wait_until([&] { return server.lines().size() == 2; }));
    } else {
      const auto status = next(h.depth_status_rx);
      ASSERT_TRUE(status);
      EXPECT_THAT(*status, HasSubstr("without a configuration folder (HOME or XDG_CONFIG_HOME) it cannot be remembered"));
      EXPECT_THAT(*status, HasSubstr("SHA-256 " + server.certificate_sha256()));
      EXPECT_THAT(server.lines(), IsEmpty());
      EXPECT_EQ(server.connections(), 0);
    }
    stop(signal, h);
  }
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

// The program's own pause, at its real length: every loss is followed by the same wait, with no
// growth from one loss to the next.
TEST(FeedQuicRealTime, DISABLED_ReconnectsAfterTheSamePauseEveryTime) {
  FakeQuicFeedServer server;
  Shutdown shutdown;
  testing_support::TempDir dir;
  rt::Runtime runtime(2);
  FeedHandle h = start_quic_l2(runtime.executor(), server.url(), "AAPL", "k", false, false, shutdown.receiver(), {},
                               dir / "known_servers");
  expect_reconnect_pauses(server, [&](int n) { return server.lines_of(n).size() == 2; }, 3s);
  shutdown.stop();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}

}  // namespace
}  // namespace corvex::testing
