// The depth key on a session that runs on the broker's own stream.
// Switched off and on again, the session must go on saying why it is not live: a broker that is
// not connected, or one whose connection gives no depth of its own, never turns into "Waiting for
// the broker's market data..." (a wait that cannot end), and a refusal is asked again no sooner
// than its pause, however often the key is pressed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/l2/broker_source.h"
#include "app/l2/l2_test_support.h"

namespace corvex {
namespace {

using testing_support::SessionFixture;

class BrokerDepthKey : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    set_l2([](L2Config& l2) { l2.market_data_source = "broker"; });
  }
  std::string last_status() const {
    const auto all = payloads("depth-status");
    return all.empty() ? "<none>" : all.back().get<std::string>();
  }
  std::size_t depth_asks() const {
    std::size_t n = 0;
    for (const auto& c : broker_->calls())
      if (c == "depth +[AAPL] -[]") ++n;
    return n;
  }
};

struct Case {
  const char* name;
  const char* broker_name;  // "" : no broker connected
  const char* says;         // what the session says before the key, and must still say after it
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BrokerDepthKeyCases : public BrokerDepthKey, public ::testing::WithParamInterface<Case> {};

TEST_P(BrokerDepthKeyCases, DepthOffThenOnKeepsSayingWhyTheSessionIsNotLive) {
  const Case c = GetParam();
  if (*c.broker_name != '\0') {
    broker_->name = c.broker_name;
    connect_broker();
  }
  auto opened = call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}});
  ASSERT_TRUE(opened.ok) << opened.payload;
  ASSERT_EQ(last_status(), c.says) << "before the key";
  auto off = call("toggle_depth_off");
  EXPECT_EQ(last_status(), c.says) << "after depth off (answer: " << off.payload << ")";
  auto on = call("toggle_depth_on");
  // Either the key says why it cannot bring depth, or the session goes on saying why it is not live.
  if (on.ok) {
    EXPECT_EQ(last_status(), c.says) << "after depth on";
  } else {
    EXPECT_THAT(on.payload, ::testing::HasSubstr("depth")) << on.payload;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BrokerDepthKeyCases,
    ::testing::Values(Case{"NoBroker", "", kBrokerNotConnectedText},
                      Case{"IbkrConnectionGivesNoDepth", "ibkr", kBrokerNoDepthText}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The broker refuses the depth; the trader presses the depth key off and on three times at once.
// The platform is asked again at most once per pause.
TEST_F(BrokerDepthKey, ARefusedDepthIsNotAskedAgainFasterByTheKey) {
  broker_->fail_depth(testing_support::RecordingBroker::Failure::Refuse);
  connect_broker();
  auto opened = call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}});
  ASSERT_TRUE(opened.ok) << opened.payload;
  ASSERT_THAT(last_status(), ::testing::HasSubstr(kBrokerDepthRefusedText));
  const auto before = depth_asks();
  for (int i = 0; i < 3; ++i) {
    (void)call("toggle_depth_off");
    (void)call("toggle_depth_on");
  }
  EXPECT_EQ(depth_asks(), before) << "asked again within the pause: " << ::testing::PrintToString(broker_->calls());
  EXPECT_THAT(last_status(), ::testing::HasSubstr(kBrokerDepthRefusedText)) << "the refusal is no longer shown";
}


// The market-data settings saved while a session runs, with a value the
// new session cannot start on. The old session is stopped: the windows must be told, or they go on
// showing it connected and live.
// A session on settings of a QUIC feed with every endpoint named, its market data from `source`.
class QuicSettings : public testing_support::SessionFixture {
 protected:
  void use_quic_settings(const char* source) {
    set_l2([source](L2Config& l2) {
      l2.protocol = "quic";
      l2.remote = "wss://feed.test/ws";
      l2.quic_url = "quic://feed.test:4433";
      l2.tunnel_quic_url = "quic://tunnel.test:4433";
      l2.tunnel_ibkr_host = "gw:4002";
      l2.market_data_source = source;
    });
  }
};

class L2SettingsRestart : public QuicSettings {};

TEST_F(L2SettingsRestart, ARestartThatFailsTellsTheWindowsTheSessionIsDown) {
  use_quic_settings("ibkr");
  ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok);
  // Live: its first depth came.
  ASSERT_TRUE(feeds_.feed(0).senders.depth.send(testing_support::screened(DepthRow{.exchange = "ARCA", .price = 1.5, .size = 100})));
  ASSERT_TRUE(wait_for_event("depth-update"));
  const std::size_t before = shell_->events().size();
  auto failed = call("save_l2_settings", {{"remote", "wss://feed.test/ws"},
                                          {"apiKey", ""},
                                          {"protocol", "quic-tunnel"},
                                          {"quicUrl", "quic://feed.test:4433"},
                                          {"tunnelQuicUrl", "quic://tunnel.test:4433"},
                                          {"tunnelIbkrHost", "gw:4002"},
                                          {"brokerTunnel", false},
                                          {"luldEnabled", false},
                                          {"marketDataSource", "ibkr"}});
  ASSERT_FALSE(failed.ok) << failed.payload;
  ASSERT_FALSE(*state_->l2_connected.lock_blocking()) << "the session still runs";
  // As a start that fails says it (disconnected, no protocol), so the windows stop showing the
  // stopped session's book and status as its own.
  std::string told;
  bool said_down = false;
  const auto events = shell_->events();
  for (std::size_t i = before; i < events.size(); ++i) {
    const auto& e = events[i];
    told += e.event + " " + e.payload + "\n";
    if (e.event == "l2-connection-status" && nlohmann::json::parse(e.payload).value("protocol", nlohmann::json()).is_null())
      said_down = true;
  }
  EXPECT_TRUE(said_down) << "the windows were never told the session stopped; told after the failed restart:\n" << told;
}

