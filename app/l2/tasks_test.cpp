#include "app/l2/tasks.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/l2/l2_test_support.h"
#include "core/config/test_dirs.h"
#include "depthfeed/ibkr_link.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/ws_client.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/order_book.h"
#include "depthfeed/screened_for_test.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "testing/fake_feed_server.h"
#include "testing/fake_quic_feed_server.h"
#include "testing/fake_tws_market.h"
#include "testing/log_capture.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::SessionFixture;

DepthRow row(BookSide side, std::int32_t position, double price, std::int64_t size = 100) {
  return DepthRow{.exchange = "ARCA",
                  .price = price,
                  .size = size,
                  .position = position,
                  .side = side,
                  .operation = DepthOperation::Insert};
}

std::vector<double> prices(const nlohmann::json& levels) {
  std::vector<double> out;
  for (const auto& l : levels) out.push_back(l["price"].get<double>());
  return out;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The session a link task speaks for: AAPL's depth over QUIC.
L2ConnectionStatusPayload quic_session() {
  L2ConnectionStatusPayload session;
  session.symbol = "AAPL";
  session.protocol = "quic";
  session.level = "l2";
  return session;
}

class Tasks : public SessionFixture {
 protected:
  template <class Task>
  rt::TaskHandle spawn(Task task) {
    return rt::spawn(app_runtime().executor(), std::move(task));
  }
  bool finishes(const rt::TaskHandle& task) {
    return rt::testing::eventually([&] { return task.is_finished(); });
  }
  void stop(rt::TaskHandle& task) {
    task.abort();
    task.join_blocking();
  }

  testing::LogCapture log_{"corvex2::l2_tasks"};
};

// ---- depth task ----

TEST_F(Tasks, AnIdleBookSendsNothingUntilMarkedDirtyAndThenOnce) {
  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto signal = rt::watch(false);
  auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count("depth-update"), 0u);

  state_->depth_dirty.store(true);
  ASSERT_TRUE(wait_for_event("depth-update"));
  auto sent = shell_->events_for("main");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second,
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,"pressure":1.0,)"
            R"("pressure_z":null,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,"downticks":0,"total_volume":0.0,)"
            R"("vwap":0.0})");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count("depth-update"), 1u);
  EXPECT_FALSE(state_->depth_dirty.load());

  signal.tx.send(true);
  EXPECT_TRUE(finishes(task));
  EXPECT_EQ(count("l2-connection-status"), 0u);  // a stop is no disconnect
  EXPECT_THAT(log_.lines(), ElementsAre("info L2 depth background task shutting down"));
}

TEST_F(Tasks, RowsWaitingBeforeATickAreAllInItsOneUpdate) {
  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(rows.tx.send(testing_support::screened(row(BookSide::Bid, i % 50, 10.0 + i % 50))));
  *state_->session_volume.lock_blocking() = 1500.0;
  *state_->session_vwap.lock_blocking() = 10.25;
  auto signal = rt::watch(false);
  auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx));
  ASSERT_TRUE(wait_for_event("depth-update"));
  std::this_thread::sleep_for(250ms);
  auto updates = payloads("depth-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["update_count"], 300);
  EXPECT_EQ(updates[0]["bids"].size(), 10u);  // the configured depth
  EXPECT_EQ(updates[0]["total_volume"], 1500.0);
  EXPECT_EQ(updates[0]["vwap"], 10.25);
  EXPECT_THAT(shell_->events()[0].targets, ElementsAre("main"));
  stop(task);
}

TEST_F(Tasks, RowsFlowingSteadilyGiveAtMostOneUpdatePerTick) {
  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto signal = rt::watch(false);
  const auto start = std::chrono::steady_clock::now();
  auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx, 50ms));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(rows.tx.send(testing_support::screened(row(BookSide::Ask, i % 20, 20.0 + i % 20))));
    std::this_thread::sleep_for(2ms);
  }
  signal.tx.send(true);
  ASSERT_TRUE(finishes(task));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ticks = static_cast<std::size_t>(elapsed / 50ms) + 1;
  EXPECT_LE(count("depth-update"), ticks);
  EXPECT_GE(count("depth-update"), 3u);  // and it does keep the view moving
}

