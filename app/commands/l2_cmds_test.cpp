// The depth-size command and the depth toggles over running sessions on fake feeds.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/l2/l2_test_support.h"
#include "depthfeed/order_book.h"
#include "depthfeed/screened_for_test.h"
#include "core/config/test_dirs.h"
#include "testing/log_capture.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::Answer;
using testing_support::SessionFixture;

class DepthCommands : public SessionFixture {
 protected:
  // A running depth session for SPY on the given protocol or on the broker's stream.
  void run(const std::string& protocol, const std::string& source = "ibkr") {
    set_l2([&](L2Config& l2) {
      l2.protocol = protocol;
      l2.market_data_source = source;
      l2.tunnel_ibkr_host = "gw";
    });
    auto r = call("connect_l2", {{"symbol", "SPY"}, {"depth", 10u}});
    ASSERT_TRUE(r.ok) << r.payload;
  }
  Answer set_depth(std::uint64_t depth) { return call("set_l2_depth", {{"depth", depth}}); }
  std::vector<std::int32_t> commands_sent(std::size_t feed) {
    std::vector<std::int32_t> out;
    while (auto c = feeds_.feed(feed).commands.try_recv()) out.push_back(c->depth);
    return out;
  }
  std::uint64_t current_depth() { return *state_->current_depth.lock_blocking(); }
  std::vector<std::string> toggles() {
    std::vector<std::string> out;
    for (const auto& p : payloads("depth-toggle")) out.push_back(p["level"]);
    return out;
  }

  testing::LogCapture log_{"corvex2::l2_cmds"};
};

TEST_F(DepthCommands, ConnectKeepsTheDepthBetweenTenAndThirty) {
  for (auto [asked, stored] : {std::pair{0u, 10u}, {5u, 10u}, {25u, 25u}, {31u, 30u}, {50u, 30u}}) {
    ASSERT_TRUE(call("connect_l2", {{"symbol", "spy"}, {"depth", asked}}).ok);
    EXPECT_EQ(current_depth(), stored) << asked;
  }
  // A blank symbol touches nothing, the running session included.
  EXPECT_EQ(call("connect_l2", {{"symbol", "  "}, {"depth", 20u}}).payload, "Symbol cannot be empty");
  EXPECT_EQ(current_depth(), 30u);
  EXPECT_FALSE(feeds_.feed(feeds_.feed_count() - 1).shutdown.borrow());
  EXPECT_EQ(call("connect_l2", nlohmann::json::parse(R"({"symbol":"A","depth":-3})")).payload,
            "invalid args `depth` for command `connect_l2`: invalid value: integer `-3`, expected u64");
}

TEST_F(DepthCommands, MoreThanThirtyLevelsIsRefusedAndChangesNothing) {
  run("ws");
  shell_->clear_events();
  auto r = set_depth(31);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "Maximum depth is 30 levels");
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "depth-status");
  EXPECT_EQ(events[0].payload, R"("Maximum depth is 30 levels")");
  EXPECT_EQ(current_depth(), 10u);
  EXPECT_THAT(commands_sent(0), IsEmpty());
  EXPECT_EQ(config_file(), "");  // nothing written
}

// A refused depth puts its reason on the status line; the depth the trader then chooses is taken,
// and the refusal is no longer so: the status line does not go on saying it.
TEST_F(DepthCommands, ADepthTakenAfterARefusedOneTakesTheRefusalOffTheStatusLine) {
  for (const std::string protocol : {"quic", "ws"}) {
    SCOPED_TRACE(protocol);
    run(protocol);
    ASSERT_FALSE(set_depth(31).ok);
    ASSERT_EQ(payloads("depth-status").back(), "Maximum depth is 30 levels");
    ASSERT_TRUE(set_depth(20).ok);
    EXPECT_EQ(current_depth(), 20u);
    EXPECT_NE(payloads("depth-status").back(), "Maximum depth is 30 levels")
        << "depth 20 was taken, and the status line still says the depth was refused";
  }
}

