// A market-depth session against the fake market-data servers, over both transports, the way a
// trader meets it: the book shown is the server's after every snapshot, depth change and
// reconnect, never merged with an older one nor half built; a server that dies or falls silent is
// reported within seconds, and its return; depth switched off keeps the trades coming on the one
// connection; keys of any characters authenticate and stay out of the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config_file.h"
#include "app/l2/l2_test_support.h"
#include "app/l2/tasks.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/ws_client.h"
#include "testing/fake_feed_server.h"
#include "testing/fake_quic_feed_server.h"
#include "testing/feed_msgpack.h"
#include "testing/log_capture.h"
#include "testing/test_pki.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using testing_support::SessionFixture;
namespace fake = corvex::testing;

// ---- the server's side ----

// A book whose best bid is `base`: levels a cent apart on both sides, the best ask a cent above.
double bid_price(double base, int i) { return base - 0.01 * i; }
double ask_price(double base, int i) { return base + 0.01 * (i + 1); }
std::int64_t level_size(int i) { return 100 + i; }

// The market behind a fake server. A subscription is answered with a snapshot of 10 levels a
// side, a depth change with a snapshot of that many. The market falls a whole dollar between two
// snapshots, so a level left over from an older one would stand above the best bid.
class Market {
 public:
  struct Snapshot {
    double base = 0.0;
    int levels = 0;
  };

  std::vector<std::string> answer(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("action") || !json["action"].is_string()) return {};
    const std::string action = json["action"].get<std::string>();
    if (action == "subscribe") {
      std::lock_guard lock(m_);
      ++subscriptions_;
      return {snapshot_locked(10)};
    }
    if (action == "set_depth" && json.contains("depth") && json["depth"].is_number_integer()) {
      std::lock_guard lock(m_);
      return {snapshot_locked(json["depth"].get<int>())};
    }
    return {};
  }

  std::string trade(int n) {
    std::lock_guard lock(m_);
    return fake::trade_message(++seq_, "AAPL", "t" + std::to_string(n), 150.0, n + 1, "NSDQ");
  }
  std::string row(int n) {
    std::lock_guard lock(m_);
    return fake::depth_message(++seq_, "AAPL", n % 10, 1, "bid", 150.0 - 0.01 * (n % 10), n + 1, "ARCA");
  }
  // Any message the test makes, numbered in turn with the market's own.
  std::string numbered(const std::function<std::string(std::uint64_t)>& make) {
    std::lock_guard lock(m_);
    return make(++seq_);
  }
  // A delete of the best bid that is lost on the way: its number is used, and the market's book,
  // which the next snapshot shows, has moved on.
  void lose_a_delete() {
    std::lock_guard lock(m_);
    ++seq_;
  }

  int subscriptions() const {
    std::lock_guard lock(m_);
    return subscriptions_;
  }
  std::vector<Snapshot> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  Snapshot latest() const {
    std::lock_guard lock(m_);
    return sent_.empty() ? Snapshot{} : sent_.back();
  }

 private:
  std::string snapshot_locked(int levels) {
    const double base = 200.0 - static_cast<double>(sent_.size());
    sent_.push_back({base, levels});
    std::vector<fake::FeedLevel> bids;
    std::vector<fake::FeedLevel> asks;
    for (int i = 0; i < levels; ++i) {
      bids.push_back({i, "bid", bid_price(base, i), level_size(i), "ARCA"});
      asks.push_back({i, "ask", ask_price(base, i), level_size(i), "EDGX"});
    }
    return fake::snapshot_message(++seq_, "AAPL", bids, asks);
  }

  mutable std::mutex m_;
  std::vector<Snapshot> sent_;
  int subscriptions_ = 0;
  std::uint64_t seq_ = 0;
};

// One fake server of either transport, with the faults of a real one's life.
class Server {
 public:
  virtual ~Server() = default;
  virtual const char* protocol() const = 0;
  virtual void point(L2Config& l2) const = 0;
  virtual void push(std::string message) = 0;
  virtual void close_connection() = 0;
  // The connection stays open and nothing more comes through it.
  virtual void fall_silent() = 0;
  // Back from a silence: new connections are served.
  virtual void speak_again() = 0;
  // Gone as a killed process is, then started again on the same port.
  virtual void kill() = 0;
  virtual void revive() = 0;
};