// A burst larger than the channel between two ticks: the task takes the rows in batches as they
// come, and the next tick shows them as one update, byte for byte what the final book gives.
TEST_F(Tasks, ABurstBetweenTwoTicksIsOneUpdateEqualToTheFinalBook) {
  std::vector<DepthRow> burst;
  for (int i = 0; i < 2500; ++i) {
    const BookSide side = i % 3 == 0 ? BookSide::Ask : BookSide::Bid;
    const int position = (i * 7) % 30;
    const double price = side == BookSide::Bid ? 50.0 - 0.01 * position : 50.01 + 0.01 * position;
    DepthRow r = row(side, position, price, 100 + i % 500);
    r.exchange = i % 2 ? "ARCA" : "NSDQ";
    if (i % 11 == 0) r.operation = DepthOperation::Delete;
    burst.push_back(r);
  }
  OrderBook final_book = new_order_book("");
  for (const auto& r : burst) apply_depth_change(final_book, testing_support::screened(r));
  DepthUpdatePayload expected = book_depth_payload(final_book, 10);
  DepthMetrics fresh = new_depth_metrics();
  set_depth_stats(expected, update_depth_metrics(fresh, expected.bids, expected.asks, expected.best_bid));

  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto signal = rt::watch(false);
  // The first tick, due at once, shows the empty book (the view asked for it), so that the test
  // knows it has passed; the burst then has the whole period until the next.
  const auto period = testing::scaled(std::chrono::milliseconds(1500));
  state_->depth_dirty.store(true);
  auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx, period));
  ASSERT_TRUE(wait_for_event("depth-update"));
  const auto sent = std::chrono::steady_clock::now();
  for (const auto& r : burst) ASSERT_TRUE(rows.tx.send(testing_support::screened(r)));  // waits for room: the task keeps taking
  ASSERT_LT(std::chrono::steady_clock::now() - sent, period * 2 / 3) << "the burst did not fit between two ticks";
  ASSERT_TRUE(wait_for_event("depth-update", 2));
  std::this_thread::sleep_for(300ms);  // nothing more may follow
  stop(task);
  const auto updates = shell_->events_for("main");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(payloads("depth-update").at(0)["update_count"], 0);
  EXPECT_EQ(updates[1].second, serialize_depth_update(expected));
  EXPECT_EQ(payloads("depth-update").at(1)["update_count"], 2500);
}

TEST_F(Tasks, TheLadderIsCutToTheDepthWithoutAsksAtOrBelowTheBestBid) {
  struct Case {
    const char* name;
    std::uint64_t depth;
    std::vector<DepthRow> rows;
    std::vector<double> bids, asks;
    std::optional<double> best_bid, best_ask, spread;
  };
  std::vector<DepthRow> wide;
  std::vector<double> top_bids, low_asks;
  for (int i = 0; i < 25; ++i) {
    wide.push_back(row(BookSide::Bid, i, 1.0 + i));
    wide.push_back(row(BookSide::Ask, i, 26.0 + i));
  }
  for (int i = 0; i < 10; ++i) {
    top_bids.push_back(25.0 - i);
    low_asks.push_back(26.0 + i);
  }
  std::vector<DepthRow> crossed{row(BookSide::Bid, 0, 20.0)};
  std::vector<double> above;
  for (int i = 0; i < 26; ++i) crossed.push_back(row(BookSide::Ask, i, 15.0 + i));
  for (int i = 0; i < 12; ++i) above.push_back(21.0 + i);
  const std::vector<Case> cases = {
      {"crossed ask left out, best prices of the whole book",
       10,
       {row(BookSide::Bid, 0, 10.02), row(BookSide::Ask, 0, 10.00), row(BookSide::Ask, 1, 10.05)},
       {10.02},
       {10.05},
       10.02,
       10.00,
       10.00 - 10.02},
      {"no bids: nothing filtered",
       10,
       {row(BookSide::Ask, 0, 10.0), row(BookSide::Ask, 1, 10.1)},
       {},
       {10.0, 10.1},
       std::nullopt,
       10.0,
       std::nullopt},
      {"both sides cut to the depth", 10, wide, top_bids, low_asks, 25.0, 26.0, 1.0},
      {"asks cut after the filter", 12, crossed, {20.0}, above, 20.0, 15.0, -5.0},
  };
  for (const auto& c : cases) {
    *state_->order_book.lock_blocking() = new_order_book("T");
    *state_->current_depth.lock_blocking() = c.depth;
    shell_->clear_events();
    auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
    for (const auto& r : c.rows) ASSERT_TRUE(rows.tx.send(testing_support::screened(r)));
    auto signal = rt::watch(false);
    auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx));
    ASSERT_TRUE(wait_for_event("depth-update")) << c.name;
    stop(task);
    const auto p = payloads("depth-update").at(0);
    EXPECT_THAT(prices(p["bids"]), ElementsAreArray(c.bids)) << c.name;
    EXPECT_THAT(prices(p["asks"]), ElementsAreArray(c.asks)) << c.name;
    auto opt = [](const nlohmann::json& v) {
      return v.is_null() ? std::nullopt : std::optional<double>(v.get<double>());
    };
    EXPECT_EQ(opt(p["best_bid"]), c.best_bid) << c.name;
    EXPECT_EQ(opt(p["best_ask"]), c.best_ask) << c.name;
    ASSERT_EQ(p["spread"].is_null(), !c.spread) << c.name;
    if (c.spread) {
      EXPECT_NEAR(p["spread"].get<double>(), *c.spread, 1e-9) << c.name;
    }
  }
}

