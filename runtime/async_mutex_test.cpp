#include "runtime/async_mutex.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace corvex::rt {
namespace {

using namespace testing;

// Coroutines and plain threads together: no two critical sections overlap (the counter is a
// plain int, so an overlap is a lost update here and a data race under TSan).
TEST(AsyncMutex, ExcludesCoroutinesAndThreadsAlike) {
  constexpr int kTasks = 4, kThreads = 3, kRounds = 300;
  Runtime rt(3);
  AsyncMutex<int> m(0);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(spawn(rt.executor(), [](AsyncMutex<int>& mu) -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await mu.lock();
        int v = *g;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        *g = v + 1;
      }
    }(m)));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&m] {
      for (int r = 0; r < kRounds; ++r) {
        auto g = m.lock_blocking();
        int v = *g;
        std::this_thread::yield();
        *g = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& t : tasks) t.join_blocking();
  EXPECT_EQ(*m.lock_blocking(), (kTasks + kThreads) * kRounds);
}

// Waiters get the lock in the order they asked for it. With one worker thread the tasks park
// in spawn order.
TEST(AsyncMutex, WaitersAreServedFirstComeFirstServed) {
  constexpr int kWaiters = 6;
  Runtime rt(1);
  AsyncMutex<std::vector<int>> m;
  auto held = m.lock_blocking();
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn(rt.executor(), [](AsyncMutex<std::vector<int>>& mu, int id) -> awaitable<void> {
      auto g = co_await mu.lock();
      g->push_back(id);
    }(m, i)));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m.try_lock()) << "held, and waiters queued";
  { auto release = std::move(held); }
  for (auto& t : tasks) t.join_blocking();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A cancelled waiter never keeps the lock: neither when it is still queued, nor when the
// release and the abort race (the lock may already be on its way to it). After every round
// the lock must be free again.
TEST(AsyncMutex, CancelledWaiterNeverKeepsTheLock) {
  Runtime rt(2);
  AsyncMutex<int> m(0);
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    auto held = m.lock_blocking();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto victim = spawn(rt.executor(), [](AsyncMutex<int>& mu, std::shared_ptr<std::atomic<bool>> in) -> awaitable<void> {
      auto g = co_await mu.lock();
      *in = true;
      ++*g;
    }(m, entered));
    auto next = spawn(rt.executor(), [](AsyncMutex<int>& mu) -> awaitable<void> {
      auto g = co_await mu.lock();
      ++*g;
    }(m));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    if (round % 2 == 0) {
      victim.abort();
      { auto release = std::move(held); }
    } else {
      { auto release = std::move(held); }
      victim.abort();
    }
    victim.join_blocking();
    next.join_blocking();
    ASSERT_TRUE(m.try_lock()) << "round " << round << (*entered ? " (victim had entered)" : "");
  }
}

// A task the lock is handed to, but which never runs again because the runtime is shutting
// down, passes the lock on instead of taking it to its grave: a plain thread waiting for the
// same lock (an order-log writer, say) must not hang at exit.
TEST(AsyncMutex, LockHandedToADestroyedTaskIsPassedOn) {
  AsyncMutex<int> m(0);
  auto held = m.lock_blocking();
  auto rt = std::make_unique<Runtime>(1);
  spawn(rt->executor(), [](AsyncMutex<int>& mu) -> awaitable<void> {
    auto g = co_await mu.lock();
    ++*g;
  }(m));
  std::this_thread::sleep_for(20ms);  // the task is parked
  std::atomic<bool> thread_got_it = false;
  std::thread waiter([&] {
    auto g = m.lock_blocking();
    thread_got_it = true;
  });
  std::this_thread::sleep_for(20ms);
  rt->io().stop();  // workers stop running handlers: the task will not be resumed
  ASSERT_TRUE(eventually([&] { return rt->io().stopped(); }));
  { auto release = std::move(held); }  // handed to the task (or to the thread, if it queued first)
  rt.reset();  // the task is destroyed with the io_context
  waiter.join();
  EXPECT_TRUE(thread_got_it);
  EXPECT_TRUE(m.try_lock()) << "nobody holds the lock any more";
}

}  // namespace
}  // namespace corvex::rt
