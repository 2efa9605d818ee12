#include "app/l2/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/l2/broker_source.h"
#include "app/l2/l2_test_support.h"
#include "app/state/shared_app_state.h"
#include "core/credentials/broker_credentials.h"
#include "depthfeed/order_book.h"
#include "depthfeed/screened_for_test.h"
#include "testing/log_capture.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::Answer;
using testing_support::FakeFeeds;
using testing_support::SessionFixture;

// Every feed reports its link, which a task of its own watches.
const std::vector<std::string> kAllTasks = {"depth",        "trades", "rt_volume", "company_info",
                                            "depth_status", "luld",   "link"};
const std::vector<std::string> kTopOfBookTasks = {"trades", "rt_volume", "company_info", "depth_status", "luld", "link"};

nlohmann::json connected(const char* symbol, const char* protocol, const char* level) {
  return {{"connected", true}, {"symbol", symbol}, {"protocol", protocol}, {"level", level}};
}
// A feed's start: the session runs, and is not connected until the feed says it has subscribed.
nlohmann::json starting(const char* symbol, const char* protocol, const char* level) {
  return {{"connected", false}, {"symbol", symbol}, {"protocol", protocol}, {"level", level}};
}
nlohmann::json disconnected(const char* symbol) {
  return {{"connected", false}, {"symbol", symbol}, {"protocol", nullptr}};
}
// A start that failed: no session runs for the symbol, on no protocol at no level.
nlohmann::json start_failed(const char* symbol) {
  return {{"connected", false}, {"symbol", symbol}, {"protocol", nullptr}, {"level", nullptr}};
}

// Every one of the feed's channels has lost its reader: the session's tasks are all gone.
bool all_readers_gone(FakeFeeds::Feed& feed) {
  const auto& s = feed.senders;
  return s.depth.is_closed() && s.trade.is_closed() && s.rt_volume.is_closed() && s.contract_info.is_closed() &&
         s.depth_status.is_closed() && s.luld.is_closed();
}

TEST(SessionSlots, AtStartNothingRunsAndTheDepthIsTheConfiguredOne) {
  Corvex2Config config;
  config.l2.depth = 25;
  auto state = make_shared_app_state(config);
  EXPECT_EQ(*state->current_depth.lock_blocking(), 25u);
  EXPECT_FALSE(state->active_symbol.lock_blocking()->has_value());
  EXPECT_FALSE(*state->l2_connected.lock_blocking());
  EXPECT_FALSE(*state->luld_connected.lock_blocking());
  EXPECT_FALSE(state->depth_dirty.load());
  EXPECT_FALSE(state->company_info.lock_blocking()->has_value());
  for (auto* slot : {&state->depth_task, &state->trades_task, &state->rt_volume_task, &state->company_info_task,
                     &state->depth_status_task, &state->luld_task})
    EXPECT_FALSE(slot->lock_blocking()->has_value());
  EXPECT_FALSE(state->shutdown_tx.lock_blocking()->has_value());
  EXPECT_FALSE(state->luld_shutdown_tx.lock_blocking()->has_value());
  EXPECT_FALSE(state->depth_cmd_tx.lock_blocking()->has_value());
  EXPECT_FALSE(*state->direct_ibkr_client.lock_blocking());
  for (auto* figure : {&state->session_volume, &state->session_vwap, &state->trade_notional, &state->trade_volume})
    EXPECT_EQ(*figure->lock_blocking(), 0.0);
  EXPECT_EQ(state->order_book.lock_blocking()->symbol, "");
  EXPECT_EQ(state->order_book.lock_blocking()->update_count, 0u);
  // The value is taken once: a later change of the configuration leaves it.
  state->config.lock_blocking()->l2.depth = 12;
  EXPECT_EQ(*state->current_depth.lock_blocking(), 25u);

  // A file may hold any number; a session shows 10 to 30 levels.
  for (auto [configured, kept] : {std::pair<std::uint64_t, std::uint64_t>{0, 10}, {9, 10}, {31, 30}, {1u << 20, 30}}) {
    config.l2.depth = configured;
    EXPECT_EQ(*make_shared_app_state(config)->current_depth.lock_blocking(), kept) << configured;
  }
}

class Sessions : public SessionFixture {
 protected:
  void use(const std::string& protocol) {
    set_l2([&](L2Config& l2) {
      l2.protocol = protocol;
      l2.remote = "wss://feed.test/ws";
      l2.quic_url = "quic://feed.test:4433";
      l2.tunnel_quic_url = "quic://tunnel.test:4433";
      l2.tunnel_ibkr_host = "gw:4002";
      l2.market_data_source = "ibkr";
    });
  }
  Answer open(const std::string& symbol, std::uint64_t depth = 10) {
    return call("connect_l2", {{"symbol", symbol}, {"depth", depth}});
  }
  nlohmann::json save_args(const std::string& protocol, const std::string& key = "key-1",
                           const std::string& source = "ibkr") {
    return {{"remote", "wss://feed.test/ws"},
            {"apiKey", key},
            {"protocol", protocol},
            {"quicUrl", "quic://feed.test:4433"},
            {"tunnelQuicUrl", "quic://tunnel.test:4433"},
            {"tunnelIbkrHost", "gw:4002"},
            {"brokerTunnel", false},
            {"luldEnabled", false},
            {"marketDataSource", source}};
  }
  // The payload of the event's latest sending; null when it was never sent.
  nlohmann::json last(const std::string& event) const {
    const auto all = payloads(event);
    return all.empty() ? nlohmann::json() : all.back();
  }
  // The events sent since the first `from`, each as its name and its payload.
  std::vector<std::pair<std::string, nlohmann::json>> events_since(std::size_t from) const {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    const auto events = shell_->events();
    for (std::size_t i = from; i < events.size(); ++i)
      out.emplace_back(events[i].event, nlohmann::json::parse(events[i].payload));
    return out;
  }
  // Nothing of a session is left but what a teardown keeps.
  void expect_down() {
    EXPECT_THAT(running_task_slots(), IsEmpty());
    EXPECT_FALSE(*state_->l2_connected.lock_blocking());
    EXPECT_FALSE(state_->depth_cmd_tx.lock_blocking()->has_value());
    EXPECT_FALSE(state_->shutdown_tx.lock_blocking()->has_value());
    EXPECT_FALSE(state_->luld_shutdown_tx.lock_blocking()->has_value());
    EXPECT_FALSE(*state_->direct_ibkr_client.lock_blocking());
  }
};

