#include "app/events/state_push.h"

#include <utility>

#include "app/events/emit.h"

namespace corvex {

std::shared_ptr<StatePush> StatePush::create(shell::AppHandle app, boost::asio::any_io_executor executor,
                                             std::chrono::milliseconds interval) {
  return std::shared_ptr<StatePush>(new StatePush(std::move(app), std::move(executor), interval));
}

StatePush::StatePush(shell::AppHandle app, boost::asio::any_io_executor executor, std::chrono::milliseconds interval)
    : app_(std::move(app)), interval_(interval), timer_(std::move(executor)) {}

void StatePush::publish(AppState state) {
  std::unique_lock lock(mu_);
  const std::uint64_t seq = ++handed_;
  const auto now = std::chrono::steady_clock::now();
  if (!timer_armed_ && now - last_push_ >= interval_) {
    pending_.reset();
    last_push_ = now;
    lock.unlock();
    send(std::move(state), seq);
    return;
  }
  pending_ = std::move(state);
  if (!timer_armed_) arm();
}

void StatePush::arm() {
  timer_armed_ = true;
  timer_.expires_at(last_push_ + interval_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->on_timer(); });
}

void StatePush::on_timer() {
  std::unique_lock lock(mu_);
  timer_armed_ = false;
  if (!pending_) return;
  // A flush since the timer was set pushed a state later than it reckoned with: wait out the
  // interval from that push.
  const auto now = std::chrono::steady_clock::now();
  if (now < last_push_ + interval_) {
    arm();
    return;
  }
  AppState state = std::move(*pending_);
  pending_.reset();
  const std::uint64_t seq = handed_;
  last_push_ = now;
  lock.unlock();
  send(std::move(state), seq);
}

void StatePush::flush() {
  std::unique_lock lock(mu_);
  if (!pending_) return;
  AppState state = std::move(*pending_);
  pending_.reset();
  const std::uint64_t seq = handed_;
  last_push_ = std::chrono::steady_clock::now();
  lock.unlock();
  // The timer, still armed, finds nothing kept and sends nothing.
  send(std::move(state), seq);
}

void StatePush::send(AppState state, std::uint64_t seq) {
  std::lock_guard lock(send_mu_);
  if (seq <= sent_) return;
  sent_ = seq;
  (void)emit_trading_state(app_, state);
}

}  // namespace corvex
