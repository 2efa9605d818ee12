#pragma once
// Waiting for one network operation with a bound: the operation runs beside the waiting coroutine,
// on the same executor, and the wait ends with whichever comes first of its result, the deadline
// and (when given) a change of the shutdown signal. The feeds use it wherever the protocol itself
// would wait for ever: connects, handshakes, writes to a peer that stopped reading.
//
// When the wait ends early the operation is sent a terminal cancellation and its result, once it
// comes, is dropped. Operations that do not honour cancellation must be ended by the caller by
// closing what they wait on (a socket); they hold their own references to it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "depthfeed/dispatch.h"
#include "runtime/channel.h"
#include "runtime/select.h"

namespace corvex {

enum class WaitEnd { Done, Shutdown, Deadline };

template <class T>
struct BoundedResult {
  WaitEnd end = WaitEnd::Done;
  // With Done: the operation's result, or nothing when it ended by an exception.
  std::optional<T> value;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver_result(boost::asio::awaitable<T> op, rt::Sender<T> out) {
  T value = co_await std::move(op);
  (void)out.try_send(std::move(value));  // room for exactly this one; a gone waiter drops it
}
}  // namespace detail

// `shutdown` may be null: then only the deadline bounds the wait. A shutdown change is reported,
// not consumed: the caller reads the signal itself if it cares about the value.
template <class T>
boost::asio::awaitable<BoundedResult<T>> await_bounded(boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       ShutdownSignal* shutdown = nullptr) {
  auto [tx, rx] = rt::channel<T>(1);
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto ex = co_await boost::asio::this_coro::executor;
  // The handler keeps the signal alive for as long as the operation may look at its slot.
  auto done = [cancel](std::exception_ptr) {};
  boost::asio::co_spawn(ex, detail::deliver_result(std::move(op), std::move(tx)),
                        boost::asio::bind_cancellation_slot(cancel->slot(), std::move(done)));

  std::size_t which = 0;
  if (shutdown) {
    which = co_await rt::select_biased(*shutdown, rx, deadline);
  } else {
    which = 1 + co_await rt::select_biased(rx, deadline);
  }
  BoundedResult<T> result;
  if (which == 1) {
    if (auto v = rx.try_recv()) result.value.emplace(std::move(*v));
    co_return result;
  }
  result.end = which == 0 ? WaitEnd::Shutdown : WaitEnd::Deadline;
  cancel->emit(boost::asio::cancellation_type::terminal);
  co_return result;
}

}  // namespace corvex