TEST_F(Sessions, AFeedSessionAnnouncesItselfRunsSixTasksAndCarriesEveryKindOfData) {
  use("ws");
  set_l2([](L2Config& l2) { l2.luld_enabled = true; });
  auto r = open(" aapl ", 5);
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, "null");
  ASSERT_EQ(feeds_.feed_count(), 1u);
  auto& feed = feeds_.feed(0);
  EXPECT_EQ(feed.request.transport, FeedTransport::WebSocket);
  EXPECT_EQ(feed.request.url, "wss://feed.test/ws");
  EXPECT_EQ(feed.request.symbol, "AAPL");
  EXPECT_EQ(feed.request.api_key, "key-1");
  EXPECT_TRUE(feed.request.luld_enabled);
  EXPECT_FALSE(feed.request.l1_mode);
  EXPECT_THAT(payloads("l2-connection-status"), ElementsAre(starting("AAPL", "ws", "l2")));
  EXPECT_EQ(running_task_slots(), kAllTasks);
  EXPECT_TRUE(state_->depth_cmd_tx.lock_blocking()->has_value());
  EXPECT_TRUE(*state_->l2_connected.lock_blocking());
  EXPECT_EQ(*state_->current_depth.lock_blocking(), 10u);
  EXPECT_EQ(state_->order_book.lock_blocking()->symbol, "AAPL");

  ASSERT_TRUE(feed.senders.depth.send(testing_support::screened(DepthRow{.exchange = "ARCA", .price = 1.5, .size = 100})));
  ASSERT_TRUE(feed.senders.trade.send(testing_support::screened(TradePrint{.time = "t", .exchange = "X", .price = 1.5, .size = 7})));
  ASSERT_TRUE(feed.senders.rt_volume.send(testing_support::screened(RtVolumeUpdate{.total_volume = 900.0, .vwap = 1.4})));
  ASSERT_TRUE(feed.senders.contract_info.send(ContractInfo{"Apple", "Tech", "Phones"}));
  ASSERT_TRUE(feed.senders.depth_status.send(std::string("ok")));
  ASSERT_TRUE(feed.senders.luld.send(testing_support::screened(LuldBands{2.0, 1.0})));
  for (const char* event : {"depth-update", "trades-batch", "company-info", "depth-status", "luld-update"})
    EXPECT_TRUE(wait_for_event(event)) << event;
  EXPECT_EQ(payloads("luld-update").at(0)["symbol"], "AAPL");
  EXPECT_TRUE(rt::testing::eventually([&] { return *state_->session_volume.lock_blocking() == 900.0; }));
}

TEST_F(Sessions, TheProtocolTextChoosesTheFeedAndIsReportedUnchanged) {
  struct Case {
    const char* protocol;
    const char* source;
    FeedTransport transport;
    const char* url;
  };
  for (const auto& c : {Case{"quic", "ibkr", FeedTransport::Quic, "quic://feed.test:4433"},
                        Case{"QUIC", "ibkr", FeedTransport::WebSocket, "wss://feed.test/ws"},
                        Case{"", "ibkr", FeedTransport::WebSocket, "wss://feed.test/ws"},
                        Case{"quic", "Broker", FeedTransport::Quic, "quic://feed.test:4433"}}) {
    use(c.protocol);
    set_l2([&](L2Config& l2) { l2.market_data_source = c.source; });
    shell_->clear_events();
    const std::size_t before = feeds_.feed_count();
    ASSERT_TRUE(open("SPY").ok) << c.protocol;
    ASSERT_EQ(feeds_.feed_count(), before + 1) << c.protocol << " " << c.source;
    EXPECT_EQ(feeds_.feed(before).request.transport, c.transport) << c.protocol;
    EXPECT_EQ(feeds_.feed(before).request.url, c.url) << c.protocol;
    EXPECT_THAT(payloads("l2-connection-status"), ElementsAre(starting("SPY", c.protocol, "l2")));
  }
}

TEST_F(Sessions, TheBrokerSourceSubscribesTheSymbolAndStartsNoFeed) {
  set_l2([](L2Config& l2) { l2.market_data_source = "broker"; });
  // Without a broker: nothing to subscribe with, and the session says so. With one, it waits for
  // the broker's depth: it is live only once that comes.
  ASSERT_TRUE(open("SPY").ok);
  EXPECT_THAT(broker_->calls(), IsEmpty());
  connect_broker();
  for (const char* command : {"connect_l2", "connect_l1"}) {
    broker_->clear();
    auto r = call(command, {{"symbol", "qqq"}, {"depth", 10u}});
    ASSERT_TRUE(r.ok) << command << " " << r.payload;
    // The first two calls are the teardown's, for the symbol before.
    const auto calls = broker_->calls();
    ASSERT_EQ(calls.size(), 5u) << command;
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.end()),
                ElementsAre("depth +[QQQ] -[]", "tas +[QQQ] -[]", "quotes [QQQ]"));
  }
  EXPECT_EQ(feeds_.feed_count(), 0u);
  // Only the task that asks again for depth the broker refuses.
  EXPECT_THAT(running_task_slots(), ElementsAre("depth_status"));
  EXPECT_FALSE(state_->shutdown_tx.lock_blocking()->has_value());
  EXPECT_TRUE(*state_->l2_connected.lock_blocking());
  EXPECT_THAT(payloads("l2-connection-status"),
              ElementsAre(starting("SPY", "broker", "l2"), starting("QQQ", "broker", "l2"),
                          starting("QQQ", "broker", "l1")));  // the top-of-book session says so
  EXPECT_THAT(payloads("depth-status"), ElementsAre(kBrokerNotConnectedText, kBrokerWaitingText, kBrokerWaitingText));
}