TEST_F(Tasks, TheEndOfTheDepthStreamMarksTheSessionDisconnected) {
  *state_->active_symbol.lock_blocking() = "XYZ";
  *state_->l2_connected.lock_blocking() = true;
  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  ASSERT_TRUE(rows.tx.send(testing_support::screened(row(BookSide::Bid, 0, 5.0))));
  rows.tx.close();
  auto signal = rt::watch(false);
  auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx));
  EXPECT_TRUE(finishes(task));
  EXPECT_FALSE(*state_->l2_connected.lock_blocking());
  auto status = shell_->events();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].event, "l2-connection-status");
  EXPECT_EQ(status[0].payload, R"({"connected":false,"symbol":"XYZ","protocol":null})");
  EXPECT_THAT(log_.lines(), ElementsAre("info L2 depth stream ended"));
  EXPECT_EQ(state_->order_book.lock_blocking()->update_count, 1u);  // applied, never shown
}

// A snapshot or a new connection comes as a group that replaces the book. Rows race the ticks here
// (one every millisecond): every update shown is one whole book or the other, never the two
// merged nor one half built.
TEST_F(Tasks, AGroupReplacesTheBookWholeWithinOneUpdate) {
  *state_->current_depth.lock_blocking() = 30;
  auto book = [](double first, int levels) {
    DepthGroup g{.reset_book = true, .rows = {}};
    for (int i = 0; i < levels; ++i) g.rows.push_back(row(BookSide::Bid, i, first - i));
    g.rows.push_back(row(BookSide::Ask, 0, first + 1));
    return g;
  };
  const DepthGroup wide = book(200.0, 25);
  const DepthGroup narrow = book(100.0, 10);
  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto signal = rt::watch(false);
  auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx, 1ms));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(rows.tx.send(testing_support::screened(i % 2 ? narrow : wide)));
    if (i % 20 == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(rows.tx.send(testing_support::screened(narrow)));
  ASSERT_TRUE(rt::testing::eventually([&] {
    const auto updates = payloads("depth-update");
    return !updates.empty() && updates.back()["update_count"] == 11;
  }));
  stop(task);
  const auto updates = payloads("depth-update");
  for (const auto& u : updates) {
    const std::size_t bids = u["bids"].size();
    ASSERT_TRUE(bids == 25 || bids == 10) << u.dump();
    EXPECT_EQ(u["bids"][0]["price"], bids == 25 ? 200.0 : 100.0);
    EXPECT_EQ(u["bids"][bids - 1]["price"], bids == 25 ? 176.0 : 91.0);
    EXPECT_EQ(u["asks"].size(), 1u);
    EXPECT_EQ(u["update_count"], bids + 1) << "counted from the book's emptying";
  }
  EXPECT_THAT(prices(updates.back()["bids"]),
              ElementsAre(100.0, 99.0, 98.0, 97.0, 96.0, 95.0, 94.0, 93.0, 92.0, 91.0));
}

// The figures over the shown books start afresh with an emptied book: nothing of the old book's
// history leaks into the new one's pressure or ticks.
TEST_F(Tasks, AnEmptiedBookStartsTheDepthFiguresAfresh) {
  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto signal = rt::watch(false);
  auto task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx, 10ms));
  auto last_update = [&] {
    const auto updates = payloads("depth-update");
    return updates.empty() ? nlohmann::json() : updates.back();
  };
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(rows.tx.send(testing_support::screened(row(BookSide::Bid, 0, 10.0 + i))));
    ASSERT_TRUE(rows.tx.send(testing_support::screened(row(BookSide::Ask, 0, 20.0, 100 + i))));
    ASSERT_TRUE(rt::testing::eventually([&] {
      const auto u = last_update();
      return !u.is_null() && u["bids"].size() == 1 && u["bids"][0]["price"] == 10.0 + i &&
             u["asks"].size() == 1 && u["asks"][0]["total_size"] == 100 + i;
    }));
  }
  const auto before = last_update();
  EXPECT_FALSE(before["pressure_z"].is_null());
  EXPECT_EQ(before["upticks"], 5);

  DepthChange fresh = DepthGroup{.reset_book = true, .rows = {row(BookSide::Bid, 0, 12.0), row(BookSide::Ask, 0, 13.0)}};
  ASSERT_TRUE(rows.tx.send(testing_support::screened(std::move(fresh))));
  ASSERT_TRUE(rt::testing::eventually([&] { return last_update()["update_count"] == 2; }));
  stop(task);
  const auto after = last_update();
  EXPECT_TRUE(after["pressure_z"].is_null());
  EXPECT_EQ(after["upticks"], 0);
  EXPECT_EQ(after["downticks"], 0);
  EXPECT_EQ(after["update_count"], 2);
  EXPECT_THAT(prices(after["bids"]), ElementsAre(12.0));
}

