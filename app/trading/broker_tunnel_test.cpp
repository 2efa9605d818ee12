// connect_broker with the broker tunnel, against the real tunnel on loopback: the back end is
// handed the tunnel's local address and reaches the service through it; disconnecting stops it.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing/app_fixture.h"
#include "app/testing/recording_broker.h"
#include "app/trading/backend.h"
#include "core/broker/event_channel.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/fake_tunnel.h"
#include "testing/log_capture.h"
#include "testing/shown_text.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using rt::testing::eventually;
using testing::FakeTunnelOptions;
using testing::FakeTunnelServer;
using testing::LogCapture;
using testing::LoopbackClient;
using testing::LoopbackEcho;

constexpr auto kKey = "l2-key-77";

// What the back end saw at each connect, and the TCP connections it holds open.
struct BackEnd {
  std::mutex m;
  std::vector<std::string> gateways;
  std::vector<std::string> heard;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  bool refuse = false;
  // After the greeting it sends its API start and waits for the end of its connection, as a TWS
  // client does that TWS (or the tunnel) drops, and notes whether the tunnel says it was the one.
  bool start_api = false;
  std::vector<bool> transport_failed;
};

std::optional<tcp::endpoint> loopback_endpoint(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || address.substr(0, colon) != "127.0.0.1") return std::nullopt;
  return tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                       static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
}

class BrokerTunnel : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    idle_holders_ = state_.use_count();
    FakeTunnelOptions options;
    options.api_key = kKey;
    options.target = service_.endpoint();
    fake_ = std::make_unique<FakeTunnelServer>(peer_.executor(), options);
    store_->put_raw("corvex2-l2", "api-key", kKey);
    {
      auto cfg = state_->config.lock_blocking();
      cfg->broker.broker_type = BrokerType::Ibkr;
      cfg->broker.gateway_address = "gw.example:4002";
      cfg->l2.broker_tunnel = true;
      cfg->l2.tunnel_quic_url = fake_->url();
    }
    // A TWS back end in miniature: it connects to the gateway it is given, when that is the
    // tunnel's loopback address, and exchanges one greeting with the service behind it.
    install_backend_connector([back = back_](const Config& config, const TransportFailed& transport_failed)
                                  -> BrokerResult<ConnectedBroker> {
      const std::string gateway = config.broker.gateway_address.value_or("");
      std::string heard;
      std::unique_ptr<LoopbackClient> client;
      bool start_api = false;
      {
        std::lock_guard lock(back->m);
        start_api = back->start_api;
      }
      if (auto ep = loopback_endpoint(gateway)) {
        client = std::make_unique<LoopbackClient>(*ep);
        client->send("API");
        heard = client->read(3);
        if (start_api) {
          client->send("START");
          (void)client->sees_end(300ms);
        }
      }
      std::lock_guard lock(back->m);
      back->transport_failed.push_back(transport_failed && transport_failed());
      back->gateways.push_back(gateway);
      back->heard.push_back(heard);
      if (client) back->clients.push_back(std::move(client));
      if (back->refuse) return std::unexpected(CoreError::config("no TWS"));
      ConnectedBroker c;
      c.broker = std::make_shared<testing_support::RecordingBroker>();
      c.start_events = [] {
        auto [tx, rx] = new_event_channel();
        return EventStream{std::move(rx), {}};  // no events: the stream ends at once
      };
      return c;
    });
  }
  void TearDown() override {
    (void)call("disconnect_broker");
    {
      std::lock_guard lock(back_->m);
      back_->clients.clear();
    }
    corvex::testing::poll_until([&] { return state_.use_count() <= idle_holders_; }, 5s, 10ms);
    EXPECT_EQ(state_.use_count(), idle_holders_) << "something still runs on the application state";
    // Every tunnel started has ended, and so has every session on it.
    EXPECT_TRUE(tunnel_log_.wait_for("info Tunnel accept loop shutting down",
                                     tunnel_log_.matching("info Tunnel listener bound").size()));
    EXPECT_TRUE(tunnel_log_.wait_for("debug Tunnel closed: ", tunnel_log_.matching("debug Tunnel established").size()));
    for (const auto& l : tunnel_log_.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    install_backend_connector(nullptr);
    AppFixture::TearDown();
  }

  std::vector<std::string> gateways() {
    std::lock_guard lock(back_->m);
    return back_->gateways;
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(back_->m);
    return back_->heard;
  }
  LoopbackClient& client(std::size_t i) {
    std::lock_guard lock(back_->m);
    return *back_->clients.at(i);
  }

  // Declared before the runtime, so they outlive every task that logs into them.
  LogCapture tunnel_log_{"vantor::tunnel_client"};
  LogCapture trading_log_{"corvex2::trading_cmds"};
  rt::Runtime peer_{2};
  LoopbackEcho service_{peer_.executor()};
  std::unique_ptr<FakeTunnelServer> fake_;
  std::shared_ptr<BackEnd> back_ = std::make_shared<BackEnd>();
  long idle_holders_ = 0;
};

