#include "runtime/blocking_pool.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvex::rt {
namespace {

using namespace testing;

// A gate that n callers must all reach before any passes; false if they never all arrive.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : left_(n) {}
  bool arrive_and_wait() {
    std::unique_lock lk(m_);
    if (--left_ == 0) cv_.notify_all();
    return cv_.wait_for(lk, kHang, [this] { return left_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

// Results of every shape come back; exceptions are rethrown in the awaiting coroutine, as
// the same exception type.
TEST(SpawnBlocking, ReturnsValuesAndRethrows) {
  Runtime rt(2);
  block_on(rt, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await rt.spawn_blocking([] { return 41 + 1; }), 42);
    EXPECT_EQ(co_await spawn_blocking([] { return std::string("from the pool"); }), "from the pool");
    auto p = co_await spawn_blocking([] { return std::make_unique<int>(9); });
    EXPECT_EQ(*p, 9);
    bool ran = false;
    co_await spawn_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_NE(co_await spawn_blocking([] { return std::this_thread::get_id(); }), std::this_thread::get_id());

    EXPECT_THROW(co_await spawn_blocking([]() -> int { throw std::out_of_range("no such row"); }),
                 std::out_of_range);
    try {
      co_await rt.spawn_blocking([] { throw std::runtime_error("broker said no"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "broker said no");
    }
  }());
}

// The pool grows while all its threads are busy: N calls that only finish together need N
// threads at once (a fixed-size pool deadlocks here), and the io_context worker stays free
// for other coroutines meanwhile.
TEST(SpawnBlocking, PoolGrowsWhileAllThreadsAreBusy) {
  constexpr int kCalls = 6;
  Runtime rt(1);
  auto gate = std::make_shared<Rendezvous>(kCalls + 1);
  std::vector<TaskHandle> tasks;
  auto passed = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kCalls; ++i) {
    tasks.push_back(spawn(rt.executor(), [](std::shared_ptr<Rendezvous> g, std::shared_ptr<std::atomic<int>> n) -> awaitable<void> {
      auto meet = [g] { return g->arrive_and_wait(); };
      if (co_await spawn_blocking(std::move(meet))) ++*n;
    }(gate, passed)));
  }
  // The single io worker is not blocked by the pool calls.
  EXPECT_EQ(block_on(rt, []() -> awaitable<int> { co_return 1; }()), 1);
  EXPECT_TRUE(gate->arrive_and_wait());
  for (auto& t : tasks) t.join_blocking();
  EXPECT_EQ(*passed, kCalls);
  EXPECT_GE(rt.blocking_pool().thread_count(), std::size_t{kCalls});
}

// Idle pool threads retire after the idle time, and the pool grows again afterwards.
TEST(SpawnBlocking, IdleThreadsRetire) {
  Runtime rt(1, 30ms);
  EXPECT_EQ(block_on(rt, spawn_blocking([] { return 1; })), 1);
  EXPECT_TRUE(eventually([&] { return rt.blocking_pool().thread_count() == 0; }));
  EXPECT_EQ(block_on(rt, spawn_blocking([] { return 2; })), 2);
}

// Cancelling the wait does not cancel the call (it cannot be interrupted), but the
// coroutine gets on with its life and the late result is dropped safely.
TEST(SpawnBlocking, AbortedWaitLeavesTheCallRunning) {
  Runtime rt(2);
  auto release = std::make_shared<Rendezvous>(2);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(rt.executor(), [](std::shared_ptr<Rendezvous> r, std::shared_ptr<std::atomic<bool>> f) -> awaitable<void> {
    auto slow = [r, f] {
      r->arrive_and_wait();
      *f = true;
      return std::make_unique<int>(1);
    };
    co_await spawn_blocking(std::move(slow));
    ADD_FAILURE() << "the aborted wait returned a result";
  }(release, finished));
  EXPECT_TRUE(abort_once_parked(task));
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(release->arrive_and_wait());
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

}  // namespace
}  // namespace corvex::rt
