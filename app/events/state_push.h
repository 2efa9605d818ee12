#pragma once
// Sends the trading state to the windows at a pace a page can follow. Every quote of every
// subscribed symbol changes the state, and each "state-update" carries the whole of it (hundreds
// of kilobytes with a few hundred orders, megabytes with thousands), so sending one per change
// would make the pages parse megabytes a second. Instead a change after a quiet interval goes out
// at once, and changes that follow within the interval are merged: the state handed last is sent
// when the interval since the previous push has run out. So a window gets at most one push per
// interval, the last state handed always arrives, and no change (an order's new status included)
// waits longer than one interval.
//
// A state is never written out on the thread that hands it over (the broker's event stream must
// go on taking events while a large state is written): pushes run on the given runner. And a push
// that took long (a list of many thousands of orders) stretches the interval to four times its
// cost, so that pushing never takes more than a quarter of a thread, whatever the size of the list.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/shell/app_handle.h"
#include "core/state/app_state.h"

namespace corvex {

inline constexpr std::chrono::milliseconds kStatePushInterval{100};
// The longest a flush waits for a push under way (the writing out of one state) to go out.
inline constexpr std::chrono::milliseconds kFlushWait{2000};

class StatePush : public std::enable_shared_from_this<StatePush> {
 public:
  // Runs one push somewhere other than the caller's thread.
  using Runner = std::function<void(std::function<void()>)>;

  // Pushes through `app`; the timer runs on `executor`, the pushes on `runner` (on `executor`
  // when none is given).
  static std::shared_ptr<StatePush> create(shell::AppHandle app, boost::asio::any_io_executor executor,
                                           std::chrono::milliseconds interval = kStatePushInterval,
                                           Runner runner = {});

  // Hands over the current state, from any thread, and returns at once. It goes out as soon as the
  // last push is at least an interval old, else it is kept (replacing any state kept before) until
  // the interval runs out.
  void publish(AppState state);

  // True while a state handed over waits to go out: a producer that would hand over a copy made
  // afresh may wait until it is taken rather than copy in vain.
  bool holds_state();
  // When a state handed over now would go out: a producer that copies its state for each push
  // copies it then, so that the state shown is as fresh as it can be.
  std::chrono::steady_clock::time_point next_push_at();

  // Sends a kept state now, on the caller's thread, after a push already under way has gone out
  // (waiting at most kFlushWait for it). Called before an event the page must see after the state
  // that led to it (the connection's end), so that no state handed over before arrives after it.
  void flush();

 private:
  StatePush(shell::AppHandle app, boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
            Runner runner);
  void send(AppState state, std::uint64_t seq);
  void arm();  // with mu_ held
  void on_timer();
  std::chrono::steady_clock::duration gap() const;  // with mu_ held

  const shell::AppHandle app_;
  const std::chrono::milliseconds interval_;
  const Runner runner_;

  std::mutex mu_;
  boost::asio::steady_timer timer_;  // guarded by mu_
  bool timer_armed_ = false;
  bool in_flight_ = false;  // a push handed to the runner has not ended yet
  std::condition_variable pushed_;  // a push handed to the runner has ended
  std::optional<AppState> pending_;
  std::uint64_t handed_ = 0;  // states handed over so far
  std::chrono::steady_clock::time_point last_push_{};
  std::chrono::steady_clock::duration last_cost_{};  // of the last push, written out and handed over

  // Taken while a state is written and sent, so that two pushes racing from different threads
  // never reach the page out of order: one that lost the race to a newer state is dropped.
  std::mutex send_mu_;
  std::uint64_t sent_ = 0;
};

}  // namespace corvex
