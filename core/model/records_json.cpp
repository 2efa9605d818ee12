/*
 * Wraps the generic record templates in named functions for orders, accounts and short locate
 * requests, and turns epoch milliseconds into UTC date-time text by splitting them into whole days
 * and seconds of the day, converting the days with civil_from_days and checking the year range
 * before formatting.
 */
#include "core/model/records_json.h"

#include <cstdio>

namespace corvex {

std::string serialize_order(const Order& order) { return json::to_json_text(order); }
nlohmann::json order_to_value(const Order& order) { return json::record_to_value(order); }
std::string serialize_account(const Account& account) { return json::to_json_text(account); }
nlohmann::json account_to_value(const Account& account) { return json::record_to_value(account); }
std::string serialize_short_locate_request(const ShortLocateRequest& request) {
  return json::to_json_text(request);
}

std::expected<Order, std::string> read_order_json(std::string_view text) {
  // The 128 is the nesting limit the header promises, with the order object itself counted as the
  // first level.
  return json::read_record_text<Order>(text, 128);
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Worked example: z = 0 gives doe 135080, yoe 369, y 1969, doy 306 and mp 10, so day 1 of month
  // 1; the January bump then makes it 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

// The calendar model covers these years; anything beyond is not a representable date.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

}  // namespace

std::string format_epoch_ms_utc(std::int64_t ms) {
  const std::int64_t secs = ms / 1000;
  const std::int64_t rem = ms % 1000;
  // Negative milliseconds with a fraction, such as -1 or -1500, leave a negative remainder and so
  // give the empty text; positive fractions are simply dropped.
  if (rem < 0) return {};
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // Division truncates toward zero, so -1000 ms gives days 0 and sod -1; this moves it to day -1,
  // second 86399, which is 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < kMinYear || y > kMaxYear) return {};
  char year[16];
  // Years outside 0000 to 9999 carry a sign and at least four digits, so 10000 prints as +10000.
  if (y >= 0 && y <= 9999)
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(y));
  else
    std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(y));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%02u-%02uT%02lld:%02lld:%02lldZ", year, m, d, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  return buf;
}

}  // namespace corvex
