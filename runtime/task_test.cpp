#include "runtime/task.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvex::rt {
namespace {

using namespace testing;

enum class Ended { Running, Normally, Aborted, Other };

// A task parked in each kind of wait: abort() ends it with operation_aborted, join() and
// join_blocking() return, and nothing is reported as a failure.
TEST(Task, AbortEndsTheTaskWhereverItWaits) {
  using Wait = awaitable<void> (*)(Receiver<int>&, WatchReceiver<int>&, AsyncMutex<int>&);
  struct Case {
    const char* name;
    Wait wait;
  };
  const Case cases[] = {
      {"timer",
       [](Receiver<int>&, WatchReceiver<int>&, AsyncMutex<int>&) -> awaitable<void> {
         boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, kHang);
         co_await t.async_wait(boost::asio::use_awaitable);
       }},
      {"recv", [](Receiver<int>& r, WatchReceiver<int>&, AsyncMutex<int>&) -> awaitable<void> {
         (void)co_await r.recv();
       }},
      {"watch", [](Receiver<int>&, WatchReceiver<int>& w, AsyncMutex<int>&) -> awaitable<void> {
         (void)co_await w.changed();
       }},
      {"mutex", [](Receiver<int>&, WatchReceiver<int>&, AsyncMutex<int>& m) -> awaitable<void> {
         (void)co_await m.lock();
       }},
      {"select", [](Receiver<int>& r, WatchReceiver<int>& w, AsyncMutex<int>&) -> awaitable<void> {
         (void)co_await select_biased(w, r, kHang);
       }},
  };
  Runtime rt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded_channel<int>();
    auto [wtx, wrx] = watch<int>(0);
    AsyncMutex<int> m;
    auto held = m.lock_blocking();
    auto ended = std::make_shared<std::atomic<Ended>>(Ended::Running);
    ::testing::internal::CaptureStderr();
    auto task = spawn(rt.executor(), [](Wait w, Receiver<int>& r, WatchReceiver<int>& wr, AsyncMutex<int>& mu,
                                        std::shared_ptr<std::atomic<Ended>> out) -> awaitable<void> {
      try {
        co_await w(r, wr, mu);
        *out = Ended::Normally;
      } catch (const boost::system::system_error& e) {
        *out = e.code() == boost::asio::error::operation_aborted ? Ended::Aborted : Ended::Other;
        throw;
      }
    }(c.wait, rx, wrx, m, ended));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(task.is_finished());
    task.abort();
    if (&c == &cases[0]) {
      block_on(rt, task.join());
    } else {
      task.join_blocking();
    }
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(*ended, Ended::Aborted);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "an abort is not a failure";
  }
}

// An exception escaping a task is reported on stderr and stays there: the program (and the
// worker thread) carries on.
TEST(Task, EscapingExceptionIsLoggedNotFatal) {
  Runtime rt(1);
  ::testing::internal::CaptureStderr();
  auto failing = spawn(rt.executor(), []() -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  failing.join_blocking();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[runtime] task failed: boom\n");
  EXPECT_EQ(block_on(rt, []() -> awaitable<int> { co_return 7; }()), 7) << "the worker still serves";
}

// abort() races with the task's own steps and with other abort() calls from other threads;
// aborting a finished task (or an empty handle) does nothing.
TEST(Task, AbortIsSafeFromAnyThreadAtAnyTime) {
  Runtime rt(3);
  for (int round = 0; round < 20; ++round) {
    auto task = spawn(rt.executor(), []() -> awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
    }());
    std::vector<std::thread> aborters;
    for (int i = 0; i < 3; ++i) aborters.emplace_back([task]() mutable { task.abort(); });
    for (auto& t : aborters) t.join();
    task.join_blocking();
    task.abort();
    EXPECT_TRUE(task.is_finished());
  }
  TaskHandle empty;
  empty.abort();
  empty.join_blocking();
  EXPECT_TRUE(empty.is_finished());
}

TEST(Task, JoinWaitsForANormalFinish) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(rt.executor(), [](Receiver<int>& r, std::shared_ptr<std::atomic<bool>> d) -> awaitable<void> {
    (void)co_await r.recv();
    *d = true;
  }(rx, done));
  auto joiner = spawn(rt.executor(), [](TaskHandle t, std::shared_ptr<std::atomic<bool>> d) -> awaitable<void> {
    co_await t.join();
    EXPECT_TRUE(*d) << "join returned before the task finished";
  }(task, done));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(joiner.is_finished());
  ASSERT_TRUE(tx.send(1));
  joiner.join_blocking();
  EXPECT_TRUE(task.is_finished());
}

// Tasks spawned from inside a task run beside it and beside each other, not behind its strand:
// the first child keeps its thread busy until the second has run, which only another thread
// can do. (Each child first yields: a spawn runs its task inline up to its first wait.)
TEST(Task, TasksSpawnedFromATaskRunInParallel) {
  Runtime rt(2);
  auto second_ran = std::make_shared<std::atomic<bool>>(false);
  auto first_saw_it = std::make_shared<std::atomic<bool>>(false);
  auto parent = spawn(rt.executor(), [](std::shared_ptr<std::atomic<bool>> ran,
                                        std::shared_ptr<std::atomic<bool>> saw) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = spawn(ex, [](std::shared_ptr<std::atomic<bool>> r, std::shared_ptr<std::atomic<bool>> s)
                               -> awaitable<void> {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (!r->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      *s = r->load();
      co_return;
    }(ran, saw));
    auto second = spawn(ex, [](std::shared_ptr<std::atomic<bool>> r) -> awaitable<void> {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      *r = true;
      co_return;
    }(ran));
    co_await first.join();
    co_await second.join();
  }(second_ran, first_saw_it));
  parent.join_blocking();
  EXPECT_TRUE(first_saw_it->load());
}

// Shutting the runtime down with tasks still parked destroys them (no leak under the
// address sanitizer) and releases anyone joining them from a plain thread.
TEST(Task, RuntimeShutdownFinishesParkedTasks) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto probe = std::make_shared<int>(0);
  auto rt = std::make_unique<Runtime>(2);
  auto task = spawn(rt->executor(), [](Receiver<std::shared_ptr<int>> r, std::shared_ptr<int> keep) -> awaitable<void> {
    (void)keep;
    (void)co_await r.recv();
  }(std::move(rx), probe));
  std::thread joiner([task]() mutable { task.join_blocking(); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe.use_count(), 2);
  rt.reset();
  joiner.join();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(probe.use_count(), 1) << "the parked coroutine was destroyed";
  EXPECT_TRUE(tx.is_closed()) << "and with it its receiver";
}

}  // namespace
}  // namespace corvex::rt
