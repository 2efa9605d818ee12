// A market-depth session on TWS market data, through the program's own feed starters: the tunnel
// is stood in for by its local end (the fake TWS's address), everything after it is real.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/l2/feed_starters.h"
#include "app/l2/session.h"
#include "app/state/app_runtime.h"
#include "app/testing/app_fixture.h"
#include "depthfeed/ibkr_link.h"
#include "depthfeed/tunnel_client.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/fake_tunnel.h"
#include "testing/fake_tws_market.h"
#include "testing/shown_text.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using corvex::testing::FakeMarketContract;
using corvex::testing::FakeTwsMarket;
namespace ids = corvex::testing::tws_ids;
namespace msg = corvex::testing::tws_market_messages;

class TwsMarketDataSession : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    store_->put_raw("corvex2-l2", "api-key", "key-1");
    {
      auto cfg = state_->config.lock_blocking();
      cfg->l2.market_data_source = "ibkr";
      cfg->l2.protocol = "quic-tunnel";
      cfg->l2.tunnel_quic_url = "quic://tunnel.test:4433";
      cfg->l2.tunnel_ibkr_host = "gw:4002";
    }
    tws_.update([](testing::FakeTwsMarketScenario& s) {
      FakeMarketContract spy;
      spy.symbol = "SPY";
      spy.long_name = "SPDR S&P 500 ETF TRUST";
      spy.industry = "Funds";
      spy.category = "Equity Fund";
      s.contracts = {{"SPY", {spy}}};
    });
    FeedStarters starters = default_feed_starters();
    const std::uint16_t port = tws_.port();
    starters.start_tunnel = [port](std::string, std::string, std::string, ShutdownSignal)
        -> boost::asio::awaitable<std::expected<TunnelListener, std::string>> {
      co_return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    install_feed_starters(std::move(starters));
  }

  void TearDown() override {
    rt::testing::block_on(app_runtime(), stop_depth_session(state_));
    install_feed_starters(std::nullopt);
    // The feed's tasks go with their connection: nothing of this test may run on afterwards.
    tws_.drop_connections();
    EXPECT_TRUE(rt::testing::eventually([&] { return client_.expired() && tws_.open_connections() == 0; }));
    AppFixture::TearDown();
  }

  // The payloads of one event, from the `from`-th event sent on.
  std::vector<nlohmann::json> payloads(const std::string& event, std::size_t from = 0) const {
    std::vector<nlohmann::json> out;
    const auto all = shell_->events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].event == event) out.push_back(nlohmann::json::parse(all[i].payload));
    return out;
  }
  // Polls until `pred` holds; false when `limit` passes first.
  static bool within(std::chrono::steady_clock::duration limit, const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool status_sent(std::size_t from, bool connected, std::chrono::steady_clock::duration limit) const {
    return within(limit, [&] {
      for (const auto& p : payloads("l2-connection-status", from))
        if (p["connected"] == connected) return true;
      return false;
    });
  }
  // Waits for a "depth-update" sent from the `from`-th event on whose sides hold these prices.
  bool book_shown(std::size_t from, const std::vector<double>& bids, const std::vector<double>& asks) const {
    return within(10s, [&] {
      for (const auto& p : payloads("depth-update", from)) {
        std::vector<double> b, a;
        for (const auto& l : p["bids"]) b.push_back(l["price"].get<double>());
        for (const auto& l : p["asks"]) a.push_back(l["price"].get<double>());
        if (b == bids && a == asks) return true;
      }
      return false;
    });
  }

  FakeTwsMarket tws_;
  std::weak_ptr<IbkrLink> client_;
};