TEST_F(Tasks, ASignalThatStaysFalseKeepsTasksRunningWithoutSpinning) {
  auto rows = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
  std::optional<rt::WatchSender<bool>> sender(rt::watch(false).tx);
  auto depth_task = spawn(run_depth_task(app_, state_, std::move(rows.rx), sender->subscribe()));
  auto trades_task = spawn(run_trades_task(app_, std::move(trades.rx), sender->subscribe()));
  sender->send(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(depth_task.is_finished());
  EXPECT_FALSE(trades_task.is_finished());

  // Gone without a true: nothing can stop them by signal now; they must neither end nor spin.
  sender.reset();
  const double before = cpu_seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpu_seconds() - before, 0.15);
  ASSERT_TRUE(rows.tx.send(testing_support::screened(row(BookSide::Bid, 0, 1.0))));
  ASSERT_TRUE(wait_for_event("depth-update"));
  rows.tx.close();
  trades.tx.close();
  EXPECT_TRUE(finishes(depth_task));
  EXPECT_TRUE(finishes(trades_task));
}

// ---- trades task ----

TEST_F(Tasks, TradesGoOutInBatchesOfAtMost512AndOnTheTick) {
  auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(trades.tx.send(testing_support::screened(TradePrint{.time = "09:30:00.123", .exchange = "ARCA", .price = 10.5, .size = 300})));
  auto signal = rt::watch(false);
  auto task = spawn(run_trades_task(app_, std::move(trades.rx), signal.rx));
  ASSERT_TRUE(wait_for_event("trades-batch", 2));
  std::this_thread::sleep_for(250ms);
  auto batches = payloads("trades-batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 512u);
  EXPECT_EQ(batches[1].size(), 488u);
  EXPECT_EQ(shell_->events()[0].targets, std::vector<std::string>{"main"});
  EXPECT_THAT(shell_->events()[0].payload,
              ::testing::StartsWith(R"([{"time":"09:30:00.123","price":10.5,"size":300.0,"exchange":"ARCA"},)"));
  stop(task);
}

TEST_F(Tasks, NoPrintsNoBatch) {
  auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
  auto signal = rt::watch(false);
  auto task = spawn(run_trades_task(app_, std::move(trades.rx), signal.rx, 20ms));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(count("trades-batch"), 0u);
  stop(task);
}

TEST_F(Tasks, PrintsStillBufferedAtTheEndAreDropped) {
  const TradePrint print{.time = "t", .exchange = "X", .price = 1.0, .size = 1};
  {
    // Closed with 40 waiting: they are taken, then the end is seen before the due tick.
    auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(trades.tx.send(testing_support::screened(print)));
    trades.tx.close();
    auto signal = rt::watch(false);
    auto task = spawn(run_trades_task(app_, std::move(trades.rx), signal.rx));
    EXPECT_TRUE(finishes(task));
  }
  EXPECT_EQ(count("trades-batch"), 0u);
  {
    // Stopped with 40 taken into the batch, before the next tick. One print waits from the start,
    // so that the first tick, which is due at once, is seen to have passed: it sends that one.
    auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
    ASSERT_TRUE(trades.tx.send(testing_support::screened(print)));
    auto signal = rt::watch(false);
    auto task = spawn(run_trades_task(app_, std::move(trades.rx), signal.rx, 10s));
    ASSERT_TRUE(wait_for_event("trades-batch"));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(trades.tx.send(testing_support::screened(print)));
    std::this_thread::sleep_for(50ms);  // room for the task to take them (dropped either way)
    signal.tx.send(true);
    EXPECT_TRUE(finishes(task));
  }
  const auto batches = payloads("trades-batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 1u);
}

// ---- RT volume ----

TEST_F(Tasks, RtVolumeKeepsTheLatestPositiveFigures) {
  // NaN, infinities and negatives never get here: the screen refuses them (market_screen_test).
  struct Case {
    const char* name;
    std::vector<RtVolumeUpdate> updates;
    double volume, vwap;
  };
  const std::vector<Case> cases = {
      {"overwritten, not summed", {{100.0, 10.0}, {250.0, 11.0}}, 250.0, 11.0},
      {"a zero volume changes the vwap only", {{100.0, 10.0}, {0.0, 12.5}}, 100.0, 12.5},
  };
  for (const auto& c : cases) {
    *state_->session_volume.lock_blocking() = 0.0;
    *state_->session_vwap.lock_blocking() = 0.0;
    auto updates = rt::channel<Screened<RtVolumeUpdate>>(kRtVolumeChannelCapacity);
    for (const auto& u : c.updates) ASSERT_TRUE(updates.tx.send(testing_support::screened(u)));
    updates.tx.close();
    auto signal = rt::watch(false);
    auto task = spawn(run_rt_volume_task(state_, std::move(updates.rx), signal.rx));
    ASSERT_TRUE(finishes(task)) << c.name;
    EXPECT_EQ(*state_->session_volume.lock_blocking(), c.volume) << c.name;
    EXPECT_EQ(*state_->session_vwap.lock_blocking(), c.vwap) << c.name;
  }
}

// ---- LULD, company information, depth status ----

TEST_F(Tasks, LuldAnnouncesItselfOnlyWhenEnabledAndAlwaysItsEnd) {
  for (bool enabled : {true, false}) {
    shell_->clear_events();
    set_l2([&](L2Config& l2) { l2.luld_enabled = enabled; });
    auto bands = rt::channel<Screened<LuldBands>>(kLuldChannelCapacity);
    auto own = rt::watch(false);
    auto task = spawn(run_luld_task(app_, state_, "ABC", std::move(bands.rx), own.rx));
    ASSERT_TRUE(bands.tx.send(testing_support::screened(LuldBands{10.5, 9.5})));
    ASSERT_TRUE(wait_for_event("luld-update"));
    EXPECT_EQ(*state_->luld_connected.lock_blocking(), enabled);
    own.tx.send(false);  // a change without true
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task.is_finished());
    bands.tx.close();
    ASSERT_TRUE(finishes(task));
    EXPECT_FALSE(*state_->luld_connected.lock_blocking());

    std::vector<std::string> seen;
    for (const auto& e : shell_->events()) seen.push_back(e.event + " " + e.payload);
    std::vector<std::string> expected;
    if (enabled) expected.push_back(R"(luld-connection-status {"connected":true})");
    expected.push_back(R"(luld-update {"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":null})");
    expected.push_back(R"(luld-connection-status {"connected":false})");
    EXPECT_EQ(seen, expected) << "enabled " << enabled;
  }
}

TEST_F(Tasks, ABandReadyWithTheStopIsNotForwarded) {
  auto bands = rt::channel<Screened<LuldBands>>(kLuldChannelCapacity);
  ASSERT_TRUE(bands.tx.send(testing_support::screened(LuldBands{1.0, 2.0})));
  auto own = rt::watch(false);
  own.tx.send(true);
  auto task = spawn(run_luld_task(app_, state_, "ABC", std::move(bands.rx), own.rx));
  ASSERT_TRUE(finishes(task));
  EXPECT_EQ(count("luld-update"), 0u);
  EXPECT_THAT(payloads("luld-connection-status"), ElementsAre(nlohmann::json{{"connected", false}}));
}

TEST_F(Tasks, CompanyInfoKeepsTheLatestAndAnAbsentValueEndsTheTask) {
  auto infos = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
  ASSERT_TRUE(infos.tx.send(ContractInfo{"Apple Inc", "Technology", "Computers"}));
  ASSERT_TRUE(infos.tx.send(ContractInfo{"Apple Inc.", "Tech", "Phones"}));
  ASSERT_TRUE(infos.tx.send(std::nullopt));
  ASSERT_TRUE(infos.tx.send(ContractInfo{"never", "seen", "here"}));
  auto signal = rt::watch(false);
  auto task = spawn(run_company_info_task(app_, state_, std::move(infos.rx), signal.rx));
  ASSERT_TRUE(finishes(task));
  std::vector<std::string> sent;
  for (const auto& e : shell_->events()) sent.push_back(e.event + " " + e.payload);
  EXPECT_THAT(sent,
              ElementsAre(R"(company-info {"long_name":"Apple Inc","industry":"Technology","category":"Computers"})",
                          R"(company-info {"long_name":"Apple Inc.","industry":"Tech","category":"Phones"})"));
  EXPECT_EQ(*state_->company_info.lock_blocking(), (CompanyInfoData{"Apple Inc.", "Tech", "Phones"}));
}

TEST_F(Tasks, DepthStatusTextsGoOutAsJsonStrings) {
  auto texts = rt::channel<std::string>(kDepthStatusChannelCapacity);
  for (const char* t : {"", "Depth \"limited\" to 10"}) ASSERT_TRUE(texts.tx.send(t));
  texts.tx.close();
  auto signal = rt::watch(false);
  auto task = spawn(run_depth_status_task(app_, state_, std::move(texts.rx), signal.rx));
  ASSERT_TRUE(finishes(task));
  auto sent = shell_->events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, R"("")");
  EXPECT_EQ(sent[1].payload, R"("Depth \"limited\" to 10")");
  EXPECT_EQ(sent[1].targets, (std::vector<std::string>{"main"}));  // every window: only main is open
}

