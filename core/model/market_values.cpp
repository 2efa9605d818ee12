/*
 * Checks prices and sizes against fixed bounds, and limits how often a warning is logged for
 * rejected values.
 */
#include "core/model/market_values.h"

#include <spdlog/logger.h>

#include <cmath>

namespace corvex {

// Both bounds are strict: 0 and kMaxSanePrice are rejected, as are NaN and infinities.
bool sane_price(double price) { return std::isfinite(price) && price > 0.0 && price < kMaxSanePrice; }
bool sane_size(std::int64_t size) { return size >= 0 && size <= kMaxSaneSize; }
bool sane_size(double size) {
  return std::isfinite(size) && size >= 0.0 && size <= static_cast<double>(kMaxSaneSize);
}

// The interval counts from the last reported line, not the last drop. With 1 s, drops at 0, 0.3,
// 0.6 and 1.2 s log at 0 and 1.2; the second line reports 2 unreported and 4 in all.
void DropCount::drop(spdlog::logger* log, std::string_view source, std::string_view what, Clock::time_point now) {
  ++dropped_;
  if (last_line_ && now - *last_line_ < interval_) {
    ++unreported_;
    return;
  }
  last_line_ = now;
  if (log) {
    if (unreported_ > 0) {
      log->warn("{}: dropped {} ({} more dropped since the last report, {} in all)", source, what, unreported_, dropped_);
    } else {
      log->warn("{}: dropped {} ({} in all)", source, what, dropped_);
    }
  }
  unreported_ = 0;
}

}  // namespace corvex
