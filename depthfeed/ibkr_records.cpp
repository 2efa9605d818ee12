#include "depthfeed/ibkr_records.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/text/ny_time.h"
#include "core/text/peer_text.h"
#include "tws/wire.h"

namespace corvex {
namespace {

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

// One reading for every size TWS sends (a level's, a print's): one it left unset (absent, or its
// "unset" marker, which reads as no number) is no size. It passes on as the largest size, which no
// screen takes: the row or print is dropped and counted, never shown as one of no shares.
std::int64_t size_from_tws(std::optional<double> size) {
  if (!size || std::isnan(*size)) return std::numeric_limits<std::int64_t>::max();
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

std::optional<std::string> trade_time_of_day(std::int64_t unix_millis) {
  // Floor division: -1 ms is the last millisecond of the second before the epoch.
  std::int64_t seconds = unix_millis / 1000;
  std::int64_t millis = unix_millis % 1000;
  if (millis < 0) {
    --seconds;
    millis += 1000;
  }
  // Far beyond any calendar the zone rules know; also keeps the product below in range.
  constexpr std::int64_t kFarSeconds = 1'000'000'000'000'000LL;
  if (seconds > kFarSeconds || seconds < -kFarSeconds) return std::nullopt;
  std::string text = format_new_york_time(seconds * 1000);
  if (text.size() < 3) return std::nullopt;
  text.replace(text.size() - 3, 3, {char('0' + millis / 100), char('0' + millis / 10 % 10), char('0' + millis % 10)});
  return text;
}

std::expected<TradePrint, std::string> trade_print_from_tick(const tws::TickByTick& tick) {
  if (!tick.price) return std::unexpected("a trade without a price");
  const auto outside = [&] {
    return std::unexpected("a trade at " + std::to_string(tick.time) + " s, outside the calendar");
  };
  // Seconds beyond what milliseconds can hold lie far outside the calendar anyway.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  if (tick.time > kMaxSeconds || tick.time < -kMaxSeconds) return outside();
  auto time = trade_time_of_day(tick.time * 1000);
  if (!time) return outside();
  return TradePrint{std::move(*time), tick.exchange, *tick.price, size_from_tws(tick.size)};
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
    auto shown = trade_time_of_day(*millis);
    if (!shown) return reject("the time lies outside the calendar");
    time = std::move(*shown);
  }
  RtVolumeTick tick;
  tick.update = RtVolumeUpdate{0.0, *vwap};
  tick.print = TradePrint{std::move(time), std::string(), *price, size_from_tws(*size)};
  return tick;
}

// TWS's own texts, shown as the company's description and logged: cut and cleaned here, where
// they are read.
ContractInfo contract_info_from_details(const tws::ContractDetails& details) {
  return ContractInfo{text::clean_peer_text(details.long_name), text::clean_peer_text(details.industry),
                      text::clean_peer_text(details.category)};
}

std::string tws_error_text(const tws::TwsError& error) { return text::clean_peer_text(error.text()); }

}  // namespace corvex
