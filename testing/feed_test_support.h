#pragma once
// Shared pieces of the feed clients' loopback tests: taking records off a feed's channels with a
// bound, telling whether the feed task has ended, and the records the scripted messages become.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "depthfeed/feed_handle.h"
#include "depthfeed/ibkr_client.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/ws_client.h"
#include "runtime/channel.h"
#include "runtime/test_support.h"
#include "runtime/watch.h"
#include "testing/feed_msgpack.h"
#include "testing/log_capture.h"
#include "testing/time_scale.h"

namespace corvex::testing {

using namespace std::chrono_literals;

// Feed timings short enough for tests on loopback.
inline WsFeedTimings fast_ws_timings() {
  WsFeedTimings t;
  t.reconnect_delay = 50ms;
  t.connect_timeout = 2000ms;
  t.write_timeout = 1000ms;
  t.close_timeout = 300ms;
  return t;
}
inline QuicFeedTimings fast_quic_timings() {
  QuicFeedTimings t;
  t.reconnect_delay = 50ms;
  t.refused_retry = 50ms;
  // Bounds of a loopback handshake and login, which a sanitized build beside a full machine can
  // take a while to reach; the tests of these bounds take their texts from the values.
  t.handshake_timeout = scaled(2000ms);
  t.auth_timeout = scaled(1000ms);
  t.stream_read_timeout = 300ms;
  return t;
}

// TWS market-data timings short enough for tests against the fake TWS on loopback.
inline IbkrFeedOptions fast_ibkr_feed_options() {
  IbkrFeedOptions o;
  // The handshake may cross the tunnel's QUIC handshake first, on a machine busy with other tests.
  o.connect.connect_timeout = scaled(4000ms);
  o.connect.handshake_timeout = scaled(4000ms);
  o.resubscribe_delay = 50ms;
  o.refused_retry_delay = 100ms;
  o.tick_by_tick_spacing = 50ms;
  o.watch_interval = 20ms;
  o.reconnect_delay = 100ms;
  return o;
}

// Long enough for anything that is going to happen on loopback, in the slower builds too.
inline constexpr auto kWait = scaled(std::chrono::milliseconds(5000));

// The next record, or nothing when none came in time or the channel closed.
template <class T>
std::optional<T> next(rt::Receiver<T>& rx, std::chrono::milliseconds timeout = kWait) {
  auto v = rx.recv_for(timeout);
  if (!v) return std::nullopt;
  return std::move(*v);
}
// The same for a screened record, its value taken out.
template <class T>
std::optional<T> next(rt::Receiver<Screened<T>>& rx, std::chrono::milliseconds timeout = kWait) {
  auto v = rx.recv_for(timeout);
  if (!v) return std::nullopt;
  return std::move(*v).take();
}

// The next single row on a depth channel, passing over the resets that start each connection's
// book; nothing when none came in time, or when a group came instead (a failure of the test).
inline std::optional<DepthRow> next_row(rt::Receiver<Screened<DepthChange>>& rx, std::chrono::milliseconds timeout = kWait) {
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
    EXPECT_LT(took, pause + scaled(2s));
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
  // The server's (empty) snapshot comes before the row.
  EXPECT_EQ(next_row(h.depth_rx), (DepthRow{"OLD", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert}));

  server.close_connection();
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Lost; }));
  EXPECT_FALSE(h.connected->load());
  ASSERT_TRUE(server.wait_until([&] { return subscribed(1); }, 10s));
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
  push(depth_message(1, "AAPL", 1, 0, "bid", 9.0, 50, "NEW"));
  EXPECT_EQ(next(h.depth_rx), book_reset()) << "the old book goes before the new connection's first row";
  EXPECT_EQ(next_row(h.depth_rx), (DepthRow{"NEW", 9.0, 50, 1, BookSide::Bid, DepthOperation::Insert}));
}

