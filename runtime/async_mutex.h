#pragma once
// AsyncMutex<T>: a slot holding a T that coroutines and plain threads take turns on.
//
// Fair (FIFO): unlocking hands the lock straight to the longest waiter instead of letting the
// next caller barge in, so a steady stream of short critical sections cannot starve a waiter.
// The hand-over is also why a cancelled waiter can never keep the lock: either it was still
// queued (it leaves the queue, nothing was handed to it), or the lock was already handed over
// and it passes it on at once when it notices the cancellation.

#include "runtime/waiter.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace corvex::rt {

template <class T>
class AsyncMutex {
 public:
  // Access to the value while the lock is held; unlocks on destruction.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    AsyncMutex* m_;
  };

  explicit AsyncMutex(T v = T{}) : value_(std::move(v)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Cancel-safe: a cancelled waiter never ends up holding the lock.
  boost::asio::awaitable<Guard> lock() {
    std::function<void()> pass_on = [this] { unlock(); };  // see Waiter::set_abandon_hook
    Guard g = co_await detail::wait_async<Guard>(m_, waiters_, attempt(), std::nullopt,
                                                 std::move(pass_on));
    // The lock may have been handed over just as a cancellation arrived; give it back rather
    // than run the critical section of a task that is being torn down.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) detail::throw_cancelled();
    co_return std::move(g);
  }

  // For blocking-pool and plain threads; never call it on an io_context thread.
  Guard lock_blocking() { return detail::wait_blocking<Guard>(m_, waiters_, attempt()); }

  std::optional<Guard> try_lock() {
    std::lock_guard lk(m_);
    return attempt()(detail::Wake::Pending);
  }

 private:
  // `Notified` only ever reaches a waiter that unlock() has handed the lock to.
  auto attempt() {
    return [this](detail::Wake last) -> std::optional<Guard> {
      if (last == detail::Wake::Notified || !locked_) {
        locked_ = true;
        return Guard(this);
      }
      return std::nullopt;
    };
  }

  void unlock() {
    std::lock_guard lk(m_);
    if (!waiters_.wake_one()) locked_ = false;
  }

  std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_;
  T value_;
};

}  // namespace corvex::rt