class WsServer final : public Server {
 public:
  WsServer(Market& market, std::optional<std::string> key) : market_(market), key_(std::move(key)) { start(0); }
  const char* protocol() const override { return "ws"; }
  void point(L2Config& l2) const override { l2.remote = url_; }
  void push(std::string message) override { server_->push(std::move(message)); }
  void close_connection() override { server_->close_connection(); }
  void fall_silent() override { server_->go_silent(); }
  void speak_again() override {}  // only the silent connection was silent
  void kill() override { server_.reset(); }
  void revive() override { start(port_); }

 private:
  void start(std::uint16_t port) {
    fake::FakeFeedServer::Options options;
    options.api_key = key_;
    options.port = port;
    server_ = std::make_unique<fake::FakeFeedServer>(options);
    server_->set_responder([&market = market_](int, const std::string& text) { return market.answer(text); });
    port_ = server_->port();
    url_ = server_->url();
  }

  Market& market_;
  std::optional<std::string> key_;
  std::unique_ptr<fake::FakeFeedServer> server_;
  std::uint16_t port_ = 0;
  std::string url_;
};

class QuicServer final : public Server {
 public:
  QuicServer(Market& market, std::optional<std::string> key) : market_(market), key_(std::move(key)) { start(0); }
  const char* protocol() const override { return "quic"; }
  void point(L2Config& l2) const override { l2.quic_url = url_; }
  void push(std::string message) override { server_->push(std::move(message), fake::FakeQuicFeedServer::Carrier::Stream); }
  void close_connection() override { server_->close_connection(); }
  void fall_silent() override { server_->set_silent(true); }
  void speak_again() override { server_->set_silent(false); }
  // Silent first, so that not even a close leaves it on the way out.
  void kill() override {
    server_->set_silent(true);
    server_.reset();
  }
  void revive() override { start(port_); }

 private:
  void start(std::uint16_t port) {
    // The same certificate every time: the program remembers the server it first met.
    static const fake::TestPki pki = fake::make_test_pki({"localhost"}, {"127.0.0.1"});
    fake::FakeQuicFeedServer::Options options;
    options.certificate.chain_pem = pki.server_cert_pem;
    options.certificate.key_pem = pki.server_key_pem;
    options.port = port;
    options.api_key = key_;
    server_ = std::make_unique<fake::FakeQuicFeedServer>(options);
    server_->set_responder([&market = market_](int, const std::string& line) { return market.answer(line); },
                           fake::FakeQuicFeedServer::Carrier::Stream);
    port_ = server_->port();
    url_ = server_->url();
  }

  Market& market_;
  std::optional<std::string> key_;
  std::unique_ptr<fake::FakeQuicFeedServer> server_;
  std::uint16_t port_ = 0;
  std::string url_;
};

using MakeServer = std::function<std::unique_ptr<Server>(Market&, std::optional<std::string>)>;

const std::vector<std::pair<const char*, MakeServer>>& transports() {
  static const std::vector<std::pair<const char*, MakeServer>> all = {
      {"ws", [](Market& m, std::optional<std::string> key) { return std::make_unique<WsServer>(m, std::move(key)); }},
      {"quic",
       [](Market& m, std::optional<std::string> key) { return std::make_unique<QuicServer>(m, std::move(key)); }},
  };
  return all;
}

// ---- the trader's side ----

// The update shows the whole of the snapshot's book, cut to the depth.
bool shows(const nlohmann::json& update, const Market::Snapshot& s, std::size_t depth) {
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(s.levels), depth);
  if (update["bids"].size() != n || update["asks"].size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& bid = update["bids"][i];
    const auto& ask = update["asks"][i];
    const int level = static_cast<int>(i);
    if (bid["price"] != bid_price(s.base, level) || bid["total_size"] != level_size(level)) return false;
    if (ask["price"] != ask_price(s.base, level) || ask["total_size"] != level_size(level)) return false;
  }
  return n == 0 || update["best_bid"] == s.base;
}