// Messages for another symbol and prints with values no tape can show never reach the session; a
// row with values no book can show only empties its position (what the book held there is no
// longer the server's); the good ones around them arrive, and a snapshot keeps its good entries. `push` sends one
// message on the newest connection, in order.
inline void expect_only_sane_data_of_the_symbol(FeedHandle& h, const std::function<void(std::string)>& push) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  std::uint64_t seq = 0;
  auto row = [&](std::string_view symbol, double price, std::int64_t size, std::string_view exchange) {
    push(depth_message(++seq, symbol, 0, 0, "bid", price, size, exchange));
  };
  auto print = [&](std::string_view symbol, double price, std::int64_t size, std::string_view exchange) {
    push(trade_message(++seq, symbol, "t", price, size, exchange));
  };
  row("AAPL", 10.0, 100, "GOOD1");
  row("MSFT", 10.0, 100, "OTHER");
  push(snapshot_message(++seq, "MSFT", {{0, "bid", 300.0, 5, "OTHER"}}, {}));
  print("MSFT", 300.0, 5, "OTHER");
  for (double bad : {nan, inf, -inf, -1.0, 0.0, 1e308}) row("AAPL", bad, 100, "BAD");
  for (std::int64_t bad : {std::int64_t{-1}, huge}) row("AAPL", 10.0, bad, "BAD");
  for (double bad : {nan, inf, -1.0, 1e308}) print("AAPL", bad, 10, "BAD");
  for (std::int64_t bad : {std::int64_t{-1}, huge}) print("AAPL", 10.0, bad, "BAD");
  push(snapshot_message(++seq, "AAPL", {{0, "bid", 10.0, 100, "GOOD2"}, {1, "bid", nan, 100, "BAD"}},
                        {{0, "ask", 1e308, 1, "BAD"}, {1, "ask", 10.1, huge, "BAD"}, {2, "ask", 10.2, 7, "GOOD3"}}));
  row("AAPL", 9.9, 50, "GOOD4");
  print("AAPL", 10.0, 5, "GOOD5");
  push(rt_volume_message(++seq, "MSFT", 1e6, 300.0));
  push(rt_volume_message(++seq, "AAPL", 5e5, 10.0));

  std::vector<DepthChange> changes;
  for (;;) {
    auto change = next(h.depth_rx);
    ASSERT_TRUE(change) << "the good rows never all came";
    if (*change == book_reset()) continue;
    changes.push_back(std::move(*change));
    if (const auto* r = std::get_if<DepthRow>(&changes.back()); r && r->exchange == "GOOD4") break;
  }
  std::vector<DepthChange> expected{DepthRow{"GOOD1", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert}};
  for (int bad = 0; bad < 8; ++bad) expected.push_back(DepthRow{"", 0.0, 0, 0, BookSide::Bid, DepthOperation::Delete});
  expected.insert(expected.end(), {
      DepthGroup{.reset_book = true,
                 .rows = {DepthRow{"GOOD2", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert},
                          DepthRow{"GOOD3", 10.2, 7, 2, BookSide::Ask, DepthOperation::Insert}}},
      DepthRow{"GOOD4", 9.9, 50, 0, BookSide::Bid, DepthOperation::Insert},
  });
  EXPECT_EQ(changes, expected);
  auto good = next(h.trade_rx);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (TradePrint{"t", "GOOD5", 10.0, 5}));
  auto volume = next(h.rt_volume_rx);
  ASSERT_TRUE(volume);
  EXPECT_EQ(*volume, (RtVolumeUpdate{5e5, 10.0})) << "another symbol's volume came through";
}

// A return while the session is behind with the book: the depth channel is full of the old
// connection's rows. The emptied book goes into the channel before the link is said to be up, so
// every row the session takes after hearing "up" is of the new connection. With `a_row_waits`, one
// more old row has reached the feed and waits for room when the connection ends (a transport that
// keeps the order of what was sent before its close).
template <class Server>
void expect_the_reset_is_queued_before_the_link_is_up(Server& server, FeedHandle& h,
                                                      const std::function<bool(int)>& subscribed,
                                                      const std::function<void(std::string)>& push,
                                                      bool a_row_waits) {
  ASSERT_TRUE(server.wait_until([&] { return subscribed(0); }));
  ASSERT_EQ(next(h.depth_rx), book_reset());
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
  ASSERT_EQ(next(h.depth_rx), book_reset()) << "the server's empty snapshot";
  // Nobody reads the book now: the channel fills with old rows.
  std::uint64_t seq = 0;
  for (; seq < kDepthChannelCapacity; ++seq)
    push(depth_message(seq + 1, "AAPL", 0, 1, "bid", 10.0, static_cast<std::int64_t>(seq + 1), "OLD"));
  // A thousand messages: over QUIC streams, one stream each, which a sanitized build on a busy machine
  // opens far more slowly than the usual wait allows.
  ASSERT_TRUE(rt::testing::holds(h.depth_rx, kDepthChannelCapacity, 6 * kWait)) << "the old rows never filled the channel";
  if (a_row_waits) {
    push(depth_message(++seq, "AAPL", 0, 1, "bid", 10.0, 1, "OLD"));
    push(trade_message(++seq, "AAPL", "t", 1.0, 1, "FULL"));
    // The feed waits for room, so the print after the last row does not come yet.
    EXPECT_TRUE(stays_empty(h.trade_rx, 200ms));
  }
  server.close_connection();
  if (a_row_waits) {
    ASSERT_TRUE(next(h.depth_rx));  // room for the row that waited; the loss is seen after it
  }
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Lost; }));
  ASSERT_TRUE(server.wait_until([&] { return subscribed(1); }, 10s));
  // Subscribed again, but the channel is full: the emptied book cannot be queued, and until it
  // is the link is not up.
  for (const auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
    ASSERT_NE(h.link.borrow(), FeedLink::Up) << "up with the emptied book not yet queued";
    std::this_thread::sleep_for(10ms);
  }
  std::size_t old_rows = 0;
  for (;;) {
    auto change = next(h.depth_rx);
    ASSERT_TRUE(change) << "the reset never came";
    if (*change == book_reset()) break;
    ++old_rows;
  }
  EXPECT_EQ(old_rows, kDepthChannelCapacity);
  ASSERT_TRUE(rt::testing::eventually([&] { return h.link.borrow() == FeedLink::Up; }));
  push(depth_message(1, "AAPL", 0, 0, "bid", 9.0, 50, "NEW"));
  // Only the new connection's (empty) snapshot may come between.
  EXPECT_EQ(next_row(h.depth_rx), (DepthRow{"NEW", 9.0, 50, 0, BookSide::Bid, DepthOperation::Insert}))
      << "nothing of the old connection after its reset";
}

