#pragma once
// Test support for the market-depth sessions: feed starters whose feeds are channel sets the test
// holds the other ends of, and a fixture that installs them over a running application.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/l2/feed_starters.h"
#include "app/l2/session.h"
#include "app/state/app_runtime.h"
#include "app/testing/app_fixture.h"
#include "app/testing/recording_broker.h"
#include "depthfeed/ibkr_link.h"
#include "depthfeed/screened_for_test.h"
#include "runtime/test_support.h"

namespace corvex::testing_support {


class FakeFeeds {
 public:
  // One start of the market-data server's feed, with the feed's ends of its channels.
  struct Feed {
    FeedRequest request;
    ShutdownSignal shutdown;
    FeedSenders senders;
    rt::Receiver<DepthCommand> commands;
    FeedLinkSender link;
  };
  struct Tunnel {
    std::string url;
    std::string key;
    std::string service;
    ShutdownSignal shutdown;
  };
  // One start of TWS market data.
  struct Tws {
    TwsFeedRequest request;
    ShutdownSignal shutdown;
    rt::Sender<Screened<DepthChange>> depth;  // detached for a top-of-book start
    rt::Sender<Screened<TradePrint>> trades;
    rt::Sender<Screened<RtVolumeUpdate>> rt_volume;
    rt::Sender<std::optional<ContractInfo>> contract_info;
    FeedLinkSender link;  // the feed's link as the test says it stands
    std::shared_ptr<IbkrLink> connection;  // never connected: the sessions only hold it and hand it on
  };
  struct DepthSubscription {
    std::shared_ptr<IbkrLink> link;
    std::string symbol;
    std::int32_t rows = 0;
    rt::Sender<Screened<DepthChange>> depth;
  };

 private:
  struct Shared {
    std::mutex m;
    std::optional<std::string> feed_error, tunnel_error, tws_error;
    rt::Sender<int> gate_tx;
    std::shared_ptr<rt::Receiver<int>> gate_rx;
    std::deque<Feed> feeds;
    std::deque<Tunnel> tunnels;
    std::deque<Tws> tws;
    std::deque<DepthSubscription> depth_subscriptions;
    std::vector<DepthRow> first_depth_rows;
  };
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(s_->m);
    return f(*s_);
  }
  std::shared_ptr<Shared> s_;

 public:
  FakeFeeds() : s_(std::make_shared<Shared>()) {}

  // Answers for the starts from now on; nothing means success.
  void fail_feed(std::optional<std::string> e) {
    with([&](Shared& s) { s.feed_error = std::move(e); });
  }
  void fail_tunnel(std::optional<std::string> e) {
    with([&](Shared& s) { s.tunnel_error = std::move(e); });
  }
  void fail_tws(std::optional<std::string> e) {
    with([&](Shared& s) { s.tws_error = std::move(e); });
  }
  // Rows that every new depth subscription holds from its first moment, as TWS sends its book at
  // once.
  void answer_depth_subscriptions(std::vector<DepthRow> rows) {
    with([&](Shared& s) { s.first_depth_rows = std::move(rows); });
  }
  // Tunnel starts wait inside the starter until released one by one.
  void hold_tunnel_starts() {
    auto gate = rt::channel<int>(16);
    with([&](Shared& s) {
      s.gate_tx = std::move(gate.tx);
      s.gate_rx = std::make_shared<rt::Receiver<int>>(std::move(gate.rx));
    });
  }
  void release_tunnel_start() {
    with([](Shared& s) { (void)s.gate_tx.try_send(1); });
  }

  // The records of the starts so far. References stay valid: starts are only ever appended.
  std::size_t feed_count() const {
    return with([](Shared& s) { return s.feeds.size(); });
  }
  std::size_t tunnel_count() const {
    return with([](Shared& s) { return s.tunnels.size(); });
  }
  std::size_t tws_count() const {
    return with([](Shared& s) { return s.tws.size(); });
  }
  Feed& feed(std::size_t i) {
    return with([&](Shared& s) -> Feed& { return s.feeds.at(i); });
  }
  Tunnel& tunnel(std::size_t i) {
    return with([&](Shared& s) -> Tunnel& { return s.tunnels.at(i); });
  }
  Tws& tws(std::size_t i) {
    return with([&](Shared& s) -> Tws& { return s.tws.at(i); });
  }
  std::vector<DepthSubscription*> depth_subscriptions() {
    return with([](Shared& s) {
      std::vector<DepthSubscription*> out;
      for (auto& d : s.depth_subscriptions) out.push_back(&d);
      return out;
    });
  }