// The IBKR connection streams no depth of its own: a session on the broker's stream says so at
// once, whether it starts with that broker connected or the broker connects later, and never waits
// for depth that cannot come, nor shows a refusal of it, nor asks for it again.
TEST_F(Sessions, TheBrokerSourceOnIbkrSaysAtOnceThatItServesNoDepth) {
  set_l2([](L2Config& l2) { l2.market_data_source = "broker"; });
  broker_->name = "ibkr";
  broker_->fail_depth(testing_support::RecordingBroker::Failure::Refuse);
  ASSERT_TRUE(open("SPY").ok);
  connect_broker();
  block(resubscribe_broker_market_data(CommandContext{state_, app_}));
  ASSERT_TRUE(open("QQQ").ok);
  EXPECT_THAT(payloads("depth-status"), ElementsAre(kBrokerNotConnectedText, kBrokerNoDepthText, kBrokerNoDepthText));
  EXPECT_THAT(payloads("l2-connection-status"),
              ElementsAre(starting("SPY", "broker", "l2"), starting("SPY", "broker", "l2"),
                          starting("QQQ", "broker", "l2")));
  // Each symbol was asked once; nothing asks again.
  auto depth_asks = [&] {
    std::size_t n = 0;
    for (const auto& c : broker_->calls()) n += c.starts_with("depth +[") && !c.starts_with("depth +[]");
    return n;
  };
  EXPECT_EQ(depth_asks(), 2u);
  // The session holds no refusal: what asks again every few seconds finds nothing to ask for.
  auto md = state_->broker_market_data.lock_blocking();
  ASSERT_TRUE(md->has_value());
  EXPECT_FALSE((*md)->depth_refusal.has_value());
  EXPECT_FALSE((*md)->live);
}

// A window opened later is told the session as the windows were last told of it, with the depth
// level last switched to: with the trading state, at every step of a session's life.
TEST_F(Sessions, TheTradingStateCarriesTheSessionAsLastShown) {
  use("ws");
  auto shown = [&] { return nlohmann::json::parse(call("get_trading_state").payload).at("market_data"); };
  EXPECT_EQ(shown(), (nlohmann::json{{"connected", false}, {"symbol", nullptr}, {"protocol", nullptr}}));
  ASSERT_TRUE(open("SPY").ok);
  EXPECT_EQ(shown(), starting("SPY", "ws", "l2"));
  EXPECT_EQ(shown(), payloads("l2-connection-status").back());
  ASSERT_TRUE(call("toggle_depth_off").ok);
  EXPECT_EQ(shown(), starting("SPY", "ws", "l1"));
  ASSERT_TRUE(open("QQQ").ok);
  EXPECT_EQ(shown(), starting("QQQ", "ws", "l2"));
  ASSERT_TRUE(call("disconnect_l2").ok);
  EXPECT_EQ(shown(), payloads("l2-connection-status").back());
  EXPECT_FALSE(shown().at("connected").get<bool>());
  // A symbol whose session could not start is the symbol on screen, not live.
  ASSERT_TRUE(open("IBM").ok);
  feeds_.fail_feed("feed refused");
  ASSERT_TRUE(call("connect_symbol", {{"symbol", "msft"}}).ok);
  EXPECT_EQ(shown(), disconnected("MSFT"));
}

TEST_F(Sessions, ANewStartTearsTheRunningSessionDownFirst) {
  use("ws");
  connect_broker();  // subscriptions are dropped on every source
  ASSERT_TRUE(open("AAA").ok);
  auto& old = feeds_.feed(0);
  broker_->clear();
  ASSERT_TRUE(open("BBB").ok);
  EXPECT_TRUE(old.shutdown.borrow());
  EXPECT_TRUE(all_readers_gone(old));
  EXPECT_EQ(old.commands.try_recv().error(), rt::RecvError::Closed);  // its command sender is gone
  EXPECT_THAT(broker_->calls(), ElementsAre("depth +[] -[AAA]", "tas +[] -[AAA]"));
  EXPECT_FALSE(feeds_.feed(1).shutdown.borrow());
  EXPECT_EQ(running_task_slots(), kAllTasks);
  EXPECT_EQ(state_->order_book.lock_blocking()->symbol, "BBB");
}

TEST_F(Sessions, DisconnectTearsEverythingDownAndSaysSo) {
  ASSERT_TRUE(call("disconnect_l2").ok);
  EXPECT_EQ(shell_->events().at(0).payload, R"({"connected":false,"symbol":null,"protocol":null})");

  use("quic");
  ASSERT_TRUE(open("AAPL").ok);
  auto& feed = feeds_.feed(0);
  *state_->session_volume.lock_blocking() = 5.0;
  *state_->trade_volume.lock_blocking() = 6.0;
  *state_->luld_connected.lock_blocking() = true;
  shell_->clear_events();
  ASSERT_TRUE(call("disconnect_l2").ok);
  // The teardown itself reports nothing (the LULD task may still announce its own end).
  EXPECT_THAT(payloads("l2-connection-status"),
              ElementsAre(nlohmann::json{{"connected", false}, {"symbol", "AAPL"}, {"protocol", nullptr}}));
  expect_down();
  EXPECT_TRUE(feed.shutdown.borrow());
  EXPECT_TRUE(all_readers_gone(feed));
  EXPECT_EQ(*state_->session_volume.lock_blocking(), 0.0);
  EXPECT_EQ(*state_->trade_volume.lock_blocking(), 0.0);
  EXPECT_FALSE(*state_->luld_connected.lock_blocking());
  EXPECT_EQ(*state_->active_symbol.lock_blocking(), "AAPL");  // kept for a later restart
}

