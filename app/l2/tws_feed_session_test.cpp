// A market-depth session on TWS market data, through the program's own feed starters: the tunnel
// is stood in for by its local end (the fake TWS's address), everything after it is real.
#include <chrono>
#include <functional>
#include <memory>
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
#include "runtime/test_support.h"
#include "testing/fake_tws_market.h"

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
    const auto answer = call("connect_l2", {{"symbol", "SPY"}, {"depth", 10u}});
    ASSERT_TRUE(answer.ok) << answer.payload;
    client_ = *state_->direct_ibkr_client.lock_blocking();
    auto depth = tws_.wait_for_request(ids::kReqMktDepth, first_request);
    ASSERT_TRUE(depth);
    const int v = tws_.version();
    const auto id = *testing::tws_request_id(*depth);
    tws_.send(msg::depth_l2(v, id, 0, "ARCA", 0, 1, "500.25", "300"));
    tws_.send(msg::depth_l2(v, id, 0, "ARCA", 0, 0, "500.3", "100"));
    ASSERT_TRUE(book_shown(0, {500.25}, {500.3}));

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
    ASSERT_TRUE(status_sent(before, true, 10s)) << "the return was never reported";
    const auto again_id = *testing::tws_request_id(*again);
    tws_.send(msg::depth_l2(v, again_id, 0, "IEX", 0, 1, "499.9", "700"));
    tws_.send(msg::depth_l2(v, again_id, 1, "IEX", 0, 1, "499.8", "100"));
    EXPECT_TRUE(book_shown(lost, {499.9, 499.8}, {})) << "the new book was not shown";
    EXPECT_TRUE(rt::testing::eventually([&] { return !payloads("depth-status", lost).empty(); }));
    EXPECT_EQ(payloads("depth-status", lost), std::vector<nlohmann::json>{""}) << "the lost line is cleared";
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

}  // namespace
}  // namespace corvex