// ---- the feed's link ----

TEST_F(Tasks, TheFeedsLinkIsReportedOnceForEachChange) {
  L2ConnectionStatusPayload session = quic_session();
  session.connected = true;
  auto link = rt::watch(FeedLink(FeedLink::Connecting));
  auto signal = rt::watch(false);
  auto task = spawn(run_link_task(app_, state_, session, link.rx, signal.rx));
  const std::string lost = R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"quic","level":"l2"})";
  const std::string back = R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})";
  {
    // The first subscription: the start said "not connected", so now it is; no status line to clear.
    auto first = rt::watch(FeedLink(FeedLink::Connecting));
    auto quiet = spawn(run_link_task(app_, state_, session, first.rx, rt::watch(false).rx));
    first.tx.send(FeedLink::Up);
    ASSERT_TRUE(rt::testing::eventually([&] { return count("l2-connection-status") == 1; }));
    std::this_thread::sleep_for(50ms);  // room for anything more it might wrongly say
    stop(quiet);
    ASSERT_EQ(shell_->events().size(), 1u);
    EXPECT_EQ(shell_->events()[0].event + " " + shell_->events()[0].payload, back);
    shell_->clear_events();
  }
  const struct {
    FeedLink state;
    std::vector<std::string> said;  // what the change adds
  } steps[] = {
      {FeedLink::Lost, {lost}},  // never got through: the feed says why on its own status line
      {FeedLink::Up, {back, R"(depth-status "")"}},
      {FeedLink::Lost, {lost, R"(depth-status "Market data connection lost, reconnecting...")"}},
      {FeedLink::Up, {back, R"(depth-status "")"}},
      {FeedLink::Lost, {lost, R"(depth-status "Market data connection lost, reconnecting...")"}},
      {FeedLink::Lost, {}},  // every failed attempt after: said once
      {FeedLink::Up, {back, R"(depth-status "")"}},
      {FeedLink::Up, {}},
      {FeedLink::Lost, {lost, R"(depth-status "Market data connection lost, reconnecting...")"}},
      {FeedLink::Up, {back, R"(depth-status "")"}},
      // The feed's own reasons: shown as they come, the flag said once.
      {FeedLink(FeedLink::Lost, "TWS lost its market data connection (1100)"),
       {lost, R"x(depth-status "TWS lost its market data connection (1100)")x"}},
      {FeedLink(FeedLink::Lost, "TWS refused market depth: 309"), {R"(depth-status "TWS refused market depth: 309")"}},
      {FeedLink(FeedLink::Lost, "TWS refused market depth: 309"), {}},
      // The connection itself went after a reason: that is what the line says now.
      {FeedLink::Lost, {R"(depth-status "Market data connection lost, reconnecting...")"}},
      {FeedLink::Up, {back, R"(depth-status "")"}},
  };
  std::vector<std::string> expected;
  auto seen = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) out.push_back(e.event + " " + e.payload);
    return out;
  };
  for (const auto& step : steps) {
    link.tx.send(step.state);
    expected.insert(expected.end(), step.said.begin(), step.said.end());
    // A change that says nothing gets a moment to be taken before the next one replaces it.
    if (step.said.empty()) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(rt::testing::eventually([&] { return seen().size() >= expected.size(); }));
    EXPECT_EQ(seen(), expected);
  }
  signal.tx.send(true);
  EXPECT_TRUE(finishes(task));

  // A start that left the announcement to the link: the first live data is the announcement, and
  // a feed that is not live from the start says so with its reason.
  using Step = std::pair<FeedLink, std::vector<std::string>>;  // a state and what it adds
  const std::vector<Step> starts[] = {
      {{FeedLink::Connecting, {}}, {FeedLink::Up, {back}}},
      {{FeedLink::Up, {back}}},
      {{FeedLink::Connecting, {}},
       {FeedLink(FeedLink::Lost, "TWS refused market depth: 309"), {lost, R"(depth-status "TWS refused market depth: 309")"}},
       {FeedLink::Up, {back, R"(depth-status "")"}}},
  };
  for (const auto& start : starts) {
    shell_->clear_events();
    auto state = rt::watch(start.front().first);
    auto announcing = spawn(run_link_task(app_, state_, session, state.rx, rt::watch(false).rx));
    std::vector<std::string> said;
    for (std::size_t i = 0; i < start.size(); ++i) {
      if (i > 0) state.tx.send(start[i].first);
      said.insert(said.end(), start[i].second.begin(), start[i].second.end());
      if (start[i].second.empty()) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(rt::testing::eventually([&] { return seen().size() >= said.size(); }));
      EXPECT_EQ(seen(), said);
    }
    stop(announcing);
  }

  // A feed that has ended has nothing more to tell: the task ends with it.
  auto ended = rt::watch(FeedLink(FeedLink::Up));
  auto other = spawn(run_link_task(app_, state_, session, ended.rx, rt::watch(false).rx));
  { auto gone = std::move(ended.tx); }
  EXPECT_TRUE(finishes(other));
}

