#pragma once
// The wait behind the fake peers' wait_until: checks a condition until it holds or the time runs
// out, sleeping between checks on the fake's condition variable (notified whenever its records
// change) but never more than a few milliseconds, so that conditions on the client's side, which
// notify nobody, are seen as well.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvex::testing {

inline bool wait_for_condition(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvex::testing
