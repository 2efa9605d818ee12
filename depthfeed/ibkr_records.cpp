#include "depthfeed/ibkr_records.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "tws/wire.h"

namespace corvex {
namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The calendar's ends, as Unix seconds.
constexpr std::int64_t kFirstSecond = days_from_civil(-262144, 1, 1) * 86400;
constexpr std::int64_t kLastSecond = (days_from_civil(262143, 12, 31) + 1) * 86400 - 1;

// Two digits each: hours 0-23, minutes 0-59, seconds 0-60 (a leap second).
std::string hh_mm_ss(int h, int m, int s) {
  std::string out = "00:00:00";
  const int parts[] = {h, m, s};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i * 3] = static_cast<char>('0' + parts[i] / 10);
    out[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto semicolon = text.find(';');
    out.push_back(text.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return out;
    text.remove_prefix(semicolon + 1);
  }
}

std::unexpected<RtVolumeRejection> reject(std::string reason, bool routine = false) {
  return std::unexpected(RtVolumeRejection{std::move(reason), routine});
}

}  // namespace

tws::Contract stock_contract(const std::string& symbol) {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

std::int64_t size_from_tws(std::optional<double> size) {
  if (!size || std::isnan(*size)) return 0;
  // 2^63 is the first double past the range; -2^63 itself still converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (*size >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (*size < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(*size);
}

DepthRow depth_row_from_tws(const tws::DepthUpdate& update) {
  DepthRow row;
  if (update.level2) row.exchange = update.market_maker;
  row.price = update.price;
  row.size = size_from_tws(update.size);
  row.position = update.position;
  row.side = update.side == 1 ? BookSide::Bid : BookSide::Ask;
  row.operation = depth_operation_from_wire(update.operation);
  return row;
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
  const auto s = static_cast<int>(((unix_seconds % 86400) + 86400) % 86400);
  return hh_mm_ss(s / 3600, s / 60 % 60, s % 60);
}

std::optional<std::string> local_time_of_day(std::int64_t unix_millis) {
  // Floor division: -1 ms is the last millisecond of the second before the epoch.
  std::int64_t seconds = unix_millis / 1000;
  if (unix_millis % 1000 < 0) --seconds;
  if (seconds < kFirstSecond || seconds > kLastSecond) return std::nullopt;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return std::nullopt;
  return hh_mm_ss(local.tm_hour, local.tm_min, local.tm_sec);
}

std::optional<TradePrint> trade_print_from_tick(const tws::TickByTick& tick) {
  if (!tick.price) return std::nullopt;
  return TradePrint{utc_time_of_day(tick.time), tick.exchange, *tick.price, size_from_tws(tick.size)};
}

std::expected<RtVolumeTick, RtVolumeRejection> parse_rt_volume(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.size() < 5) return reject("fewer than five fields");
  if (fields[0].empty() || fields[1].empty()) return reject("no price or size: a volume-only update", true);
  const auto price = tws::parse_double(fields[0]);
  if (!price) return reject("the price is not a number");
  const auto size = tws::parse_double(fields[1]);
  if (!size) return reject("the size is not a number");
  const auto vwap = tws::parse_double(fields[4]);
  if (!vwap) return reject("the VWAP is not a number");
  std::string time;
  if (const auto millis = tws::parse_int(fields[2])) {
    auto local = local_time_of_day(*millis);
    if (!local) return reject("the time lies outside the calendar");
    time = std::move(*local);
  }
  RtVolumeTick tick;
  tick.update = RtVolumeUpdate{0.0, *vwap};
  tick.print = TradePrint{std::move(time), std::string(), *price, size_from_tws(*size)};
  return tick;
}

ContractInfo contract_info_from_details(const tws::ContractDetails& details) {
  return ContractInfo{details.long_name, details.industry, details.category};
}

}  // namespace corvex