  FeedStarters starters() const {
    FeedStarters f;
    auto s = s_;
    f.start_feed = [s](boost::asio::any_io_executor, FeedRequest request,
                       ShutdownSignal shutdown) -> std::expected<FeedHandle, std::string> {
      std::lock_guard lock(s->m);
      if (s->feed_error) return std::unexpected(*s->feed_error);
      auto set = make_feed_channel_set();
      s->feeds.push_back(Feed{std::move(request), std::move(shutdown), std::move(set.senders), std::move(set.commands),
                              std::move(set.link)});
      return std::move(set.handle);
    };
    f.start_tunnel = [s](std::string url, std::string key, std::string service, ShutdownSignal shutdown)
        -> boost::asio::awaitable<std::expected<TunnelListener, std::string>> {
      std::shared_ptr<rt::Receiver<int>> gate;
      {
        std::lock_guard lock(s->m);
        gate = s->gate_rx;
      }
      if (gate) (void)co_await gate->recv();
      std::lock_guard lock(s->m);
      if (s->tunnel_error) co_return std::unexpected(*s->tunnel_error);
      s->tunnels.push_back(Tunnel{std::move(url), std::move(key), std::move(service), std::move(shutdown)});
      co_return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40123);
    };
    f.start_ibkr_feed = [s](TwsFeedRequest request,
                            ShutdownSignal shutdown) -> boost::asio::awaitable<std::expected<IbkrFeed, std::string>> {
      std::lock_guard lock(s->m);
      if (s->tws_error) co_return std::unexpected(*s->tws_error);
      auto depth = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
      auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
      auto volume = rt::channel<Screened<RtVolumeUpdate>>(kRtVolumeChannelCapacity);
      auto info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
      auto link = rt::watch(FeedLink(FeedLink::Up));
      if (request.l1_only) depth.tx.close();
      Tws tws{std::move(request),   std::move(shutdown), std::move(depth.tx), std::move(trades.tx),
              std::move(volume.tx), std::move(info.tx),  FeedLinkSender(std::move(link.tx)), std::make_shared<IbkrLink>()};
      IbkrFeed feed{std::move(depth.rx),
                    std::move(trades.rx),
                    std::move(volume.rx),
                    std::move(info.rx),
                    std::make_shared<std::atomic<bool>>(true),
                    tws.connection,
                    tws.link.subscribe()};
      s->tws.push_back(std::move(tws));
      co_return std::move(feed);
    };
    f.subscribe_ibkr_depth = [s](std::shared_ptr<IbkrLink> link, std::string symbol, std::int32_t rows) {
      std::lock_guard lock(s->m);
      auto depth = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
      for (const auto& row : s->first_depth_rows) (void)depth.tx.try_send(testing_support::screened(row));
      s->depth_subscriptions.push_back(
          DepthSubscription{std::move(link), std::move(symbol), rows, std::move(depth.tx)});
      return std::move(depth.rx);
    };
    return f;
  }
};

// A running application with fake feeds installed, a back end to connect, and helpers to read the
// events it sent. Every test ends with the session torn down, so no task outlives its test.
class SessionFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    install_feed_starters(feeds_.starters());
    store_->put_raw("corvex2-l2", "api-key", "key-1");
  }
  void TearDown() override {
    block(stop_depth_session(state_));
    install_feed_starters(std::nullopt);
    AppFixture::TearDown();
  }

  template <class T>
  T block(boost::asio::awaitable<T> a) {
    return rt::testing::block_on(app_runtime(), std::move(a));
  }

  void set_l2(const std::function<void(L2Config&)>& change) {
    auto cfg = state_->config.lock_blocking();
    change(cfg->l2);
  }
  void connect_broker() {
    *state_->broker_session.lock_blocking() = broker_;
    *state_->broker_connected.lock_blocking() = true;
  }

  // A command whose answer the test waits for later.
  std::future<Answer> call_async(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    handle_command(state_, app_, name, std::move(args), [promise](bool ok, std::string payload) {
      promise->set_value({ok, std::move(payload)});
    });
    return future;
  }

  std::vector<nlohmann::json> payloads(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell_->events())
      if (e.event == event) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  std::size_t count(const std::string& event) const { return payloads(event).size(); }

  // The task slots that hold a handle, by name.
  std::vector<std::string> running_task_slots() {
    std::vector<std::string> out;
    auto add = [&](const char* name, rt::AsyncMutex<std::optional<rt::TaskHandle>>& slot) {
      if (slot.lock_blocking()->has_value()) out.push_back(name);
    };
    add("depth", state_->depth_task);
    add("trades", state_->trades_task);
    add("rt_volume", state_->rt_volume_task);
    add("company_info", state_->company_info_task);
    add("depth_status", state_->depth_status_task);
    add("luld", state_->luld_task);
    add("link", state_->link_task);
    return out;
  }

  FakeFeeds feeds_;
  std::shared_ptr<RecordingBroker> broker_ = std::make_shared<RecordingBroker>();
};

}  // namespace corvex::testing_support
