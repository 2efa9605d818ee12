#include "app/events/state_push.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "app/events/emit.h"

namespace corvex {

namespace {

// A push may take at most this share of a thread: the interval grows to this many times its cost.
constexpr int kCostShare = 4;

}  // namespace

std::shared_ptr<StatePush> StatePush::create(shell::AppHandle app, boost::asio::any_io_executor executor,
                                             std::chrono::milliseconds interval, Runner runner) {
  if (!runner) runner = [executor](std::function<void()> job) { boost::asio::post(executor, std::move(job)); };
  return std::shared_ptr<StatePush>(new StatePush(std::move(app), std::move(executor), interval, std::move(runner)));
}

StatePush::StatePush(shell::AppHandle app, boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                     Runner runner)
    : app_(std::move(app)), interval_(interval), runner_(std::move(runner)), timer_(std::move(executor)) {}

std::chrono::steady_clock::duration StatePush::gap() const {
  return std::max<std::chrono::steady_clock::duration>(interval_, last_cost_ * kCostShare);
}

void StatePush::publish(AppState state) {
  std::lock_guard lock(mu_);
  ++handed_;
  pending_ = std::move(state);
  if (!timer_armed_) arm();
}

bool StatePush::holds_state() {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

std::chrono::steady_clock::time_point StatePush::next_push_at() {
  std::lock_guard lock(mu_);
  return last_push_ + gap();
}

void StatePush::arm() {
  timer_armed_ = true;
  // Due at once after a quiet interval; the timer still runs it, off the caller's thread.
  timer_.expires_at(last_push_ + gap());
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->on_timer(); });
}

void StatePush::on_timer() {
  std::unique_lock lock(mu_);
  timer_armed_ = false;
  // One push at a time: the one under way arms the timer again when it ends.
  if (!pending_ || in_flight_) return;
  // A flush since the timer was set pushed a state later than it reckoned with: wait out the
  // interval from that push.
  const auto now = std::chrono::steady_clock::now();
  if (now < last_push_ + gap()) {
    arm();
    return;
  }
  auto state = std::make_shared<AppState>(std::move(*pending_));
  pending_.reset();
  const std::uint64_t seq = handed_;
  last_push_ = now;
  in_flight_ = true;
  lock.unlock();
  runner_([self = shared_from_this(), state, seq] {
    self->send(std::move(*state), seq);
    std::lock_guard done(self->mu_);
    self->in_flight_ = false;
    self->pushed_.notify_all();
    if (self->pending_ && !self->timer_armed_) self->arm();
  });
}

void StatePush::flush() {
  std::unique_lock lock(mu_);
  // A state the timer took is being written out on the runner: it goes out before whatever the
  // caller tells next.
  (void)pushed_.wait_for(lock, kFlushWait, [&] { return !in_flight_; });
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
  const auto started = std::chrono::steady_clock::now();
  (void)emit_trading_state(app_, state);
  const auto cost = std::chrono::steady_clock::now() - started;
  std::lock_guard push_lock(mu_);
  last_cost_ = cost;
}

}  // namespace corvex
