/*
 * Implements the one-shot wake-up used by the runtime's waits. A Waiter keeps the first reason it
 * is woken for. A blocking caller sleeps on its condition variable. An armed coroutine has its
 * completion posted to its executor and is listed in the context's ParkedWaiters service, so
 * shutdown can destroy it. WaitList queues waiters in joining order and hands each wake to the
 * first one still pending.
 */
#include "runtime/waiter.h"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <vector>

namespace corvex::rt::detail {

Waiter::~Waiter() {
  if (parked_in_ != nullptr) parked_in_->remove(this);
  // Runs the abandon hook only for a Notified wake that claim() never acknowledged.
  if (why_ == Wake::Notified && !claimed_ && abandon_) abandon_();
}

// Only the first wake counts and returns true. The completion is posted, or the condition variable
// notified, after m_ is released, so resumed code never runs under the lock or inline in the
// waker.
bool Waiter::wake(Wake why) {
  std::move_only_function<void(Wake)> resume;
  boost::asio::any_io_executor ex;
  {
    std::lock_guard lk(m_);
    if (why_ != Wake::Pending) return false;
    why_ = why;
    if (resume_) {
      resume = std::move(resume_);
      resume_ = nullptr;
      ex = std::move(ex_);
      if (parked_in_ != nullptr) {
        parked_in_->remove(this);
        parked_in_ = nullptr;
      }
    }
  }
  if (resume) {
    boost::asio::post(ex, [r = std::move(resume), why]() mutable { r(why); });
  } else {
    cv_.notify_all();
  }
  return true;
}

// An already woken waiter is not registered; its completion is posted at once with the recorded
// reason.
void Waiter::arm(const boost::asio::any_io_executor& ex,
                 std::move_only_function<void(Wake)> resume) {
  Wake why;
  {
    std::lock_guard lk(m_);
    why = why_;
    if (why == Wake::Pending) {
      auto& registry = boost::asio::use_service<ParkedWaiters>(
          boost::asio::query(ex, boost::asio::execution::context));
      registry.add(this);
      parked_in_ = &registry;
      resume_ = std::move(resume);
      ex_ = ex;
      return;
    }
  }
  boost::asio::post(ex, [r = std::move(resume), why]() mutable { r(why); });
}

Wake Waiter::wait(Deadline deadline) {
  std::unique_lock lk(m_);
  auto woken = [this] { return why_ != Wake::Pending; };
  if (!deadline) {
    cv_.wait(lk, woken);
  } else if (!cv_.wait_until(lk, *deadline, woken)) {
    why_ = Wake::TimedOut;
  }
  return why_;
}

void Waiter::set_abandon_hook(std::function<void()> hook) {
  std::lock_guard lk(m_);
  abandon_ = std::move(hook);
}

void Waiter::claim() {
  std::lock_guard lk(m_);
  claimed_ = true;
}

void Waiter::drop_completion() {
  std::move_only_function<void(Wake)> resume;
  {
    std::lock_guard lk(m_);
    resume = std::move(resume_);
    resume_ = nullptr;
    ex_ = nullptr;
    parked_in_ = nullptr;
  }
  // Destroyed outside the lock: this runs the destructors of the suspended coroutine.
}

void WaitList::remove(const std::shared_ptr<Waiter>& w) {
  auto from = q_.begin() + static_cast<std::ptrdiff_t>(head_);
  auto it = std::find(from, q_.end(), w);
  if (it != q_.end()) q_.erase(it);
  if (empty()) {
    q_.clear();
    head_ = 0;
  }
}

// Slots before head_ are spent, which makes taking the front constant time. They are erased once
// there are at least 32 and they fill half of q_, e.g. head_ 32 with 60 slots.
std::shared_ptr<Waiter> WaitList::take_front() {
  std::shared_ptr<Waiter> w = std::move(q_[head_++]);
  if (empty()) {
    q_.clear();
    head_ = 0;
  } else if (head_ >= 32 && head_ * 2 >= q_.size()) {
    // A list that never runs empty drops the slots already taken now and then.
    q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return w;
}

// Waiters already woken elsewhere, e.g. timed out, fail wake() and are skipped without spending
// this wake.
bool WaitList::wake_one() {
  while (!empty()) {
    if (take_front()->wake(Wake::Notified)) return true;
  }
  return false;
}

void WaitList::wake_all() {
  if (empty()) return;
  std::vector<std::shared_ptr<Waiter>> all;
  // Moving the queue out first leaves the list empty while the wakes run.
  all.swap(q_);
  const std::size_t from = head_;
  head_ = 0;
  for (std::size_t i = from; i < all.size(); ++i) all[i]->wake(Wake::Notified);
}

void ParkedWaiters::add(Waiter* w) {
  std::lock_guard lk(m_);
  parked_.emplace(w, w->weak_from_this());
}

void ParkedWaiters::remove(Waiter* w) {
  std::lock_guard lk(m_);
  parked_.erase(w);
}

void ParkedWaiters::shutdown() {
  std::vector<std::shared_ptr<Waiter>> parked;
  {
    std::lock_guard lk(m_);
    for (auto& [raw, weak] : parked_) {
      // Waiters already being destroyed fail lock() and are skipped.
      if (auto strong = weak.lock()) parked.push_back(std::move(strong));
    }
    parked_.clear();
  }
  // Completions are dropped outside m_ because destroying a coroutine frame can run Waiter
  // destructors that call remove().
  for (auto& w : parked) w->drop_completion();
}

boost::asio::awaitable<Wake> park(std::shared_ptr<Waiter> w, Deadline deadline) {
  std::optional<boost::asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await boost::asio::this_coro::executor, *deadline);
    timer->async_wait([w](const boost::system::error_code& ec) {
      if (!ec) w->wake(Wake::TimedOut);
    });
  }
  Wake why = co_await async_park(w, boost::asio::use_awaitable);
  // A cancelled timer reports an error, so its handler never wakes the waiter.
  if (timer) timer->cancel();
  co_return why;
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace corvex::rt::detail
