// The quic-tunnel source with the real tunnel on loopback: the session opens the local listener,
// the TWS feed (a stand-in that makes one TCP exchange) reaches the service through it, and the
// session's teardown closes it all.
#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "app/config/config_file.h"
#include "app/l2/l2_test_support.h"
#include "core/config/test_dirs.h"
#include "depthfeed/feed_config.h"
#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "testing/fake_tunnel.h"
#include "testing/fake_tws_market.h"
#include "testing/time_scale.h"
#include "testing/log_capture.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnelOptions;
using testing::FakeTunnelServer;
using testing::LogCapture;
using testing::LoopbackClient;
using testing::LoopbackEcho;
using testing_support::SessionFixture;

class TunnelSession : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    FakeTunnelOptions options;
    options.api_key = "key-1";  // the fixture's stored key
    options.target = service_.endpoint();
    fake_ = std::make_unique<FakeTunnelServer>(peer_.executor(), options);
    set_l2([&](L2Config& l2) {
      l2.protocol = "quic-tunnel";
      l2.tunnel_quic_url = fake_->url();
      l2.tunnel_ibkr_host = "gw:4002";
    });

    auto starters = feeds_.starters();
    starters.start_tunnel = default_feed_starters().start_tunnel;
    // The TWS client connects where the session points it and says hello, then the fake feed
    // takes over. The connection stays open, as a TWS client's would.
    auto fake_tws = starters.start_ibkr_feed;
    auto tws = tws_;
    starters.start_ibkr_feed = [fake_tws, tws](TwsFeedRequest request, ShutdownSignal shutdown)
        -> boost::asio::awaitable<std::expected<IbkrFeed, std::string>> {
      const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(request.host), request.port);
      auto hello = [tws, ep] {
        tws->client = std::make_unique<LoopbackClient>(ep);
        tws->client->send("API hello");
        tws->heard = tws->client->read(9);
      };
      co_await rt::spawn_blocking(std::move(hello));
      auto start = fake_tws(std::move(request), std::move(shutdown));
      co_return co_await std::move(start);
    };
    install_feed_starters(starters);
  }

  struct Tws {
    std::unique_ptr<LoopbackClient> client;
    std::string heard;
  };

  // Declared before the runtimes, so it outlives every task that logs into it.
  LogCapture log_{"vantor::tunnel_client"};
  rt::Runtime peer_{2};
  LoopbackEcho service_{peer_.executor()};
  std::unique_ptr<FakeTunnelServer> fake_;
  std::shared_ptr<Tws> tws_ = std::make_shared<Tws>();
};

TEST_F(TunnelSession, TwsTrafficCrossesTheTunnelUntilTheSessionEnds) {
  auto r = call("connect_l2", {{"symbol", "spy"}, {"depth", std::uint64_t{20}}});
  ASSERT_TRUE(r.ok) << r.payload;
  ASSERT_EQ(feeds_.tws_count(), 1u);
  const auto& request = feeds_.tws(0).request;
  EXPECT_EQ(request.host, "127.0.0.1");
  EXPECT_NE(request.port, 0);
  EXPECT_EQ(request.depth_rows, 20u);
  EXPECT_EQ(tws_->heard, "API hello");  // through the listener, the QUIC connection and back
  EXPECT_EQ(fake_->auth_lines(), std::vector<std::string>{R"({"action":"auth","api_key":"key-1"})"});
  EXPECT_EQ(fake_->service_lines(), std::vector<std::string>{R"({"service":"ibkr"})"});
  // The tunnel's server is remembered in the configuration folder.
  EXPECT_EQ(testing_support::read_text_file(*known_servers_path()),
            "127.0.0.1 " + std::to_string(fake_->port()) + " " + fake_->certificate_sha256() + "\n");

  ASSERT_TRUE(call("disconnect_l2").ok);
  EXPECT_TRUE(tws_->client->sees_end());  // the shared connection went with the session
  ASSERT_TRUE(rt::testing::eventually([&] { return fake_->closes().size() == 1; }));
  EXPECT_EQ(fake_->closes()[0].reason, "shutdown");
  EXPECT_FALSE(LoopbackClient(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(request.host),
                                                             request.port))
                   .connected());
  // The client leaves too; then nothing of the tunnel runs any more.
  tws_->client.reset();
  EXPECT_TRUE(log_.wait_for("debug Tunnel closed: "));
  EXPECT_TRUE(log_.wait_for("info Tunnel accept loop shutting down"));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("key-1"), std::string::npos) << l;
}

