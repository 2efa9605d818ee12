#include "core/broker/released_threads.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace corvex {

namespace {

struct Released {
  std::thread joiner;            // joins one connection's threads, then ends
  std::shared_future<void> done;  // ready once they have all been joined
};

struct Registry {
  std::mutex mutex;
  std::vector<Released> items;
};

// Never destroyed: a thread still being let go while the program exits must find it in place.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void wait_at_exit() { (void)wait_for_released_stream_threads(kReleasedThreadsExitWait); }

// Joins the helper threads whose work is done; the caller holds the registry's lock.
void drop_finished(std::vector<Released>& items) {
  std::erase_if(items, [](Released& r) {
    if (r.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    r.joiner.join();
    return true;
  });
}

}  // namespace

void let_go_of_stream_threads(StreamThreads threads) {
  for (auto& t : threads) t.request_stop();
  if (threads.empty()) return;
  static const bool exit_waits = [] {
    (void)registry();  // made before the exit handler, so it is still there when the handler runs
    return std::atexit(wait_at_exit) == 0;
  }();
  (void)exit_waits;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  drop_finished(r.items);
  std::promise<void> finished;
  auto done = finished.get_future().share();
  try {
    std::thread joiner([threads = std::move(threads), finished = std::move(finished)]() mutable {
      threads.clear();
      finished.set_value();
    });
    r.items.push_back({std::move(joiner), std::move(done)});
  } catch (const std::system_error&) {
    // No thread to spare: the threads went down with the helper's work, which joined them here.
  }
}

bool wait_for_released_stream_threads(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto& r = registry();
  std::vector<Released> items;
  {
    std::lock_guard lock(r.mutex);
    items = std::move(r.items);
    r.items.clear();
  }
  bool all = true;
  for (auto& item : items) {
    if (item.done.wait_until(deadline) == std::future_status::ready) {
      item.joiner.join();
    } else {
      item.joiner.detach();
      all = false;
    }
  }
  return all;
}

}  // namespace corvex
