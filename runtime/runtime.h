#pragma once
// The runtime: one io_context driven by N worker threads (coroutines: commands, market-data
// tasks) plus the growable blocking pool. Umbrella header for the primitives as well.

#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/channel.h"
#include "runtime/interval.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/watch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvex::rt {

class Runtime {
 public:
  // worker_threads 0 counts as 1. blocking_idle: how long an idle blocking-pool thread stays.
  explicit Runtime(unsigned worker_threads = 2,
                   std::chrono::steady_clock::duration blocking_idle = std::chrono::seconds(10));
  // Stops the io_context and joins every thread (workers and blocking pool; a blocking call
  // still running is waited for). Coroutines still suspended are destroyed, not resumed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking_pool() { return pool_; }

  // Runs fn on the blocking pool; an exception thrown by fn is rethrown to the awaiting
  // coroutine. Cancelling the await stops the waiting, not the call. As with the free
  // spawn_blocking, build a capturing lambda outside the co_await expression (g++ 12 bug).
  template <class F>
  auto spawn_blocking(F&& fn) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking: return a value, not a reference");
    return detail::run_blocking<R>(&pool_, std::decay_t<F>(std::forward<F>(fn)));
  }

 private:
  boost::asio::io_context io_;
  BlockingPool& pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace corvex::rt
