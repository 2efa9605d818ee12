#include "runtime/task.h"

#include "runtime/log.h"
#include "runtime/waiter.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <optional>

namespace corvex::rt {

struct TaskHandle::State {
  std::mutex m;
  bool finished = false;
  detail::WaitList joiners;
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // touched only on the strand

  // Drops the strand: a strand must not outlive its io_context, and the handle (with this
  // state) may well outlive the runtime.
  void finish() {
    boost::asio::any_io_executor gone;
    std::lock_guard lk(m);
    finished = true;
    gone = std::move(strand);
    joiners.wake_all();
  }
  bool is_finished() {
    std::lock_guard lk(m);
    return finished;
  }
};

namespace {

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The completion of a spawned task. It carries the task's cancellation slot and runs on the
// task's strand (co_spawn's default for a handler without an executor of its own). It has
// no executor of its own on purpose: co_spawn would then keep a copy of the strand in the
// slot for as long as the handle lives. If Asio destroys it without calling it (the
// io_context is torn down with the task still suspended), the task counts as finished all
// the same, so nobody joining it waits for ever.
class TaskDone {
 public:
  using cancellation_slot_type = boost::asio::cancellation_slot;

  explicit TaskDone(std::shared_ptr<TaskHandle::State> s) : s_(std::move(s)) {}
  TaskDone(TaskDone&&) noexcept = default;
  TaskDone& operator=(TaskDone&&) = delete;
  TaskDone(const TaskDone&) = delete;
  ~TaskDone() {
    if (s_) s_->finish();
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return s_->signal.slot(); }

  void operator()(std::exception_ptr e) {
    auto s = std::move(s_);
    if (e && !is_abort(e)) detail::log_line("task failed: " + detail::describe(e));
    s->finish();
  }

 private:
  std::shared_ptr<TaskHandle::State> s_;
};

auto finished_attempt(TaskHandle::State& s) {
  return [&s](detail::Wake) { return s.finished ? std::optional<bool>(true) : std::nullopt; };
}

}  // namespace

TaskHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  auto s = std::make_shared<TaskHandle::State>();
  // A strand of the plain io_context executor fits inside any_io_executor's small buffer; a
  // strand of the type-erased executor would be heap-shared and reference counted on every
  // copy, and the task's executor is copied on each step.
  // A task spawned from inside another task is given that task's strand as its executor; its own
  // strand must sit on the io_context beside it, not inside it, or every task would run one
  // after the other behind the first.
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (auto* io_ex = ex.target<boost::asio::io_context::executor_type>()) {
    s->strand = boost::asio::make_strand(*io_ex);
  } else if (auto* parent = ex.target<IoStrand>()) {
    s->strand = boost::asio::make_strand(parent->get_inner_executor());
  } else {
    s->strand = boost::asio::make_strand(ex);
  }
  boost::asio::co_spawn(s->strand, std::move(task), TaskDone(s));
  return TaskHandle(std::move(s));
}

void TaskHandle::abort() {
  if (!s_) return;
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lk(s_->m);
    if (s_->finished) return;
    strand = s_->strand;
  }
  // The task finishes on the strand too, so the check there is final.
  boost::asio::post(strand, [s = s_] {
    if (!s->is_finished()) s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::awaitable<void> TaskHandle::join() {
  if (!s_) co_return;
  auto keep = s_;
  co_await detail::wait_async<bool>(keep->m, keep->joiners, finished_attempt(*keep));
}

void TaskHandle::join_blocking() {
  if (!s_) return;
  detail::wait_blocking<bool>(s_->m, s_->joiners, finished_attempt(*s_));
}

bool TaskHandle::is_finished() const { return !s_ || s_->is_finished(); }

}  // namespace corvex::rt
