#include "app/events/state_push.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/events/emit.h"
#include "app/events/payloads.h"
#include "app/shell/fake_app_handle.h"
#include "runtime/runtime.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvex::testing::scaled;

// A state told apart from the others by its status text; the order it carries stands for the
// order whose change the trader waits for.
AppState state_numbered(int n, const std::string& order_status = "WORKING") {
  AppState s;
  s.connected = true;
  s.status = "tick " + std::to_string(n);
  Order o;
  o.orderId = "O1";
  o.status = order_status;
  s.orders.push_back(o);
  return s;
}

// The windows as the push sees them, with the time each event arrived.
class StatePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->open_main();
    shell_->set_emit_observer([this](const shell::EmittedEvent& e) {
      std::lock_guard lock(mu_);
      seen_.push_back({e.event, e.payload, Clock::now()});
      cv_.notify_all();
    });
  }

  struct Seen {
    std::string event;
    std::string payload;
    Clock::time_point at;
  };

  std::shared_ptr<StatePush> make(std::chrono::milliseconds interval) {
    return StatePush::create(shell_->handle(), runtime_.executor(), interval);
  }

  // Waits for the first push whose payload `match`es and gives the moment it arrived.
  std::optional<Clock::time_point> wait_for(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, scaled(5s), [&] {
      for (const auto& s : seen_) {
        if (match(s.payload)) {
          at = s.at;
          break;
        }
      }
      return at.has_value();
    });
    return at;
  }
  std::optional<Clock::time_point> wait_for(const AppState& state) {
    const std::string text = serialize_trading_state(state);
    return wait_for([&](const std::string& payload) { return payload == text; });
  }

  // Waits until `copies` pushes carry `text`: each window gets a copy of its own, one after the other.
  bool wait_copies(const std::string& text, std::size_t copies) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, scaled(5s), [&] {
      return static_cast<std::size_t>(
                 std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.payload == text; })) >= copies;
    });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  rt::Runtime runtime_{1};
  std::shared_ptr<shell::FakeShell> shell_ = shell::FakeShell::create();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A quote feed that changes the state thousands of times a second, from two threads at once, gets
