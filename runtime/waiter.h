#pragma once
// The one waiting mechanism behind every primitive in runtime/: channels, watch, the async
// mutex, task joins, blocking-pool results and select all park their callers through this file.
//
// Every primitive follows the same discipline:
//   1. take its own std::mutex, try the operation;
//   2. if it cannot proceed, put a fresh Waiter on its WaitList while still holding the mutex;
//   3. release the mutex and park on the Waiter (a coroutine suspends, a plain thread sleeps);
//   4. on wake-up remove the Waiter again and go back to 1.
// Because step 2 happens under the same mutex as every state change, a value sent between the
// check and the park still finds the Waiter: no lost wake-ups. A Waiter only ever says "look
// again"; it never carries data, so a parked coroutine that is cancelled consumes nothing.
// (The async mutex is the one exception: it hands the lock itself to the woken waiter, see
// set_abandon_hook.)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvex::rt::detail {

struct SelectAccess;  // select.h: reaches the select hooks of every waitable source

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Why a parked party woke up. Pending only while it is still parked.
enum class Wake : std::uint8_t { Pending, Notified, Cancelled, TimedOut };

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // The first call decides the outcome and resumes the parked party (a coroutine is resumed by
  // posting to its executor, never inline: the caller usually holds a primitive's mutex).
  // Later calls return false. WaitList::wake_one relies on this to skip waiters that were
  // cancelled or timed out in the meantime, so a notification is never spent on them.
  bool wake(Wake why);

  // Coroutine side: hand over the completion. Runs it at once (posted) if already woken.
  void arm(const boost::asio::any_io_executor& ex, std::move_only_function<void(Wake)> resume);

  // Plain-thread side: sleep until woken or the deadline passes.
  Wake wait(Deadline deadline);

  // For hand-off protocols (the async mutex): if this waiter is woken with Notified but its
  // owner never gets to see it (its coroutine was destroyed before resuming, e.g. when the
  // io_context shuts down), the hook runs when the waiter dies, so the handed-over ownership
  // is passed on instead of leaking. claim() marks the hand-over as received.
  void set_abandon_hook(std::function<void()> hook);
  void claim();

  // Called by the io_context shutdown: drops a stored completion without running it, which
  // destroys the suspended coroutine and breaks the ownership cycle waiter -> coroutine ->
  // primitive -> wait list -> waiter.
  void drop_completion();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Wake why_ = Wake::Pending;
  bool claimed_ = false;
  std::move_only_function<void(Wake)> resume_;
  boost::asio::any_io_executor ex_;
  class ParkedWaiters* parked_in_ = nullptr;
  std::function<void()> abandon_;
};

// FIFO list of parked parties, always used under the owning primitive's mutex. Lists are many
// (two on every stream of a connection) and mostly empty, so an empty one holds no memory: the
// parties are q_[head_..], and the front is taken by moving head_ on.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> w) { q_.push_back(std::move(w)); }
  void remove(const std::shared_ptr<Waiter>& w);  // no-op when it was already woken off the list
  bool wake_one();                                // true when a still-parked waiter was woken
  void wake_all();
  bool empty() const { return head_ == q_.size(); }

 private:
  std::shared_ptr<Waiter> take_front();

  std::vector<std::shared_ptr<Waiter>> q_;
  std::size_t head_ = 0;
};

// An io_context service that knows every coroutine parked on a Waiter of that context. A
// parked coroutine is owned only by its Waiter; when the io_context is destroyed with such
// coroutines still parked, this service destroys them (as Asio does with its own pending
// operations) instead of leaking them.
class ParkedWaiters final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  inline static boost::asio::execution_context::id id;

  explicit ParkedWaiters(boost::asio::execution_context& ctx) : service(ctx) {}
  void add(Waiter* w);
  void remove(Waiter* w);

 private:
  void shutdown() override;

  std::mutex m_;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked_;
};