// A return while the depth task is half-way through an update of the old connection's rows: the
// feed queued the emptied book the moment the task took those rows, and said it was up. The update
// goes out first; the return is told after it; every update after the return shows the emptied
// book. The channel is small, so the rows are taken on a tick, and the update is held up (a lock it
// needs is held) until the return had every chance to be told.
TEST_F(Tasks, AnOldBookHalfWayOutGoesOutBeforeTheReturnIsTold) {
  const L2ConnectionStatusPayload session = quic_session();
  auto link = rt::watch(FeedLink(FeedLink::Up));
  auto signal = rt::watch(false);
  auto link_task = spawn(run_link_task(app_, state_, session, link.rx, signal.rx));
  ASSERT_TRUE(rt::testing::eventually([&] { return count("l2-connection-status") == 1; }));
  link.tx.send(FeedLink::Lost);
  ASSERT_TRUE(rt::testing::eventually([&] { return count("l2-connection-status") == 2; }));

  constexpr std::size_t kOld = 10;
  auto rows = rt::channel<Screened<DepthChange>>(kOld);
  for (std::size_t i = 0; i < kOld; ++i)
    ASSERT_TRUE(rows.tx.send(testing_support::screened(row(BookSide::Bid, static_cast<std::int32_t>(i), 20.0 - static_cast<double>(i)))));
  std::thread feed([&] {
    EXPECT_TRUE(rows.tx.send(testing_support::screened(book_reset())));  // waits for the room the depth task's take makes
    link.tx.send(FeedLink::Up);
  });
  std::optional<rt::AsyncMutex<double>::Guard> held(state_->session_vwap.lock_blocking());
  auto depth_task = spawn(run_depth_task(app_, state_, std::move(rows.rx), signal.rx));
  feed.join();
  // The return may not be told while the old rows' update waits.
  for (const auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(count("l2-connection-status"), 2u) << "the return was told with an update of the old rows to come";
    std::this_thread::sleep_for(5ms);
  }
  held.reset();
  ASSERT_TRUE(rt::testing::eventually([&] { return count("l2-connection-status") == 3; }));
  ASSERT_TRUE(rt::testing::eventually([&] { return count("depth-update") == 2; }));

  std::vector<std::string> seen;
  for (const auto& e : shell_->events()) {
    if (e.event == "l2-connection-status") {
      seen.push_back(nlohmann::json::parse(e.payload)["connected"].get<bool>() ? "up" : "down");
    } else if (e.event == "depth-update") {
      seen.push_back("book of " + std::to_string(nlohmann::json::parse(e.payload)["bids"].size()));
    }
  }
  EXPECT_THAT(seen, ElementsAre("up", "down", "book of 10", "up", "book of 0"));
  signal.tx.send(true);
  EXPECT_TRUE(finishes(depth_task));
  EXPECT_TRUE(finishes(link_task));
}