// How a link state reads in a test's failure message.
inline std::string link_text(const FeedLink& link) {
  const char* names[] = {"Connecting", "Up", "Lost"};
  return std::string(names[link.state]) + (link.reason.empty() ? "" : " (" + link.reason + ")");
}

// Every state a feed's link takes, in order, as the session's watcher sees them: a thread waits for
// each change and keeps it (a state sent again unchanged is kept once). A state that lasts until
// the test acts is never missed; one that gives way at once may be, as it may for the session.
class LinkRecorder {
 public:
  explicit LinkRecorder(rt::WatchReceiver<FeedLink> link)
      : link_(std::move(link)), thread_([this](std::stop_token stop) { run(stop); }) {}
  LinkRecorder(const LinkRecorder&) = delete;
  LinkRecorder& operator=(const LinkRecorder&) = delete;

  // Waits until the newest state is `state`.
  bool wait_for(const FeedLink& state, std::chrono::milliseconds timeout = kWait) {
    return wait_until([&](const FeedLink& newest) { return newest == state; }, timeout);
  }
  // Waits until the newest state is one that `wanted` takes.
  bool wait_until(const std::function<bool(const FeedLink&)>& wanted, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return !states_.empty() && wanted(states_.back()); });
  }

  // The states so far, each as link_text() writes it, without the Connecting the feed starts at.
  std::vector<std::string> texts() const {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const FeedLink& l : states_)
      if (l != FeedLink::Connecting) out.push_back(link_text(l));
    return out;
  }

 private:
  void run(const std::stop_token& stop) {
    record(link_.borrow_and_update());
    while (!stop.stop_requested()) {
      if (!link_.wait_changed_for(std::chrono::milliseconds(20))) continue;
      const bool closed = link_.is_closed();
      record(link_.borrow_and_update());
      if (closed) return;
    }
  }
  void record(FeedLink link) {
    std::lock_guard lk(m_);
    if (states_.empty() || !(states_.back() == link)) states_.push_back(std::move(link));
    cv_.notify_all();
  }

  rt::WatchReceiver<FeedLink> link_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<FeedLink> states_;
  std::jthread thread_;  // last: it ends before what it uses goes
};

