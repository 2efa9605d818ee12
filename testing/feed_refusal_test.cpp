// The market-data server's refusals: of the login, on its way to the status line and the log, and
// of the subscription, which is asked for again no sooner than the pause after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config/test_dirs.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/ws_client.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/fake_feed_server.h"
#include "testing/fake_quic_feed_server.h"
#include "testing/feed_msgpack.h"
#include "testing/feed_test_support.h"
#include "testing/log_capture.h"
#include "testing/shown_text.h"

namespace corvex::testing {
namespace {

bool is_subscription(const std::string& line) { return line.find("\"subscribe") != std::string::npos; }

// Both transports of the market-data server, each against its fake server and started alike:
// the server answers with `respond`; the feed asks again `pause` after a refusal and, when
// `reconnect` is given, waits that long after an ordinary loss.
struct BothTransports {
  using Respond = std::function<std::vector<std::string>(int connection, const std::string& line)>;
  static constexpr const char* kNames[] = {"quic", "ws"};

  testing_support::TempDir known_servers;
  FakeQuicFeedServer quic;
  FakeFeedServer ws;
  std::string key = "k-123";  // the feed's API key

  FeedHandle start(std::string_view name, rt::Runtime& runtime, ShutdownSignal shutdown, Respond respond,
                   std::chrono::milliseconds pause, std::optional<std::chrono::milliseconds> reconnect = {}) {
    if (name == "quic") {
      quic.set_responder(std::move(respond), FakeQuicFeedServer::Carrier::Stream);
      QuicFeedTimings t = fast_quic_timings();
      if (reconnect) t.reconnect_delay = *reconnect;
      t.resubscribe_interval = pause;
      return start_quic_l2(runtime.executor(), quic.url(), "AAPL", key, false, false, std::move(shutdown), t,
                           known_servers.path() / "known_servers");
    }
    ws.set_responder(std::move(respond));
    WsFeedTimings t = fast_ws_timings();
    if (reconnect) t.reconnect_delay = *reconnect;
    t.resubscribe_interval = pause;
    return start_ws_l2(runtime.executor(), ws.url(), "AAPL", key, false, false, std::move(shutdown), t);
  }
  // What the server received, in order.
  std::vector<std::string> received(std::string_view name) const {
    return name == "quic" ? quic.lines() : ws.messages();
  }
  std::size_t subscriptions(std::string_view name) const {
    return static_cast<std::size_t>(std::ranges::count_if(received(name), is_subscription));
  }
  // The server closes the newest connection in the ordinary way.
  void close(std::string_view name) {
    if (name == "quic")
      quic.close_connection();
    else
      ws.close_connection();
  }
  // The server closes the newest connection with an error code of its own and `words`.
  void refuse(std::string_view name, const std::string& words) {
    if (name == "quic")
      quic.close_connection(4, words);
    else
      ws.close_connection(1008, words);
  }
};

// The server turns the login away with a reply of its own: up to 4 KB of its text (a control line
// is cut only at 4096 bytes) with raw control characters. The reply becomes the link's reason,
// which the session shows on the status line and writes into a WARN line, and goes into the feed's
// own WARN line: both cut and cleaned.
TEST(QuicLoginRefusal, ARefusedLoginsReplyIsCutAndCleanOnTheLinkAndInTheLog) {
  testing_support::TempDir known_servers;
  FakeQuicFeedServer server;
  std::string message(3000, 'y');
  // Raw control bytes are valid UTF-8 and only a line feed ends the control line.
  server.set_auth_reply("{\"status\":\"error\",\"message\":\"\x1b[2J\x07\rno entry" + message + "\"}");
  LogCapture log{"vantor::quic_client"};
  Shutdown shutdown;
  std::optional<FeedHandle> h;
  {
    rt::Runtime runtime{2};
    QuicFeedTimings t = fast_quic_timings();
    t.refused_retry = std::chrono::milliseconds(60000);
    h.emplace(start_quic_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                            shutdown.receiver(), t, known_servers.path() / "known_servers"));
    LinkRecorder link(h->link);
    ASSERT_TRUE(link.wait_until([](const FeedLink& l) { return l == FeedLink::Lost && !l.reason.empty(); }))
        << ::testing::PrintToString(link.texts());
    ASSERT_TRUE(link.wait_until([](const FeedLink& l) { return l.reason.find("no entry") != std::string::npos; }))
        << ::testing::PrintToString(link.texts());
    {
      SCOPED_TRACE("the link's reason, shown on the status line");
      // The newest state is the refusal.
      std::string reason;
      link.wait_until([&](const FeedLink& l) {
        reason = l.reason;
        return true;
      });
      expect_cut_and_clean(reason);
    }
    ASSERT_TRUE(log.wait_for("auth failed"));
    for (const auto& line : log.matching("auth failed")) {
      SCOPED_TRACE("the feed's log line");
      expect_clean(line);
      EXPECT_LE(characters(line), 600u) << "a log line carrying the server's whole reply";
    }
    shutdown.stop();
    EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(*h); }));
  }
}

