/*
 * Turns each pair of aggregated bid and ask sides into a DepthStats, advancing the rolling windows
 * held in a caller-owned DepthMetrics. Each update pushes the pressure before scoring it, so the
 * current value sits inside its own z-score window. It feeds one imbalance to three windows whose
 * sums are kept alongside, and records a best-bid move against the last best bid seen. Reset
 * replaces the whole state with a fresh one.
 */
#include "depthfeed/depth_metrics.h"

#include <cmath>
#include <limits>

namespace corvex {
namespace {

// A best-bid change smaller than this is no move.
constexpr double kTickBand = 0.00001;

// Sizes can reach the 64-bit limit (some sources clamp unknown sizes to it), so sums saturate
// rather than overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Addition overflows only when both operands share a sign, so b's sign gives the side: max + max
  // stays at max.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtraction overflows upward only when b is negative: max - (-1) saturates at max.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t total_size(std::span<const AggregatedLevel> levels) {
  std::int64_t sum = 0;
  for (const AggregatedLevel& level : levels) sum = saturating_add(sum, level.total_size);
  return sum;
}

template <std::size_t N>
void push_imbalance(RollingWindow<double, N>& window, double& sum, double imbalance) {
  sum += imbalance;
  // Adding first and then removing the dropped value keeps sum equal to the window's contents.
  if (auto dropped = window.push(imbalance)) sum -= *dropped;
}

std::optional<double> z_score(const RollingWindow<double, 20>& window, double pressure) {
  const std::size_t n = window.size();
  if (n < 5) return std::nullopt;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += window[i];
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = window[i] - mean;
    squares += d * d;
  }
  // Population deviation (divided by n): pressures 1..5 give mean 3, squares 10, deviation sqrt 2,
  // so 5 scores 2/sqrt 2.
  const double std_dev = std::sqrt(squares / static_cast<double>(n));
  if (std_dev > 1e-9) return (pressure - mean) / std_dev;
  return 0.0;  // a flat window (or one holding a NaN) has no spread to measure against
}

}  // namespace

DepthMetrics new_depth_metrics() { return DepthMetrics{}; }

void reset_depth_metrics(DepthMetrics& metrics) { metrics = new_depth_metrics(); }

DepthStats update_depth_metrics(DepthMetrics& metrics, std::span<const AggregatedLevel> bids,
                                std::span<const AggregatedLevel> asks, std::optional<double> best_bid) {
  const std::int64_t b = total_size(bids);
  const std::int64_t a = total_size(asks);

  DepthStats stats;
  // An ask total of 0 or below, including sizes that cancel out, gives the neutral 1.
  stats.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 1.0;
  metrics.pressure_window.push(stats.pressure);
  stats.pressure_z = z_score(metrics.pressure_window, stats.pressure);

  const std::int64_t both = saturating_add(b, a);
  // The imbalance (b - a)/(b + a) is skipped when the combined size is not positive, leaving all
  // three windows and sums unchanged.
  if (both > 0) {
    const double imbalance = static_cast<double>(saturating_sub(b, a)) / static_cast<double>(both);
    push_imbalance(metrics.imbalance_5, metrics.sum_5, imbalance);
    push_imbalance(metrics.imbalance_20, metrics.sum_20, imbalance);
    push_imbalance(metrics.imbalance_100, metrics.sum_100, imbalance);
  }

  if (best_bid) {
    if (metrics.prev_best_bid) {
      const double prev = *metrics.prev_best_bid;
      if (*best_bid > prev + kTickBand)
        metrics.tick_directions.push(1);
      else if (*best_bid < prev - kTickBand)
        metrics.tick_directions.push(-1);
    }
    // The reference moves even on a change inside the band, and an update with no best bid leaves
    // it in place.
    metrics.prev_best_bid = best_bid;
  }

  for (std::size_t i = 0; i < metrics.tick_directions.size(); ++i) {
    if (metrics.tick_directions[i] > 0) ++stats.upticks;
    if (metrics.tick_directions[i] < 0) ++stats.downticks;
  }
  stats.cum100 = metrics.sum_100;
  stats.cum20 = metrics.sum_20;
  stats.cum5 = metrics.sum_5;
  return stats;
}

}  // namespace corvex
