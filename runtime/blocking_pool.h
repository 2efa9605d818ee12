#pragma once
// The growable pool for blocking calls (broker requests, file and database work), kept apart
// from the io_context workers so a slow call never stalls the coroutines.
//
// It is an io_context service, so a coroutine can reach the pool of the context it runs on
// without being handed a Runtime: co_await spawn_blocking(fn).

#include "runtime/waiter.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace corvex::rt {

class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  inline static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& ctx);
  ~BlockingPool() override;

  // Runs job on an idle pool thread, or on a new one when all are busy.
  void submit(std::move_only_function<void()> job);

  // Threads idle this long exit; the pool grows again on demand.
  void set_idle_timeout(std::chrono::steady_clock::duration d);
  std::size_t thread_count() const;

  // Lets running jobs finish and joins every thread; jobs not yet started are dropped.
  void stop();

 private:
  void shutdown() override;
  void work();
  std::vector<std::thread> take_retired();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;  // exited on their own; joined by the next submit or stop
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::duration idle_timeout_ = std::chrono::seconds(10);
};

namespace detail {

// The result of one blocking call, filled on the pool thread and read by the awaiting
// coroutine once the waiter has woken it.
template <class R>
struct BlockingCall {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  template <class F>
  void run(F& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    done->wake(Wake::Notified);
  }

  // Taken on the awaiting coroutine's thread: the exception goes with it, so the pool thread, which
  // may drop the call last, never ends the exception's life while the coroutine still reads it.
  R take() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }

  std::shared_ptr<Waiter> done = std::make_shared<Waiter>();
  std::optional<Value> value;
  std::exception_ptr error;
};

template <class R, class F>
boost::asio::awaitable<R> run_blocking(BlockingPool* pool, F fn) {
  if (pool == nullptr) {
    auto ex = co_await boost::asio::this_coro::executor;
    pool = &boost::asio::use_service<BlockingPool>(
        boost::asio::query(ex, boost::asio::execution::context));
  }
  auto call = std::make_shared<BlockingCall<R>>();
  pool->submit([call, fn = std::move(fn)]() mutable { call->run(fn); });
  // A cancelled wait stops waiting; the call itself cannot be interrupted and its result is
  // dropped when it finishes.
  if (co_await park(call->done, std::nullopt) == Wake::Cancelled) throw_cancelled();
  co_return call->take();
}

}  // namespace detail

// Runs fn on the blocking pool of the io_context the calling coroutine runs on. An exception
// thrown by fn is rethrown to the awaiting coroutine.
//
// Create a capturing lambda in a statement of its own, not inside the co_await expression:
// g++ 12 destroys the captures of a lambda temporary that lives in a co_await expression
// twice (a double free for a captured shared_ptr or string). So:
//   auto call = [order] { return broker.place(order); };
//   auto id = co_await spawn_blocking(std::move(call));
template <class F>
auto spawn_blocking(F&& fn) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking: return a value, not a reference");
  return detail::run_blocking<R>(nullptr, std::decay_t<F>(std::forward<F>(fn)));
}

}  // namespace corvex::rt