// The server refuses the subscription with its text and then ends the connection, as a server
// that frees a refused client's slot does. The feed connects again after its reconnect pause, far
// shorter than the pause after a refusal: the new connection waits for the rest of that pause
// before it asks, so the server never sees two asks closer than the pause.
TEST(FeedRefusal, ARefusalFollowedByACloseIsAskedAgainNoSoonerThanThePause) {
  constexpr auto reconnect = std::chrono::milliseconds(300);
  constexpr auto pause = std::chrono::milliseconds(1000);
  struct Asks {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> at;
    // The first ask is refused; later ones get a book.
    std::vector<std::string> answer(const std::string& line) {
      if (!is_subscription(line)) return {};
      std::lock_guard lk(m);
      at.push_back(std::chrono::steady_clock::now());
      if (at.size() == 1) return {depth_status_message(0, "AAPL", "symbol not entitled")};
      return {snapshot_message(0, "AAPL", {{0, "bid", 10.0, 100, "SNAP"}}, {})};
    }
    std::size_t count() {
      std::lock_guard lk(m);
      return at.size();
    }
  };
  BothTransports servers;
  for (const char* name : BothTransports::kNames) {
    SCOPED_TRACE(name);
    Asks asks;
    Shutdown shutdown;
    std::optional<FeedHandle> h;
    rt::Runtime runtime{2};
    h.emplace(servers.start(name, runtime, shutdown.receiver(),
                            [&asks](int, const std::string& line) { return asks.answer(line); }, pause, reconnect));
    ASSERT_TRUE(next(h->depth_status_rx)) << "the refusal was never shown";
    servers.close(name);
    ASSERT_TRUE(rt::testing::eventually([&] { return asks.count() >= 2; })) << "never asked again";
    {
      std::lock_guard lk(asks.m);
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(asks.at[1] - asks.at[0]);
      EXPECT_GE(gap, pause - std::chrono::milliseconds(50))
          << "asked again " << gap.count() << " ms after the refusal, within the pause of " << pause.count() << " ms";
    }
    EXPECT_TRUE(rt::testing::eventually([&] { return h->connected->load(); })) << "the book that came was not live";
    shutdown.stop();
    EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(*h); }));
  }
}

