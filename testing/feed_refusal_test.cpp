// The market-data server's refusals: of the login, on its way to the status line and the log, and
// of the subscription, which is asked for again no sooner than the pause after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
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

bool is_subscription(const std::string& line) { return line.find("\"subscribe") != std::string::npos; }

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
  // Starts the feed against its server and returns the handle and a way to end the connection.
  using Start = std::function<FeedHandle(rt::Runtime&, Asks&, ShutdownSignal, std::function<void()>&)>;
  testing_support::TempDir known_servers;
  FakeQuicFeedServer quic;
  FakeFeedServer ws;
  const std::vector<std::pair<const char*, Start>> transports = {
      {"quic",
       [&](rt::Runtime& runtime, Asks& asks, ShutdownSignal shutdown, std::function<void()>& close) {
         quic.set_responder([&asks](int, const std::string& line) { return asks.answer(line); },
                            FakeQuicFeedServer::Carrier::Stream);
         close = [&] { quic.close_connection(); };
         QuicFeedTimings t = fast_quic_timings();
         t.reconnect_delay = reconnect;
         t.resubscribe_interval = pause;
         return start_quic_l2(runtime.executor(), quic.url(), "AAPL", std::string("k-123"), false, false,
                              std::move(shutdown), t, known_servers.path() / "known_servers");
       }},
      {"ws",
       [&](rt::Runtime& runtime, Asks& asks, ShutdownSignal shutdown, std::function<void()>& close) {
         ws.set_responder([&asks](int, const std::string& line) { return asks.answer(line); });
         close = [&] { ws.close_connection(); };
         WsFeedTimings t = fast_ws_timings();
         t.reconnect_delay = reconnect;
         t.resubscribe_interval = pause;
         return start_ws_l2(runtime.executor(), ws.url(), "AAPL", std::string("k-123"), false, false,
                            std::move(shutdown), t);
       }},
  };
  for (const auto& [name, start] : transports) {
    SCOPED_TRACE(name);
    Asks asks;
    Shutdown shutdown;
    std::optional<FeedHandle> h;
    std::function<void()> close;
    rt::Runtime runtime{2};
    h.emplace(start(runtime, asks, shutdown.receiver(), close));
    ASSERT_TRUE(next(h->depth_status_rx)) << "the refusal was never shown";
    close();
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

}  // namespace
}  // namespace corvex::testing
