#pragma once
// New York local time for trade prints and the day's order-history window.
#include <cstdint>
#include <string>

namespace corvex {

// Milliseconds since the epoch as New York local time "HH:MM:SS.mmm"; the empty text for a time
// before the epoch that is not a whole second, or outside the calendar.
std::string format_new_york_time(std::int64_t epoch_ms);

// The start of the New York calendar day that contains `now_ms`, in epoch milliseconds: the
// earlier instant when local midnight occurs twice, and now minus 18 hours when it does not occur
// or the zone cannot be found.
std::int64_t new_york_midnight_ms(std::int64_t now_ms);

}  // namespace corvex
