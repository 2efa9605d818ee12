// The market-data server's own words when it closes a QUIC connection reach the feed's log lines
// and status text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config/test_dirs.h"
#include "depthfeed/quic_client.h"
#include "runtime/runtime.h"
#include "testing/fake_quic_feed_server.h"
#include "testing/feed_msgpack.h"
#include "testing/feed_test_support.h"
#include "testing/log_capture.h"
#include "testing/shown_text.h"

namespace corvex::testing {
namespace {

// The server closes a live connection with a reason phrase of its own holding a terminal escape, a
// bell, a newline, a byte that is not UTF-8 and 800 characters. Every log line and every status
// text must carry it cut and cleaned.
TEST(QuicClose, ThePeersCloseReasonIsLoggedCutAndClean) {
  LogCapture log{"vantor::quic_client"};
  testing_support::TempDir known_servers;
  FakeQuicFeedServer server;
  server.set_responder([](int, const std::string& line) { return answer_to_subscription(line); });
  Shutdown shutdown;
  rt::Runtime runtime{2};
  QuicFeedTimings t = fast_quic_timings();
  FeedHandle h = start_quic_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                               shutdown.receiver(), t, known_servers.path() / "known_servers");
  ASSERT_TRUE(rt::testing::eventually([&] { return h.connected->load(); })) << "never live";
  std::string reason = "\x1b[2J\x07\nEVIL\xff";
  reason.append(800, 'x');
  server.close_connection(7, reason);
  ASSERT_TRUE(rt::testing::eventually([&] { return !h.connected->load(); })) << "the close never seen";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_log_cut_and_clean(log.lines());
  while (auto shown = next(h.depth_status_rx, std::chrono::milliseconds(50))) expect_cut_and_clean(*shown);
  shutdown.stop();
  EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}

// The server takes the connection, reads the key, and closes the
// connection (code 0, no refusal) before it answers, with a reason phrase of its own holding a
// terminal escape, a bell, a newline and a byte that is not UTF-8. The feed was never live: the
// status line says why it cannot connect, and the server's words in it must be cut and cleaned.
TEST(QuicClose, ACloseBeforeTheLoginAnswerIsShownCutAndClean) {
  LogCapture log{"vantor::quic_client"};
  testing_support::TempDir known_servers;
  FakeQuicFeedServer server;
  server.set_auth_silent(true);
  Shutdown shutdown;
  rt::Runtime runtime{2};
  QuicFeedTimings t = fast_quic_timings();
  FeedHandle h = start_quic_l2(runtime.executor(), server.url(), "AAPL", std::string("k-123"), false, false,
                               shutdown.receiver(), t, known_servers.path() / "known_servers");
  ASSERT_TRUE(server.wait_until([&] { return !server.lines().empty(); })) << "the key never came";
  std::string reason = "\x1b[2J\x07\nEVIL\xff";
  reason.append(800, 'x');
  server.close_connection(0, reason);
  auto shown = next(h.depth_status_rx);
  ASSERT_TRUE(shown) << "the failure was never shown";
  expect_quote_cut_and_clean(*shown);
  shutdown.stop();
  EXPECT_TRUE(rt::testing::eventually([&] { return feed_ended(h); }));
}
}  // namespace
}  // namespace corvex::testing
