// Every market-data source against the same hostile peer messages, one table of source × hazard:
// whatever a peer sends, nothing the screen refuses reaches the book or the tape (a refused depth
// row may only empty its position), the feed is live only once sound data of its subscription has
// come, and the status says why it is not, in a text cut and cleaned.
//
// A cell that a source cannot have is left out of the table with the reason beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "core/config/test_dirs.h"
#include "depthfeed/feed_config.h"
#include "depthfeed/ibkr.h"
#include "depthfeed/ibkr_client.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/tunnel_client.h"
#include "depthfeed/ws_client.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/fake_feed_server.h"
#include "testing/fake_quic_feed_server.h"
#include "testing/fake_tunnel.h"
#include "testing/fake_tws.h"
#include "testing/fake_tws_market.h"
#include "testing/feed_msgpack.h"
#include "testing/feed_test_support.h"
#include "testing/log_capture.h"
#include "testing/shown_text.h"

namespace corvex::testing {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kTwoTo60 = std::int64_t{1} << 60;

// Waits until pred holds or the time runs out; whether it held.
bool within(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The sources. The market-data server's feeds (QUIC on datagrams or streams, WebSocket) share its
// messages; a peer answers every subscription it is asked with what the cell scripts.

// What a peer sends in answer to the n-th subscription ask (from 0) of the feed.
using Answer = std::function<std::vector<std::string>(int ask)>;

class ServerPeer {
 public:
  virtual ~ServerPeer() = default;
  virtual void answer(Answer answer) = 0;
  virtual FeedHandle start(rt::Runtime& runtime, bool l1, ShutdownSignal signal) = 0;
  // On the newest connection, in order with what was sent before.
  virtual void push(std::string message) = 0;
  // The newest connection ends.
  virtual void drop() = 0;
  // The subscription asks received so far.
  virtual int asks() const = 0;
  virtual const char* log_target() const = 0;
};

bool is_subscription(const std::string& line) { return line.find("\"subscribe") != std::string::npos; }

class WsPeer final : public ServerPeer {
 public:
  void answer(Answer a) override {
    server_.set_responder([this, a = std::move(a)](int, const std::string& m) {
      if (!is_subscription(m)) return std::vector<std::string>{};
      std::lock_guard lk(m_);
      return a(asks_++);
    });
  }
  FeedHandle start(rt::Runtime& runtime, bool l1, ShutdownSignal signal) override {
    WsFeedTimings t = fast_ws_timings();
    t.resubscribe_interval = std::chrono::milliseconds(100);
    return start_ws_l2(runtime.executor(), server_.url(), "AAPL", std::string("k-123"), false, l1, std::move(signal), t);
  }
  void push(std::string message) override { server_.push(std::move(message)); }
  void drop() override { server_.drop_connection(); }
  int asks() const override {
    std::lock_guard lk(m_);
    return asks_;
  }
  const char* log_target() const override { return "vantor::ws_client"; }

 private:
  FakeFeedServer server_;
  mutable std::mutex m_;
  int asks_ = 0;
};

class QuicPeer final : public ServerPeer {
 public:
  explicit QuicPeer(FakeQuicFeedServer::Carrier carrier) : carrier_(carrier) {}
  void answer(Answer a) override {
    server_.set_responder(
        [this, a = std::move(a)](int, const std::string& line) {
          if (!is_subscription(line)) return std::vector<std::string>{};
          std::lock_guard lk(m_);
          return a(asks_++);
        },
        carrier_);
  }
  FeedHandle start(rt::Runtime& runtime, bool l1, ShutdownSignal signal) override {
    QuicFeedTimings t = fast_quic_timings();
    t.resubscribe_interval = std::chrono::milliseconds(100);
    return start_quic_l2(runtime.executor(), server_.url(), "AAPL", std::string("k-123"), false, l1, std::move(signal),
                         t, known_servers_.path() / "known_servers");
  }
  // Datagrams may come out of order with streams and with each other only when lost; on loopback
  // they keep their order, and the stream carrier keeps it by the feed's own numbering.
  void push(std::string message) override { server_.push(std::move(message), carrier_); }
  void drop() override { server_.close_connection(); }
  int asks() const override {
    std::lock_guard lk(m_);
    return asks_;
  }
  const char* log_target() const override { return "vantor::quic_client"; }

 private:
  testing_support::TempDir known_servers_;
  FakeQuicFeedServer server_;
  FakeQuicFeedServer::Carrier carrier_;
  mutable std::mutex m_;
  int asks_ = 0;
};

struct Source {
  const char* name;
  std::function<std::unique_ptr<ServerPeer>()> make;
};

std::vector<Source> server_sources() {
  return {
      {"QuicDatagram", [] { return std::make_unique<QuicPeer>(FakeQuicFeedServer::Carrier::Datagram); }},
      {"QuicStream", [] { return std::make_unique<QuicPeer>(FakeQuicFeedServer::Carrier::Stream); }},
      {"WebSocket", [] { return std::make_unique<WsPeer>(); }},
  };
}

// ---------------------------------------------------------------------------------------------
// The hazards, as the market-data server's peer can send them.

// A feed started against a peer, with what each cell needs to look at it.
struct Cell {
  ServerPeer& peer;
  rt::Runtime& runtime;
  Shutdown shutdown;
  std::optional<FeedHandle> handle;
};

// The server's book, answering the ask-th subscription: the server numbers its messages on, so a
// later answer carries a higher number than anything before it.
std::vector<std::string> one_level_snapshot(int ask) {
  return {snapshot_message(static_cast<std::uint64_t>(ask) * 10, "AAPL", {{0, "bid", 10.0, 100, "SNAP"}}, {})};
}

// Every depth change the book gets until a print marked "SYNC" has come on the tape (the peer
// sent it last): messages are handled in order, so by then everything before it has been.
struct Seen {
  std::vector<DepthChange> depth;
  std::vector<TradePrint> prints;  // without the marker
  bool synced = false;
};
Seen drain_until_sync(FeedHandle& h) {
  Seen seen;
  for (;;) {
    auto print = next(h.trade_rx);
    if (!print) break;
    if (print->exchange == "SYNC") {
      seen.synced = true;
      break;
    }
    seen.prints.push_back(std::move(*print));
  }
  while (auto change = next(h.depth_rx, std::chrono::milliseconds(50))) seen.depth.push_back(std::move(*change));
  return seen;
}

// A depth change that is only the emptying of a position (what a refused row may become), or the
// emptied book that starts a connection.
bool only_empties(const DepthChange& change) {
  if (change == book_reset()) return true;
  const auto* row = std::get_if<DepthRow>(&change);
  return row && row->operation == DepthOperation::Delete && row->exchange.empty() && row->size == 0;
}

// The server's status text "MARK" for the symbol, numbered `seq`: once it is shown, everything the
// server sent before it has been handled (the status line is what a feed that is not live still
// shows).
void mark(Cell& c, std::uint64_t seq) {
  c.peer.push(depth_status_message(seq, "AAPL", "MARK"));
  for (;;) {
    auto shown = next(c.handle->depth_status_rx);
    ASSERT_TRUE(shown) << "the marker status never came";
    if (*shown == "MARK") return;
  }
}

// Starts the feed whose every subscription the peer answers with `answer`, and waits for the
// first ask to have been answered.
void start(Cell& c, bool l1, Answer answer) {
  c.peer.answer(std::move(answer));
  c.handle.emplace(c.peer.start(c.runtime, l1, c.shutdown.receiver()));
  ASSERT_TRUE(within([&] { return c.peer.asks() >= 1; }, kWait)) << "never subscribed";
}
// Starts a whole-book feed whose subscription the server answers with a one-level snapshot and
// waits until it is live with that book.
void start_live(Cell& c) {
  start(c, false, one_level_snapshot);
  ASSERT_TRUE(within([&] { return c.handle->connected->load(); }, kWait)) << "never live";
  ASSERT_EQ(next(c.handle->depth_rx), book_reset());
  auto snapshot = next(c.handle->depth_rx);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(*snapshot,
            DepthChange(DepthGroup{.reset_book = true,
                                   .rows = {DepthRow{"SNAP", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert}}}));
}

// Values no book or tape may show: a depth row and a print with each, in the live book; and a
// top-of-book subscription whose first quote carries it (a refused first value: not live).
struct BadValue {
  const char* name;
  double price;
  std::int64_t size;
};
void expect_bad_values_refused(Cell& c, const std::vector<BadValue>& values) {
  start_live(c);
  std::uint64_t seq = 0;
  for (const auto& v : values) {
    c.peer.push(depth_message(++seq, "AAPL", 0, 1, "bid", v.price, v.size, "BAD"));
    c.peer.push(trade_message(++seq, "AAPL", "t", v.price, v.size, "BAD"));
  }
  c.peer.push(trade_message(++seq, "AAPL", "t", 1.0, 1, "SYNC"));
  const Seen seen = drain_until_sync(*c.handle);
  ASSERT_TRUE(seen.synced) << "the marker print never came";
  EXPECT_THAT(seen.prints, ::testing::IsEmpty()) << "a refused print reached the tape";
  for (const auto& change : seen.depth) EXPECT_TRUE(only_empties(change)) << ::testing::PrintToString(change);
}
void expect_bad_first_quote_not_live(Cell& c, const BadValue& v) {
  // The first print carries the value; so does the first quote (the day's volume the size, the
  // VWAP the price), except a VWAP of 0, which the server writes for "no trade yet".
  std::vector<std::string> first{trade_message(0, "AAPL", "t", v.price, v.size == 1 ? 5 : v.size, "BAD")};
  if (v.price != 0.0)
    first.push_back(rt_volume_message(1, "AAPL", v.size == 1 ? kFirstQuoteVolume : static_cast<double>(v.size), v.price));
  start(c, true, [first](int) { return first; });
  mark(c, first.size());
  EXPECT_TRUE(stays_empty(c.handle->trade_rx, std::chrono::milliseconds(10))) << "the screen let the print through";
  EXPECT_TRUE(stays_empty(c.handle->rt_volume_rx, std::chrono::milliseconds(10))) << "the screen let the quote through";
  EXPECT_FALSE(c.handle->connected->load()) << "live on a first print or quote the screen refused";
}

void bad_price(Cell& c) {
  const std::vector<BadValue> values = {{"-5", -5.0, 1}, {"0", 0.0, 1}, {"1e308", 1e308, 1}, {"NaN", kNan, 1}};
  expect_bad_values_refused(c, values);
}
void bad_price_first(Cell& c, int which) {
  const BadValue values[] = {{"-5", -5.0, 1}, {"0", 0.0, 1}, {"1e308", 1e308, 1}, {"NaN", kNan, 1}};
  expect_bad_first_quote_not_live(c, values[which]);
}
void bad_size(Cell& c) { expect_bad_values_refused(c, {{"-100", 10.0, -100}, {"2^60", 10.0, kTwoTo60}}); }
void bad_size_first(Cell& c, int which) {
  const BadValue values[] = {{"-100", 10.0, -100}, {"2^60", 10.0, kTwoTo60}};
  expect_bad_first_quote_not_live(c, values[which]);
}

// Another symbol's book as the answer, then its rows and prints: none reaches the book or the
// tape, and the feed is not live on them.
void other_symbol(Cell& c) {
  start(c, false, [](int) {
    return std::vector<std::string>{snapshot_message(0, "MSFT", {{0, "bid", 300.0, 5, "OTHER"}}, {})};
  });
  c.peer.push(depth_message(1, "MSFT", 0, 0, "bid", 300.0, 5, "OTHER"));
  c.peer.push(trade_message(2, "MSFT", "t", 300.0, 5, "OTHER"));
  c.peer.push(rt_volume_message(3, "MSFT", 1e6, 300.0));
  mark(c, 4);
  EXPECT_FALSE(c.handle->connected->load()) << "live on another symbol's data";
  while (auto change = next(c.handle->depth_rx, std::chrono::milliseconds(50)))
    EXPECT_EQ(*change, book_reset()) << "another symbol's data reached the book";
  EXPECT_TRUE(stays_empty(c.handle->trade_rx, std::chrono::milliseconds(10)));
  EXPECT_TRUE(stays_empty(c.handle->rt_volume_rx, std::chrono::milliseconds(10)));
}

// The server refuses the subscription with a text before any data: the text is shown, the feed
// is not live; once it accepts (its next ask) and its book comes, the feed is live.
void expect_refusal_shown(Cell& c, const std::string& text) {
  start(c, false, [text](int ask) {
    if (ask == 0) return std::vector<std::string>{depth_status_message(0, "AAPL", text)};
    return one_level_snapshot(ask);
  });
  auto shown = next(c.handle->depth_status_rx);
  ASSERT_TRUE(shown) << "the refusal was never shown";
  expect_cut_and_clean(*shown);
  if (text.size() < 100) {
    EXPECT_THAT(*shown, ::testing::HasSubstr(text)) << "the server's text";
  }
  EXPECT_FALSE(c.handle->connected->load()) << "live on a refusal";
  // Asked again, and live only once the server took that ask and its book came: the ask is
  // counted before its answer goes out.
  ASSERT_TRUE(within([&] { return c.handle->connected->load() || c.peer.asks() >= 2; }, 4 * kWait))
      << "never asked again after the refusal";
  EXPECT_GE(c.peer.asks(), 2) << "live after the refusal with no accepted subscription";
  EXPECT_TRUE(within([&] { return c.handle->connected->load(); }, kWait)) << "never live once accepted";
}
void refused_subscription(Cell& c) { expect_refusal_shown(c, "symbol not entitled"); }
void huge_refusal_text(Cell& c) {
  std::string text(200 * 1024, 'x');
  text[10] = '\x07';
  text[20] = '\x1b';
  text[30] = '\xff';
  expect_refusal_shown(c, text);
}

// The snapshot is lost on the way: the first message is a row of a book the feed never got. It
// is not applied and the feed is not live on it; it asks again, and the server is slow with the
// book of that ask: still not live, until that book comes and starts the book whole.
void lost_snapshot(Cell& c) {
  start(c, false, [](int ask) {
    if (ask == 0) return std::vector<std::string>{depth_message(1, "AAPL", 0, 0, "bid", 11.0, 5, "EARLY")};
    return std::vector<std::string>{};  // taken; the book follows when the test sends it
  });
  ASSERT_TRUE(within([&] { return c.peer.asks() >= 2; }, 4 * kWait)) << "never asked again for a whole book";
  // Everything the server sent on the new connection has been handled once the marker shows.
  mark(c, 0);
  EXPECT_FALSE(c.handle->connected->load()) << "live with no snapshot";
  while (auto change = next(c.handle->depth_rx, std::chrono::milliseconds(10)))
    EXPECT_EQ(*change, book_reset()) << "the row before the snapshot reached the book";
  c.peer.push(one_level_snapshot(1).front());
  auto fresh = next(c.handle->depth_rx);
  while (fresh && *fresh == book_reset()) fresh = next(c.handle->depth_rx);
  ASSERT_TRUE(fresh) << "the fresh book never came";
  EXPECT_EQ(*fresh,
            DepthChange(DepthGroup{.reset_book = true,
                                   .rows = {DepthRow{"SNAP", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert}}}));
  EXPECT_TRUE(within([&] { return c.handle->connected->load(); }, kWait)) << "never live on the fresh book";
}

// A number at or below the last applied one is dropped and never applied; it starts no
// resynchronisation: the book goes on, live.
void replayed_number(Cell& c) {
  start_live(c);
  LinkRecorder link(c.handle->link);
  c.peer.push(depth_message(1, "AAPL", 1, 0, "bid", 9.9, 10, "ONE"));
  c.peer.push(depth_message(2, "AAPL", 2, 0, "bid", 9.8, 10, "TWO"));
  c.peer.push(depth_message(2, "AAPL", 3, 0, "bid", 9.7, 10, "REPLAY"));
  c.peer.push(depth_message(1, "AAPL", 3, 0, "bid", 9.7, 10, "REPLAY"));
  c.peer.push(trade_message(1, "AAPL", "t", 1.0, 1, "REPLAY"));
  c.peer.push(depth_message(3, "AAPL", 3, 0, "bid", 9.6, 10, "THREE"));
  c.peer.push(trade_message(4, "AAPL", "t", 1.0, 1, "SYNC"));
  const Seen seen = drain_until_sync(*c.handle);
  ASSERT_TRUE(seen.synced);
  EXPECT_THAT(seen.prints, ::testing::IsEmpty()) << "a replayed print reached the tape";
  EXPECT_EQ(seen.depth, (std::vector<DepthChange>{DepthRow{"ONE", 9.9, 10, 1, BookSide::Bid, DepthOperation::Insert},
                                                  DepthRow{"TWO", 9.8, 10, 2, BookSide::Bid, DepthOperation::Insert},
                                                  DepthRow{"THREE", 9.6, 10, 3, BookSide::Bid,
                                                           DepthOperation::Insert}}));
  EXPECT_TRUE(c.handle->connected->load());
  EXPECT_THAT(link.texts(), ::testing::ElementsAre("Up")) << "a replay is no gap";
}

// A message that is skipped (it cannot be read, or its type is unknown) held a number; the next
// one follows it. Skipped is not lost: no resynchronisation, the book goes on, live.
void expect_skipped_not_lost(Cell& c, const std::string& skipped, std::uint64_t after = 3) {
  start_live(c);
  LinkRecorder link(c.handle->link);
  c.peer.push(depth_message(1, "AAPL", 1, 0, "bid", 9.9, 10, "ONE"));
  c.peer.push(skipped);
  c.peer.push(depth_message(after, "AAPL", 2, 0, "bid", 9.8, 10, "THREE"));
  c.peer.push(trade_message(after + 1, "AAPL", "t", 1.0, 1, "SYNC"));
  const Seen seen = drain_until_sync(*c.handle);
  ASSERT_TRUE(seen.synced);
  EXPECT_EQ(seen.depth, (std::vector<DepthChange>{DepthRow{"ONE", 9.9, 10, 1, BookSide::Bid, DepthOperation::Insert},
                                                  DepthRow{"THREE", 9.8, 10, 2, BookSide::Bid,
                                                           DepthOperation::Insert}}));
  EXPECT_TRUE(c.handle->connected->load());
  EXPECT_THAT(link.texts(), ::testing::ElementsAre("Up")) << "a skipped message started a resynchronisation";
}
// A map of three entries cut short: no reader can make a message of it, nor know its number (what
// follows the cut may hold another). Between two numbers that follow each other it costs nothing;
// in place of a number it would leave a gap no one can tell from a loss.
const std::string kUnreadable("\x83\xa3seq\x02\xa4typ", 10);
void undecodable(Cell& c) { expect_skipped_not_lost(c, kUnreadable, 2); }
// A whole message, numbered, of a known kind whose fields cannot be read (a price in words): it
// holds the number between the two around it, as a server's message this program cannot read does.
void undecodable_numbered(Cell& c) {
  expect_skipped_not_lost(c, FeedMessage(2, "trade").text("symbol", "AAPL").text("time", "t").text("price", "ten")
                                 .integer("size", 1).text("exchange", "X").bytes(),
                          3);
}
// A whole message, numbered up front, of a known kind, well formed to its last byte, that carries
// beside its fields a value nested deeper than this program reads (servers add fields of their
// own, and nothing bounds how they nest them). It cannot be read, but its number is plain: skipped,
// it must not cost the book.
void deeply_nested_numbered(Cell& c) {
  std::string nested(1100, '\x91');  // arrays of one element, each inside the one before
  nested.push_back('\xc0');
  expect_skipped_not_lost(c, FeedMessage(2, "trade").text("symbol", "AAPL").text("time", "t").number("price", 10.0)
                                 .integer("size", 1).text("exchange", "X").encoded("meta", nested).bytes(),
                          3);
}
void unknown_type(Cell& c) {
  expect_skipped_not_lost(c, FeedMessage(2, "Weather").text("symbol", "AAPL").number("price", 10.0).bytes());
}

// The connection is lost while live; the next connection's subscription is taken but its book is
// slow to come: the feed is not live from the loss until that book, and the old book is gone.
void reconnect(Cell& c) {
  start(c, false, [](int ask) {
    if (ask == 0) return one_level_snapshot(ask);
    return std::vector<std::string>{};  // taken; the book follows when the test sends it
  });
  ASSERT_TRUE(within([&] { return c.handle->connected->load(); }, kWait)) << "never live";
  LinkRecorder link(c.handle->link);
  ASSERT_TRUE(link.wait_for(FeedLink::Up));
  const int asked = c.peer.asks();
  c.peer.drop();
  ASSERT_TRUE(link.wait_until([](const FeedLink& l) { return l == FeedLink::Lost; })) << "the loss never shown";
  ASSERT_TRUE(within([&] { return c.peer.asks() > asked; }, 4 * kWait)) << "never subscribed again";
  // Subscribed on the new connection, no data yet: a status marker proves the feed has handled
  // everything the server sent on it.
  mark(c, 0);
  EXPECT_FALSE(c.handle->connected->load()) << "live on the new connection before its data";
  {
    const auto texts = link.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Up"), 1)
        << "up again before the new connection's data: " << ::testing::PrintToString(texts);
  }
  c.peer.push(snapshot_message(1, "AAPL", {{0, "bid", 9.0, 7, "NEW"}}, {}));
  EXPECT_TRUE(within([&] { return c.handle->connected->load(); }, kWait)) << "never live on the new book";
  EXPECT_TRUE(link.wait_for(FeedLink::Up));
}

// A peer's text with what no screen line may carry: a terminal escape, a bell, a carriage return
// and more than a line holds (yet small enough for a datagram).
std::string hostile_text(std::size_t size) {
  std::string text = "\x1b[2J\x07\rEVIL";
  text.append(size, 'x');
  return text;
}

// A print's exchange and time and a depth row's exchange are the server's texts, which the tape
// and the book's exchange breakdown show: cut and clean.
void texts_cut_and_clean(Cell& c) {
  start_live(c);
  if (::testing::Test::HasFatalFailure()) return;
  c.peer.push(trade_message(1, "AAPL", hostile_text(300), 10.0, 5, hostile_text(300)));
  c.peer.push(depth_message(2, "AAPL", 1, 0, "bid", 9.9, 10, hostile_text(900)));
  auto print = next(c.handle->trade_rx);
  ASSERT_TRUE(print) << "the print never came";
  {
    SCOPED_TRACE("the print's exchange on the tape");
    expect_cut_and_clean(print->exchange);
  }
  {
    SCOPED_TRACE("the print's time on the tape");
    expect_cut_and_clean(print->time);
  }
  auto row = next_row(c.handle->depth_rx);
  ASSERT_TRUE(row) << "the row never came";
  SCOPED_TRACE("the row's exchange in the book");
  expect_cut_and_clean(row->exchange);
}

// The server answers with a book whose every entry the screen refuses: none of the server's book
// is shown, so the empty book on screen is not the server's and must not read as live.
void refused_book(Cell& c) {
  start(c, false, [](int) {
    return std::vector<std::string>{
        snapshot_message(0, "AAPL", {{0, "bid", kNan, 100, "BAD"}}, {{0, "ask", -1.0, 5, "BAD"}})};
  });
  if (::testing::Test::HasFatalFailure()) return;
  mark(c, 1);
  if (::testing::Test::HasFatalFailure()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(c.handle->connected->load()) << "live on a book of which the screen let nothing through";
}

// The server's first book is another symbol's (what a subscription of another session may still
// bring), and this symbol's rows follow it: no book of this symbol ever started, so the rows are
// rows before its snapshot. None is applied and the feed is not live on them.
void other_symbols_book_then_rows(Cell& c) {
  start(c, false, [](int ask) {
    if (ask == 0) return std::vector<std::string>{snapshot_message(0, "MSFT", {{0, "bid", 300.0, 5, "OTHER"}}, {})};
    return std::vector<std::string>{};  // taken; no book comes on a later connection
  });
  if (::testing::Test::HasFatalFailure()) return;
  c.peer.push(depth_message(1, "AAPL", 0, 0, "bid", 10.0, 100, "ROW"));
  c.peer.push(depth_message(2, "AAPL", 1, 0, "bid", 9.9, 50, "ROW"));
  mark(c, 3);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_FALSE(c.handle->connected->load()) << "live on rows of a book that never had its snapshot";
  while (auto change = next(c.handle->depth_rx, std::chrono::milliseconds(50))) {
    const auto* row = std::get_if<DepthRow>(&*change);
    EXPECT_TRUE(*change == book_reset()) << "a row reached a book that never had its snapshot: "
                                     << (row ? row->exchange + " " + std::to_string(row->price) : "a group");
  }
}

struct Hazard {
  const char* name;
  std::function<void(Cell&)> run;
};

// A whole-book feed whose server takes the subscription and sends prints, but no snapshot and no
// row: the book can never start. Like a snapshot lost behind a row, the connection must give way to
// one that brings the book (asked again within a few hold times), and the feed must not be live
// meanwhile.
void prints_but_never_a_snapshot(Cell& c) {
  start(c, false, [](int ask) {
    if (ask == 0) return std::vector<std::string>{trade_message(0, "AAPL", "t", 10.0, 1, "EARLY")};
    return one_level_snapshot(ask);
  });
  if (::testing::Test::HasFatalFailure()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  std::uint64_t seq = 0;
  while (c.peer.asks() < 2 && std::chrono::steady_clock::now() < until) {
    c.peer.push(trade_message(++seq, "AAPL", "t", 10.0, 1, "PRINT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.peer.asks() < 2) {
      EXPECT_FALSE(c.handle->connected->load()) << "live with no snapshot";
    }
  }
  EXPECT_GE(c.peer.asks(), 2) << "3 s of prints (" << seq
                              << " of them) and never a snapshot: the feed kept waiting on the connection "
                                 "instead of fetching a fresh book";
}

// The server's book comes with every entry refused, then a sound print: none of the server's book
// is on screen (the book shown is empty), so a print must not make the whole-book feed live.
void refused_book_then_a_print(Cell& c) {
  start(c, false, [](int) {
    return std::vector<std::string>{
        snapshot_message(0, "AAPL", {{0, "bid", kNan, 100, "BAD"}}, {{0, "ask", -1.0, 5, "BAD"}})};
  });
  if (::testing::Test::HasFatalFailure()) return;
  c.peer.push(trade_message(1, "AAPL", "t", 10.0, 5, "GOOD"));
  auto print = next(c.handle->trade_rx);
  ASSERT_TRUE(print) << "the sound print never came";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(c.handle->connected->load())
      << "live (connected true) with an empty book of which the screen let nothing through, on a print alone";
}

// Before the book's snapshot has come the tape already runs; a print numbered below one already
// on it is a replay (or older than what the tape shows) all the same: dropped, never shown out of
// its order.
void replayed_print_before_the_book(Cell& c) {
  start(c, false, [](int ask) {
    if (ask > 0) return one_level_snapshot(ask);
    return std::vector<std::string>{trade_message(5, "AAPL", "t", 10.0, 1, "FIVE"),
                                    trade_message(3, "AAPL", "t", 10.0, 1, "THREE"),
                                    trade_message(5, "AAPL", "t", 10.0, 1, "FIVE-AGAIN"),
                                    snapshot_message(6, "AAPL", {{0, "bid", 10.0, 100, "SNAP"}}, {}),
                                    trade_message(7, "AAPL", "t", 1.0, 1, "SYNC")};
  });
  if (::testing::Test::HasFatalFailure()) return;
  const Seen seen = drain_until_sync(*c.handle);
  ASSERT_TRUE(seen.synced) << "the marker print never came";
  std::vector<std::string> tape;
  for (const auto& p : seen.prints) tape.push_back(p.exchange);
  EXPECT_THAT(tape, ::testing::ElementsAre("FIVE")) << "a print numbered below one already shown reached the tape";
}

std::vector<Hazard> server_hazards() {
  return {
      {"BadPriceInTheBookAndTape", bad_price},
      {"BadPriceMinus5AsFirstPrintAndQuote", [](Cell& c) { bad_price_first(c, 0); }},
      {"BadPrice0AsFirstPrintAndQuote", [](Cell& c) { bad_price_first(c, 1); }},
      {"BadPrice1e308AsFirstPrintAndQuote", [](Cell& c) { bad_price_first(c, 2); }},
      {"BadPriceNaNAsFirstPrintAndQuote", [](Cell& c) { bad_price_first(c, 3); }},
      {"BadSizeInTheBookAndTape", bad_size},
      {"BadSizeMinus100AsFirstPrintAndQuote", [](Cell& c) { bad_size_first(c, 0); }},
      {"BadSize2To60AsFirstPrintAndQuote", [](Cell& c) { bad_size_first(c, 1); }},
      {"OtherSymbol", other_symbol},
      {"OtherSymbolsBookThenRows", other_symbols_book_then_rows},
      {"RefusedSubscription", refused_subscription},
      {"LostSnapshot", lost_snapshot},
      {"ReplayedNumber", replayed_number},
      {"UndecodableMessage", undecodable},
      {"UndecodableMessageHoldingANumber", undecodable_numbered},
      {"UnknownType", unknown_type},
      {"DeeplyNestedMessageHoldingANumber", deeply_nested_numbered},
      {"RefusalText200KB", huge_refusal_text},
      {"Reconnect", reconnect},
      {"PrintAndRowTextsCutAndClean", texts_cut_and_clean},
      {"BookRefusedWhole", refused_book},
      {"PrintsButNeverASnapshot", prints_but_never_a_snapshot},
      {"RefusedBookThenAPrint", refused_book_then_a_print},
      {"ReplayedPrintBeforeTheBook", replayed_print_before_the_book},
  };
}

struct ServerCell {
  Source source;
  Hazard hazard;
};

std::vector<ServerCell> server_cells() {
  std::vector<ServerCell> cells;
  for (const auto& s : server_sources())
    for (const auto& h : server_hazards()) {
      // A datagram holds little more than a kilobyte: a server sends a 200 KB text on a stream.
      if (std::string_view(s.name) == "QuicDatagram" && std::string_view(h.name) == "RefusalText200KB") continue;
      // Nor a message of more than a kilobyte of nesting.
      if (std::string_view(s.name) == "QuicDatagram" && std::string_view(h.name) == "DeeplyNestedMessageHoldingANumber")
        continue;
      cells.push_back({s, h});
    }
  return cells;
}

void PrintTo(const ServerCell& c, std::ostream* os) { *os << c.source.name << " × " << c.hazard.name; }

// Runs one cell against a fresh peer, its log shown when it fails; the feed ends with the cell.
void run_server_cell(const ServerCell& cell) {
  std::unique_ptr<ServerPeer> peer = cell.source.make();
  LogCapture log{peer->log_target()};
  rt::Runtime runtime{2};
  Cell c{.peer = *peer, .runtime = runtime, .shutdown = {}, .handle = std::nullopt};
  cell.hazard.run(c);
  if (::testing::Test::HasFailure())
    for (const auto& l : log.lines()) std::cerr << "  log: " << l.substr(0, 300) << "\n";
  c.shutdown.stop();
  EXPECT_TRUE(within([&] { return c.handle && feed_ended(*c.handle); }, kWait));
}

class ServerFeedHazards : public ::testing::TestWithParam<ServerCell> {};

TEST_P(ServerFeedHazards, NothingBadIsShownOrLive) {
  run_server_cell(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ServerFeedHazards, ::testing::ValuesIn(server_cells()),
                         [](const ::testing::TestParamInfo<ServerCell>& p) {
                           return std::string(p.param.source.name) + "_" + p.param.hazard.name;
                         });

// ---------------------------------------------------------------------------------------------
// TWS, directly or through the tunnel. TWS sends rows keyed by the request's id, no snapshot and
// no numbering, and its refusals are errors with the request's id and TWS's text; the link carries
// what the status says.

namespace tws_msg = tws_market_messages;

class TwsCell {
 public:
  explicit TwsCell(bool through_tunnel) : tunneled(through_tunnel) {
    // The trades of a new connection are asked for at once; the cells end their waits with a print.
    tws.update([](FakeTwsMarketScenario& s) { s.tick_by_tick_pacing = std::chrono::milliseconds(0); });
  }
  ~TwsCell() {
    shutdown.stop();
    if (feed) {
      EXPECT_TRUE(client_log.wait_for("released for aapl")) << "the feed never let go of TWS";
    }
    tunnel_shutdown.stop();
    tws.drop_connections();
  }

  // The tunnel's listener in front of TWS: the feed reaches TWS through the fake tunnel server.
  std::uint16_t tws_port() {
    if (!tunneled) return tws.port();
    FakeTunnelOptions o;
    o.api_key = "tunnel-key";
    o.target = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), tws.port());
    tunnel.emplace(runtime.executor(), std::move(o));
    if (tunnel_setup) tunnel_setup(*tunnel);
    TunnelOptions t{std::chrono::milliseconds(2000), std::chrono::milliseconds(30000), std::chrono::milliseconds(2000),
                    known_servers.path() / "known_servers"};
    t.refusal_pause = std::chrono::milliseconds(100);
    tunnel_url = tunnel->url();  // the start reads it once running
    auto started = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                         start_tunnel(tunnel_url, "tunnel-key", "ibkr", tunnel_shutdown.receiver(), t),
                                         boost::asio::use_future);
    EXPECT_EQ(started.wait_for(kWait), std::future_status::ready) << "the tunnel never started";
    auto r = started.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return 0;
    listener = *r;
    return listener.address.port();
  }

  // Starts the whole-book feed for aapl; the connect's error, if it failed.
  std::optional<std::string> launch() {
    FeedConfig c = default_feed_config();
    c.ibkr_host = "127.0.0.1";
    c.ibkr_port = tws_port();
    if (c.ibkr_port == 0) return "no tunnel";
    c.ibkr_client_id = 1100;
    c.depth_rows = 10;
    IbkrFeedOptions o = fast_ibkr_feed_options();
    o.tunnel_refusal = listener.refusal;
    auto started = rt::testing::block_on(runtime, start_ibkr_feed(c, "aapl", shutdown.receiver(), false, o));
    if (!started) return started.error().text();
    feed.emplace(std::move(*started));
    link.emplace(*feed->link);
    return std::nullopt;
  }
  // Starts, and takes the request ids of its depth and trades.
  void start() {
    const auto failed = launch();
    ASSERT_FALSE(failed) << *failed;
    auto depth = tws.wait_for_request(tws_ids::kReqMktDepth);
    auto ticks = tws.wait_for_request(tws_ids::kReqTickByTick);
    ASSERT_TRUE(depth && ticks) << "never subscribed";
    depth_id = *tws_request_id(*depth);
    trades_id = *tws_request_id(*ticks);
  }
  // Starts, and makes the book live with TWS's first row: 10/100 at bid position 0.
  void start_live() {
    start();
    if (::testing::Test::HasFatalFailure()) return;
    row(0, 0, "10", "100");
    auto first = next(feed->depth_rx);
    if (first && *first == book_reset()) first = next(feed->depth_rx);
    ASSERT_TRUE(first && std::holds_alternative<DepthRow>(*first)) << "TWS's first row never reached the book";
    const auto& r = std::get<DepthRow>(*first);
    EXPECT_EQ(std::tie(r.exchange, r.price, r.size, r.position), std::make_tuple(std::string("ARCA"), 10.0, std::int64_t{100}, 0));
    ASSERT_TRUE(link->wait_for(FeedLink::Up)) << ::testing::PrintToString(link->texts());
  }
  void row(int position, int operation, std::string_view price, std::string_view size, std::int64_t id = -1) {
    tws.send(tws_msg::depth_l2(tws.version(), id < 0 ? depth_id : id, position, "ARCA", operation, 1, price, size));
  }
  void print(std::string_view price, std::string_view size, std::string_view exchange, std::int64_t id = -1) {
    tws.send(tws_msg::all_last_trade(id < 0 ? trades_id : id, 1765800000 + ++time_, price, size, exchange));
  }
  // A print marked "SYNC": TWS's messages are handled in order on the one connection, so once it is
  // on the tape every depth row sent before it has been handled. What came before it is returned.
  Seen sync() {
    print("1", "1", "SYNC");
    return drain_until_sync_of(*feed);
  }
  static Seen drain_until_sync_of(IbkrFeed& f) {
    Seen seen;
    for (;;) {
      auto p = next(f.trade_rx);
      if (!p) break;
      if (p->exchange == "SYNC") {
        seen.synced = true;
        break;
      }
      seen.prints.push_back(std::move(*p));
    }
    while (auto change = next(f.depth_rx, std::chrono::milliseconds(50))) seen.depth.push_back(std::move(*change));
    return seen;
  }

  // Declared first: they outlive every task that logs.
  LogCapture ibkr_log{"vantor::ibkr"};
  LogCapture client_log{"vantor::ibkr_client"};
  LogCapture tunnel_log{"vantor::tunnel_client"};
  const bool tunneled;
  FakeTwsMarket tws;
  testing_support::TempDir known_servers;
  Shutdown shutdown;
  Shutdown tunnel_shutdown;
  rt::Runtime runtime{3};
  std::optional<FakeTunnelServer> tunnel;
  std::function<void(FakeTunnelServer&)> tunnel_setup;
  std::string tunnel_url;
  TunnelListener listener;
  std::optional<IbkrFeed> feed;
  std::optional<LinkRecorder> link;
  std::int64_t depth_id = -1;
  std::int64_t trades_id = -1;

 private:
  std::int64_t time_ = 0;
};

// Values no book or tape may show, as TWS writes numbers.
void tws_bad_values(TwsCell& c, const std::vector<std::pair<const char*, const char*>>& values) {
  c.start_live();
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& [price, size] : values) {
    c.row(0, 1, price, size);
    c.print(price, size, "BAD");
  }
  const Seen seen = c.sync();
  ASSERT_TRUE(seen.synced) << "the marker print never came";
  EXPECT_THAT(seen.prints, ::testing::IsEmpty()) << "a refused print reached the tape";
  for (const auto& change : seen.depth) EXPECT_TRUE(only_empties(change)) << ::testing::PrintToString(change);
}
// The first row TWS sends carries the value: the book is not live on it, and nothing but the
// emptying of its position reaches the book.
void tws_bad_first_row(TwsCell& c, const char* price, const char* size) {
  c.start();
  if (::testing::Test::HasFatalFailure()) return;
  c.row(0, 0, price, size);
  const Seen seen = c.sync();
  ASSERT_TRUE(seen.synced) << "the marker print never came";
  for (const auto& change : seen.depth) EXPECT_TRUE(only_empties(change)) << ::testing::PrintToString(change);
  EXPECT_THAT(c.link->texts(), ::testing::Not(::testing::Contains("Up"))) << "live on a row the screen refused";
  EXPECT_FALSE(c.feed->depth_active->load() && c.feed->link->borrow() == FeedLink::Up);
}

// A refusal of the depth request with TWS's text: shown cut and clean, not live; asked again, and
// live once TWS takes it and sends its first row.
void tws_refusal(TwsCell& c, const std::string& text) {
  c.tws.update([&](FakeTwsMarketScenario& s) { s.refuse[tws_ids::kReqMktDepth] = {354, text}; });
  c.start();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(c.link->wait_until([](const FeedLink& l) { return l == FeedLink::Lost && !l.reason.empty(); }))
      << "the refusal was never shown: " << ::testing::PrintToString(c.link->texts());
  const std::string shown = c.feed->link->borrow().reason;
  expect_cut_and_clean(shown);
  if (text.size() < 100) {
    EXPECT_THAT(shown, ::testing::HasSubstr(text)) << "TWS's text";
  }
  // The next ask after TWS takes it again (one made before may have been refused too; asks come a
  // pause apart, far longer than the step between these two lines).
  c.tws.update([](FakeTwsMarketScenario& s) { s.refuse.clear(); });
  const std::size_t asked = c.tws.requests(tws_ids::kReqMktDepth).size();
  auto again = c.tws.wait_for_request(tws_ids::kReqMktDepth, asked + 1);
  ASSERT_TRUE(again) << "never asked again";
  EXPECT_THAT(c.link->texts(), ::testing::Not(::testing::Contains("Up"))) << "live on a refusal";
  c.tws.send(tws_msg::depth_l2(c.tws.version(), *tws_request_id(*again), 0, "ARCA", 0, 1, "10", "1"));
  EXPECT_TRUE(c.link->wait_for(FeedLink::Up)) << ::testing::PrintToString(c.link->texts());
}

// The connection is lost while live (TWS goes, or the tunnel's server ends its connection): the
// feed is not live from the loss until the new connection's first row, though it has connected
// and subscribed again.
void tws_reconnect(TwsCell& c) {
  c.start_live();
  if (::testing::Test::HasFatalFailure()) return;
  if (c.tunnel) {
    c.tunnel->close_connections(0, "restart");
  } else {
    c.tws.drop_connections();
  }
  ASSERT_TRUE(c.link->wait_until([](const FeedLink& l) { return l == FeedLink::Lost; }, 4 * kWait))
      << ::testing::PrintToString(c.link->texts());
  auto again = c.tws.wait_for_request(tws_ids::kReqMktDepth, 2, 4 * kWait);
  ASSERT_TRUE(again) << "depth never asked again";
  auto ticks = c.tws.wait_for_request(tws_ids::kReqTickByTick, 2, 4 * kWait);
  ASSERT_TRUE(ticks) << "trades never asked again";
  // A print on the new connection: once it is on the tape, everything before it has been handled.
  c.trades_id = *tws_request_id(*ticks);
  const Seen seen = c.sync();
  ASSERT_TRUE(seen.synced);
  {
    const auto texts = c.link->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Up"), 1)
        << "up again before the new connection's first row: " << ::testing::PrintToString(texts);
  }
  c.tws.send(tws_msg::depth_l2(c.tws.version(), *tws_request_id(*again), 0, "ARCA", 0, 1, "9", "7"));
  EXPECT_TRUE(c.link->wait_until([](const FeedLink& l) { return l == FeedLink::Up; }));
  const auto texts = c.link->texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Up"), 2) << ::testing::PrintToString(texts);
}

// The tunnel's server refuses the key with a text of its own, 200 KB with control characters and
// a byte that is not UTF-8: the feed does not start, and says why, cut and clean.
void tunnel_refusal_text(TwsCell& c) {
  std::string text(200 * 1024, 'x');
  text.replace(10, 6, "\\u0007");
  text.replace(20, 6, "\\u001b");
  text[30] = '\xff';
  c.tunnel_setup = [text](FakeTunnelServer& t) { t.set_auth_reply(R"({"status":"error","message":")" + text + "\"}"); };
  const auto failed = c.launch();
  ASSERT_TRUE(failed) << "started through a tunnel that refused the key";
  expect_cut_and_clean(*failed);
  if (c.feed) {
    EXPECT_NE(c.feed->link->borrow(), FeedLink::Up);
  }
}

struct TwsHazard {
  const char* name;
  std::function<void(TwsCell&)> run;
};

// TWS drops the depth line of a live book with an error of its own
// (a refusal after data), and rows it had already sent for that line arrive after it. The book is
// not TWS's any more: the feed must not be live, must say why with TWS's words, must show none of
// the dropped line's late rows, ask again after the pause, and be live only on the new line's
// first row.
void tws_refusal_after_data(TwsCell& c) {
  c.start_live();
  if (::testing::Test::HasFatalFailure()) return;
  const std::int64_t old_id = c.depth_id;
  c.tws.send(fake_tws_messages::error(c.tws.version(), old_id, 322, "Error processing request: depth halted"));
  c.row(0, 0, "77", "1", old_id);  // already on the wire for the dropped line
  ASSERT_TRUE(c.link->wait_until([](const FeedLink& l) { return l == FeedLink::Lost && !l.reason.empty(); }))
      << "a dropped depth line never shown: " << ::testing::PrintToString(c.link->texts());
  EXPECT_THAT(c.feed->link->borrow().reason, ::testing::HasSubstr("depth halted"));
  const Seen seen = c.sync();
  ASSERT_TRUE(seen.synced);
  for (const auto& change : seen.depth)
    EXPECT_TRUE(only_empties(change)) << "a late row of the dropped line reached the book: "
                                      << ::testing::PrintToString(change);
  auto again = c.tws.wait_for_request(tws_ids::kReqMktDepth, 2, 4 * kWait);
  ASSERT_TRUE(again) << "the depth never asked again";
  {
    const auto texts = c.link->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Up"), 1)
        << "live again before the new line's first row: " << ::testing::PrintToString(texts);
  }
  c.tws.send(tws_msg::depth_l2(c.tws.version(), *tws_request_id(*again), 0, "ARCA", 0, 1, "9", "7"));
  EXPECT_TRUE(c.link->wait_until([](const FeedLink& l) { return l == FeedLink::Up; }))
      << ::testing::PrintToString(c.link->texts());
}

std::vector<TwsHazard> tws_hazards() {
  std::string huge(200 * 1024, 'x');
  huge[10] = '\x07';
  huge[20] = '\x1b';
  huge[30] = '\xff';
  return {
      {"BadPriceInTheBookAndTape", [](TwsCell& c) { tws_bad_values(c, {{"-5", "1"}, {"0", "1"}, {"1e308", "1"}, {"NaN", "1"}}); }},
      {"BadPriceMinus5AsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "-5", "1"); }},
      {"BadPrice0AsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "0", "1"); }},
      {"BadPrice1e308AsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "1e308", "1"); }},
      {"BadPriceNaNAsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "NaN", "1"); }},
      {"BadSizeInTheBookAndTape", [](TwsCell& c) { tws_bad_values(c, {{"10", "-100"}, {"10", "1152921504606846976"}}); }},
      {"BadSizeMinus100AsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "10", "-100"); }},
      {"BadSize2To60AsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "10", "1152921504606846976"); }},
      // A size that is no number (TWS's "unset", or a NaN) is no size of a level: the row is
      // refused like any other insane size, not taken as a level of 0 shares that makes the book live.
      {"BadSizeUnsetAsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "10", ""); }},
      {"BadSizeNaNAsFirstRow", [](TwsCell& c) { tws_bad_first_row(c, "10", "NaN"); }},
      // TWS names no symbol in its data: another instrument's data is data under another
      // request's id.
      {"OtherSymbol",
       [](TwsCell& c) {
         c.start();
         if (::testing::Test::HasFatalFailure()) return;
         c.row(0, 0, "300", "5", c.depth_id + 1000);
         c.print("300", "5", "OTHER", c.trades_id + 1000);
         const Seen seen = c.sync();
         ASSERT_TRUE(seen.synced);
         EXPECT_THAT(seen.prints, ::testing::IsEmpty());
         for (const auto& change : seen.depth) EXPECT_EQ(change, book_reset()) << ::testing::PrintToString(change);
         EXPECT_THAT(c.link->texts(), ::testing::Not(::testing::Contains("Up"))) << "live on another request's rows";
       }},
      {"RefusedSubscription", [](TwsCell& c) { tws_refusal(c, "Requested market data is not subscribed"); }},
      {"RefusalAfterData", tws_refusal_after_data},
      // Lost first message: TWS has no snapshot; its book starts from its first row by its nature.
      // Replayed number: TWS numbers nothing.
      // Undecodable message: TWS's framing broken is a broken connection, covered by its reconnects.
      // Unknown type: a message id the feed does not know is passed over and the book goes on.
      {"UnknownType",
       [](TwsCell& c) {
         c.start_live();
         if (::testing::Test::HasFatalFailure()) return;
         c.tws.send(TwsFields{"999", "1", std::to_string(c.depth_id), "whatever"});
         c.row(1, 0, "9.9", "10");
         const Seen seen = c.sync();
         ASSERT_TRUE(seen.synced);
         ASSERT_EQ(seen.depth.size(), 1u) << "the row after the unknown message";
         const auto* r = std::get_if<DepthRow>(&seen.depth.front());
         ASSERT_TRUE(r);
         EXPECT_EQ(std::tie(r->price, r->size, r->position), std::make_tuple(9.9, std::int64_t{10}, 1));
         EXPECT_THAT(c.link->texts(), ::testing::ElementsAre("Up")) << "an unknown message broke the link";
       }},
      // A whole message, framed as TWS frames it, whose field cannot be read (a price or a size in
      // words): it is skipped like an unknown one. The depth line and the trade ticks it was
      // meant for go on: the book is not emptied nor asked for again, the next row and print
      // arrive, and the book stays live.
      {"UndecodableRow",
       [](TwsCell& c) {
         c.start_live();
         if (::testing::Test::HasFatalFailure()) return;
         c.row(1, 0, "ten", "10");
         c.row(1, 0, "9.9", "10");
         const Seen seen = c.sync();
         ASSERT_TRUE(seen.synced);
         std::vector<std::string> depth;
         for (const auto& change : seen.depth) {
           const auto* r = std::get_if<DepthRow>(&change);
           depth.push_back(r ? std::to_string(r->position) + " " + std::to_string(r->price)
                             : change == book_reset() ? "the book emptied" : "a group");
         }
         EXPECT_THAT(depth, ::testing::ElementsAre("1 9.900000")) << "the row after the unreadable one";
         EXPECT_THAT(c.link->texts(), ::testing::ElementsAre("Up")) << "an unreadable row ended the depth line";
         EXPECT_EQ(c.tws.requests(tws_ids::kReqMktDepth).size(), 1u) << "the depth was asked for again";
       }},
      {"UndecodablePrint",
       [](TwsCell& c) {
         c.start_live();
         if (::testing::Test::HasFatalFailure()) return;
         c.print("10", "ten", "BAD");
         c.print("10", "5", "GOOD");
         const Seen seen = c.sync();
         EXPECT_TRUE(seen.synced) << "the trade ticks ended on an unreadable print: the next ones never came";
         EXPECT_EQ(seen.prints.size(), 1u) << "the print after the unreadable one";
         EXPECT_THAT(c.link->texts(), ::testing::ElementsAre("Up"));
       }},
      {"RefusalText200KB", [huge](TwsCell& c) { tws_refusal(c, huge); }},
      {"TunnelRefusalText200KB", tunnel_refusal_text},
      {"Reconnect", tws_reconnect},
      // TWS's market maker of a row and exchange of a print are its own texts, shown in the book's
      // exchange breakdown and on the tape: a terminal escape, a bell and 2,000 characters arrive
      // cut and clean.
      {"RowAndPrintTextsCutAndClean",
       [](TwsCell& c) {
         c.start_live();
         if (::testing::Test::HasFatalFailure()) return;
         std::string hostile = "\x1b[2J\x07\rEVIL";
         hostile.append(2000, 'x');
         c.tws.send(tws_msg::depth_l2(c.tws.version(), c.depth_id, 1, hostile, 0, 1, "9.9", "10"));
         c.print("10", "5", hostile);
         const Seen seen = c.sync();
         ASSERT_TRUE(seen.synced);
         ASSERT_EQ(seen.prints.size(), 1u) << "the print";
         {
           SCOPED_TRACE("the print's exchange on the tape");
           expect_cut_and_clean(seen.prints.front().exchange);
         }
         ASSERT_EQ(seen.depth.size(), 1u) << "the row";
         const auto* r = std::get_if<DepthRow>(&seen.depth.front());
         ASSERT_TRUE(r);
         SCOPED_TRACE("the row's market maker in the book");
         expect_cut_and_clean(r->exchange);
       }},
      // TWS's company details (name, industry, category) are its own texts, shown as the company's
      // description and written into an info line: both cut and clean.
      {"CompanyTextsCutAndClean",
       [](TwsCell& c) {
         std::string hostile = "\x1b[2J\x07\rEVIL";
         hostile.append(2000, 'x');
         c.tws.update([&](FakeTwsMarketScenario& s) {
           FakeMarketContract contract;
           contract.long_name = hostile;
           contract.industry = hostile;
           contract.category = hostile;
           s.contracts["AAPL"] = {contract};
           s.contracts["aapl"] = {contract};  // the table starts its feed for "aapl"
         });
         c.start();
         if (::testing::Test::HasFatalFailure()) return;
         auto info = next(c.feed->contract_info_rx);
         ASSERT_TRUE(info && *info) << "no company details";
         for (const std::string* text : {&(*info)->long_name, &(*info)->industry, &(*info)->category}) {
           SCOPED_TRACE("a company text shown");
           expect_cut_and_clean(*text);
         }
         for (const auto& line : c.ibkr_log.matching("EVIL")) {
           SCOPED_TRACE("a log line");
           expect_clean(line);
           EXPECT_LE(characters(line), 1000u) << "a log line carrying TWS's whole texts";
         }
       }},
      // TWS's refusal of the company details goes into a WARN line cut and clean.
      {"CompanyRefusalLoggedClean",
       [](TwsCell& c) {
         std::string hostile = "\x1b[2J\x07\rEVIL";
         hostile.append(2000, 'x');
         c.tws.update([&](FakeTwsMarketScenario& s) { s.refuse[tws_ids::kReqContractData] = {200, hostile}; });
         c.start();
         if (::testing::Test::HasFatalFailure()) return;
         ASSERT_TRUE(c.ibkr_log.wait_for("EVIL")) << "the refusal was never logged";
         for (const auto& line : c.ibkr_log.matching("EVIL")) {
           SCOPED_TRACE("a log line");
           expect_clean(line);
           EXPECT_LE(characters(line), 1000u) << "a log line carrying TWS's whole text";
         }
       }},
  };
}

void PrintTo(const TwsHazard& h, std::ostream* os) { *os << h.name; }

struct TwsSource {
  const char* name;
  bool through_tunnel;
};
void PrintTo(const TwsSource& s, std::ostream* os) { *os << s.name; }

std::vector<std::tuple<TwsSource, TwsHazard>> tws_cells() {
  std::vector<std::tuple<TwsSource, TwsHazard>> cells;
  for (const TwsSource& s : {TwsSource{"TwsDirect", false}, TwsSource{"TwsTunnel", true}})
    for (const auto& h : tws_hazards()) {
      // A direct connection has no tunnel server to refuse it.
      if (!s.through_tunnel && std::string_view(h.name) == "TunnelRefusalText200KB") continue;
      cells.emplace_back(s, h);
    }
  return cells;
}

class TwsHazards : public ::testing::TestWithParam<std::tuple<TwsSource, TwsHazard>> {};

TEST_P(TwsHazards, NothingBadIsShownOrLive) {
  TwsCell c(std::get<0>(GetParam()).through_tunnel);
  std::get<1>(GetParam()).run(c);
  if (::testing::Test::HasFailure())
    for (const LogCapture* log : {&c.ibkr_log, &c.client_log, &c.tunnel_log})
      for (const auto& l : log->lines()) std::cerr << "  log: " << l.substr(0, 300) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Table, TwsHazards,
                         ::testing::ValuesIn(tws_cells()),
                         [](const ::testing::TestParamInfo<std::tuple<TwsSource, TwsHazard>>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace corvex::testing