TEST_F(Sessions, AFailedStartReturnsItsTextAndLeavesTheSessionDown) {
  use("ws");
  ASSERT_TRUE(open("AAA").ok);
  feeds_.fail_feed("feed refused");
  shell_->clear_events();
  auto r = open("BBB");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "feed refused");
  // The windows that showed AAA live are told that no session runs, and why.
  EXPECT_THAT(payloads("l2-connection-status"), ElementsAre(start_failed("BBB")));
  EXPECT_THAT(payloads("depth-status"), ElementsAre("feed refused"));
  EXPECT_TRUE(feeds_.feed(0).shutdown.borrow());
  EXPECT_FALSE(*state_->l2_connected.lock_blocking());
  EXPECT_THAT(running_task_slots(), IsEmpty());
  EXPECT_EQ(*state_->active_symbol.lock_blocking(), "BBB");
  EXPECT_TRUE(state_->shutdown_tx.lock_blocking()->has_value());  // stops whatever the start left
}

TEST_F(Sessions, TheTunnelPathChecksItsSettingsAndNamesEachFailure) {
  struct Case {
    const char* name;
    const char* key;  // nullptr: no entry at all
    const char* host;
    std::optional<std::string> tunnel_error, tws_error;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"neither key nor host", nullptr, "", {}, {}, "API key is required for quic-tunnel mode"},
      {"empty key", "", "gw", {}, {}, "API key is required for quic-tunnel mode"},
      {"empty host", "k", "", {}, {}, "Tunnel IBKR Host is required for quic-tunnel mode"},
      {"tunnel refused", "k", "gw", "bind refused", {}, "Failed to start tunnel: bind refused"},
      {"TWS refused", "k", "gw", {}, "no TWS", "IBKR connect via tunnel failed: no TWS"},
  };
  use("quic-tunnel");
  for (const auto& c : cases) {
    (void)delete_l2_api_key(*store_);
    if (c.key) store_->put_raw("corvex2-l2", "api-key", c.key);
    set_l2([&](L2Config& l2) { l2.tunnel_ibkr_host = c.host; });
    feeds_.fail_tunnel(c.tunnel_error);
    feeds_.fail_tws(c.tws_error);
    shell_->clear_events();
    const std::size_t tunnels = feeds_.tunnel_count();
    auto r = open("SPY");
    EXPECT_EQ(r.payload, c.expected) << c.name;
    EXPECT_THAT(payloads("l2-connection-status"), ElementsAre(start_failed("SPY"))) << c.name;
    EXPECT_THAT(payloads("depth-status"), ElementsAre(c.expected)) << c.name;
    EXPECT_FALSE(*state_->l2_connected.lock_blocking()) << c.name;
    EXPECT_THAT(running_task_slots(), IsEmpty()) << c.name;
    if (c.tws_error) {
      // The listener that did start stops at the next teardown.
      ASSERT_EQ(feeds_.tunnel_count(), tunnels + 1) << c.name;
      EXPECT_FALSE(feeds_.tunnel(tunnels).shutdown.borrow());
      ASSERT_TRUE(call("disconnect_l2").ok);
      EXPECT_TRUE(feeds_.tunnel(tunnels).shutdown.borrow()) << c.name;
    } else {
      EXPECT_EQ(feeds_.tunnel_count(), tunnels) << c.name;
    }
  }
}

TEST_F(Sessions, TheTunnelPathRunsTheSessionOnTwsMarketData) {
  use("quic-tunnel");
  set_l2([](L2Config& l2) {
    l2.tunnel_ibkr_host = "   ";  // only checked for emptiness
    l2.luld_enabled = true;
  });
  ASSERT_TRUE(open("spy", 20).ok);
  ASSERT_EQ(feeds_.tunnel_count(), 1u);
  EXPECT_EQ(feeds_.tunnel(0).url, "quic://tunnel.test:4433");
  EXPECT_EQ(feeds_.tunnel(0).key, "key-1");
  EXPECT_EQ(feeds_.tunnel(0).service, "ibkr");
  ASSERT_EQ(feeds_.tws_count(), 1u);
  auto& tws = feeds_.tws(0);
  EXPECT_EQ(tws.request.host, "127.0.0.1");
  EXPECT_EQ(tws.request.port, 40123);
  EXPECT_EQ(tws.request.depth_rows, 20u);
  EXPECT_EQ(tws.request.symbol, "SPY");
  EXPECT_FALSE(tws.request.l1_only);
  EXPECT_EQ(*state_->direct_ibkr_client.lock_blocking(), tws.connection);
  EXPECT_FALSE(state_->depth_cmd_tx.lock_blocking()->has_value());  // a new depth restarts instead
  // TWS took the connection already: the link task says so once it runs.
  ASSERT_TRUE(wait_for_event("l2-connection-status", 2));
  EXPECT_THAT(payloads("l2-connection-status"),
              ElementsAre(starting("SPY", "quic-tunnel", "l2"), connected("SPY", "quic-tunnel", "l2")));

  // TWS has no depth-status or LULD messages: those tasks end at once, the LULD task announcing
  // itself and its end.
  ASSERT_TRUE(wait_for_event("luld-connection-status", 2));
  EXPECT_THAT(payloads("luld-connection-status"),
              ElementsAre(nlohmann::json{{"connected", true}}, nlohmann::json{{"connected", false}}));
  ASSERT_TRUE(tws.depth.send(testing_support::screened(DepthRow{.exchange = "ISLAND", .price = 3.0, .size = 1})));
  ASSERT_TRUE(wait_for_event("depth-update"));
  EXPECT_EQ(count("depth-status"), 0u);
  EXPECT_EQ(count("luld-update"), 0u);

  ASSERT_TRUE(call("disconnect_l2").ok);
  EXPECT_TRUE(tws.shutdown.borrow());
  EXPECT_TRUE(tws.depth.is_closed() && tws.trades.is_closed() && tws.rt_volume.is_closed());
  expect_down();
}

