#pragma once

// One price level of one side of the book as the user interface shows it: every book position whose
// price rounds to the same ten-thousandth, merged.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvex {

struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // one (exchange, size) per merged level

  friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

}  // namespace corvex