TEST_F(TwsMarketDataSession, DepthAndTradesFromTwsReachTheWindow) {
  const auto answer = call("connect_l2", {{"symbol", "SPY"}, {"depth", 50u}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  client_ = *state_->direct_ibkr_client.lock_blocking();
  ASSERT_FALSE(client_.expired());

  auto depth = tws_.wait_for_request(ids::kReqMktDepth);
  ASSERT_TRUE(depth);
  EXPECT_EQ((*depth)[4], "SPY");
  EXPECT_EQ((*depth)[15], "30") << "50 levels asked: TWS is asked for its most, 30";
  const auto depth_id = *testing::tws_request_id(*depth);
  auto trades = tws_.wait_for_request(ids::kReqTickByTick);
  ASSERT_TRUE(trades);
  const auto trades_id = *testing::tws_request_id(*trades);

  const int v = tws_.version();
  tws_.send(msg::depth_l2(v, depth_id, 0, "ARCA", 0, 1, "500.25", "300"));
  tws_.send(msg::depth_l2(v, depth_id, 1, "NSDQ", 0, 1, "500.25", "200"));
  tws_.send(msg::depth_l2(v, depth_id, 0, "ARCA", 0, 0, "500.3", "100"));
  tws_.send(msg::all_last_trade(trades_id, 1755005405, "500.27", "150", "ARCA"));

  ASSERT_TRUE(rt::testing::eventually([&] {
    for (const auto& p : payloads("depth-update"))
      if (p["bids"].size() == 1 && p["asks"].size() == 1) return true;
    return false;
  }));
  nlohmann::json book;
  for (const auto& p : payloads("depth-update"))
    if (p["bids"].size() == 1 && p["asks"].size() == 1) book = p;
  EXPECT_EQ(book["bids"][0]["price"], 500.25);
  EXPECT_EQ(book["bids"][0]["total_size"], 500);
  EXPECT_EQ(book["asks"][0]["price"], 500.3);
  EXPECT_EQ(book["best_bid"], 500.25);
  EXPECT_EQ(book["best_ask"], 500.3);

  ASSERT_TRUE(wait_for_event("trades-batch"));
  const auto batch = payloads("trades-batch").front();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], (nlohmann::json{{"time", "09:30:05.000"}, {"price", 500.27}, {"size", 150.0}, {"exchange", "ARCA"}}));
  for (const auto& e : shell_->events()) {
    if (e.event == "depth-update" || e.event == "trades-batch") {
      EXPECT_EQ(e.targets, std::vector<std::string>{"main"});
    }
  }

  ASSERT_TRUE(wait_for_event("company-info"));
  EXPECT_EQ(payloads("company-info").front()["long_name"], "SPDR S&P 500 ETF TRUST");

  // Depth off and on again: a new depth request on the same connection feeds the window.
  ASSERT_TRUE(call("toggle_depth_off").ok);
  ASSERT_TRUE(call("toggle_depth_on").ok);
  auto again = tws_.wait_for_request(ids::kReqMktDepth, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[15], "30");
  EXPECT_EQ(tws_.connections(), 1);
  tws_.send(msg::depth_l2(v, *testing::tws_request_id(*again), 0, "IEX", 0, 1, "499.9", "700"));
  EXPECT_TRUE(rt::testing::eventually([&] {
    const auto all = payloads("depth-update");
    return !all.empty() && all.back()["bids"].size() == 1 && all.back()["bids"][0]["price"] == 499.9;
  }));
}