nlohmann::json link_status(bool connected, const char* protocol) {
  return {{"connected", connected}, {"symbol", "AAPL"}, {"protocol", protocol}, {"level", "l2"}};
}

class FeedBooks : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    install_feed_starters(std::nullopt);
  }

  void use(const Server& server) {
    set_l2([&](L2Config& l2) {
      l2.market_data_source = "ibkr";
      l2.protocol = server.protocol();
      l2.luld_enabled = false;
      server.point(l2);
    });
  }

  // Waits for an update that shows the market's latest snapshot at the depth. The waits of these
  // tests are for events, and stretched in the slower builds. Before the market has sent a book
  // there is nothing to show: the empty book of a connection just made is not the server's.
  bool shows_latest(const Market& market, std::size_t depth, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + corvex::testing::scaled(timeout);
    while (std::chrono::steady_clock::now() < until) {
      const auto updates = payloads("depth-update");
      const auto sent = market.sent();
      if (!sent.empty() && !updates.empty() && shows(updates.back(), sent.back(), depth)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Every update showed one whole book the server sent, at one of the depths the session had, or
  // the empty book of a connection that has not sent its own yet; never two books merged, never
  // one half built.
  void expect_only_whole_books(const Market& market, const std::vector<std::size_t>& depths) {
    const auto sent = market.sent();
    for (const auto& update : payloads("depth-update")) {
      const bool empty = update["bids"].empty() && update["asks"].empty();
      const bool whole = std::ranges::any_of(sent, [&](const Market::Snapshot& s) {
        return std::ranges::any_of(depths, [&](std::size_t d) { return shows(update, s, d); });
      });
      EXPECT_TRUE(empty || whole) << update.dump();
    }
  }

  // A session on AAPL at depth 10 on the server, once it is live and shows the server's book.
  void open_live_session(const Server& server, const Market& market, const char* protocol) {
    use(server);
    shell_->clear_events();
    ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok);
    ASSERT_TRUE(wait_for_status(link_status(true, protocol), 5s));
    ASSERT_TRUE(shows_latest(market, 10));
  }

  std::size_t status_count() { return payloads("l2-connection-status").size(); }

  // Waits for `wanted` among the link statuses sent from the `from`-th on, so an earlier one (the
  // first connect's, say) never stands in for the one a fault or a return must send.
  bool wait_for_status(const nlohmann::json& wanted, std::chrono::milliseconds timeout, std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + corvex::testing::scaled(timeout);
    while (std::chrono::steady_clock::now() < until) {
      const auto all = payloads("l2-connection-status");
      if (from < all.size() && std::find(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), wanted) != all.end())
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Reconnects after a short pause, so the tests of what a reconnect shows need not wait the
// protocols' own pauses. Everything else is the program's own feeds.
FeedStarters quick_reconnects() {
  FeedStarters s = default_feed_starters();
  s.start_feed = [](boost::asio::any_io_executor ex, FeedRequest r,
                    ShutdownSignal shutdown) -> std::expected<FeedHandle, std::string> {
    if (r.transport == FeedTransport::Quic) {
      QuicFeedTimings t;
      t.reconnect_delay = 300ms;
      return start_quic_l2(std::move(ex), std::move(r.url), std::move(r.symbol), std::move(r.api_key), r.luld_enabled,
                           r.l1_mode, std::move(shutdown), t, known_servers_path());
    }
    WsFeedTimings t;
    t.reconnect_delay = 300ms;
    return start_ws_l2(std::move(ex), std::move(r.url), std::move(r.symbol), std::move(r.api_key), r.luld_enabled,
                       r.l1_mode, std::move(shutdown), t);
  };
  return s;
}

TEST_F(FeedBooks, TheBookIsTheServersAfterEveryDepthChange) {
  for (const auto& [name, make] : transports()) {
    SCOPED_TRACE(name);
    Market market;
    auto server = make(market, std::nullopt);
    use(*server);
    shell_->clear_events();
    ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok);
    ASSERT_TRUE(shows_latest(market, 10));
    ASSERT_TRUE(call("set_l2_depth", {{"depth", 25u}}).ok);
    ASSERT_TRUE(rt::testing::eventually([&] { return market.latest().levels == 25; }));
    ASSERT_TRUE(shows_latest(market, 25));
    // A shallower book from a market that has moved down: nothing of the deeper one may stay.
    ASSERT_TRUE(call("set_l2_depth", {{"depth", 12u}}).ok);
    ASSERT_TRUE(rt::testing::eventually([&] { return market.latest().levels == 12; }));
    ASSERT_TRUE(shows_latest(market, 12)) << payloads("depth-update").back().dump();
    expect_only_whole_books(market, {10, 25, 12});
    EXPECT_EQ(market.subscriptions(), 1);
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

TEST_F(FeedBooks, AfterAReconnectTheBookIsTheNewConnectionsAlone) {
  install_feed_starters(quick_reconnects());
  for (const auto& [name, make] : transports()) {
    SCOPED_TRACE(name);
    Market market;
    auto server = make(market, std::nullopt);
    use(*server);
    shell_->clear_events();
    ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 25u}}).ok);
    ASSERT_TRUE(call("set_l2_depth", {{"depth", 25u}}).ok);
    ASSERT_TRUE(rt::testing::eventually([&] { return market.latest().levels == 25; }));
    ASSERT_TRUE(shows_latest(market, 25));

    const auto before_drop = status_count();
    server->close_connection();
    ASSERT_TRUE(wait_for_status(link_status(false, name), 5s, before_drop));
    ASSERT_TRUE(wait_for_status(link_status(true, name), 5s, before_drop + 1));
    // The new connection's own snapshot, then the depth asked for again.
    ASSERT_TRUE(rt::testing::eventually([&] { return market.sent().size() == 4; }));
    ASSERT_TRUE(shows_latest(market, 25)) << payloads("depth-update").back().dump();
    EXPECT_EQ(market.latest().levels, 25);
    expect_only_whole_books(market, {25});
    // Not connected until the feed has subscribed; then each loss and each return.
    EXPECT_THAT(payloads("l2-connection-status"),
                ::testing::ElementsAre(link_status(false, name), link_status(true, name), link_status(false, name),
                                       link_status(true, name)));
    EXPECT_THAT(payloads("depth-status"), ::testing::ElementsAre(kFeedLostText, ""));
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

// A row lost on the way: the book may be wrong, so it is shown as not live until the feed has
// fetched a fresh one, and then it is the server's book.
TEST_F(FeedBooks, ALostRowIsShownNotLiveUntilTheServersBookIsBack) {
  install_feed_starters(quick_reconnects());
  for (const auto& [name, make] : transports()) {
    SCOPED_TRACE(name);
    Market market;
    auto server = make(market, std::nullopt);
    ASSERT_NO_FATAL_FAILURE(open_live_session(*server, market, name));

    const auto before_loss = status_count();
    market.lose_a_delete();
    server->push(market.row(1));  // the next message tells of the gap
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_status(link_status(false, name), 5s, before_loss));
    ASSERT_TRUE(wait_for_status(link_status(true, name), 5s, before_loss + 1));
    ASSERT_TRUE(rt::testing::eventually([&] { return market.sent().size() == 2; }));
    ASSERT_TRUE(shows_latest(market, 10, 2s)) << payloads("depth-update").back().dump();
    EXPECT_LT(std::chrono::steady_clock::now() - lost, corvex::testing::scaled(2s));
    EXPECT_EQ(market.subscriptions(), 2) << "the fresh book came with a new subscription";
    EXPECT_THAT(payloads("depth-status"), ::testing::ElementsAre(kResyncText, ""));
    expect_only_whole_books(market, {10});
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

// Depth, snapshots and prints of another symbol, and prices or sizes no book can hold, never reach
// the window: the tape holds only the symbol's sane prints and the link stays up. A best bid the
// server changed to a value no book can hold is emptied (the old one is no longer the server's)
// until the server's next row for it.
TEST_F(FeedBooks, OnlyTheSymbolsSaneDataReachesTheBookAndTheTape) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  using Make = std::function<std::string(std::uint64_t)>;
  auto best_bid = [](std::string symbol, double price, std::int64_t size) -> Make {
    return [=](std::uint64_t seq) { return fake::depth_message(seq, symbol, 0, 1, "bid", price, size, "ARCA"); };
  };
  auto print = [](std::string symbol, double price, std::int64_t size) -> Make {
    return [=](std::uint64_t seq) { return fake::trade_message(seq, symbol, "bad", price, size, "ARCA"); };
  };
  const std::vector<std::pair<const char*, Make>> unwanted = {
      {"another symbol's row", best_bid("MSFT", 300.0, 100)},
      {"another symbol's snapshot",
       [](std::uint64_t seq) {
         return fake::snapshot_message(seq, "MSFT", {{0, "bid", 300.0, 1, "ARCA"}}, {{0, "ask", 300.01, 1, "ARCA"}});
       }},
      {"another symbol's print", print("MSFT", 300.0, 10)},
      {"a row priced NaN", best_bid("AAPL", nan, 100)},
      {"a row priced infinite", best_bid("AAPL", inf, 100)},
      {"a row priced negative", best_bid("AAPL", -1.0, 100)},
      {"a row priced 1e308", best_bid("AAPL", 1e308, 100)},
      {"a row with a negative size", best_bid("AAPL", 199.0, -1)},
      {"a row sized 2^63-1", best_bid("AAPL", 199.0, huge)},
      {"a print priced NaN", print("AAPL", nan, 10)},
      {"a print sized 2^63-1", print("AAPL", 199.0, huge)},
  };
  for (const auto& [name, make] : transports()) {
    SCOPED_TRACE(name);
    Market market;
    auto server = make(market, std::nullopt);
    ASSERT_NO_FATAL_FAILURE(open_live_session(*server, market, name));
    expect_only_whole_books(market, {10});
    const auto statuses = status_count();
    for (const auto& [what, message] : unwanted) server->push(market.numbered(message));
    server->push(market.trade(0));  // after all of them on the one carrier: once it is shown, they were read
    std::vector<nlohmann::json> prints;
    ASSERT_TRUE(rt::testing::eventually([&] {
      prints.clear();
      for (const auto& batch : payloads("trades-batch"))
        for (const auto& p : batch) prints.push_back(p);
      return !prints.empty();
    }));
    ASSERT_EQ(prints.size(), 1u) << nlohmann::json(prints).dump();
    EXPECT_EQ(prints[0]["time"], "t0");
    // Depth goes to the window on its own beat, apart from the tape: the emptied bid may follow
    // the print by a frame.
    nlohmann::json emptied;
    EXPECT_TRUE(rt::testing::eventually([&] {
      emptied = payloads("depth-update").back();
      return !emptied["bids"].empty() && emptied["bids"][0]["price"] != bid_price(market.latest().base, 0);
    })) << "the best bid the server changed is still shown: " << emptied.dump();
    const double base = market.latest().base;
    server->push(market.numbered(best_bid("AAPL", bid_price(base, 0), level_size(0))));
    EXPECT_TRUE(shows_latest(market, 10)) << payloads("depth-update").back().dump();
    EXPECT_EQ(status_count(), statuses) << "the link went down over data that was only dropped";
    EXPECT_EQ(market.subscriptions(), 1);
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

// Keys holding a quote and a backslash, or the signs a query reads, reach the server as they are,
// and no log line shows them.
TEST_F(FeedBooks, KeysOfAnyCharactersAuthenticate) {
  testing::LogCapture ws_log("vantor::ws_client");
  testing::LogCapture quic_log("vantor::quic_client");
  testing::LogCapture session_log("corvex2::l2_cmds");
  for (const std::string key : {"q\"uo\\te", "a&b#c%d"}) {
    store_->put_raw("corvex2-l2", "api-key", key);
    for (const auto& [name, make] : transports()) {
      SCOPED_TRACE(std::string(name) + " " + key);
      Market market;
      auto server = make(market, key);
      use(*server);
      shell_->clear_events();
      ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok);
      EXPECT_TRUE(shows_latest(market, 10));
      ASSERT_TRUE(call("disconnect_l2").ok);
    }
    for (const auto* log : {&ws_log, &quic_log, &session_log}) {
      for (const auto& line : log->lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(key)));
    }
  }
}

// At the protocols' own pauses: a server that dies or falls silent is reported within 6 seconds,
// the book is shown as not live meanwhile, and once the server is back the book is the one it
// sends, with nothing of the old.
class FeedBooksRealTime : public FeedBooks {};

TEST_F(FeedBooksRealTime, DISABLED_ALostServerIsReportedWithinSixSecondsAndItsReturnShowsItsOwnBook) {
  const struct {
    const char* name;
    std::function<void(Server&)> fault;
    std::function<void(Server&)> back;
  } faults[] = {
      {"falls silent", [](Server& s) { s.fall_silent(); }, [](Server& s) { s.speak_again(); }},
      {"is killed", [](Server& s) { s.kill(); }, [](Server& s) { s.revive(); }},
  };
  for (const auto& [name, make] : transports()) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(name) + " server " + f.name);
      Market market;
      auto server = make(market, std::nullopt);
      use(*server);
      shell_->clear_events();
      ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok);
      ASSERT_TRUE(shows_latest(market, 10));
      std::this_thread::sleep_for(2500ms);  // a while of quiet on a live connection first

      const auto before_fault = status_count();
      const auto lost_at = std::chrono::steady_clock::now();
      f.fault(*server);
      ASSERT_TRUE(wait_for_status(link_status(false, name), 10s, before_fault));
      const auto took = std::chrono::steady_clock::now() - lost_at;
      const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      EXPECT_LT(took, 6s) << took_ms << " ms";
      std::printf("%s server %s: reported lost after %lld ms\n", name, f.name, static_cast<long long>(took_ms));
      // The status line follows the link status at once, but as an event of its own.
      EXPECT_TRUE(rt::testing::eventually([&] {
        const auto texts = payloads("depth-status");
        return std::ranges::find(texts, nlohmann::json(kFeedLostText)) != texts.end();
      }));

      const auto before_return = status_count();
      f.back(*server);
      ASSERT_TRUE(wait_for_status(link_status(true, name), 15s, before_return));
      ASSERT_TRUE(rt::testing::eventually([&] { return market.subscriptions() == 2; }));
      ASSERT_TRUE(shows_latest(market, 10)) << payloads("depth-update").back().dump();
      EXPECT_EQ(market.sent().size(), 2u);
      expect_only_whole_books(market, {10});
      ASSERT_TRUE(call("disconnect_l2").ok);
    }
  }
}