// The depth is saved with the whole configuration. A change the user made to the file by hand
// while the program runs is kept under a name of its own before that save replaces the file.
TEST_F(DepthCommands, AHandEditWhileRunningIsKeptBeforeADepthChangeIsSaved) {
  ASSERT_TRUE(set_depth(12).ok);
  ASSERT_THAT(config_file(), HasSubstr("depth = 12"));
  const auto own = dir_ / "config" / "corvex2" / "config.toml";
  const std::string edited = config_file() + "# tuned by hand\n[l2]\n";  // even one the program cannot read
  testing_support::write_text_file(own, edited);

  testing::LogCapture config_log{"corvex2::config"};
  ASSERT_TRUE(set_depth(14).ok);
  EXPECT_THAT(config_file(), HasSubstr("depth = 14"));
  const auto copy = dir_ / "config" / "corvex2" / "config.toml.edited";
  EXPECT_EQ(testing_support::read_text_file(copy), edited);
  const auto warned = config_log.matching(copy.string());
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], ::testing::StartsWith("warning Config file " + own.string()));
  EXPECT_THAT(warned[0], HasSubstr("changed on disk"));

  // The next change has nothing new to keep.
  ASSERT_TRUE(set_depth(16).ok);
  EXPECT_THAT(config_file(), HasSubstr("depth = 16"));
  EXPECT_EQ(config_log.matching("Config file").size(), 1u);
}

TEST_F(DepthCommands, AFeedWithACommandChannelIsToldTheBoundedDepth) {
  run("quic");
  for (auto [asked, bounded] : {std::pair{30u, 30}, {10u, 10}, {9u, 10}, {0u, 10}}) {
    const std::size_t updates = count("depth-update");
    ASSERT_TRUE(set_depth(asked).ok) << asked;
    EXPECT_THAT(commands_sent(0), ElementsAre(bounded)) << asked;
    EXPECT_EQ(current_depth(), static_cast<std::uint64_t>(bounded));
    EXPECT_THAT(config_file(), HasSubstr("depth = " + std::to_string(bounded)));
    // No row arrived, yet the view is redrawn at the new depth.
    EXPECT_TRUE(wait_for_event("depth-update", updates + 1)) << asked;
  }
  EXPECT_EQ(feeds_.feed_count(), 1u);  // never restarted

  // A feed out of reach takes no commands: once its channel is full the command gives up after a
  // bounded wait rather than holding the slot, and with it every teardown, for ever.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(set_depth(11).ok);
  auto stuck = call_async("set_l2_depth", {{"depth", 12u}});
  ASSERT_EQ(stuck.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stuck.get().ok);
  EXPECT_EQ(commands_sent(0).size(), 16u);

  // A feed that no longer reads its commands: the depth is still kept, and nothing restarts.
  feeds_.feed(0).commands = rt::Receiver<DepthCommand>();
  EXPECT_TRUE(set_depth(20).ok);
  EXPECT_EQ(current_depth(), 20u);
  EXPECT_EQ(feeds_.feed_count(), 1u);
  EXPECT_THAT(log_.matching("depth command"),
              ElementsAre("info Failed to send depth command (not connected?): channel full",
                          "info Failed to send depth command (not connected?): channel closed"));
}

TEST_F(DepthCommands, WithoutACommandChannelARunningSessionIsStartedAgain) {
  // No session at all: stored and saved, nothing started.
  EXPECT_TRUE(set_depth(12).ok);
  EXPECT_EQ(current_depth(), 12u);
  EXPECT_THAT(config_file(), HasSubstr("depth = 12"));
  EXPECT_EQ(feeds_.feed_count() + feeds_.tunnel_count(), 0u);

  // TWS through the tunnel: a new start asks TWS for the new depth.
  run("quic-tunnel");
  ASSERT_TRUE(set_depth(25).ok);
  EXPECT_THAT(log_.matching("Reconnecting"), ElementsAre("info Reconnecting L2 for SPY with new depth 25"));
  ASSERT_EQ(feeds_.tws_count(), 2u);
  EXPECT_EQ(feeds_.tws(1).request.depth_rows, 25u);
  EXPECT_TRUE(feeds_.tws(0).shutdown.borrow());

  // The broker's stream: subscribed again.
  connect_broker();
  run("ws", "broker");
  broker_->clear();
  ASSERT_TRUE(set_depth(15).ok);
  EXPECT_THAT(broker_->calls(),
              ElementsAre("depth +[] -[SPY]", "tas +[] -[SPY]", "depth +[SPY] -[]", "tas +[SPY] -[]", "quotes [SPY]"));

  // A top-of-book session comes back with depth.
  set_l2([](L2Config& l2) { l2.market_data_source = "ibkr"; });
  ASSERT_TRUE(call("connect_l1", {{"symbol", "SPY"}}).ok);
  ASSERT_TRUE(set_depth(14).ok);
  EXPECT_FALSE(feeds_.feed(feeds_.feed_count() - 1).request.l1_mode);
  EXPECT_EQ(payloads("l2-connection-status").back()["level"], "l2");

  // A disconnected session is not started again; a failing restart reports its text.
  ASSERT_TRUE(call("disconnect_l2").ok);
  const std::size_t feeds = feeds_.feed_count();
  EXPECT_TRUE(set_depth(16).ok);
  EXPECT_EQ(feeds_.feed_count(), feeds);
  run("quic-tunnel");
  feeds_.fail_tws("gone");
  EXPECT_EQ(set_depth(17).payload, "IBKR connect via tunnel failed: gone");
}