// A WebSocket server says no in the forms WebSocket servers use: it turns the upgrade away with an
// HTTP status and its reason in the body (the key is not accepted), or it takes the subscription
// and closes at once with a Close frame whose code says policy (1008) and whose reason is its own
// text. No data ever came, so the feed is not live; the trader must see the server's words on the
// status line, as a QUIC server's refusal and its close are shown, not a feed that keeps trying
// without saying why.
TEST(FeedRefusal, AWebSocketServersOwnWordsAreShownWhenItSaysNo) {
  const struct {
    const char* name;
    std::function<void(FakeFeedServer&)> before;  // before the feed starts
    std::function<void(FakeFeedServer&)> after;   // once the subscription has reached the server
    const char* words;
  } cases[] = {
      {"the upgrade refused with a reason",
       [](FakeFeedServer& s) { s.refuse_next_upgrades(1000, 401, R"({"error":"api key expired"})"); }, nullptr,
       "api key expired"},
      {"a Close frame with a reason", nullptr,
       [](FakeFeedServer& s) { s.close_connection(1008, "symbol not entitled"); }, "symbol not entitled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFeedServer server;
    server.set_responder([](int, const std::string&) { return std::vector<std::string>{}; });  // no data
    if (c.before) c.before(server);
    Shutdown shutdown;
    rt::Runtime runtime{2};
    // A refusal is asked again only after its pause: short here, so the second try comes soon.
    WsFeedTimings timings = fast_ws_timings();
    timings.resubscribe_interval = std::chrono::milliseconds(100);
    FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                               shutdown.receiver(), timings);
    LinkRecorder link(h.link);
    if (c.after) {
      ASSERT_TRUE(server.wait_until([&] { return !server.messages().empty(); })) << "never subscribed";
      c.after(server);
    }
    // The feed has handled the first answer once it has tried again.
    ASSERT_TRUE(server.wait_until([&] { return server.upgrades().size() >= 2; })) << "never tried again";
    std::vector<std::string> shown;
    while (auto text = next(h.depth_status_rx, std::chrono::milliseconds(50))) shown.push_back(*text);
    for (const auto& l : link.texts()) shown.push_back(l);
    EXPECT_FALSE(h.connected->load()) << "live with no data";
    EXPECT_TRUE(std::ranges::any_of(shown, [&](const std::string& t) { return t.find(c.words) != std::string::npos; }))
        << "the server's words never reached the status line; shown: " << ::testing::PrintToString(shown);
    shutdown.stop();
    EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// The feed was live; its connection ends, and on the next one the server turns the subscription
// away by closing at once with its reason (the key revoked meanwhile, the symbol no longer
// entitled). That is a refusal on a reconnect: the trader must see the server's words, as on the
// first connection, not only that the connection was lost.
TEST(FeedRefusal, AServerThatClosesWithItsReasonOnAReconnectIsShownWhy) {
  constexpr const char* kWords = "entitlement revoked";
  // The refusal is asked again only after its pause: short here, so the third ask comes soon.
  constexpr auto kRefusalPause = std::chrono::milliseconds(100);
  BothTransports servers;
  // Every connection's subscription but the first is answered with nothing: the server says no by
  // closing.
  auto first_only = [](int connection, const std::string& line) {
    if (connection != 0 || !is_subscription(line)) return std::vector<std::string>{};
    return std::vector<std::string>{snapshot_message(0, "AAPL", {{0, "bid", 10.0, 100, "SNAP"}}, {})};
  };
  for (const char* name : BothTransports::kNames) {
    SCOPED_TRACE(name);
    Shutdown shutdown;
    rt::Runtime runtime{2};
    FeedHandle h = servers.start(name, runtime, shutdown.receiver(), first_only, kRefusalPause);
    ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); })) << "never live";
    LinkRecorder link(h.link);
    // The connection ends without a word from the server.
    if (name == std::string_view("quic"))
      servers.quic.close_connection(0, "bye");
    else
      servers.ws.drop_connection();
    ASSERT_TRUE(rt::testing::eventually([&] { return servers.subscriptions(name) > 1; })) << "never subscribed again";
    servers.refuse(name, kWords);
    // The refusing close has been handled once the feed has asked again on a third connection.
    ASSERT_TRUE(rt::testing::eventually([&] { return servers.subscriptions(name) > 2; })) << "never asked again";
    std::vector<std::string> shown;
    while (auto text = next(h.depth_status_rx, std::chrono::milliseconds(50))) shown.push_back(*text);
    for (const auto& l : link.texts()) shown.push_back(l);
    EXPECT_FALSE(h.connected->load()) << "live with no data on the new connection";
    EXPECT_TRUE(std::ranges::any_of(shown, [&](const std::string& s) { return s.find(kWords) != std::string::npos; }))
        << "the server's reason for turning the reconnect away never reached the status line; shown: "
        << ::testing::PrintToString(shown);
    shutdown.stop();
    EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// The server turns the subscription away by closing the connection at once with an error code of