TEST_F(BrokerTunnel, TheBackEndReachesTwsThroughTheTunnelUntilDisconnect) {
  auto r = call("connect_broker");
  ASSERT_TRUE(r.ok) << r.payload;
  ASSERT_EQ(gateways().size(), 1u);
  const auto local = loopback_endpoint(gateways()[0]);
  ASSERT_TRUE(local) << gateways()[0];  // the tunnel's address, not the configured gateway
  EXPECT_NE(local->port(), 0);
  EXPECT_EQ(heard()[0], "API");
  EXPECT_EQ(trading_log_.matching("info Broker tunnel started on ").at(0),
            "info Broker tunnel started on " + gateways()[0] + " -> " + fake_->url());
  EXPECT_EQ(fake_->auth_lines(), std::vector<std::string>{std::string(R"({"action":"auth","api_key":")") + kKey + "\"}"});
  EXPECT_EQ(fake_->service_lines(), std::vector<std::string>{R"({"service":"ibkr"})"});

  ASSERT_TRUE(call("disconnect_broker").ok);
  EXPECT_TRUE(client(0).sees_end());
  ASSERT_TRUE(eventually([&] { return fake_->closes().size() == 1; }));
  EXPECT_EQ(fake_->closes()[0].reason, "shutdown");
  EXPECT_FALSE(LoopbackClient(*local).connected());
}

TEST_F(BrokerTunnel, OnlyAnIbkrConnectionWithTheSettingOnUsesATunnel) {
  struct Case {
    const char* what;
    BrokerType type;
    bool broker_tunnel;
    bool key_stored;
    std::string answer;   // "null" or the error
    bool backend_called;  // with the configured gateway
  };
  const Case cases[] = {
      {"no key", BrokerType::Ibkr, true, false, "API key required for broker tunnel", false},
      {"DXtrade ignores the setting", BrokerType::DxTrade, true, true, "null", true},
      {"setting off", BrokerType::Ibkr, false, true, "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto cfg = state_->config.lock_blocking();
      cfg->broker.broker_type = c.type;
      cfg->l2.broker_tunnel = c.broker_tunnel;
    }
    if (!c.key_stored) install_credential_store(std::make_shared<MemoryCredentialStore>());
    const auto before = gateways().size();
    EXPECT_EQ(call("connect_broker").payload, c.answer);
    if (c.backend_called) {
      ASSERT_EQ(gateways().size(), before + 1);
      EXPECT_EQ(gateways().back(), "gw.example:4002");
    } else {
      EXPECT_EQ(gateways().size(), before);
    }
    ASSERT_TRUE(call("disconnect_broker").ok);
    install_credential_store(store_);
  }
  EXPECT_TRUE(tunnel_log_.matching("Tunnel listener bound").empty());
  EXPECT_EQ(fake_->connections(), 0u);
}