// A message lost on the way (here a delete the server never sent): once the gap has stayed open
// past the hold, the link says the book is resynchronising, the feed connects again, and the link
// stays so until the book of the new subscription has replaced the old one whole; only then is it
// up. The server is slow with that book: it sends it (`push`, on the newest connection) only once
// the test has seen the resynchronising state, which therefore cannot pass unseen. A second gap
// within the resync interval joins the resynchronisation: no new connection before its end (far
// off here). `subscribed(n)` tells when connection n has subscribed; the server answered the
// first subscription with a snapshot of `server_bids`.
template <class Server>
void expect_a_lost_message_resynchronises_the_book(Server& server, FeedHandle& h,
                                                   const std::function<bool(int)>& subscribed,
                                                   const std::function<void(std::string)>& push,
                                                   std::vector<FeedLevel>& server_bids) {
  LinkRecorder link(h.link);
  ASSERT_TRUE(server.wait_until([&] { return subscribed(0); }));
  ASSERT_EQ(next(h.depth_rx), book_reset());
  auto snapshot = next(h.depth_rx);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(link.wait_for(FeedLink::Up));
  // The server's book loses its second bid; the delete (seq 2) is lost on the way.
  server_bids.pop_back();
  push(depth_message(3, "AAPL", 0, 1, "bid", 10.0, 150, "ARCA"));
  server_bids.front().size = 150;
  const auto sent = std::chrono::steady_clock::now();
  const FeedLink resynchronising(FeedLink::Lost, kResyncText);
  ASSERT_TRUE(link.wait_for(resynchronising)) << ::testing::PrintToString(link.texts());
  EXPECT_FALSE(h.connected->load());
  ASSERT_TRUE(server.wait_until([&] { return subscribed(1); }));
  EXPECT_EQ(next(h.depth_rx), book_reset());
  // Subscribed again, and the old book gone, but no book yet: still not live.
  EXPECT_FALSE(link.wait_for(FeedLink::Up, std::chrono::milliseconds(200)));
  EXPECT_FALSE(h.connected->load());

  push(snapshot_message(1, "AAPL", server_bids, {}));
  auto fresh = next(h.depth_rx);
  ASSERT_TRUE(fresh);
  std::vector<DepthRow> rows;
  for (const FeedLevel& l : server_bids)
    rows.push_back(DepthRow{l.exchange, l.price, l.size, l.position, BookSide::Bid, DepthOperation::Insert});
  EXPECT_EQ(*fresh, DepthChange(DepthGroup{.reset_book = true, .rows = rows})) << "the server's book as it is now";
  ASSERT_TRUE(link.wait_for(FeedLink::Up));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_TRUE(h.connected->load());
  EXPECT_THAT(link.texts(), ::testing::ElementsAre("Up", link_text(resynchronising), "Up"));

  // Another gap within the resync interval: resynchronising again, and the next connection waits
  // for the interval's end.
  push(depth_message(3, "AAPL", 0, 1, "bid", 10.0, 1, "ARCA"));
  ASSERT_TRUE(link.wait_for(resynchronising));
  EXPECT_FALSE(server.wait_until([&] { return subscribed(2); }, 300ms));
}

// A server that takes the subscription made for a fresh book and sends no book on it: the link
// stays not live, and once `book_wait` has passed the feed gives that connection up and connects
// again; the book the next connection brings replaces the old one whole, and only then is the link
// up. The server answers the first subscription and the third with a snapshot, of `first` and
// `third`, and the second with nothing; a lost row on the first connection starts it all.
template <class Server>
void expect_a_fresh_book_that_never_comes_is_fetched_again(Server& server, FeedHandle& h, LogCapture& log,
                                                           const std::function<bool(int)>& subscribed,
                                                           const std::function<void(std::string)>& push,
                                                           const std::vector<FeedLevel>& third) {
  LinkRecorder link(h.link);
  ASSERT_TRUE(server.wait_until([&] { return subscribed(0); }));
  ASSERT_EQ(next(h.depth_rx), book_reset());
  ASSERT_TRUE(next(h.depth_rx));
  ASSERT_TRUE(link.wait_for(FeedLink::Up));
  push(depth_message(3, "AAPL", 0, 1, "bid", 10.0, 150, "ARCA"));
  const FeedLink resynchronising(FeedLink::Lost, kResyncText);
  ASSERT_TRUE(link.wait_for(resynchronising)) << ::testing::PrintToString(link.texts());
  ASSERT_TRUE(server.wait_until([&] { return subscribed(1); }));
  EXPECT_EQ(next(h.depth_rx), book_reset());

  ASSERT_TRUE(log.wait_for("no fresh book for AAPL within"));
  ASSERT_TRUE(server.wait_until([&] { return subscribed(2); }));
  EXPECT_EQ(next(h.depth_rx), book_reset());
  std::vector<DepthRow> rows;
  for (const FeedLevel& l : third)
    rows.push_back(DepthRow{l.exchange, l.price, l.size, l.position, BookSide::Bid, DepthOperation::Insert});
  EXPECT_EQ(next(h.depth_rx), DepthChange(DepthGroup{.reset_book = true, .rows = rows}));
  ASSERT_TRUE(link.wait_for(FeedLink::Up));
  EXPECT_TRUE(h.connected->load());
  // Not live from the lost row until the third connection's book: never up on the second.
  EXPECT_THAT(link.texts(), ::testing::ElementsAre("Up", link_text(resynchronising), "Up"));
}

// The session's shutdown signal with its sending end.
struct Shutdown {
  rt::WatchPair<bool> pair = rt::watch(false);
  ShutdownSignal receiver() const { return pair.tx.subscribe(); }
  void stop() { pair.tx.send(true); }
};

}  // namespace corvex::testing