// With depth switched off the feed keeps its one connection: the depth rows the server goes on
// sending are dropped, and every trade among them reaches time and sales.
TEST_F(FeedBooksRealTime, DISABLED_DepthSwitchedOffKeepsEveryTradeComingOnOneConnection) {
  for (const auto& [name, make] : transports()) {
    SCOPED_TRACE(name);
    Market market;
    auto server = make(market, std::nullopt);
    use(*server);
    shell_->clear_events();
    ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok);
    ASSERT_TRUE(shows_latest(market, 10));
    ASSERT_TRUE(call("toggle_depth_off").ok);

    int trades = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      server->push(market.row(trades));
      server->push(market.trade(trades));
      ++trades;
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> times;
    ASSERT_TRUE(rt::testing::eventually([&] {
      times.clear();
      for (const auto& batch : payloads("trades-batch"))
        for (const auto& print : batch) times.push_back(print["time"].get<std::string>());
      return times.size() >= static_cast<std::size_t>(trades);
    }));
    std::vector<std::string> expected;
    for (int i = 0; i < trades; ++i) expected.push_back("t" + std::to_string(i));
    EXPECT_EQ(times, expected);
    EXPECT_EQ(market.subscriptions(), 1) << "the server saw one connection";
    EXPECT_EQ(payloads("l2-connection-status"), (std::vector<nlohmann::json>{link_status(false, name), link_status(true, name)}));
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

}  // namespace
}  // namespace corvex
