#pragma once
// Helpers for the runtime's own tests: run a coroutine to completion from the test thread,
// and wait for a condition with a bound so a broken primitive fails a test instead of
// hanging the suite.

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "testing/time_scale.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace corvex::rt::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// "It never happened", longer in the slower builds.
inline constexpr auto kHang = corvex::testing::scaled(std::chrono::seconds(5));

// Runs a on rt and returns its result (or rethrows its exception) on the calling thread.
// The default bound is longer than kHang, so that a wait bounded by kHang inside the coroutine
// reports first.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> a, Clock::duration bound = 2 * kHang) {
  auto f = boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future);
  if (f.wait_for(bound) != std::future_status::ready) throw std::runtime_error("block_on: coroutine hung");
  return f.get();
}

// Polls pred until it holds or kHang passes.
inline bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + kHang;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The channel holds n values, or has closed, within the wait. Takes nothing.
template <class T>
bool holds(Receiver<T>& rx, std::size_t n, std::chrono::milliseconds wait = kHang) {
  Runtime waiter{1};
  return block_on(waiter, select_biased(at_least(rx, n), wait), wait + kHang) == 0;
}

// Gives a freshly spawned task time to reach its wait, aborts it and waits for it to end.
// True when the task was still waiting, i.e. had not finished on its own.
inline bool abort_once_parked(TaskHandle& task) {
  std::this_thread::sleep_for(20ms);
  bool was_waiting = !task.is_finished();
  task.abort();
  task.join_blocking();
  return was_waiting;
}

}  // namespace corvex::rt::testing