// at most one push per interval to each window, and the last push is the last state handed over.
TEST_F(StatePushTest, BurstIsMergedAndEndsOnTheLastState) {
  constexpr auto kInterval = 50ms;
  auto push = make(kInterval);
  shell_->create_window({.label = "detached-panel", .page = "index.html?view=detached"});
  const auto start = Clock::now();
  std::atomic<int> next{0};
  auto feed = [&] {
    for (int i = 0; i < 3000; ++i) {
      push->publish(state_numbered(next++));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  std::thread a(feed), b(feed);
  a.join();
  b.join();
  const AppState last = state_numbered(next++, "FILLED");
  push->publish(last);
  const auto fed = Clock::now() - start;
  const std::string last_text = serialize_trading_state(last);
  ASSERT_TRUE(wait_copies(last_text, 2));  // both windows have it

  auto events = seen();
  for (const char* window : {"main", "detached-panel"}) {
    auto reached = shell_->events_for(window);
    ASSERT_FALSE(reached.empty()) << window;
    EXPECT_EQ(reached.back().second, last_text) << window;
    // One at once, one per interval that the feed lasted, and the last one after it.
    const auto bound = 2 + fed / kInterval;
    EXPECT_LE(static_cast<long>(reached.size()), bound) << window << " after " << fed.count() / 1000000 << " ms";
    for (const auto& [event, payload] : reached) EXPECT_EQ(event, "state-update");
  }
  // Nothing is held back any more: no push follows the last one.
  std::this_thread::sleep_for(kInterval * 2);
  EXPECT_EQ(seen().size(), events.size());
}

// However it falls between the pushes, an order's new status reaches the page within one interval
// of being handed over: alone after a quiet spell, just after a push, or in the middle of a quote
// burst (whose later states carry the new status too, as the real state does).
TEST_F(StatePushTest, AStatusChangeArrivesWithinOneInterval) {
  constexpr auto kInterval = 100ms;
  const auto margin = scaled(60ms);
  struct Case {
    const char* name;
    std::chrono::milliseconds quiet_before;  // since the last push
    int ticks_around;                        // quotes handed over before and after the change
  };
  const Case cases[] = {
      {"after a quiet spell", 300ms, 0},
      {"right after a push", 0ms, 0},
      {"amid a quote burst", 0ms, 200},
  };
  int k = 0;
  for (const auto& c : cases) {
    ++k;
    // The state of this case, numbered by its position in the feed.
    auto numbered = [k](int i, bool filled) {
      AppState s = state_numbered(i, filled ? "FILLED" : "WORKING");
      s.status = "case " + std::to_string(k) + " tick " + std::to_string(i);
      return s;
    };
    auto push = make(kInterval);
    // The push the case follows, sent at once: its cost (writing the state out and handing it over)
    // is paid again by the push the case measures, and a busy machine stretches both alike.
    const auto first_started = Clock::now();
    push->publish(numbered(0, false));
    const auto send_cost = Clock::now() - first_started;
    std::this_thread::sleep_for(c.quiet_before);
    std::atomic<bool> filled{false};
    std::atomic<bool> stop{false};
    std::thread ticks([&] {
      for (int i = 1; i <= c.ticks_around && !stop; ++i) {
        push->publish(numbered(i, filled));
        std::this_thread::sleep_for(1ms);
      }
    });
    if (c.ticks_around > 0) std::this_thread::sleep_for(20ms);
    const auto handed = Clock::now();
    filled = true;
    push->publish(numbered(1000000, true));
    // A timer of our own on the push's executor, due one interval from the same moment: how late a
    // busy machine runs it is lateness no push could avoid, and is added to the margin with the
    // cost of a push.
    std::promise<Clock::duration> reference_lateness;
    boost::asio::steady_timer reference(runtime_.executor());
    reference.expires_at(handed + kInterval);
    reference.async_wait([&](const boost::system::error_code&) {
      reference_lateness.set_value(std::max(Clock::duration::zero(), Clock::now() - handed - kInterval));
    });
    const std::string mark = "\"status\":\"case " + std::to_string(k) + " ";
    auto arrived = wait_for([&](const std::string& payload) {
      return payload.find(mark) != std::string::npos && payload.find(R"("status":"FILLED")") != std::string::npos;
    });
    stop = true;
    ticks.join();
    const auto late = reference_lateness.get_future().get() + send_cost;
    ASSERT_TRUE(arrived) << c.name;
    EXPECT_LE(*arrived - handed, kInterval + margin + late) << c.name;
    if (c.quiet_before >= kInterval) {
      EXPECT_LE(*arrived - handed, margin + late) << c.name << ": sent at once";
    }
  }
}

// A push that takes long (a list of many thousands of orders, written out and handed over) runs
// off the thread that hands the state over, which never waits for it, and stretches the interval to
// four times its cost: pushing takes at most a quarter of a thread, and the last state still comes.
TEST_F(StatePushTest, ASlowPushNeitherHoldsTheProducerNorTakesMoreThanAQuarterOfAThread) {
  constexpr auto kCost = 40ms;
  std::atomic<int> pushes{0};
  // The first push is held in the page until the producer has handed over many more states: a
  // producer that waited for a push would still be waiting when the watchdog opens it. Held by a
  // gate and not timed, so a busy machine cannot make it pass or fail.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  bool opened_by_watchdog = false;
  std::atomic<bool> first_push_in_page{false};
  shell_->set_emit_observer([&](const shell::EmittedEvent& e) {
    if (e.event != "state-update") return;
    if (!first_push_in_page.exchange(true)) {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return gate_open; });
    }
    std::this_thread::sleep_for(kCost);  // a page that takes this long for each state
    ++pushes;
    std::lock_guard lock(mu_);
    seen_.push_back({e.event, e.payload, Clock::now()});
    cv_.notify_all();
  });
  auto open_gate = [&](bool watchdog) {
    std::lock_guard lock(gate_mu);
    if (gate_open) return;
    gate_open = true;
    opened_by_watchdog = watchdog;
    gate_cv.notify_all();
  };
  std::thread watchdog([&] {
    std::unique_lock lock(gate_mu);
    if (!gate_cv.wait_for(lock, scaled(20s), [&] { return gate_open; })) {
      gate_open = true;
      opened_by_watchdog = true;
      gate_cv.notify_all();
    }
  });
  auto push = make(10ms);
  int n = 0;
  push->publish(state_numbered(n++));
  for (auto until = Clock::now() + scaled(10s); !first_push_in_page.load() && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(first_push_in_page.load()) << "the first state was not pushed";
  for (int k = 0; k < 50; ++k) {
    push->publish(state_numbered(n++));
    std::this_thread::sleep_for(1ms);
  }
  open_gate(false);
  watchdog.join();
  EXPECT_FALSE(opened_by_watchdog) << "the producer waited for a push";

  const auto start = Clock::now();
  while (Clock::now() - start < 1s) {
    push->publish(state_numbered(n++));
    std::this_thread::sleep_for(1ms);
  }
  const AppState last = state_numbered(n, "FILLED");
  push->publish(last);
  const auto fed = Clock::now() - start;
  ASSERT_TRUE(wait_for(last));
  // One at once (the held one), then one per four costs; a busy machine only makes the pushes fewer.
  EXPECT_LE(pushes.load(), 3 + static_cast<int>(fed / (4 * kCost))) << "pushes in " << fed.count() / 1000000 << " ms";
  EXPECT_GE(pushes.load(), 2);
}

// A state held back is sent before the event that follows it, and only once.
TEST_F(StatePushTest, FlushSendsTheHeldStateBeforeTheNextEvent) {
  auto push = make(10s);  // the timer alone would send nothing during the test
  push->publish(state_numbered(1));
  ASSERT_TRUE(wait_for(state_numbered(1)));  // the first goes out at once (off this thread)
  push->publish(state_numbered(2));
  push->publish(state_numbered(3));
  ASSERT_EQ(seen().size(), 1u);
  push->flush();
  (void)emit_broker_connection(shell_->handle(), BrokerConnectionPayload{false, std::nullopt, "Disconnected"});
  push->flush();  // nothing left to send
  auto events = seen();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, serialize_trading_state(state_numbered(1)));
  EXPECT_EQ(events[1].payload, serialize_trading_state(state_numbered(3)));
  EXPECT_EQ(events[2].event, "connection-status");
}

}  // namespace
}  // namespace corvex