// A loss that begins and ends between two reads of the link still dims the book: the book was
// reset or fetched afresh meanwhile, so the windows hear "not connected" before "connected",
// whichever source's link it is. The task reading the link is held still while the source loses
// its link and gets it back, as a busy machine may hold it.
TEST_F(Tasks, ALossOverBeforeTheLinkIsReadAgainIsToldBeforeTheReturnOnEverySource) {
  namespace fake = corvex::testing;
  fake::FakeQuicFeedServer quic;
  fake::FakeFeedServer ws;
  fake::FakeTwsMarket tws;
  testing_support::TempDir known_servers;
  rt::Runtime feeds{2};
  auto feeds_stop = rt::watch(false);

  QuicFeedTimings quic_timings;
  quic_timings.reconnect_delay = 5ms;
  WsFeedTimings ws_timings;
  ws_timings.reconnect_delay = 5ms;
  FeedHandle quic_feed = start_quic_l2(feeds.executor(), quic.url(), "AAPL", "k", false, false, feeds_stop.rx,
                                       quic_timings, known_servers.path() / "known_servers");
  FeedHandle ws_feed = start_ws_l2(feeds.executor(), ws.url(), "AAPL", "k", false, false, feeds_stop.rx, ws_timings);
  // TWS's link as the TWS feed keeps it, directly or through the tunnel: a depth subscription is
  // asked for on the connection, and accepted.
  auto client = TwsClient::connect("127.0.0.1:" + std::to_string(tws.port()), 7);
  ASSERT_TRUE(client) << client.error().text();
  auto tws_link = std::make_shared<IbkrLink>(*client, true);
  tws_link->depth_accepted();
  const auto notice = [&](int code, std::string text) {
    tws_link->notice(tws::TwsError{code, std::move(text), -1, {}});
  };

  const struct {
    const char* name;
    rt::WatchReceiver<FeedLink> link;
    std::function<void()> lose_and_return;
  } sources[] = {
      {"QUIC feed, the server closes the connection", quic_feed.link, [&] { quic.close_connection(0, "restart"); }},
      {"WebSocket feed, the server closes the connection", ws_feed.link, [&] { ws.close_connection(); }},
      {"TWS feed, TWS loses its own link and gets it back with the data kept", tws_link->status(),
       [&] {
         notice(1100, "Connectivity between IB and Trader Workstation has been lost.");
         notice(1102, "Connectivity between IB and Trader Workstation has been restored - data maintained.");
       }},
      {"TWS feed, a market data farm breaks and comes back", tws_link->status(),
       [&] {
         notice(2103, "Market data farm connection is broken:usfarm");
         notice(2104, "Market data farm connection is OK:usfarm");
       }},
      {"TWS feed, TWS loses the data and the depth is accepted again", tws_link->status(),
       [&] {
         notice(1101, "Connectivity between IB and Trader Workstation has been restored - data lost.");
         tws_link->depth_accepted();
       }},
      {"TWS feed, the connection is lost and made again", tws_link->status(),
       [&] {
         tws_link->set(nullptr);
         tws_link->set(*client);
         tws_link->depth_accepted();
       }},
  };
  const L2ConnectionStatusPayload session = quic_session();
  const std::string lost = R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"quic","level":"l2"})";
  const std::string back = R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})";
  auto seen = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == "l2-connection-status") out.push_back(e.event + " " + e.payload);
    return out;
  };
  rt::Runtime reader{1};  // the task that reads the link runs alone here
  for (const auto& c : sources) {
    SCOPED_TRACE(c.name);
    shell_->clear_events();
    rt::WatchReceiver<FeedLink> watcher = c.link;
    ASSERT_TRUE(rt::testing::eventually([&] { return watcher.borrow() == FeedLink::Up; }));
    const std::uint64_t losses = watcher.borrow().losses;
    auto task = rt::spawn(reader.executor(), run_link_task(app_, state_, session, c.link, rt::watch(false).rx));
    ASSERT_TRUE(rt::testing::eventually([&] { return seen().size() == 1; }));

    std::promise<void> held, release;
    boost::asio::post(reader.executor(), [&held, done = release.get_future()]() mutable {
      held.set_value();
      done.wait();
    });
    held.get_future().wait();
    c.lose_and_return();
    const bool over = rt::testing::eventually(
        [&] { return watcher.borrow().losses > losses && watcher.borrow() == FeedLink::Up; });
    release.set_value();
    ASSERT_TRUE(over) << "the source never lost its link and got it back";

    ASSERT_TRUE(rt::testing::eventually([&] { return seen().size() >= 3; }));
    EXPECT_THAT(seen(), ElementsAre(back, lost, back));
    stop(task);
  }
  feeds_stop.tx.send(true);
  ASSERT_TRUE(rt::testing::eventually([&] { return quic_feed.link.is_closed() && ws_feed.link.is_closed(); }));
  tws_link->end();
}

}  // namespace
}  // namespace corvex
