// Hostile first answers from the market-data server: the first data a
// feed sees decides when it says it is live, so data the screen refuses must not do so, and a
// refusal text of any length reaches the status line cut and clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/config/test_dirs.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/ws_client.h"
#include "testing/fake_quic_feed_server.h"
#include "runtime/runtime.h"
#include "testing/fake_feed_server.h"
#include "testing/feed_msgpack.h"
#include "testing/feed_test_support.h"
#include "testing/log_capture.h"

namespace corvex::testing {
namespace {

class FeedFirstAnswerTest : public ::testing::Test {
 protected:
  FeedHandle start(bool l1) {
    return start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, l1, shutdown.receiver(),
                       fast_ws_timings());
  }
  LogCapture log{"vantor::ws_client"};
  FakeFeedServer server;
  Shutdown shutdown;
  rt::Runtime runtime{2};
};

struct FirstAnswer {
  const char* name;
  std::string message;
};

// A top-of-book feed whose first answer the screen drops: nothing has reached the session, so the
// feed must not be live.
TEST_F(FeedFirstAnswerTest, ATopOfBookFeedIsNotLiveOnAFirstQuoteTheScreenDrops) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FirstAnswer> cases = {
      {"NaN VWAP", rt_volume_message(0, "AAPL", 1000.0, nan)},
      {"negative volume", rt_volume_message(0, "AAPL", -100.0, 10.0)},
      {"volume of 2^60", rt_volume_message(0, "AAPL", std::ldexp(1.0, 60), 10.0)},
      {"VWAP of 1e308", rt_volume_message(0, "AAPL", 1000.0, 1e308)},
      {"VWAP of -5", rt_volume_message(0, "AAPL", 1000.0, -5.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.message;
    server.set_responder([answer](int, const std::string&) { return std::vector<std::string>{answer}; });
    Shutdown own;
    FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, true,
                               own.receiver(), fast_ws_timings());
    const int connection = server.connections();
    ASSERT_TRUE(server.wait_until([&] { return server.connections() >= connection && !server.messages().empty(); }));
    EXPECT_TRUE(stays_empty(h.rt_volume_rx, 300ms)) << "the screen let the value through";
    EXPECT_FALSE(h.connected->load()) << "live on a first quote the screen dropped";
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// The same over QUIC: the first quote the screen drops, on a datagram or a stream.
TEST(FeedFirstAnswerQuic, ATopOfBookFeedIsNotLiveOnAFirstQuoteTheScreenDrops) {
  LogCapture log{"vantor::quic_client"};
  testing_support::TempDir known_servers;
  FakeQuicFeedServer server;
  rt::Runtime runtime{2};
  const QuicFeedTimings t = fast_quic_timings();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::size_t connection = 0;
  for (const auto carrier : {FakeQuicFeedServer::Carrier::Datagram, FakeQuicFeedServer::Carrier::Stream}) {
    ++connection;
    SCOPED_TRACE(carrier == FakeQuicFeedServer::Carrier::Datagram ? "datagram" : "stream");
    const std::string answer = rt_volume_message(0, "AAPL", 1000.0, nan);
    server.set_responder([answer](int, const std::string&) { return std::vector<std::string>{answer}; }, carrier);
    Shutdown own;
    FeedHandle h = start_quic_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, true,
                                 own.receiver(), t, known_servers.path() / "known_servers");
    ASSERT_TRUE(log.wait_for("authenticated and subscribed", connection));
    EXPECT_TRUE(stays_empty(h.rt_volume_rx, 300ms)) << "the screen let the value through";
    EXPECT_FALSE(h.connected->load()) << "live on a first quote the screen dropped";
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// A top-of-book feed with price bands: bands that come before any quote or print are no answer
// to the subscription for a quote, so they do not make the feed live.
TEST_F(FeedFirstAnswerTest, ATopOfBookFeedIsNotLiveOnBandsAlone) {
  server.set_responder([](int, const std::string&) {
    return std::vector<std::string>{luld_message(0, "AAPL", 11.0, 9.0, std::nullopt)};
  });
  Shutdown own;
  FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), true, true,
                             own.receiver(), fast_ws_timings());
  ASSERT_TRUE(next(h.luld_rx)) << "the bands never came";
  EXPECT_TRUE(stays_empty(h.rt_volume_rx, 200ms));
  EXPECT_TRUE(stays_empty(h.trade_rx, 10ms));
  EXPECT_FALSE(h.connected->load()) << "live with no quote or print";
  own.stop();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}

// The server refuses the subscription with a text of its own, as the first message: whatever the
// text holds, it is shown (at most 300 characters, invalid UTF-8 replaced, control characters
// escaped) and the feed is not live.
TEST_F(FeedFirstAnswerTest, ARefusalIsShownCutAndCleanAndTheFeedIsNotLive) {
  std::string huge(200 * 1024, 'x');
  huge[10] = '\x07';
  const std::vector<FirstAnswer> cases = {
      {"plain", "symbol not entitled"},
      {"200 KB with a control character", huge},
      {"an invalid UTF-8 byte", std::string("not entitled \xff to AAPL")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.message;
    server.set_responder([text](int, const std::string&) {
      return std::vector<std::string>{depth_status_message(0, "AAPL", text)};
    });
    Shutdown own;
    FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                               own.receiver(), fast_ws_timings());
    auto shown = next(h.depth_status_rx, scaled(2000ms));
    if (!shown) {
      for (const auto& l : log.matching("Failed to decode")) std::cerr << "  log: " << l.substr(0, 200) << "\n";
    }
    EXPECT_TRUE(shown) << "the server's refusal was never shown";
    if (shown) {
      EXPECT_LE(shown->size(), 300u * 4) << "not cut";
      EXPECT_EQ(shown->find('\x07'), std::string::npos) << "control character shown raw";
      EXPECT_EQ(shown->find('\xff'), std::string::npos) << "invalid UTF-8 shown raw";
    }
    EXPECT_FALSE(h.connected->load());
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

// A server that refuses every ask: the feed asks again, no sooner than the interval after the last
// refusal and not much later, and stays not live all along.
TEST_F(FeedFirstAnswerTest, ARefusedSubscriptionIsAskedAgainAtTheIntervalNeverSooner) {
  // The server numbers its messages one after another on the connection.
  auto seq = std::make_shared<std::uint64_t>(0);
  server.set_responder([seq](int, const std::string& m) {
    if (m.find("subscribe") == std::string::npos) return std::vector<std::string>{};
    return std::vector<std::string>{depth_status_message((*seq)++, "AAPL", "not entitled")};
  });
  WsFeedTimings t = fast_ws_timings();
  t.resubscribe_interval = 300ms;
  t.ping_interval = 3000ms;
  t.silence_limit = 10000ms;
  Shutdown own;
  FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                             own.receiver(), t);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_until([&] { return server.messages().size() >= 3; }, scaled(5000ms)))
      << "asked " << server.messages().size() << " times: " << ::testing::PrintToString(server.messages());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 2 * t.resubscribe_interval - 100ms) << "asked again too soon";
  EXPECT_LT(took, t.ping_interval) << "asked again only when the clock woke for a ping";
  std::cerr << "three asks took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_FALSE(h.connected->load());
  own.stop();
  ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}

// The server changes a level to a price the screen cannot pass: the level held there before is no
// longer the server's, so the book may not go on showing it as live (TWS's rows that the screen
// refuses empty their position for this reason).
TEST_F(FeedFirstAnswerTest, ARefusedUpdateDoesNotLeaveTheOldLevelShownAsLive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double price;
    std::int64_t size;
  } cases[] = {{"NaN price", nan, 5}, {"price -5", -5.0, 5}, {"size -100", 10.0, -100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_responder([](int, const std::string&) {
      return std::vector<std::string>{snapshot_message(0, "AAPL", {{0, "bid", 10.0, 5, "A"}}, {})};
    });
    Shutdown own;
    FeedHandle h = start_ws_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                               own.receiver(), fast_ws_timings());
    ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); }));
    server.push(depth_message(1, "AAPL", 0, 1, "bid", c.price, c.size, "A"));
    server.push(trade_message(2, "AAPL", "t", 1.0, 1, "SYNC"));
    ASSERT_TRUE(next(h.trade_rx));
    // Everything the book got: the emptied book, the snapshot, and whatever the update became.
    std::vector<DepthChange> changes;
    while (auto change = next(h.depth_rx, 100ms)) changes.push_back(std::move(*change));
    const bool touched_after_snapshot = changes.size() > 2;
    EXPECT_TRUE(touched_after_snapshot || !h.connected->load())
        << "the bid 10.0 x 5 stays shown, live, after the server changed it (" << changes.size() << " changes)";
    own.stop();
    ASSERT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
  }
}

}  // namespace
}  // namespace corvex::testing
