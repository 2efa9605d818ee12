/*
 * Keeps the tick schedule next_ on the grid origin + k * period: tick() waits on the timer only
 * while next_ lies ahead, then advance() moves it on; a cancelled wait never reaches advance(), so
 * the tick stays due.
 */
#include "runtime/interval.h"

#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace corvex::rt {

Interval::Interval(boost::asio::any_io_executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(Clock::now()) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

boost::asio::awaitable<void> Interval::tick() {
  if (Clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  advance();
}

void Interval::advance() {
  auto now = Clock::now();
  next_ += period_;
  // Example: period 10, next_ 10, now 37: next_ becomes 20, then 20 + 10 * (17 / 10 + 1) = 40, the
  // first grid point after now.
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
}

bool Interval::select_arm(const std::shared_ptr<detail::Waiter>&, detail::Deadline& earliest) {
  if (ready()) return true;
  detail::lower_deadline(earliest, next_);
  return false;
}

}  // namespace corvex::rt
