#pragma once
// The broker's refusals of a market-data subscription (the depth, the time and sales), by symbol,
// each kept for its pause. The platform refused the subscription of a symbol, not of a session:
// whatever starts a session for that symbol again (a depth or settings change, the symbol entered
// again after another) finds the refusal here, and nothing asks the platform for it again before
// its pause is over.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvex {

// A subscription the broker refused, or never answered, is asked for again no sooner than this
// after the refusal.
inline constexpr std::chrono::milliseconds kBrokerDepthRetry{5000};

class BrokerDepthRefusals {
 public:
  using Clock = std::chrono::steady_clock;
  struct Refusal {
    std::string text;     // what a session shows for it
    Clock::time_point at;  // when it came: the pause runs from here
  };
  // Refusals kept at once, however many symbols were refused within one pause: past it the
  // oldest goes first (its pause is the nearest to its end).
  static constexpr std::size_t kKept = 32;

  explicit BrokerDepthRefusals(Clock::duration pause = kBrokerDepthRetry) : pause_(pause) {}

  // The symbol's refusal while its pause runs.
  std::optional<Refusal> in_pause(const std::string& symbol, Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mutex_);
    for (const auto& [kept, refusal] : kept_)
      if (kept == symbol && now < refusal.at + pause_) return refusal;
    return std::nullopt;
  }

  // The broker refused the symbol's depth (or never answered) at `at`.
  void refused(const std::string& symbol, std::string text, Clock::time_point at = Clock::now()) {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const auto& k) { return k.first == symbol || at >= k.second.at + pause_; });
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.emplace_back(symbol, Refusal{std::move(text), at});
  }

  // The broker took the symbol's depth: no refusal of it stands.
  void taken(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const auto& k) { return k.first == symbol; });
  }

 private:
  const Clock::duration pause_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Refusal>> kept_;  // oldest first
};

}  // namespace corvex