TEST_F(Sessions, ATopOfBookSessionHasNoDepthTaskAndKeepsNoDepthChannel) {
  use("ws");
  ASSERT_TRUE(open("AAA").ok);  // a depth session first: the top-of-book start must end it
  *state_->current_depth.lock_blocking() = 17;
  auto r = call("connect_l1", {{"symbol", "\u00a0msft\t"}});
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_TRUE(all_readers_gone(feeds_.feed(0)));
  auto& feed = feeds_.feed(1);
  EXPECT_TRUE(feed.request.l1_mode);
  EXPECT_EQ(feed.request.symbol, "MSFT");
  EXPECT_EQ(payloads("l2-connection-status").back(), starting("MSFT", "ws", "l1"));
  EXPECT_EQ(running_task_slots(), kTopOfBookTasks);
  EXPECT_FALSE(state_->depth_cmd_tx.lock_blocking()->has_value());
  EXPECT_TRUE(feed.senders.depth.is_closed());  // nobody reads depth
  EXPECT_EQ(feed.commands.try_recv().error(), rt::RecvError::Closed);
  EXPECT_EQ(*state_->current_depth.lock_blocking(), 17u);  // not a depth session's to change

  // A blank symbol changes nothing.
  EXPECT_EQ(call("connect_l1", {{"symbol", " \t"}}).payload, "Symbol cannot be empty");
  EXPECT_FALSE(feed.shutdown.borrow());

  // Through the tunnel: no depth rows asked for, and its own failure text.
  use("quic-tunnel");
  ASSERT_TRUE(call("connect_l1", {{"symbol", "ibm"}}).ok);
  EXPECT_TRUE(feeds_.tws(0).request.l1_only);
  EXPECT_EQ(feeds_.tws(0).request.depth_rows, std::nullopt);
  EXPECT_EQ(running_task_slots(), kTopOfBookTasks);
  feeds_.fail_tws("no TWS");
  EXPECT_EQ(call("connect_l1", {{"symbol", "ibm"}}).payload, "IBKR L1 connect via tunnel failed: no TWS");
}

TEST_F(Sessions, StartsWaitForEachOtherButADisconnectDoesNot) {
  use("quic-tunnel");
  feeds_.hold_tunnel_starts();
  auto first = call_async("connect_l2", {{"symbol", "AAA"}, {"depth", 10u}});
  ASSERT_TRUE(rt::testing::eventually([&] { return *state_->active_symbol.lock_blocking() == "AAA"; }));
  auto second = call_async("connect_l2", {{"symbol", "BBB"}, {"depth", 10u}});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(*state_->active_symbol.lock_blocking(), "AAA");  // the second has not torn anything down

  auto disconnect = call_async("disconnect_l2");
  ASSERT_EQ(disconnect.wait_for(5s), std::future_status::ready);

  // The disconnect overtook the first start: it goes no further than the step it was at, and
  // never announces a session that the disconnect has already reported gone.
  feeds_.release_tunnel_start();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  const Answer overtaken = first.get();
  EXPECT_FALSE(overtaken.ok);
  EXPECT_EQ(overtaken.payload, kStoppedWhileStarting);
  EXPECT_THAT(payloads("l2-connection-status"), ElementsAre(disconnected("AAA")));
  EXPECT_THAT(running_task_slots(), IsEmpty());
  EXPECT_FALSE(*state_->l2_connected.lock_blocking());
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  feeds_.release_tunnel_start();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get().ok);

  ASSERT_EQ(feeds_.tws_count(), 2u);
  EXPECT_EQ(feeds_.tws(0).request.symbol, "AAA");
  EXPECT_TRUE(feeds_.tws(0).shutdown.borrow());  // the second start ended the first session
  EXPECT_EQ(feeds_.tws(1).request.symbol, "BBB");
  EXPECT_EQ(running_task_slots(), kAllTasks);
}

TEST_F(Sessions, SavingTheSettingsRestartsARunningSessionOnTheNewSource) {
  use("ws");
  ASSERT_TRUE(open("AAPL").ok);
  *state_->current_depth.lock_blocking() = 5;
  auto saved = call("save_l2_settings", save_args("quic"));
  ASSERT_TRUE(saved.ok) << saved.payload;
  ASSERT_EQ(feeds_.feed_count(), 2u);
  EXPECT_TRUE(feeds_.feed(0).shutdown.borrow());
  EXPECT_EQ(feeds_.feed(1).request.transport, FeedTransport::Quic);
  EXPECT_EQ(*state_->current_depth.lock_blocking(), 10u);
  // No disconnected status in between.
  EXPECT_THAT(payloads("l2-connection-status"),
              ElementsAre(starting("AAPL", "ws", "l2"), starting("AAPL", "quic", "l2")));

  // A top-of-book session comes back with depth.
  ASSERT_TRUE(call("connect_l1", {{"symbol", "AAPL"}}).ok);
  ASSERT_TRUE(call("save_l2_settings", save_args("ws")).ok);
  EXPECT_EQ(payloads("l2-connection-status").back(), starting("AAPL", "ws", "l2"));
  EXPECT_EQ(running_task_slots(), kAllTasks);

  // From the broker's stream to a feed, the broker's subscriptions go.
  connect_broker();
  ASSERT_TRUE(call("save_l2_settings", save_args("ws", "key-1", "broker")).ok);
  broker_->clear();
  ASSERT_TRUE(call("save_l2_settings", save_args("ws")).ok);
  EXPECT_THAT(broker_->calls(), ElementsAre("depth +[] -[AAPL]", "tas +[] -[AAPL]"));
  EXPECT_EQ(payloads("l2-connection-status").back(), starting("AAPL", "ws", "l2"));
}

