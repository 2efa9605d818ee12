#pragma once
// The values a market figure may hold before anything shows it or prices an order with it, and the
// count of those left out. The same rules hold for every source: the market-data server, TWS, and
// the broker's own quotes.
//  - a price is finite, above 0 and below kMaxSanePrice (no listed share trades near it, and a
//    finite 1e308 overflows every sum made with it);
//  - a size is not negative and at most 2^53, the integers a double (and the page) holds exactly.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace spdlog {
class logger;
}

namespace corvex {

inline constexpr double kMaxSanePrice = 10'000'000.0;
inline constexpr std::int64_t kMaxSaneSize = std::int64_t{1} << 53;
bool sane_price(double price);
bool sane_size(std::int64_t size);
bool sane_size(double size);

// Values left out, counted; the WARN line that tells of them comes at most once per interval, with
// the count of those it did not name. Not guarded: its owner holds it under its own lock.
class DropCount {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropCount(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}

  // One value left out; `what` names it and `source` the line's opening ("L2 feed").
  void drop(spdlog::logger* log, std::string_view source, std::string_view what, Clock::time_point now = Clock::now());
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::chrono::milliseconds interval_;
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;
  std::optional<Clock::time_point> last_line_;
};

}  // namespace corvex
