#include "runtime/runtime.h"

#include "runtime/log.h"

#include <algorithm>
#include <exception>

namespace corvex::rt {

Runtime::Runtime(unsigned worker_threads, std::chrono::steady_clock::duration blocking_idle)
    : pool_(boost::asio::use_service<BlockingPool>(io_)), work_(io_.get_executor()) {
  pool_.set_idle_timeout(blocking_idle);
  unsigned n = std::max(worker_threads, 1U);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws must not end the worker (an uncaught exception in a thread
      // terminates the program); report it and keep serving.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          detail::log_line("handler failed: " + detail::describe(std::current_exception()));
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.stop();
  // io_'s destructor then destroys whatever is still queued or parked.
}

}  // namespace corvex::rt