// The session the trader asked for stays asked for: a save that cannot start it leaves nothing
// running and says why; the next save that mends the settings starts it on them.
TEST_F(Sessions, ARestartThatFailsLeavesNothingRunningUntilASaveMendsTheSettings) {
  use("quic");
  ASSERT_TRUE(open("AAPL").ok);
  auto failed = call("save_l2_settings", save_args("quic-tunnel", ""));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, "API key is required for quic-tunnel mode");
  EXPECT_TRUE(feeds_.feed(0).shutdown.borrow());
  EXPECT_FALSE(*state_->l2_connected.lock_blocking());
  EXPECT_THAT(running_task_slots(), IsEmpty());
  EXPECT_EQ(last("depth-status"), "API key is required for quic-tunnel mode");
  ASSERT_TRUE(call("save_l2_settings", save_args("quic")).ok);
  ASSERT_EQ(feeds_.feed_count(), 2u);
  EXPECT_EQ(feeds_.feed(1).request.transport, FeedTransport::Quic);
  EXPECT_EQ(feeds_.tunnel_count(), 0u);
  EXPECT_EQ(last("l2-connection-status"), starting("AAPL", "quic", "l2"));
  EXPECT_EQ(last("depth-status"), "");
}

TEST_F(Sessions, SavingTheSettingsLeavesASessionThatIsNotRunningAlone) {
  // No symbol yet: saved, and nothing started or announced.
  ASSERT_TRUE(call("save_l2_settings", save_args("ws")).ok);
  EXPECT_EQ(feeds_.feed_count(), 0u);
  EXPECT_EQ(count("l2-connection-status"), 0u);

  // The depth stream of the session ended: the session is down and stays down, its feed untouched.
  ASSERT_TRUE(open("AAPL").ok);
  feeds_.feed(0).senders.depth.close();
  ASSERT_TRUE(wait_for_event("l2-connection-status", 2));
  *state_->current_depth.lock_blocking() = 5;
  EXPECT_TRUE(call("save_l2_settings", save_args("quic")).ok);
  EXPECT_EQ(feeds_.feed_count(), 1u);
  EXPECT_FALSE(feeds_.feed(0).shutdown.borrow());
  EXPECT_EQ(*state_->current_depth.lock_blocking(), 5u);

  // Nor does a save after a disconnect start one.
  ASSERT_TRUE(open("AAPL").ok);
  ASSERT_TRUE(call("disconnect_l2").ok);
  EXPECT_TRUE(call("save_l2_settings", save_args("ws")).ok);
  EXPECT_EQ(feeds_.feed_count(), 2u);
}

// The symbol the trader types cannot start its session. The command still answers null (the
// symbol is the one on screen, and its quotes still follow), and every window is told, in this
// order, that no session runs for the symbol and why: the start's own words, cut and cleaned as
// every text shown, since a tunnel's or a feed's words may be anything.
TEST_F(Sessions, ASymbolWhoseSessionCannotStartSaysWhyOnScreen) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* key;  // nullptr: no entry at all
    const char* host;
    std::optional<std::string> feed_error, tunnel_error, tws_error;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no key", "quic-tunnel", nullptr, "gw:4002", {}, {}, {}, "API key is required for quic-tunnel mode"},
      {"no host", "quic-tunnel", "k", "", {}, {}, {}, "Tunnel IBKR Host is required for quic-tunnel mode"},
      {"tunnel refused", "quic-tunnel", "k", "gw:4002", {}, "bind refused", {}, "Failed to start tunnel: bind refused"},
      {"TWS refused", "quic-tunnel", "k", "gw:4002", {}, {}, "no TWS", "IBKR connect via tunnel failed: no TWS"},
      {"a feed's control characters", "ws", "k", "gw:4002", "refused\x1b[2J\nby peer", {}, {},
       "refused\\x1B[2J\\nby peer"},
      {"a flood of words", "quic-tunnel", "k", "gw:4002", {}, std::string(5000, 'x'), {},
       "Failed to start tunnel: " + std::string(975, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    use(c.protocol);
    (void)delete_l2_api_key(*store_);
    if (c.key) store_->put_raw("corvex2-l2", "api-key", c.key);
    set_l2([&](L2Config& l2) { l2.tunnel_ibkr_host = c.host; });
    feeds_.fail_feed(c.feed_error);
    feeds_.fail_tunnel(c.tunnel_error);
    feeds_.fail_tws(c.tws_error);
    const std::size_t before = shell_->events().size();
    auto r = call("connect_symbol", {{"symbol", " spy"}});
    ASSERT_TRUE(r.ok) << c.name << ": " << r.payload;
    EXPECT_EQ(r.payload, "null") << c.name;
    EXPECT_THAT(events_since(before),
                ElementsAre(std::pair{std::string("l2-connection-status"), start_failed("SPY")},
                            std::pair{std::string("depth-status"), nlohmann::json(c.shown)}))
        << c.name;
    EXPECT_EQ(*state_->active_symbol.lock_blocking(), "SPY") << c.name;
    EXPECT_FALSE(*state_->l2_connected.lock_blocking()) << c.name;
    EXPECT_THAT(running_task_slots(), IsEmpty()) << c.name;
  }
}

