/*
 * Turns epoch milliseconds into New York wall-clock text and finds where the New York day began,
 * both through the date library's zone, which is looked up once and shared by both. When the zone
 * is missing or a conversion throws, formatting gives the empty text and the day's start falls
 * back to now minus eighteen hours.
 */
#include "core/text/ny_time.h"

#include <chrono>
#include <cstdio>

#include <date/tz.h>

namespace corvex {

namespace {

const date::time_zone* new_york() {
  // The static is set up once on first use, and a failed lookup is kept as null, so later calls
  // never try the lookup again.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

constexpr std::int64_t kEighteenHoursMs = 64'800'000;
// The calendar the conversion can represent; beyond it there is no sensible local time.
constexpr std::int64_t kMaxAbsSeconds = 8'000'000'000'000LL;

}  // namespace

std::string format_new_york_time(std::int64_t epoch_ms) {
  // Division truncates toward zero, so -1500 gives secs -1 and millis -500 and is refused below,
  // while -2000 gives -2 and 0 and is formatted.
  const std::int64_t secs = epoch_ms / 1000;
  const std::int64_t millis = epoch_ms % 1000;
  if (millis < 0 || secs > kMaxAbsSeconds || secs < -kMaxAbsSeconds) return {};
  const auto* zone = new_york();
  if (zone == nullptr) return {};
  try {
    date::sys_seconds instant{std::chrono::seconds(secs)};
    auto local = zone->to_local(instant);
    auto day = date::floor<date::days>(local);
    // Local time minus the start of its local day, which always falls within one day.
    date::hh_mm_ss<std::chrono::seconds> tod{local - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                  static_cast<int>(millis));
    return buf;
  } catch (const std::exception&) {
    return {};
  }
}

std::int64_t new_york_midnight_ms(std::int64_t now_ms) {
  const auto* zone = new_york();
  if (zone == nullptr) return now_ms - kEighteenHoursMs;
  try {
    date::sys_time<std::chrono::milliseconds> now{std::chrono::milliseconds(now_ms)};
    auto local_day = date::floor<date::days>(zone->to_local(now));
    // Any exception from either conversion is caught below and gives the fallback instead of a
    // midnight.
    auto midnight = zone->to_sys(local_day, date::choose::earliest);
    return std::chrono::duration_cast<std::chrono::milliseconds>(midnight.time_since_epoch()).count();
  } catch (const std::exception&) {
    return now_ms - kEighteenHoursMs;  // midnight does not exist that day
  }
}

}  // namespace corvex