TEST_F(DepthCommands, TogglingOffStopsTheDepthTaskAndClearsTheBook) {
  // Nothing running: the toggle still resets, marks the view dirty and says so.
  *state_->order_book.lock_blocking() = new_order_book("OLD");
  ASSERT_TRUE(call("toggle_depth_off").ok);
  EXPECT_EQ(state_->order_book.lock_blocking()->symbol, "OLD");  // no symbol, no new book
  EXPECT_TRUE(state_->depth_dirty.load());

  run("ws");
  auto& feed = feeds_.feed(0);
  ASSERT_TRUE(feed.senders.depth.send(testing_support::screened(DepthRow{.exchange = "X", .price = 1.0, .size = 5})));
  ASSERT_TRUE(rt::testing::eventually([&] { return state_->order_book.lock_blocking()->update_count == 1; }));
  ASSERT_TRUE(call("toggle_depth_off").ok);
  EXPECT_THAT(running_task_slots(), ElementsAre("trades", "rt_volume", "company_info", "depth_status", "luld", "link"));
  EXPECT_TRUE(feed.senders.depth.is_closed());
  EXPECT_EQ(state_->order_book.lock_blocking()->update_count, 0u);
  EXPECT_EQ(state_->order_book.lock_blocking()->symbol, "SPY");
  EXPECT_TRUE(call("toggle_depth_off").ok);  // twice is fine

  // The market-data server's feed cannot be given depth back without a new start.
  EXPECT_EQ(call("toggle_depth_on").payload, "Depth cannot be switched back on for this feed: enter the symbol again");
  EXPECT_EQ(toggles(), (std::vector<std::string>{"l1", "l1", "l1"}));
  EXPECT_THAT(log_.matching("Depth toggled"),
              ElementsAre("info Depth toggled OFF for None", R"(info Depth toggled OFF for Some("SPY"))",
                          R"(info Depth toggled OFF for Some("SPY"))"));
  EXPECT_THAT(running_task_slots(), ElementsAre("trades", "rt_volume", "company_info", "depth_status", "luld", "link"));
}

TEST_F(DepthCommands, OnTheBrokersStreamTheTogglesOnlySubscribe) {
  run("ws", "broker");
  ASSERT_TRUE(call("toggle_depth_off").ok);  // not connected: nothing to ask
  EXPECT_THAT(broker_->calls(), IsEmpty());
  connect_broker();
  ASSERT_TRUE(call("toggle_depth_off").ok);
  ASSERT_TRUE(call("toggle_depth_on").ok);
  EXPECT_THAT(broker_->calls(), ElementsAre("depth +[] -[SPY]", "depth +[SPY] -[]"));
  // No feed: only the session's task that asks again for depth the broker refuses.
  EXPECT_THAT(running_task_slots(), ElementsAre("depth_status"));
  EXPECT_EQ(toggles(), (std::vector<std::string>{"l1", "l1", "l2"}));
}