// A tunnel server that is not the one remembered is refused before the key or any TWS byte goes
// to it; TWS only sees its connection closed, so the session's failure gives the refusal.
TEST_F(TunnelSession, ARefusedTunnelServerIsTheReasonTheSessionStartGives) {
  const auto file = known_servers_path();
  ASSERT_TRUE(file);
  const std::string other = "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
  testing_support::write_text_file(*file, "127.0.0.1 " + std::to_string(fake_->port()) + " " + other + "\n");
  FeedStarters starters = *feed_starters();
  starters.start_ibkr_feed = [](TwsFeedRequest request,
                                ShutdownSignal) -> boost::asio::awaitable<std::expected<IbkrFeed, std::string>> {
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(request.host), request.port);
    auto hello = [ep] {
      LoopbackClient client(ep);
      client.send("API hello");
      return client.sees_end();
    };
    const bool closed = co_await rt::spawn_blocking(std::move(hello));
    co_return std::unexpected(std::string(closed ? "connection reset during the TWS handshake (early eof)" : "?"));
  };
  install_feed_starters(starters);

  auto r = call("connect_l2", {{"symbol", "spy"}, {"depth", std::uint64_t{20}}});
  ASSERT_FALSE(r.ok);
  const std::string refused = "IBKR connect via tunnel failed: Refused 127.0.0.1:" + std::to_string(fake_->port()) +
                              ": its certificate changed";
  EXPECT_NE(r.payload.find(refused), std::string::npos) << r.payload;
  EXPECT_NE(r.payload.find(file->string()), std::string::npos) << r.payload;
  EXPECT_TRUE(fake_->auth_lines().empty());
  EXPECT_EQ(fake_->connections(), 0u);
  EXPECT_EQ(service_.connections(), 0u);
}

// The tunnel's server refuses the key: the session start says so in those words, with the
// server's reason, after one login, not ten (TWS alone would take the closed connection for a
// client id in use and try the next ones).
TEST_F(TunnelSession, ARefusedKeyIsWhatTheSessionStartSaysAfterOneLogin) {
  LogCapture ibkr_log("vantor::ibkr");
  fake_->set_auth_reply(R"({"status":"error","message":"invalid api key"})");
  FeedStarters starters = *feed_starters();
  starters.start_ibkr_feed = default_feed_starters().start_ibkr_feed;
  install_feed_starters(starters);

  auto r = call("connect_l2", {{"symbol", "spy"}, {"depth", std::uint64_t{20}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "IBKR connect via tunnel failed: The tunnel server refused the API key: invalid api key");
  EXPECT_EQ(fake_->auth_lines().size(), 1u);
  EXPECT_EQ(ibkr_log.matching("Connecting to IBKR").size(), 1u);
  EXPECT_TRUE(ibkr_log.matching("in use").empty());
  EXPECT_EQ(service_.connections(), 0u);
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("key-1"), std::string::npos) << l;
}

// The tunnel's server comes back mid-session with another certificate: the trader reads the
// refusal in the depth status, in the words a new session's start gives for it, not only in the
// log; and TWS is not offered another client id for it.
TEST_F(TunnelSession, AServerRefusedMidSessionIsShownInTheDepthStatusAsAtTheStart) {
  testing::FakeTwsMarket tws;
  FakeTunnelOptions options;
  options.api_key = "key-1";
  options.target = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), tws.port());
  fake_ = std::make_unique<FakeTunnelServer>(peer_.executor(), options);
  set_l2([&](L2Config& l2) { l2.tunnel_quic_url = fake_->url(); });
  FeedStarters starters = *feed_starters();
  starters.start_ibkr_feed = default_feed_starters().start_ibkr_feed;
  install_feed_starters(starters);
  auto r = call("connect_l2", {{"symbol", "spy"}, {"depth", std::uint64_t{10}}});
  ASSERT_TRUE(r.ok) << r.payload;

  // Killed, and started again on its port with a certificate of its own.
  options.port = fake_->port();
  fake_->kill();
  fake_.reset();
  fake_ = std::make_unique<FakeTunnelServer>(peer_.executor(), options);
  const std::string refused = "Refused 127.0.0.1:" + std::to_string(options.port) + ": its certificate changed";
  auto refusal_shown = [&] {
    for (const auto& p : payloads("depth-status"))
      if (p.is_string() && p.get<std::string>().starts_with(refused)) return p.get<std::string>();
    return std::string();
  };
  std::string shown;
  corvex::testing::poll_until([&] { return !(shown = refusal_shown()).empty(); }, std::chrono::seconds(20),
                              std::chrono::milliseconds(100));
  ASSERT_FALSE(shown.empty()) << "depth-status never gave the refusal";
  EXPECT_EQ(fake_->connections(), 0u);
  EXPECT_TRUE(fake_->auth_lines().empty());
  EXPECT_EQ(tws.client_ids(), std::vector<int>{default_feed_config().ibkr_client_id});

  ASSERT_TRUE(call("disconnect_l2").ok);
  auto again = call("connect_l2", {{"symbol", "spy"}, {"depth", std::uint64_t{10}}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.payload, "IBKR connect via tunnel failed: " + shown);
}

}  // namespace
}  // namespace corvex
