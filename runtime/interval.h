#pragma once
// Interval: a periodic tick for loops that poll or publish at a fixed cadence.
//
// The first tick is due at once. A caller that was busy past one or more ticks gets a single
// late tick and then returns to the original schedule: missed ticks are skipped rather than
// fired back to back, which would only pile up work on a loop that is already behind.
// One Interval belongs to one task; it is not for use from several threads at once.

#include "runtime/waiter.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace corvex::rt {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // period must be positive.
  Interval(boost::asio::any_io_executor ex, Clock::duration period);

  // Waits for the next tick. Cancel-safe: a cancelled tick() leaves the tick due.
  boost::asio::awaitable<void> tick();

  // The next tick is due now: tick() will not wait.
  bool ready() const { return Clock::now() >= next_; }

  // The next tick comes one period from now.
  void reset() { next_ = Clock::now() + period_; }

  Clock::time_point next_due() const { return next_; }

 private:
  friend struct detail::SelectAccess;
  void advance();
  bool select_arm(const std::shared_ptr<detail::Waiter>&, detail::Deadline& earliest);
  void select_disarm(const std::shared_ptr<detail::Waiter>&) {}

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace corvex::rt
