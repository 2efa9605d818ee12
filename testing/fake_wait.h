#pragma once
// Pieces the fake peers share. The wait behind their wait_until: checks a condition until it holds
// or the time runs out, sleeping between checks on the fake's condition variable (notified
// whenever its records change) but never more than a few milliseconds, so that conditions on the
// client's side, which notify nobody, are seen as well; the time is stretched in the slower builds.
// And the reading of their logs of texts
// received, each text with the connection it came on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/time_scale.h"

namespace corvex::testing {

inline bool wait_for_condition(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

using ConnectionTexts = std::vector<std::pair<int, std::string>>;

// The texts of one connection, or of all of them, in the order received.
inline std::vector<std::string> texts_of(const ConnectionTexts& log, std::optional<int> connection = std::nullopt) {
  std::vector<std::string> out;
  for (const auto& [index, text] : log)
    if (!connection || index == *connection) out.push_back(text);
  return out;
}

}  // namespace corvex::testing