// TWS goes away, by closing the connection or by falling silent with it open: within seconds the
// window hears that the session is not connected and that it is reconnecting, and the book is
// emptied; once TWS takes the connection again the session says it is connected, and the book it
// shows is the one TWS sends anew.
TEST_F(TwsMarketDataSession, ALostTwsIsReportedWithinSecondsAndTheNewBookShownOnceBack) {
  const struct {
    const char* name;
    bool silent;
  } cases[] = {{"TWS drops the connection", false}, {"TWS goes silent, its socket open", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first_request = tws_.requests(ids::kReqMktDepth).size() + 1;
    const std::size_t start = shell_->events().size();
    const auto answer = call("connect_l2", {{"symbol", "SPY"}, {"depth", 10u}});
    ASSERT_TRUE(answer.ok) << answer.payload;
    client_ = *state_->direct_ibkr_client.lock_blocking();
    auto depth = tws_.wait_for_request(ids::kReqMktDepth, first_request);
    ASSERT_TRUE(depth);
    const int v = tws_.version();
    const auto id = *testing::tws_request_id(*depth);
    tws_.send(msg::depth_l2(v, id, 0, "ARCA", 0, 1, "500.25", "300"));
    tws_.send(msg::depth_l2(v, id, 0, "ARCA", 0, 0, "500.3", "100"));
    // This session's book: the one before showed the same.
    ASSERT_TRUE(book_shown(start, {500.25}, {500.3}));
    ASSERT_TRUE(status_sent(start, true, 10s));

    // Down: no client id is taken until it is back.
    const std::size_t before = shell_->events().size();
    tws_.update([&](testing::FakeTwsMarketScenario& s) {
      s.client_ids_in_use = {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109};
      s.refusal = testing::FakeIdRefusal::Close;
      s.silent = c.silent;
    });
    if (!c.silent) tws_.drop_connections();
    const auto down = std::chrono::steady_clock::now();
    ASSERT_TRUE(status_sent(before, false, 10s)) << "the loss was never reported";
    EXPECT_LT(std::chrono::steady_clock::now() - down, 6s);
    EXPECT_EQ(payloads("l2-connection-status", before).front(),
              (nlohmann::json{{"connected", false}, {"symbol", "SPY"}, {"protocol", "quic-tunnel"}, {"level", "l2"}}));
    // The status line follows the link status at once, but as an event of its own.
    EXPECT_TRUE(rt::testing::eventually([&] { return !payloads("depth-status", before).empty(); }));
    EXPECT_EQ(payloads("depth-status", before), std::vector<nlohmann::json>{"Market data connection lost, reconnecting..."});
    EXPECT_TRUE(book_shown(before, {}, {})) << "the book TWS took with it is not shown as live";

    // Back: connected again, and the book is TWS's new one.
    const std::size_t lost = shell_->events().size();
    tws_.update([](testing::FakeTwsMarketScenario& s) {
      s.client_ids_in_use.clear();
      s.silent = false;
    });
    auto again = tws_.wait_for_request(ids::kReqMktDepth, first_request + 1, 15s);
    ASSERT_TRUE(again) << "depth was not asked for again";
    EXPECT_FALSE(status_sent(before, true, 0s)) << "connected again before the depth is back";
    const auto again_id = *testing::tws_request_id(*again);
    tws_.send(msg::depth_l2(v, again_id, 0, "IEX", 0, 1, "499.9", "700"));
    tws_.send(msg::depth_l2(v, again_id, 1, "IEX", 0, 1, "499.8", "100"));
    ASSERT_TRUE(status_sent(before, true, 10s)) << "the return was never reported";
    EXPECT_TRUE(book_shown(lost, {499.9, 499.8}, {})) << "the new book was not shown";
    EXPECT_TRUE(rt::testing::eventually([&] { return !payloads("depth-status", lost).empty(); }));
    EXPECT_EQ(payloads("depth-status", lost), std::vector<nlohmann::json>{""}) << "the lost line is cleared";
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

// ---- TWS's own word on its data, through the real tunnel ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kOneSecond = 2s;  // the promise is one second; a sanitized build runs slower
#else
constexpr auto kOneSecond = 1s;
#endif

// The session reaches the fake TWS through the program's tunnel client and a tunnel server on
// loopback, as it reaches a real TWS.
class TwsThroughTheTunnel : public TwsMarketDataSession {
 protected:
  void SetUp() override {
    TwsMarketDataSession::SetUp();
    testing::FakeTunnelOptions options;
    options.api_key = "key-1";
    options.target = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), tws_.port());
    tunnel_ = std::make_unique<testing::FakeTunnelServer>(peer_.executor(), options);
    {
      auto cfg = state_->config.lock_blocking();
      cfg->l2.tunnel_quic_url = tunnel_->url();
    }
    install_feed_starters(std::nullopt);
  }

  std::size_t count(int msg_id) const { return tws_.requests(msg_id).size(); }
  std::int64_t id_of(int msg_id, std::size_t nth) const {
    auto r = tws_.wait_for_request(msg_id, nth, 10s);
    return r ? *testing::tws_request_id(*r) : -1;
  }
  std::vector<nlohmann::json> statuses(std::size_t from) const { return payloads("l2-connection-status", from); }
  bool said_connected(std::size_t from) const {
    for (const auto& p : statuses(from))
      if (p["connected"] == true) return true;
    return false;
  }
  // Every price of every "depth-update" from the `from`-th event on.
  std::set<double> prices_shown(std::size_t from) const {
    std::set<double> out;
    for (const auto& p : payloads("depth-update", from)) {
      for (const auto& l : p["bids"]) out.insert(l["price"].get<double>());
      for (const auto& l : p["asks"]) out.insert(l["price"].get<double>());
    }
    return out;
  }
  // The index of the first event from `from` on that is a status with this connected flag.
  std::optional<std::size_t> status_at(std::size_t from, bool connected) const {
    const auto all = shell_->events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].event == "l2-connection-status" && nlohmann::json::parse(all[i].payload)["connected"] == connected)
        return i;
    return std::nullopt;
  }

  // A depth session on SPY whose book TWS has filled: connected, with bid 500.25 and ask 500.3.
  void start_live_session() {
    const auto depth_before = count(ids::kReqMktDepth);
    const std::size_t from = shell_->events().size();
    const auto trades_before = count(ids::kReqTickByTick), data_before = count(ids::kReqMktData);
    const auto answer = call("connect_l2", {{"symbol", "SPY"}, {"depth", 10u}});
    ASSERT_TRUE(answer.ok) << answer.payload;
    client_ = *state_->direct_ibkr_client.lock_blocking();
    const auto id = id_of(ids::kReqMktDepth, depth_before + 1);
    ASSERT_GE(id, 0);
    EXPECT_FALSE(said_connected(from)) << "connected before TWS accepted the depth";
    const int v = tws_.version();
    tws_.send(msg::depth_l2(v, id, 0, "ARCA", 0, 1, "500.25", "300"));
    tws_.send(msg::depth_l2(v, id, 0, "ARCA", 0, 0, "500.3", "100"));
    ASSERT_TRUE(book_shown(from, {500.25}, {500.3}));
    ASSERT_TRUE(status_sent(from, true, 10s));
    ASSERT_TRUE(tws_.wait_for_request(ids::kReqTickByTick, trades_before + 1, 20s));
    ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktData, data_before + 1, 10s));
  }

  rt::Runtime peer_{2};
  std::unique_ptr<testing::FakeTunnelServer> tunnel_;
};

