#pragma once
// Spawned coroutines with a handle to abort and join them.
//
// Each task runs on its own strand of the given executor. That serialises the task's own
// steps with abort(), which may be called from any thread: Asio's cancellation signals are
// not thread-safe, so abort() posts the cancellation onto the strand instead of emitting it
// from the caller's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvex::rt {

class TaskHandle {
 public:
  TaskHandle() = default;  // an empty handle counts as finished

  // Requests terminal cancellation: the coroutine's pending (or next) co_await throws
  // operation_aborted. Does nothing once the task has finished.
  void abort();

  // Waits until the coroutine has finished: normally, by an exception, or aborted.
  boost::asio::awaitable<void> join();
  void join_blocking();  // for plain threads; never on an io_context thread
  bool is_finished() const;

  struct State;

 private:
  friend TaskHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Starts task on ex. Dropping the handle does not stop the task. An exception escaping the
// task is written to standard error ("[runtime] task failed: ...") and goes no further: one
// failing task must not take the program down. An aborted task is not reported.
TaskHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

}  // namespace corvex::rt
