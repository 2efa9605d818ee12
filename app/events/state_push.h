#pragma once
// Sends the trading state to the windows at a pace a page can follow. Every quote of every
// subscribed symbol changes the state, and each "state-update" carries the whole of it (hundreds
// of kilobytes with a few hundred orders), so sending one per change would make the pages parse
// megabytes a second. Instead a change after a quiet interval goes out at once, and changes that
// follow within the interval are merged: the state handed last is sent when the interval since the
// previous push has run out. So a window gets at most one push per interval, the last state handed
// always arrives, and no change (an order's new status included) waits longer than one interval.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/shell/app_handle.h"
#include "core/state/app_state.h"

namespace corvex {

inline constexpr std::chrono::milliseconds kStatePushInterval{100};

class StatePush : public std::enable_shared_from_this<StatePush> {
 public:
  // Pushes through `app`; the delayed pushes run on `executor`.
  static std::shared_ptr<StatePush> create(shell::AppHandle app, boost::asio::any_io_executor executor,
                                           std::chrono::milliseconds interval = kStatePushInterval);

  // Hands over the current state, from any thread. It is sent now when the last push is at least
  // an interval old, else kept (replacing any state kept before) until the interval runs out.
  void publish(AppState state);

  // Sends a kept state now. Called before an event the page must see after the state that led to
  // it (the connection's end), so that a merged state never arrives after it.
  void flush();

 private:
  StatePush(shell::AppHandle app, boost::asio::any_io_executor executor, std::chrono::milliseconds interval);
  void send(AppState state, std::uint64_t seq);
  void arm();  // with mu_ held
  void on_timer();

  const shell::AppHandle app_;
  const std::chrono::milliseconds interval_;

  std::mutex mu_;
  boost::asio::steady_timer timer_;  // guarded by mu_
  bool timer_armed_ = false;
  std::optional<AppState> pending_;
  std::uint64_t handed_ = 0;  // states handed over so far
  std::chrono::steady_clock::time_point last_push_{};

  // Taken while a state is written and sent, so that two pushes racing from different threads
  // never reach the page out of order: one that lost the race to a newer state is dropped.
  std::mutex send_mu_;
  std::uint64_t sent_ = 0;
};

}  // namespace corvex