// Connecting again while connected replaces the tunnel: the old one stops with the old
// connection, the new one carries the new back end. A refused back end leaves its tunnel for the
// next disconnect to stop.
TEST_F(BrokerTunnel, EachConnectHasATunnelOfItsOwn) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_EQ(gateways().size(), 2u);
  EXPECT_NE(gateways()[0], gateways()[1]);
  EXPECT_EQ(heard(), (std::vector<std::string>{"API", "API"}));
  EXPECT_TRUE(client(0).sees_end());
  ASSERT_TRUE(eventually([&] { return fake_->closes().size() == 1; }));
  EXPECT_EQ(client(1).read(1, 100ms), "");  // still open: the new tunnel runs
  EXPECT_FALSE(client(1).sees_end(100ms));

  {
    std::lock_guard lock(back_->m);
    back_->refuse = true;
  }
  EXPECT_EQ(call("connect_broker").payload, "Connection failed: config error: no TWS");
  ASSERT_EQ(gateways().size(), 3u);
  EXPECT_EQ(heard()[2], "API");
  EXPECT_TRUE(client(1).sees_end());  // the connection before was closed first
  EXPECT_FALSE(client(2).sees_end(100ms));
  ASSERT_TRUE(call("disconnect_broker").ok);
  EXPECT_TRUE(client(2).sees_end());
  ASSERT_TRUE(eventually([&] { return fake_->closes().size() == 3; }));
}

// Behind the tunnel a back end only sees its connection closed when the tunnel could not carry
// it; the trader is told the tunnel's reason instead. A back end that failed on its own, behind a
// tunnel that carried it, keeps its own.
TEST_F(BrokerTunnel, AConnectTheTunnelCouldNotCarryFailsWithTheTunnelsReason) {
  struct Case {
    const char* what;
    std::function<void(FakeTunnelServer&)> fault;
    std::string answer;  // the start of the connect's failure
  };
  const Case cases[] = {
      {"the key is refused",
       [](FakeTunnelServer& f) { f.set_auth_reply(R"({"status":"error","message":"invalid api key"})"); },
       "Connection failed: The tunnel server refused the API key: invalid api key"},
      {"the service stream is reset", [](FakeTunnelServer& f) { f.set_reset_service_streams(true); },
       "Connection failed: Broker tunnel failed: read_line failed: "},
      {"the tunnel carries the connection", [](FakeTunnelServer&) {}, "Connection failed: config error: no TWS"},
  };
  {
    std::lock_guard lock(back_->m);
    back_->refuse = true;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault(*fake_);
    const auto r = call("connect_broker");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.payload.starts_with(c.answer)) << r.payload;
    ASSERT_TRUE(call("disconnect_broker").ok);
    fake_->set_auth_reply(std::nullopt);
    fake_->set_reset_service_streams(false);
  }
}

// A tunnel that loses its connection after TWS's first answer ends the TWS client's connection as
// TWS refusing its client id would: the back end is told that it was the tunnel, and the trader is
// given the tunnel's reason.
TEST_F(BrokerTunnel, TheBackEndIsToldWhenTheTunnelLostItsConnection) {
  {
    std::lock_guard lock(back_->m);
    back_->refuse = true;
    back_->start_api = true;
  }
  auto carried = call("connect_broker");
  EXPECT_EQ(carried.payload, "Connection failed: config error: no TWS");
  fake_->set_fail_after_service_answer(true);
  auto lost = call("connect_broker");
  EXPECT_TRUE(lost.payload.starts_with("Connection failed: Broker tunnel failed: ")) << lost.payload;
  EXPECT_EQ(heard(), (std::vector<std::string>{"API", "API"}));
  std::lock_guard lock(back_->m);
  EXPECT_EQ(back_->transport_failed, (std::vector<bool>{false, true}));
}

// The tunnel's server reads the key, then closes its connection (code 0,
// no refusal) before it answers, with a reason phrase of its own holding a terminal escape, a bell,
// a newline, a byte that is not UTF-8 and 800 characters. The connect fails with the tunnel's
// reason: the server's words in it must be cut and cleaned.
TEST_F(BrokerTunnel, ATunnelClosedBeforeItsLoginAnswerFailsTheConnectCutAndClean) {
  {
    std::lock_guard lock(back_->m);
    back_->refuse = true;
  }
  fake_->set_silent_replies(true);
  std::string reason = "\x1b[2J\x07\nEVIL\xff";
  reason.append(800, 'x');
  std::thread closer([&] {
    if (eventually([&] { return !fake_->auth_lines().empty(); })) fake_->close_connections(0, reason);
  });
  const auto r = call("connect_broker");
  closer.join();
  ASSERT_FALSE(r.ok) << r.payload;
  SCOPED_TRACE("the connect's answer (" + std::to_string(r.payload.size()) + " bytes)");
  testing::expect_quote_cut_and_clean(r.payload);
}
}  // namespace
}  // namespace corvex