// TWS reports its own state with notices of id -1. A loss (its link to IB, 1100, or a market data
// farm, 2103) is shown at once as "not live" with the reason; a return with the data kept (1102,
// 2104) is live again without asking anything again; a return with the data lost (1101) empties
// the book, asks for depth, trades and market data again, and is live again only with TWS's new
// book.
TEST_F(TwsThroughTheTunnel, TwsNoticesDecideWhetherItsDataIsLive) {
  const struct {
    const char* name;
    int down;
    int up;
    bool data_lost;
  } cases[] = {
      // First: TWS paces tick-by-tick per instrument across connections, and this case waits for
      // the trades to be asked for again.
      {"TWS loses IB and gets it back with the data lost", 1100, 1101, true},
      {"TWS loses IB and gets it back with the data kept", 1100, 1102, false},
      {"a market data farm breaks and comes back", 2103, 2104, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_live_session();
    if (HasFatalFailure()) return;
    const auto depth_id = id_of(ids::kReqMktDepth, count(ids::kReqMktDepth));
    const auto depth_n = count(ids::kReqMktDepth), trades_n = count(ids::kReqTickByTick),
               data_n = count(ids::kReqMktData), cancels_n = count(ids::kCancelMktDepth);

    // Down: not live within a second, with TWS's reason on the status line.
    const std::size_t before = shell_->events().size();
    const auto sent = std::chrono::steady_clock::now();
    tws_.notice(c.down);
    ASSERT_TRUE(status_sent(before, false, 10s)) << "TWS's loss was never shown";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kOneSecond);
    EXPECT_EQ(statuses(before).front(),
              (nlohmann::json{{"connected", false}, {"symbol", "SPY"}, {"protocol", "quic-tunnel"}, {"level", "l2"}}));
    ASSERT_TRUE(rt::testing::eventually([&] { return !payloads("depth-status", before).empty(); }));
    const std::string line = payloads("depth-status", before).back().get<std::string>();
    EXPECT_TRUE(line.starts_with("TWS lost its market data connection (TWS error " + std::to_string(c.down)))
        << line;

    const std::size_t back = shell_->events().size();
    tws_.notice(c.up);
    if (!c.data_lost) {
      ASSERT_TRUE(status_sent(back, true, 10s)) << "TWS's return was never shown";
      EXPECT_EQ(payloads("depth-status", back), std::vector<nlohmann::json>{""}) << "the line is cleared";
      // Nothing is asked again: TWS kept it all. The next keep-alive has left after anything the
      // return could have sent.
      ASSERT_TRUE(tws_.wait_for_request(ids::kReqCurrentTime, count(ids::kReqCurrentTime) + 1, 10s));
      EXPECT_EQ(count(ids::kReqMktDepth), depth_n);
      EXPECT_EQ(count(ids::kReqTickByTick), trades_n);
      EXPECT_EQ(count(ids::kReqMktData), data_n);
      EXPECT_EQ(count(ids::kCancelMktDepth), cancels_n);
    } else {
      // Everything is asked for again; the data is not live before the new depth is there.
      const auto again = id_of(ids::kReqMktDepth, depth_n + 1);
      ASSERT_GE(again, 0) << "depth was not asked for again";
      EXPECT_NE(again, depth_id);
      ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktData, data_n + 1, 10s)) << "market data was not asked for again";
      EXPECT_FALSE(said_connected(back)) << "live before TWS sent the new book";
      EXPECT_TRUE(book_shown(back, {}, {})) << "the book of before the loss is emptied";
      const int v = tws_.version();
      const std::size_t fresh = shell_->events().size();
      tws_.send(msg::depth_l2(v, again, 0, "IEX", 0, 1, "499.9", "700"));
      tws_.send(msg::depth_l2(v, again, 0, "IEX", 0, 0, "500.1", "50"));
      ASSERT_TRUE(status_sent(fresh, true, 10s)) << "never live again";
      EXPECT_TRUE(book_shown(fresh, {499.9}, {500.1}));
      const auto live = status_at(fresh, true);
      ASSERT_TRUE(live);
      for (double p : prices_shown(*live)) EXPECT_TRUE(p == 499.9 || p == 500.1) << p << " is a level of before";
      // Trades come back too, at TWS's pace for tick-by-tick, which held nothing back.
      ASSERT_TRUE(tws_.wait_for_request(ids::kReqTickByTick, trades_n + 1, 25s)) << "trades were not asked again";
      const auto times = tws_.request_times(ids::kReqTickByTick);
      EXPECT_GE(times.back() - times[times.size() - 2], 15s);
    }
    EXPECT_EQ(tws_.most_open_lines(ids::kReqMktDepth), 1);
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