// The reason a symbol's session could not start is replaced when the setting that caused it
// changes: the save starts the symbol's session again on it. A save that does not mend it never
// reports done: it says the reason again, in its answer and on screen.
TEST_F(Sessions, ASaveOfTheSettingThatStoppedASymbolStartsIt) {
  use("quic-tunnel");
  (void)delete_l2_api_key(*store_);
  ASSERT_TRUE(call("connect_symbol", {{"symbol", "SPY"}}).ok);
  ASSERT_EQ(last("depth-status"), "API key is required for quic-tunnel mode");

  auto unmended = call("save_l2_settings", save_args("quic-tunnel", ""));
  EXPECT_FALSE(unmended.ok);
  EXPECT_EQ(unmended.payload, "API key is required for quic-tunnel mode");
  EXPECT_EQ(last("depth-status"), "API key is required for quic-tunnel mode");
  EXPECT_EQ(feeds_.tunnel_count(), 0u);

  const std::size_t before = shell_->events().size();
  auto mended = call("save_l2_settings", save_args("quic-tunnel", "key-2"));
  ASSERT_TRUE(mended.ok) << mended.payload;
  ASSERT_EQ(feeds_.tunnel_count(), 1u);
  EXPECT_EQ(feeds_.tunnel(0).key, "key-2");
  ASSERT_EQ(feeds_.tws_count(), 1u);
  EXPECT_EQ(feeds_.tws(0).request.symbol, "SPY");
  EXPECT_EQ(running_task_slots(), kAllTasks);
  const auto told = events_since(before);
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told[0], (std::pair{std::string("depth-status"), nlohmann::json("")})) << "the old reason stays on screen";
  EXPECT_EQ(told[1], (std::pair{std::string("l2-connection-status"), starting("SPY", "quic-tunnel", "l2")}));
}

// The market-data settings saved while the symbol's session is still starting (its tunnel still
// coming up): whatever became of that start, the save ends with the symbol's session on the saved
// settings, or with the reason they cannot start it; never with "done" and the old settings.
TEST_F(Sessions, ASaveWhileTheSymbolIsStartingEndsWithItsSessionOnTheSavedSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> tunnel_error;  // what becomes of the start under way
    std::string saved_key;
    std::optional<std::string> save_error;  // none: the save starts the session on the WebSocket feed
  };
  const std::vector<Case> cases = {
      {"the start under way comes up", {}, "key-1", {}},
      {"the start under way fails", "bind refused", "key-1", {}},
      {"the saved settings cannot start it", {}, "", "API key is required for quic-tunnel mode"},
  };
  for (const auto& c : cases) {
    use("quic-tunnel");
    set_l2([](L2Config& l2) { l2.tunnel_ibkr_host = "gw-old:4002"; });  // the save's own host is "gw:4002"
    ASSERT_TRUE(call("disconnect_l2").ok);
    store_->put_raw("corvex2-l2", "api-key", "key-1");
    feeds_.fail_tunnel(c.tunnel_error);
    feeds_.hold_tunnel_starts();
    const std::size_t feeds = feeds_.feed_count();
    const std::size_t tws = feeds_.tws_count();
    const std::uint64_t teardowns = *state_->session_generation.lock_blocking();
    auto connect = call_async("connect_symbol", {{"symbol", "spy"}});
    // The start's own teardown has run: it holds the session from here until its tunnel is up.
    ASSERT_TRUE(rt::testing::eventually([&] { return *state_->session_generation.lock_blocking() > teardowns; }))
        << c.name;
    ASSERT_EQ(connect.wait_for(50ms), std::future_status::timeout) << c.name << ": the tunnel start is not held";

    // The save of a WebSocket feed (or of the tunnel without a key), made while the start waits.
    auto save = call_async("save_l2_settings", save_args(c.save_error ? "quic-tunnel" : "ws", c.saved_key));
    ASSERT_TRUE(rt::testing::eventually(
        [&] { return state_->config.lock_blocking()->l2.tunnel_ibkr_host == "gw:4002"; }))
        << c.name;
    std::this_thread::sleep_for(100ms);  // time for a save that skipped the session to answer
    feeds_.release_tunnel_start();
    ASSERT_EQ(connect.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(connect.get().payload, "null") << c.name;
    ASSERT_EQ(save.wait_for(5s), std::future_status::ready) << c.name;
    const Answer saved = save.get();

    if (c.save_error) {
      EXPECT_FALSE(saved.ok) << c.name;
      EXPECT_EQ(saved.payload, *c.save_error) << c.name;
      EXPECT_THAT(running_task_slots(), IsEmpty()) << c.name;
      EXPECT_EQ(last("depth-status"), *c.save_error) << c.name;
      EXPECT_EQ(last("l2-connection-status"), start_failed("SPY")) << c.name;
    } else {
      ASSERT_TRUE(saved.ok) << c.name << ": " << saved.payload;
      ASSERT_EQ(feeds_.feed_count(), feeds + 1) << c.name << ": the session is not on the saved settings";
      EXPECT_EQ(feeds_.feed(feeds).request.transport, FeedTransport::WebSocket) << c.name;
      EXPECT_EQ(feeds_.feed(feeds).request.symbol, "SPY") << c.name;
      EXPECT_EQ(running_task_slots(), kAllTasks) << c.name;
      // Whatever the start under way told came first: the windows end on the saved settings'
      // session, with no reason left on screen.
      EXPECT_EQ(last("l2-connection-status"), starting("SPY", "ws", "l2")) << c.name;
      EXPECT_EQ(last("depth-status"), "") << c.name;
    }
    if (!c.tunnel_error) {
      // The start under way came up on the old settings: that session is gone.
      ASSERT_EQ(feeds_.tws_count(), tws + 1) << c.name;
      EXPECT_TRUE(feeds_.tws(tws).shutdown.borrow()) << c.name;
    }
  }
}

// What the sessions write to the log: one line a start, naming the source and never the key.
class SessionLog : public Sessions {
 protected:
  testing::LogCapture log_{"corvex2::l2_cmds"};
};

