#pragma once
// Shared pieces of the feed clients' loopback tests: taking records off a feed's channels with a
// bound, telling whether the feed task has ended, and the records the scripted messages become.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "depthfeed/feed_handle.h"
#include "runtime/channel.h"
#include "runtime/test_support.h"
#include "runtime/watch.h"
#include "testing/feed_msgpack.h"

namespace corvex::testing {

using namespace std::chrono_literals;

// Long enough for anything that is going to happen on loopback.
inline constexpr auto kWait = std::chrono::milliseconds(5000);

// The next record, or nothing when none came in time or the channel closed.
template <class T>
std::optional<T> next(rt::Receiver<T>& rx, std::chrono::milliseconds timeout = kWait) {
  auto v = rx.recv_for(timeout);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The next single row on a depth channel, passing over the resets that start each connection's
// book; nothing when none came in time, or when a group came instead (a failure of the test).
inline std::optional<DepthRow> next_row(rt::Receiver<DepthChange>& rx, std::chrono::milliseconds timeout = kWait) {
  for (;;) {
    auto change = next(rx, timeout);
    if (!change) return std::nullopt;
    if (*change == book_reset()) continue;
    if (auto* row = std::get_if<DepthRow>(&*change)) return std::move(*row);
    ADD_FAILURE() << "a group of " << std::get<DepthGroup>(*change).rows.size() << " rows where a row was expected";
    return std::nullopt;
  }
}

// Nothing arrives on the channel for a while (it may be closed).
template <class T>
bool stays_empty(rt::Receiver<T>& rx, std::chrono::milliseconds quiet = 100ms) {
  auto v = rx.recv_for(quiet);
  return !v;
}

// The feed task has let go of its ends: the command channel has no receiver any more.
inline bool feed_ended(const FeedHandle& handle) { return handle.command_tx.is_closed(); }

// Every data channel reports closed (the task has dropped its senders).
inline bool all_channels_closed(FeedHandle& handle) {
  auto closed = [](auto& rx) {
    for (;;) {
      auto v = rx.try_recv();
      if (!v) return v.error() == rt::RecvError::Closed;
    }
  };
  return closed(handle.depth_rx) && closed(handle.trade_rx) && closed(handle.rt_volume_rx) &&
         closed(handle.contract_info_rx) && closed(handle.depth_status_rx) && closed(handle.luld_rx);
}

// How a test starts a feed: the fake's own URL unless another is given, and the fast timings the
// transport's tests use unless the case says otherwise.
template <class Timings, Timings (*fast)()>
struct FeedStart {
  std::string url = {};  // empty: the fake's
  std::optional<std::string> api_key = "k-123";
  std::string symbol = "AAPL";
  bool luld = false;
  bool l1 = false;
  Timings timings = fast();
};

// A subscription as both transports write it: {"action":ACTION,"symbol":SYMBOL}.
inline std::string subscribe_text(const std::string& action, const std::string& symbol = "AAPL") {
  return R"({"action":")" + action + R"(","symbol":")" + symbol + R"("})";
}

// A session's reader of one channel gone, and a message for that channel. Only the trade and
// RT-volume readers matter to the feed: their loss ends the connection; a message for any other
// gone reader is dropped and the connection goes on.
struct ReceiverDrop {
  const char* name;
  std::function<void(FeedHandle&)> drop;
  std::string message;
  bool ends_connection;
};

inline std::vector<ReceiverDrop> receiver_drops() {
  return {
      // Depth switched off: the feed goes on for the trades.
      {"depth", [](FeedHandle& h) { h.depth_rx = {}; }, depth_message(1, "AAPL", 0, 0, "bid", 1.0, 1, ""), false},
      {"depth, then a snapshot", [](FeedHandle& h) { h.depth_rx = {}; },
       snapshot_message(1, "AAPL", {{0, "bid", 1.0, 1, ""}}, {}), false},
      {"trades", [](FeedHandle& h) { h.trade_rx = {}; }, trade_message(1, "AAPL", "t", 1.0, 1, ""), true},
      {"RT volume", [](FeedHandle& h) { h.rt_volume_rx = {}; }, rt_volume_message(1, "AAPL", 1.0, 1.0), true},
      {"contract info", [](FeedHandle& h) { h.contract_info_rx = {}; }, contract_info_message(1, "AAPL", "a", "b", "c"),
       false},
      {"depth status", [](FeedHandle& h) { h.depth_status_rx = {}; }, depth_status_message(1, "AAPL", "x"), false},
      {"LULD", [](FeedHandle& h) { h.luld_rx = {}; }, luld_message(1, "AAPL", 2.0, 1.0, std::nullopt), false},
  };
}

// Ends the server's connection twice and checks each pause until the feed has subscribed again:
// at least `pause`, and not much more, every time. `subscribed(n)` tells when connection n has.
template <class Server>
void expect_reconnect_pauses(Server& server, const std::function<bool(int)>& subscribed,
                             std::chrono::milliseconds pause) {
  int connection = 0;
  ASSERT_TRUE(server.wait_until([&] { return subscribed(connection); }));
  for (int loss = 0; loss < 2; ++loss) {
    SCOPED_TRACE(loss);
    const auto lost = std::chrono::steady_clock::now();
    server.close_connection();
    ++connection;
    ASSERT_TRUE(server.wait_until([&] { return subscribed(connection); }, pause + 10s));
    const auto took = std::chrono::steady_clock::now() - lost;
    EXPECT_GE(took, pause);
    EXPECT_LT(took, pause + 2s);
  }
}

// What a session sees of a feed across a lost connection: the link Up while subscribed and Lost
// once the connection has ended; the book emptied before the first row of every connection, so no
// row of the old connection's book outlives it. `subscribed(n)` tells when connection n has
// subscribed; `push` sends a message on the newest connection. The feed must wait long enough
// before it reconnects for the loss to be seen.
template <class Server>
void expect_link_and_fresh_book_per_connection(Server& server, FeedHandle& h,
                                               const std::function<bool(int)>& subscribed,
                                               const std::function<void(std::string)>& push) {
  ASSERT_TRUE(server.wait_until([&] { return subscribed(0); }));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
  EXPECT_EQ(next(h.depth_rx), book_reset());
  push(depth_message(1, "AAPL", 0, 0, "bid", 10.0, 100, "OLD"));
  EXPECT_EQ(next(h.depth_rx), DepthChange(DepthRow{"OLD", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert}));

  server.close_connection();
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Lost; }));
  EXPECT_FALSE(h.connected->load());
  ASSERT_TRUE(server.wait_until([&] { return subscribed(1); }, 10s));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
  push(depth_message(1, "AAPL", 1, 0, "bid", 9.0, 50, "NEW"));
  EXPECT_EQ(next(h.depth_rx), book_reset()) << "the old book goes before the new connection's first row";
  EXPECT_EQ(next(h.depth_rx), DepthChange(DepthRow{"NEW", 9.0, 50, 1, BookSide::Bid, DepthOperation::Insert}));
}

// The session's shutdown signal with its sending end.
struct Shutdown {
  rt::WatchPair<bool> pair = rt::watch(false);
  ShutdownSignal receiver() const { return pair.tx.subscribe(); }
  void stop() { pair.tx.send(true); }
};

}  // namespace corvex::testing
