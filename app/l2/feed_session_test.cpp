// A market-depth session on the market-data server with the program's own feed starts, against the
// fake server on loopback, once per transport: connect_l2 subscribes with the stored key, the
// server's levels and trades reach the main window as "depth-update" and "trades-batch", and
// disconnect_l2 ends the feed's connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/config/config_file.h"
#include "app/l2/l2_test_support.h"
#include "core/config/test_dirs.h"
#include "testing/fake_feed_server.h"
#include "testing/fake_quic_feed_server.h"
#include "testing/feed_msgpack.h"

namespace corvex {
namespace {

using testing_support::SessionFixture;
namespace fake = corvex::testing;

// The session fixture with this build's own starters in place of its fake ones.
class FeedSessions : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    install_feed_starters(std::nullopt);
  }

  // The newest "depth-update" whose book has the sizes asked for, or null when none came.
  nlohmann::json depth_update_with(std::size_t bids, std::size_t asks) {
    nlohmann::json found;
    rt::testing::eventually([&] {
      for (const auto& p : payloads("depth-update"))
        if (p["bids"].size() == bids && p["asks"].size() == asks) found = p;
      return !found.is_null();
    });
    return found;
  }
};

nlohmann::json level(double price, std::int64_t size, const char* exchange) {
  const nlohmann::json one = nlohmann::json::array({exchange, size});
  return {{"price", price}, {"total_size", size}, {"exchanges", nlohmann::json::array({one})}};
}

TEST_F(FeedSessions, ConnectL2StreamsTheServersBookAndTradesOverEitherTransport) {
  fake::FakeFeedServer ws;
  fake::FakeQuicFeedServer quic;
  const struct {
    const char* protocol;
    std::function<void(L2Config&)> point;                // the settings that lead to the fake
    std::function<std::vector<std::string>()> received;  // the control messages, in order
    std::vector<std::string> expected;
    std::function<void(std::string)> push;
    std::function<bool()> ended;  // the feed has closed its connection
  } cases[] = {
      {"ws",
       [&](L2Config& l2) { l2.remote = ws.url(); },
       [&] { return ws.messages(); },
       {R"({"action":"subscribe","symbol":"AAPL"})"},
       [&](std::string m) { ws.push(std::move(m)); },
       [&] { return ws.close_frames() == 1 && ws.open_connections() == 0; }},
      {"quic",
       [&](L2Config& l2) { l2.quic_url = quic.url(); },
       [&] { return quic.lines(); },
       {R"({"action":"auth","api_key":"key-1"})", R"({"action":"subscribe","symbol":"AAPL"})"},
       [&](std::string m) { quic.push(std::move(m), fake::FakeQuicFeedServer::Carrier::Stream); },
       [&] {
         auto info = quic.close_info(0);
         return info && info->application && info->code == 0 && info->reason == "shutdown";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    shell_->clear_events();
    set_l2([&](L2Config& l2) {
      l2.market_data_source = "ibkr";
      l2.protocol = c.protocol;
      l2.luld_enabled = false;
      c.point(l2);
    });
    auto r = call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}});
    ASSERT_TRUE(r.ok) << r.payload;
    // Not connected at the start, connected once the feed has subscribed.
    ASSERT_TRUE(wait_for_event("l2-connection-status", 2));
    EXPECT_EQ(payloads("l2-connection-status"),
              (std::vector<nlohmann::json>{
                  {{"connected", false}, {"symbol", "AAPL"}, {"protocol", c.protocol}, {"level", "l2"}},
                  {{"connected", true}, {"symbol", "AAPL"}, {"protocol", c.protocol}, {"level", "l2"}}}));
    ASSERT_TRUE(rt::testing::eventually([&] { return c.received().size() == c.expected.size(); }));
    EXPECT_EQ(c.received(), c.expected);
    if (std::string(c.protocol) == "ws") {
      EXPECT_EQ(ws.upgrades().at(0).target, "/api/ws/l2?api_key=key-1");
    }

    c.push(fake::snapshot_message(1, "AAPL", {{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, "NSDQ"}},
                                  {{0, "ask", 10.01, 300, "EDGX"}}));
    c.push(fake::trade_message(2, "AAPL", "09:30:00.123", 10.0, 50, "ARCA"));
    const nlohmann::json depth = depth_update_with(2, 1);
    ASSERT_FALSE(depth.is_null()) << "no depth-update with the server's book";
    EXPECT_EQ(depth["bids"], nlohmann::json::array({level(10.0, 100, "ARCA"), level(9.99, 200, "NSDQ")}));
    EXPECT_EQ(depth["asks"], nlohmann::json::array({level(10.01, 300, "EDGX")}));
    ASSERT_TRUE(wait_for_event("trades-batch"));
    EXPECT_EQ(
        payloads("trades-batch").at(0),
        nlohmann::json::array({{{"time", "09:30:00.123"}, {"price", 10.0}, {"size", 50.0}, {"exchange", "ARCA"}}}));

    ASSERT_TRUE(call("disconnect_l2").ok);
    EXPECT_TRUE(rt::testing::eventually(c.ended)) << "the feed let go of its connection";
  }
}

// The QUIC feed remembers its server in the configuration folder, and a server that is not the
// one remembered is refused: the trader sees why on the status line, and the server gets nothing.
TEST_F(FeedSessions, TheQuicServerIsCheckedAgainstTheServersRememberedInTheConfigurationFolder) {
  fake::FakeQuicFeedServer quic;
  const auto file = known_servers_path();
  ASSERT_TRUE(file);
  set_l2([&](L2Config& l2) {
    l2.market_data_source = "ibkr";
    l2.protocol = "quic";
    l2.quic_url = quic.url();
  });
  const std::string server = "127.0.0.1 " + std::to_string(quic.port());
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ASSERT_TRUE(rt::testing::eventually([&] { return quic.lines().size() == 2; }));
  EXPECT_EQ(testing_support::read_text_file(*file), server + " " + quic.certificate_sha256() + "\n");
  ASSERT_TRUE(call("disconnect_l2").ok);

  const std::string other = "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
  testing_support::write_text_file(*file, server + " " + other + "\n");
  shell_->clear_events();
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ASSERT_TRUE(wait_for_event("depth-status"));
  const std::string status = payloads("depth-status").at(0).get<std::string>();
  EXPECT_TRUE(status.starts_with("Refused 127.0.0.1:" + std::to_string(quic.port()) + ": ")) << status;
  EXPECT_NE(status.find("SHA-256 " + quic.certificate_sha256()), std::string::npos) << status;
  EXPECT_NE(status.find(file->string()), std::string::npos) << status;
  EXPECT_EQ(quic.lines().size(), 2u) << "the key went to a server that was refused";
  ASSERT_TRUE(call("disconnect_l2").ok);
}

}  // namespace
}  // namespace corvex