TEST_F(SessionLog, EachStartSaysWhereItsDataComesFrom) {
  struct Case {
    const char* protocol;
    const char* source;
    const char* command;
    const char* line;
  };
  const Case cases[] = {
      {"ws", "broker", "connect_l2", "info L2: using broker depth + T&S for SPY"},
      {"ws", "broker", "connect_l1", "info L1: using broker depth + T&S for SPY"},
      {"ws", "ibkr", "connect_l2", "info L2: connecting via WS to wss://feed.test/ws for SPY"},
      {"quic", "ibkr", "connect_l1", "info L1: connecting via QUIC to quic://feed.test:4433 for SPY"},
      {"quic-tunnel", "ibkr", "connect_l2",
       "info L2: tunnel started on 127.0.0.1:40123 -> quic://tunnel.test:4433 -> gw:4002"},
      {"quic-tunnel", "ibkr", "connect_l1",
       "info L1: tunnel started on 127.0.0.1:40123 -> quic://tunnel.test:4433 -> gw:4002"},
  };
  for (const auto& c : cases) {
    use(c.protocol);
    set_l2([&](L2Config& l2) { l2.market_data_source = c.source; });
    const std::size_t before = log_.lines().size();
    ASSERT_TRUE(call(c.command, {{"symbol", "spy"}, {"depth", 10u}}).ok) << c.line;
    const auto lines = log_.lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                ElementsAre(c.line));
  }
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("key-1"), std::string::npos) << l;
}

// The feed said why its depth is not live (a key without depth, say). The trader changes that
// setting (another key, the same feed): the session starts again on it, and what the old key's
// session said is no longer so. The windows keep a depth status across a session of the same
// symbol and feed (a feed back after a loss keeps its word), so the restart takes the old text
// back itself.
TEST_F(Sessions, ASavedSettingReplacesTheDepthStatusItsOldValueMade) {
  use("ws");
  ASSERT_TRUE(open("AAPL").ok);
  ASSERT_TRUE(feeds_.feed(0).senders.depth_status.send(std::string("Depth is not part of this key's plan")));
  ASSERT_TRUE(wait_for_event("depth-status"));
  ASSERT_TRUE(call("save_l2_settings", save_args("ws", "key-2")).ok);
  ASSERT_EQ(feeds_.feed_count(), 2u);
  EXPECT_EQ(feeds_.feed(1).request.api_key, "key-2");
  const auto statuses = payloads("depth-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "") << "the old key's words stay on screen under the new key's session";
}

// A feed that lost its server and is back: the first book of the new connection is shown live,
// and the volume and VWAP beside it must be figures that connection gave (or none yet), not the
// ones the old connection gave before the loss. Trades went on at the exchange meanwhile; a trader
// reading the strip after the return takes what it shows for the day's volume and VWAP now.
TEST_F(Sessions, AfterTheFeedIsBackTheVolumeAndVwapShownAreNotTheLostConnections) {
  for (const char* protocol : {"ws", "quic", "quic-tunnel"}) {
    SCOPED_TRACE(protocol);
    use(protocol);
    const bool tws = std::string(protocol) == "quic-tunnel";
    const std::size_t index = tws ? feeds_.tws_count() : feeds_.feed_count();
    ASSERT_TRUE(open("AAPL").ok);
    FeedLinkSender& link = tws ? feeds_.tws(index).link : feeds_.feed(index).link;
    rt::Sender<Screened<DepthChange>>& depth = tws ? feeds_.tws(index).depth : feeds_.feed(index).senders.depth;
    rt::Sender<Screened<RtVolumeUpdate>>& volume =
        tws ? feeds_.tws(index).rt_volume : feeds_.feed(index).senders.rt_volume;
    auto told = [&](bool connected, std::size_t from) {
      return rt::testing::eventually([&] {
        const auto events = events_since(from);
        return std::any_of(events.begin(), events.end(), [&](const auto& e) {
          return e.first == "l2-connection-status" && e.second.value("connected", !connected) == connected;
        });
      });
    };

    link.send(FeedLink(FeedLink::Up));
    ASSERT_TRUE(told(true, 0));
    ASSERT_TRUE(volume.send(testing_support::screened(RtVolumeUpdate{.total_volume = 900.0, .vwap = 1.4})));
    ASSERT_TRUE(rt::testing::eventually([&] { return *state_->session_volume.lock_blocking() == 900.0; }));

    // The server is lost; the feed connects again, empties the book and is up on the new
    // connection's snapshot. No figure of volume has come on the new connection yet.
    const std::size_t before_loss = shell_->events().size();
    link.send(FeedLink(FeedLink::Lost));
    ASSERT_TRUE(told(false, before_loss));
    const std::size_t before_return = shell_->events().size();
    ASSERT_TRUE(depth.send(MarketScreen::reset()));
    link.send(FeedLink(FeedLink::Up));
    ASSERT_TRUE(told(true, before_return));
    ASSERT_TRUE(depth.send(testing_support::screened(DepthGroup{
        .reset_book = true, .rows = {DepthRow{.exchange = "ARCA", .price = 2.5, .size = 100}}})));
    std::optional<nlohmann::json> shown;
    ASSERT_TRUE(rt::testing::eventually([&] {
      for (const auto& [event, payload] : events_since(before_return)) {
        if (event != "depth-update" || !payload["bids"].is_array() || payload["bids"].empty()) continue;
        if (payload["bids"][0].value("price", 0.0) == 2.5) shown = payload;
      }
      return shown.has_value();
    }));
    EXPECT_NE(shown->value("total_volume", 0.0), 900.0)
        << "the lost connection's volume is shown beside the new connection's live book";
    EXPECT_NE(shown->value("vwap", 0.0), 1.4) << "the lost connection's VWAP is shown beside the new connection's live book";
    ASSERT_TRUE(call("disconnect_l2").ok);
  }
}

}  // namespace
}  // namespace corvex