// Depth switched off on a session on the broker's stream before it was live, then the broker's
// first quote makes it live; and a top-of-book session. The windows set their depth level from
// every connected status: neither may be announced with depth.
TEST_F(BrokerDepthKey, ASessionWithoutDepthOnTheBrokersStreamIsNotAnnouncedWithDepth) {
  set_l2([](L2Config& l2) { l2.market_data_source = "broker"; });
  connect_broker();
  // Each path to a session without depth on the broker's stream: depth switched off before the
  // session was live, and a top-of-book session.
  const std::pair<const char*, std::function<bool()>> paths[] = {
      {"depth key off", [this] {
         return call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok && call("toggle_depth_off").ok;
       }},
      {"top-of-book session", [this] { return call("connect_l1", {{"symbol", "MSFT"}}).ok; }},
  };
  for (const auto& [name, open] : paths) {
    ASSERT_TRUE(open()) << name;
    const std::size_t before = shell_->events().size();
    std::atomic<bool> stop{false};
    ASSERT_TRUE(broker_quote_arrived_blocking(CommandContext{state_, app_}, stop)) << name;
    std::string told;
    std::string level_said = "<no connected status>";
    const auto events = shell_->events();
    for (std::size_t i = before; i < events.size(); ++i) {
      told += events[i].event + " " + events[i].payload + "\n";
      if (events[i].event != "l2-connection-status") continue;
      const auto p = nlohmann::json::parse(events[i].payload);
      if (p.value("connected", false)) level_said = p.value("level", "<none>");
    }
    EXPECT_NE(level_said, "l2") << name << ": no depth, yet the session was announced with depth; told:\n" << told;
  }
}

class BrokerRefusalPause : public QuicSettings {
 protected:
  void SetUp() override {
    QuicSettings::SetUp();
    use_quic_settings("broker");
  }
  std::size_t depth_asks() const {
    std::size_t n = 0;
    for (const auto& c : broker_->calls())
      if (c.starts_with("depth +[AAPL]")) ++n;
    return n;
  }
  std::string last_status() const {
    const auto all = payloads("depth-status");
    return all.empty() ? "<none>" : all.back().get<std::string>();
  }
};

struct Press {
  const char* name;
  std::function<testing_support::Answer(int)> press;
};

// A refused broker depth is asked again at most once a pause, whatever restarts the session: the
// depth spinner, a market-data settings save, the symbol entered again after another.
TEST_F(BrokerRefusalPause, NoRestartAsksARefusedDepthAgainWithinItsPause) {
  broker_->fail_depth(testing_support::RecordingBroker::Failure::Refuse);
  connect_broker();
  ASSERT_TRUE(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}}).ok);
  ASSERT_THAT(last_status(), ::testing::HasSubstr(kBrokerDepthRefusedText));
  const Press presses[] = {
      {"depth spinner", [this](int i) { return call("set_l2_depth", {{"depth", 11u + i}}); }},
      {"settings save", [this](int i) {
         return call("save_l2_settings", {{"remote", "wss://feed.test/ws"},
                                            {"apiKey", ""},
                                            {"protocol", "quic"},
                                            {"quicUrl", "quic://feed.test:4433"},
                                            {"tunnelQuicUrl", "quic://tunnel.test:4433"},
                                            {"tunnelIbkrHost", "gw:4002"},
                                            {"brokerTunnel", false},
                                            {"luldEnabled", i % 2 == 0},
                                            {"marketDataSource", "broker"}});
       }},
      // A glance at another symbol and straight back: the refusal was the platform's answer for
      // this symbol, and the platform is not asked for it again within its pause.
      {"another symbol and back", [this](int) {
         (void)call("connect_l2", {{"symbol", "MSFT"}, {"depth", 10u}});
         return call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10u}});
       }},
  };
  for (const auto& p : presses) {
    const std::size_t before = depth_asks();
    for (int i = 0; i < 3; ++i) (void)p.press(i);
    EXPECT_EQ(depth_asks(), before) << p.name << ": the platform was asked again within the refusal's pause: "
                                    << ::testing::PrintToString(broker_->calls());
    EXPECT_THAT(last_status(), ::testing::HasSubstr(kBrokerDepthRefusedText))
        << p.name << ": the refusal is no longer shown";
    // The refusal was of the depth: the restarted session's prints are asked for all the same.
    std::string prints = "<never>";
    for (const auto& c : broker_->calls())
      if (c.starts_with("tas ") && c.find("AAPL") != std::string::npos) prints = c;
    EXPECT_EQ(prints, "tas +[AAPL] -[]") << p.name << ": the symbol's prints were left unsubscribed";
  }
}

}  // namespace
}  // namespace corvex