// TWS refuses the depth (too many depth lines, 309): the session is not live, says why in TWS's
// words, and asks again no sooner than five seconds later; live only once TWS sends the book.
TEST_F(TwsThroughTheTunnel, ARefusedDepthIsShownAsSuchAndAskedForAgainEveryFiveSeconds) {
  tws_.update([](testing::FakeTwsMarketScenario& s) {
    s.refuse[ids::kReqMktDepth] = {309, "Max number (3) of market depth requests has been reached"};
  });
  const auto answer = call("connect_l2", {{"symbol", "SPY"}, {"depth", 10u}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  client_ = *state_->direct_ibkr_client.lock_blocking();
  ASSERT_TRUE(status_sent(0, false, 10s));
  EXPECT_EQ(statuses(0).front(),
            (nlohmann::json{{"connected", false}, {"symbol", "SPY"}, {"protocol", "quic-tunnel"}, {"level", "l2"}}));
  ASSERT_TRUE(rt::testing::eventually([&] { return !payloads("depth-status").empty(); }));
  EXPECT_EQ(payloads("depth-status").back(),
            "TWS refused market depth: TWS error 309: Max number (3) of market depth requests has been reached");

  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktDepth, 3, 15s));
  const auto times = tws_.request_times(ids::kReqMktDepth);
  EXPECT_GE(times[1] - times[0], 5s);
  EXPECT_GE(times[2] - times[1], 5s);
  EXPECT_FALSE(said_connected(0)) << "connected over a book nobody fills";
  EXPECT_EQ(payloads("depth-status").size(), 1u) << "the same refusal is said once";

  // TWS takes the next request (the third, when it had not answered it yet): live once its rows
  // come.
  tws_.update([](testing::FakeTwsMarketScenario& s) { s.refuse.clear(); });
  ASSERT_TRUE(rt::testing::eventually([&] { return tws_.open_lines(ids::kReqMktDepth) == 1; }) ||
              tws_.wait_for_request(ids::kReqMktDepth, 4, 10s));
  ASSERT_TRUE(rt::testing::eventually([&] { return tws_.open_lines(ids::kReqMktDepth) == 1; }));
  const auto next = *testing::tws_request_id(tws_.requests(ids::kReqMktDepth).back());
  EXPECT_FALSE(said_connected(0));
  const std::size_t rows = shell_->events().size();
  tws_.send(msg::depth_l2(tws_.version(), next, 0, "ARCA", 0, 1, "500.25", "300"));
  ASSERT_TRUE(status_sent(rows, true, 10s));
  EXPECT_TRUE(book_shown(rows, {500.25}, {}));
  EXPECT_EQ(payloads("depth-status", rows), std::vector<nlohmann::json>{""});
}