// its own and its reason, before any data: a refusal as much as one in words on an open
// connection. The next ask comes no sooner than the pause after a refusal, however short the pause
// before an ordinary reconnect: asking sooner only earns the same answer.
TEST(FeedRefusal, ARefusingCloseIsAskedAgainNoSoonerThanThePause) {
  constexpr auto reconnect = std::chrono::milliseconds(50);
  constexpr auto pause = std::chrono::milliseconds(1000);
  BothTransports servers;
  auto nothing = [](int, const std::string&) { return std::vector<std::string>{}; };
  for (const char* name : BothTransports::kNames) {
    SCOPED_TRACE(name);
    auto asks = [&] { return servers.subscriptions(name); };
    Shutdown shutdown;
    rt::Runtime runtime{2};
    FeedHandle h = servers.start(name, runtime, shutdown.receiver(), nothing, pause, reconnect);
    ASSERT_TRUE(rt::testing::eventually([&] { return asks() >= 1; })) << "never subscribed";
    const auto refused_at = std::chrono::steady_clock::now();
    servers.refuse(name, "symbol not entitled");
    ASSERT_TRUE(rt::testing::eventually([&] { return asks() >= 2; })) << "never asked again";
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - refused_at);
    EXPECT_GE(gap, pause - std::chrono::milliseconds(50))
        << "asked again " << gap.count() << " ms after the server refused it, within the pause of " << pause.count()
        << " ms";
    EXPECT_FALSE(h.connected->load());
    shutdown.stop();
    EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// A server that turns the key or the subscription away often quotes what it was sent: the key in
// its reason, or the whole URL of a refused upgrade, the key percent-encoded in its query. The
// trader's status line and the log show the server's words, never the key, in whatever form it
// comes back and on whichever path the words take.
TEST(FeedRefusal, AServerThatEchoesTheKeyHasItMaskedOnTheStatusLineAndInTheLog) {
  const std::string key = "k+123-secret";  // '+' makes its percent-encoded form differ
  const std::string encoded = "k%2B123-secret";
  const struct {
    const char* name;
    const char* transport;
    std::function<void(BothTransports&)> before;  // before the feed starts
    std::function<void(BothTransports&)> after;   // once the subscription has reached the server
  } cases[] = {
      {"a refused upgrade quoting its URL", "ws",
       [&](BothTransports& s) {
         s.ws.refuse_next_upgrades(1000, 403, "Forbidden: GET /api/ws/l2?api_key=" + encoded + " is not allowed");
       },
       nullptr},
      {"a Close frame naming the key", "ws", nullptr,
       [&](BothTransports& s) { s.ws.close_connection(1008, "key " + key + " is not entitled"); }},
      {"a status text naming the key", "ws", nullptr,
       [&](BothTransports& s) {
         s.ws.push_text(R"({"type":"Status","state":"error","error":"key )" + key + R"( revoked"})");
       }},
      {"a depth status naming the key", "quic", nullptr,
       [&](BothTransports& s) { s.quic.push(depth_status_message(0, "AAPL", "key " + key + " is not entitled")); }},
      {"a refusing close naming the key", "quic", nullptr,
       [&](BothTransports& s) { s.quic.close_connection(4, "key " + key + " is not entitled"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BothTransports servers;
    LogCapture quic_log{"vantor::quic_client"};
    LogCapture ws_log{"vantor::ws_client"};
    LogCapture session_log{"corvex2::l2_tasks"};
    if (c.before) c.before(servers);
    Shutdown shutdown;
    rt::Runtime runtime{2};
    servers.key = key;
    FeedHandle h = servers.start(c.transport, runtime, shutdown.receiver(),
                                 [](int, const std::string&) { return std::vector<std::string>{}; },
                                 std::chrono::milliseconds(100));
    LinkRecorder link(h.link);
    if (c.after) {
      ASSERT_TRUE(rt::testing::eventually([&] { return servers.subscriptions(c.transport) >= 1; })) << "never subscribed";
      c.after(servers);
    }
    // The feed has handled the server's answer once it has asked again.
    ASSERT_TRUE(rt::testing::eventually([&] {
      return c.before ? servers.ws.upgrades().size() >= 2 : servers.subscriptions(c.transport) >= 2;
    })) << "never asked again";
    std::vector<std::string> shown;
    while (auto text = next(h.depth_status_rx, std::chrono::milliseconds(50))) shown.push_back(*text);
    for (const auto& l : link.texts()) shown.push_back(l);
    std::vector<std::string> logged = quic_log.lines();
    for (const auto* log : {&ws_log, &session_log})
      for (auto& l : log->lines()) logged.push_back(std::move(l));
    EXPECT_TRUE(std::ranges::any_of(shown, [](const std::string& t) { return t.find("***") != std::string::npos; }))
        << "the server's words never reached the status line; shown: " << ::testing::PrintToString(shown);
    for (const auto* texts : {&shown, &logged})
      for (const auto& t : *texts) {
        EXPECT_EQ(t.find(key), std::string::npos) << t;
        EXPECT_EQ(t.find(encoded), std::string::npos) << t;
      }
    shutdown.stop();
    EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// A live WebSocket subscription that the server ends with an error status of its own (the symbol's
// entitlement withdrawn in mid-session): its data stops, and the trader must see the server's
// words, as a status the server sends in a binary message is shown; a book that silently stops
// moving reads as a quiet market.
TEST(FeedRefusal, AWebSocketServersErrorStatusAfterDataIsShown) {
  FakeFeedServer server;
  Shutdown shutdown;
  rt::Runtime runtime{2};
  FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                             shutdown.receiver(), fast_ws_timings());
  ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); })) << "never live";
  server.push_text(R"({"type":"Status","state":"error","error":"entitlement withdrawn for AAPL"})");
  // Frames are handled in order: once this print is out, the status before it has been.
  server.push(trade_message(1, "AAPL", "t", 10.0, 1, "SYNC"));
  for (;;) {
    auto print = next(h.trade_rx);
    ASSERT_TRUE(print) << "the marker print never came";
    if (print->exchange == "SYNC") break;
  }
  std::vector<std::string> shown;
  while (auto text = next(h.depth_status_rx, std::chrono::milliseconds(100))) shown.push_back(*text);
  EXPECT_TRUE(std::ranges::any_of(shown, [](const std::string& t) { return t.find("entitlement withdrawn") != std::string::npos; }))
      << "the server's error never reached the status line; shown: " << ::testing::PrintToString(shown);
  shutdown.stop();
  EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}
}  // namespace
}  // namespace corvex::testing