// The asynchronous operation "wait on w". Completes with the wake reason; a per-operation
// cancellation (any type) wakes it with Cancelled.
template <class Token>
auto async_park(std::shared_ptr<Waiter> w, Token&& token) {
  return boost::asio::async_initiate<Token, void(Wake)>(
      [w](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Weak: the slot may outlive this operation until the next one replaces the hook.
          slot.assign([weak = std::weak_ptr<Waiter>(w)](boost::asio::cancellation_type_t) {
            if (auto strong = weak.lock()) strong->wake(Wake::Cancelled);
          });
        }
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        w->arm(ex, [h = std::move(handler)](Wake why) mutable { std::move(h)(why); });
      },
      token);
}

// Parks the calling coroutine on w until it is woken, cancelled or the deadline passes.
boost::asio::awaitable<Wake> park(std::shared_ptr<Waiter> w, Deadline deadline);

// Throws the error a cancelled Asio operation throws, so a cancelled wait unwinds like any
// other cancelled co_await.
[[noreturn]] void throw_cancelled();

// Removes a registered waiter from one list when the wait ends, however it ends.
class Registration {
 public:
  Registration(std::mutex& m, WaitList& list, std::shared_ptr<Waiter> w)
      : m_(m), list_(list), w_(std::move(w)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    std::lock_guard lk(m_);
    list_.remove(w_);
  }

 private:
  std::mutex& m_;
  WaitList& list_;
  std::shared_ptr<Waiter> w_;
};

// One round of a wait loop, with m held: attempt(last) returns the result when the operation
// can complete, or nullopt; then a fresh waiter goes on list (before m is released, so no
// state change can slip past it) and is handed back through w. `last` tells why the previous
// park ended: Pending on the first try, TimedOut once the deadline has passed (an attempt
// must then give its timeout result).
template <class R, class Attempt>
std::optional<R> attempt_or_enlist(std::mutex& m, WaitList& list, Attempt& attempt, Wake last,
                                   std::shared_ptr<Waiter>& w,
                                   const std::function<void()>& abandon = {}) {
  std::lock_guard lk(m);
  if (std::optional<R> r = attempt(last)) return r;
  w = std::make_shared<Waiter>();
  if (abandon) w->set_abandon_hook(abandon);
  list.add(w);
  return std::nullopt;
}

// The wait loop of a primitive, coroutine flavour. Cancellation throws and leaves the
// primitive's state alone.
template <class R, class Attempt>
boost::asio::awaitable<R> wait_async(std::mutex& m, WaitList& list, Attempt attempt,
                                     Deadline deadline = std::nullopt,
                                     std::function<void()> abandon = {}) {
  for (Wake last = Wake::Pending;;) {
    std::shared_ptr<Waiter> w;
    if (auto r = attempt_or_enlist<R>(m, list, attempt, last, w, abandon)) co_return std::move(*r);
    Registration reg(m, list, w);
    last = co_await park(w, deadline);
    if (last == Wake::Cancelled) throw_cancelled();
    if (last == Wake::Notified) w->claim();
  }
}

// The same loop for plain threads.
template <class R, class Attempt>
R wait_blocking(std::mutex& m, WaitList& list, Attempt attempt, Deadline deadline = std::nullopt) {
  for (Wake last = Wake::Pending;;) {
    std::shared_ptr<Waiter> w;
    if (auto r = attempt_or_enlist<R>(m, list, attempt, last, w)) return std::move(*r);
    Registration reg(m, list, w);
    last = w->wait(deadline);
    if (last == Wake::Notified) w->claim();
  }
}

inline Deadline deadline_after(Clock::duration d) { return Clock::now() + d; }

// Moves `earliest` forward to t when t comes first (sources that become ready at a time).
inline void lower_deadline(Deadline& earliest, Clock::time_point t) {
  if (!earliest || t < *earliest) earliest = t;
}

}  // namespace corvex::rt::detail