// Depth switched off gives TWS's depth line back at once, with a cancel, on a symbol where nothing
// happens; switched on and off any number of times, at most one depth line is ever held.
TEST_F(TwsThroughTheTunnel, DepthTogglesHoldAtMostOneDepthLine) {
  const auto answer = call("connect_l2", {{"symbol", "SPY"}, {"depth", 10u}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  client_ = *state_->direct_ibkr_client.lock_blocking();
  for (std::size_t i = 1; i <= 20; ++i) {
    SCOPED_TRACE("toggle " + std::to_string(i));
    const auto id = id_of(ids::kReqMktDepth, i);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(call("toggle_depth_off").ok);
    const auto off = std::chrono::steady_clock::now();
    auto cancel = tws_.wait_for_request(ids::kCancelMktDepth, i, 10s);
    ASSERT_TRUE(cancel) << "no cancel for the line";
    EXPECT_LT(std::chrono::steady_clock::now() - off, kOneSecond);
    EXPECT_EQ(*testing::tws_request_id(*cancel), id);
    ASSERT_TRUE(call("toggle_depth_on").ok);
  }
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktDepth, 21, 10s));
  EXPECT_EQ(tws_.most_open_lines(ids::kReqMktDepth), 1);

  // As fast as the commands go: the lines still come one after the other.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(call("toggle_depth_off").ok);
    ASSERT_TRUE(call("toggle_depth_on").ok);
  }
  ASSERT_TRUE(call("toggle_depth_off").ok);
  // Toggles this fast may be merged; what reaches TWS ends with every line it was asked for cancelled.
  // (The count of open lines alone can be read before the fake has counted the last request.)
  EXPECT_TRUE(rt::testing::eventually([&] {
    return count(ids::kReqMktDepth) == count(ids::kCancelMktDepth) && tws_.open_lines(ids::kReqMktDepth) == 0;
  })) << count(ids::kReqMktDepth) << " lines asked for, " << count(ids::kCancelMktDepth) << " cancelled";
  EXPECT_EQ(tws_.most_open_lines(ids::kReqMktDepth), 1);
  EXPECT_EQ(tws_.requests(ids::kReqMktDepth).size(), count(ids::kReqMktDepth));
}

// TWS turns the program's client away (every client id it tries is in
// use) with words of its own, 200 KB with a terminal escape, a bell and a byte that is not UTF-8.
// The start fails and says why: the command's answer, which the window shows, must carry TWS's
// words cut and cleaned like every other peer text.
TEST_F(TwsMarketDataSession, TwsRefusingTheClientIsShownCutAndClean) {
  std::string text = "\x1b[2J\x07\rEVIL";
  text.append(200 * 1024, 'x');
  text[40] = '\xff';
  tws_.update([&](testing::FakeTwsMarketScenario& s) {
    for (int id = 0; id < 5000; ++id) s.client_ids_in_use.insert(id);
    s.id_refusal_text = text;
  });
  const auto answer = call("connect_l2", {{"symbol", "SPY"}, {"depth", 10u}});
  ASSERT_FALSE(answer.ok) << "started with every client id refused";
  const std::string& shown = answer.payload;
  SCOPED_TRACE("the start's answer (" + std::to_string(shown.size()) + " bytes): " + shown.substr(0, 200));
  testing::expect_quote_cut_and_clean(shown);
}
}  // namespace
}  // namespace corvex
