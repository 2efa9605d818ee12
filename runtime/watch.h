#pragma once
// Watch: one current value, many observers. Observers do not queue values; they learn that the
// value changed since they last looked and read the latest one. The program's shutdown signal
// is a Watch<bool>.
//
// A dropped sender counts as a change, so a task parked in changed() wakes up instead of
// waiting for ever; changed() then reports false every time, which lets waiting loops end
// rather than spin.

#include "runtime/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvex::rt {

template <class T>
struct WatchPair;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};
template <class T>
WatchPair<T> make_watch(T initial);
}  // namespace detail

template <class T>
class WatchSender;

// Copyable: each copy keeps its own "seen" version. One copy is meant for one task or thread.
template <class T>
class WatchReceiver {
 public:
  // A copy of the current value. Does not mark it seen.
  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // A copy of the current value, marked seen: the usual call after select_biased picked this
  // receiver, so the next select does not report the same change again.
  T borrow_and_update() {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
    return s_->value;
  }

  // A send happened since this receiver last marked a value seen, or the sender is gone.
  bool has_changed() const {
    std::lock_guard lk(s_->m);
    return changed_locked();
  }

  // The sender is gone: the value will never change again.
  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return !s_->sender_alive;
  }

  // Waits for a change and marks it seen: true = a new value (even if the sender has gone
  // since), false = the sender is gone and every value has been seen. Cancel-safe.
  boost::asio::awaitable<bool> changed() {
    auto keep = s_;
    co_return co_await detail::wait_async<bool>(keep->m, keep->waiters,
                                                [this](detail::Wake) { return observe(); });
  }

  // Blocking version for plain threads: true when a new value arrived or the sender is gone
  // (check is_closed()), false when the time ran out.
  bool wait_changed_for(std::chrono::steady_clock::duration d) {
    return detail::wait_blocking<bool>(
        s_->m, s_->waiters,
        [this](detail::Wake last) -> std::optional<bool> {
          if (observe()) return true;
          if (last == detail::Wake::TimedOut) return false;
          return std::nullopt;
        },
        detail::deadline_after(d));
  }

 private:
  friend class WatchSender<T>;
  friend WatchPair<T> detail::make_watch<T>(T);
  friend struct detail::SelectAccess;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}

  bool changed_locked() const { return s_->version != seen_ || !s_->sender_alive; }

  // With the lock held: a new value is marked seen and reported as true, a gone sender as
  // false, nothing to report as nullopt.
  std::optional<bool> observe() {
    if (s_->version != seen_) {
      seen_ = s_->version;
      return true;
    }
    if (!s_->sender_alive) return false;
    return std::nullopt;
  }

  bool select_arm(const std::shared_ptr<detail::Waiter>& w, detail::Deadline&) {
    std::lock_guard lk(s_->m);
    if (changed_locked()) return true;
    s_->waiters.add(w);
    return false;
  }
  void select_disarm(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard lk(s_->m);
    s_->waiters.remove(w);
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

// Move-only: there is one writer, and its destruction is the "closed" signal.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    WatchSender old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->sender_alive = false;
    s_->waiters.wake_all();
  }

  // Stores the value and wakes every waiting receiver; never blocks on them.
  void send(T v) {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      std::swap(s_->value, v);
      ++s_->version;
      s_->waiters.wake_all();
    }
    // The old value is destroyed here, outside the lock.
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(s_->m);
    return WatchReceiver<T>(s_, s_->version);
  }

 private:
  friend WatchPair<T> detail::make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
struct WatchPair {
  WatchSender<T> tx;
  WatchReceiver<T> rx;
};

namespace detail {
template <class T>
WatchPair<T> make_watch(T initial) {
  auto s = std::make_shared<WatchState<T>>(std::move(initial));
  return WatchPair<T>{WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}
}  // namespace detail

template <class T>
WatchPair<T> watch(T initial) {
  return detail::make_watch<T>(std::move(initial));
}

}  // namespace corvex::rt
