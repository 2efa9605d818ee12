#pragma once

// Rolling figures over the succession of aggregated books shown to the user: book pressure (bid size
// over ask size) and its z-score over the last 20 updates, cumulative size imbalances over the last 5,
// 20 and 100 updates, and the up- and down-moves among the last 20 moves of the best bid.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "depthfeed/aggregated_level.h"

namespace corvex {

// The last N values, oldest first: appending to a full window drops the oldest.
template <class T, std::size_t N>
class RollingWindow {
 public:
  static constexpr std::size_t kLimit = N;

  // Appends the value; returns the value dropped to make room, if any.
  std::optional<T> push(T value) {
    if (count_ < N) {
      values_[(head_ + count_) % N] = value;
      ++count_;
      return std::nullopt;
    }
    const T dropped = values_[head_];
    values_[head_] = value;
    head_ = (head_ + 1) % N;
    return dropped;
  }
  std::size_t size() const { return count_; }
  // i = 0 is the oldest value.
  T operator[](std::size_t i) const { return values_[(head_ + i) % N]; }

 private:
  std::array<T, N> values_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct DepthMetrics {
  std::optional<double> prev_best_bid;  // best bid of the last update that had one
  RollingWindow<double, 20> pressure_window;
  RollingWindow<double, 5> imbalance_5;
  RollingWindow<double, 20> imbalance_20;
  RollingWindow<double, 100> imbalance_100;
  RollingWindow<std::int8_t, 20> tick_directions;  // +1 / -1 per best-bid move
  // Running sums of the imbalance windows, kept incrementally.
  double sum_5 = 0.0;
  double sum_20 = 0.0;
  double sum_100 = 0.0;
};

struct DepthStats {
  std::optional<double> pressure_z;  // none while the pressure window holds fewer than 5 values
  double pressure = 1.0;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;

  friend bool operator==(const DepthStats&, const DepthStats&) = default;
};

DepthMetrics new_depth_metrics();
void reset_depth_metrics(DepthMetrics& metrics);

// Advances the windows with the levels about to be shown and the best bid of the whole book.
DepthStats update_depth_metrics(DepthMetrics& metrics, std::span<const AggregatedLevel> bids,
                                std::span<const AggregatedLevel> asks, std::optional<double> best_bid);

}  // namespace corvex
