#include "runtime/watch.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvex::rt {
namespace {

using namespace testing;

// Every parked observer wakes for one send, and observers see the latest value, not a queue.
TEST(Watch, SendWakesEveryParkedObserverAndSendsCoalesce) {
  Runtime rt(2);
  auto [tx, rx] = watch<int>(0);
  constexpr int kObservers = 4;
  std::vector<TaskHandle> tasks;
  auto seen = std::make_shared<std::vector<std::atomic<int>>>(kObservers);
  for (int i = 0; i < kObservers; ++i) {
    tasks.push_back(spawn(rt.executor(),
                          [](WatchReceiver<int> r, std::shared_ptr<std::vector<std::atomic<int>>> out,
                             int idx) -> awaitable<void> {
                            EXPECT_TRUE(co_await r.changed());
                            (*out)[idx] = r.borrow();
                          }(tx.subscribe(), seen, i)));
  }
  std::this_thread::sleep_for(20ms);
  tx.send(1);
  for (auto& t : tasks) t.join_blocking();
  for (auto& v : *seen) EXPECT_EQ(v, 1);

  // Sends coalesce: one change to observe, carrying the last value.
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_TRUE(rx.has_changed()) << "borrow() alone does not mark the value seen";
  EXPECT_TRUE(block_on(rt, rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  tx.send(4);
  EXPECT_EQ(rx.borrow_and_update(), 4);
  EXPECT_FALSE(rx.has_changed());
}

// Each copy and each subscriber has its own idea of what it has seen.
TEST(Watch, SeenVersionIsPerReceiver) {
  Runtime rt(1);
  auto [tx, rx] = watch<std::string>("a");
  EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
  tx.send("b");
  WatchReceiver<std::string> copy = rx;
  auto late = tx.subscribe();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(late.has_changed()) << "a new subscriber starts at the current value";
  EXPECT_TRUE(block_on(rt, copy.changed()));
  EXPECT_FALSE(copy.has_changed());
  EXPECT_TRUE(rx.has_changed()) << "marking a copy seen leaves the original alone";
}

// A dropped sender wakes changed(); a value sent just before is still reported first; then
// changed() keeps answering false at once, so the usual loop ends instead of hanging or
// spinning.
TEST(Watch, DroppedSenderEndsTheWaitingLoop) {
  Runtime rt(2);
  auto [tx, rx] = watch<bool>(false);
  auto rounds = std::make_shared<std::atomic<int>>(0);
  auto loop = spawn(rt.executor(), [](WatchReceiver<bool> r, std::shared_ptr<std::atomic<int>> n) -> awaitable<void> {
    while (co_await r.changed()) ++*n;
  }(rx, rounds));
  std::this_thread::sleep_for(20ms);
  tx.send(true);
  { WatchSender<bool> gone = std::move(tx); }
  loop.join_blocking();
  EXPECT_EQ(*rounds, 1) << "one real change, then the loop ends";
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(block_on(rt, rx.changed())) << "the last value was not seen by this copy yet";
  EXPECT_FALSE(block_on(rt, rx.changed()));
  EXPECT_FALSE(block_on(rt, rx.changed()));
  EXPECT_TRUE(rx.borrow()) << "the last value stays readable";
}

// The plain-thread wait: times out without a change, wakes for a send and for a dropped
// sender (which it cannot tell from a change; is_closed() can).
TEST(Watch, BlockingWaitForChange) {
  auto [tx, rx] = watch<int>(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.wait_changed_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread sender([&tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(5);
  });
  EXPECT_TRUE(rx.wait_changed_for(kHang));
  sender.join();
  EXPECT_EQ(rx.borrow(), 5);
  EXPECT_FALSE(rx.has_changed());

  std::thread dropper([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    WatchSender<int> gone = std::move(s);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rx.wait_changed_for(kHang));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHang);
  EXPECT_TRUE(rx.is_closed());
  dropper.join();
}

// An aborted changed() marks nothing seen: the change is still there for the next look.
TEST(Watch, CancelledWaitLeavesTheChangeUnseen) {
  Runtime rt(2);
  auto [tx, rx] = watch<int>(0);
  auto waiting = spawn(rt.executor(), [](WatchReceiver<int>& r) -> awaitable<void> {
    (void)co_await r.changed();
    ADD_FAILURE() << "changed() returned without a send";
  }(rx));
  EXPECT_TRUE(abort_once_parked(waiting));
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(block_on(rt, rx.changed()));
}

}  // namespace
}  // namespace corvex::rt