TEST_F(DepthCommands, OnTwsMarketDataTogglingOnSubscribesDepthAgain) {
  run("quic-tunnel");
  *state_->current_depth.lock_blocking() = 22;
  ASSERT_TRUE(call("toggle_depth_off").ok);
  EXPECT_TRUE(feeds_.tws(0).depth.is_closed());
  ASSERT_TRUE(call("toggle_depth_on").ok);
  auto subs = feeds_.depth_subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->link, feeds_.tws(0).connection);
  EXPECT_EQ(subs[0]->symbol, "SPY");
  EXPECT_EQ(subs[0]->rows, 22);
  EXPECT_EQ(running_task_slots().front(), "depth");
  ASSERT_TRUE(subs[0]->depth.send(testing_support::screened(DepthRow{.exchange = "X", .price = 2.0, .size = 3})));
  ASSERT_TRUE(wait_for_event("depth-update"));
  EXPECT_EQ(toggles(), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_THAT(log_.matching("Depth toggled ON"), ElementsAre("info Depth toggled ON for SPY"));

  // The new depth task belongs to the session: the next teardown ends it.
  ASSERT_TRUE(call("disconnect_l2").ok);
  EXPECT_TRUE(subs[0]->depth.is_closed());
}

// Depth on twice is depth on once: one TWS subscription, one depth task, and the book TWS sent is
// kept, also when its rows arrive before the new task runs.
TEST_F(DepthCommands, OnTwsMarketDataTogglingOnAgainStartsNothingMore) {
  run("quic-tunnel");
  ASSERT_TRUE(call("toggle_depth_on").ok);  // the session's own depth is on
  EXPECT_TRUE(feeds_.depth_subscriptions().empty());
  ASSERT_TRUE(call("toggle_depth_off").ok);
  feeds_.answer_depth_subscriptions({DepthRow{.exchange = "ARCA", .price = 9.5, .size = 4}});
  ASSERT_TRUE(call("toggle_depth_on").ok);
  ASSERT_TRUE(call("toggle_depth_on").ok);
  std::vector<std::future<Answer>> together;
  for (int i = 0; i < 4; ++i) together.push_back(call_async("toggle_depth_on"));
  for (auto& f : together) EXPECT_TRUE(f.get().ok);
  EXPECT_EQ(feeds_.depth_subscriptions().size(), 1u);
  EXPECT_EQ(running_task_slots().front(), "depth");
  ASSERT_TRUE(rt::testing::eventually([&] {
    auto book = state_->order_book.lock_blocking();
    return book->bids.size() == 1 && book->bids.find(0)->price == 9.5;
  })) << "TWS's first rows are the book";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state_->order_book.lock_blocking()->bids.size(), 1u);
  EXPECT_EQ(toggles(), (std::vector<std::string>{"l2", "l1", "l2", "l2", "l2", "l2", "l2", "l2"}));
}

TEST_F(DepthCommands, ADepthBeyondThirtyIsCappedNotWrapped) {
  // A wrapped count would ask TWS for 20 rows, or a negative number.
  set_l2([](L2Config& l2) {
    l2.protocol = "quic-tunnel";
    l2.tunnel_ibkr_host = "gw";
  });
  const std::uint64_t huge = (std::uint64_t{1} << 32) + 20;
  ASSERT_TRUE(call("connect_l2", {{"symbol", "SPY"}, {"depth", huge}}).ok);
  EXPECT_EQ(feeds_.tws(0).request.depth_rows, 30u);
  ASSERT_TRUE(call("toggle_depth_off").ok);
  ASSERT_TRUE(call("toggle_depth_on").ok);
  ASSERT_EQ(feeds_.depth_subscriptions().size(), 1u);
  EXPECT_EQ(feeds_.depth_subscriptions()[0]->rows, 30);
}

TEST_F(DepthCommands, TogglingOnNeedsASymbolAndASessionSignal) {
  EXPECT_EQ(call("toggle_depth_on").payload, "No active symbol");
  *state_->active_symbol.lock_blocking() = "SPY";
  *state_->direct_ibkr_client.lock_blocking() = std::make_shared<IbkrLink>();
  auto r = call("toggle_depth_on");
  EXPECT_EQ(r.payload, "No active shutdown channel");
  // Nothing is subscribed that no depth task would read.
  EXPECT_THAT(feeds_.depth_subscriptions(), IsEmpty());
  EXPECT_THAT(toggles(), IsEmpty());
  EXPECT_THAT(running_task_slots(), IsEmpty());
}

}  // namespace
}  // namespace corvex
