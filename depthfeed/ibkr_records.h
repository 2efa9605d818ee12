#pragma once
// How TWS market data becomes the feed's records: depth rows, trade prints from tick-by-tick
// trades and from RT Volume texts, and the company description from contract details. Pure
// functions, so the tasks that carry them stay about waiting and retrying.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "depthfeed/records.h"
#include "tws/messages.h"

namespace corvex {

// The contract every request of the feed is about: the symbol as given, a stock routed through
// SMART, in dollars.
tws::Contract stock_contract(const std::string& symbol);

// A TWS size (fractional since the decimal sizes) as a book or print size: truncated toward zero,
// clamped to the 64-bit range. NaN and an unset size are no size: they give the largest size, which
// the screen refuses.
std::int64_t size_from_tws(std::optional<double> size);

// A plain row has no market maker: its exchange is empty. Side 1 is the bid, anything else the
// ask; operation 0 inserts, 2 deletes, anything else updates.
DepthRow depth_row_from_tws(const tws::DepthUpdate& update);

// A trade's time as every print shows it, whatever the source: New York local time
// "HH:MM:SS.mmm" of a time in Unix milliseconds; nothing when the instant has no such time (outside
// the calendar, or before the epoch and not a whole second).
std::optional<std::string> trade_time_of_day(std::int64_t unix_millis);

// A tick-by-tick trade as a print (TWS gives whole seconds: the milliseconds read .000); for a
// tick without a price, or whose time cannot be shown, what the screen tells as dropped.
std::expected<TradePrint, std::string> trade_print_from_tick(const tws::TickByTick& tick);

// One RT Volume tick: the volume-weighted price for the session's totals and the print it reports.
struct RtVolumeTick {
  RtVolumeUpdate update;  // total_volume 0: only the VWAP is new
  TradePrint print;       // New York time, no exchange
};

struct RtVolumeRejection {
  std::string reason;
  // TWS sends volume-only updates with an empty price or size: expected, not worth a warning.
  bool routine = false;
};

// Reads "price;size;time;totalVolume;vwap;singleTrade". Price, size and VWAP must read as numbers;
// a time that is no whole number leaves the print's time empty; a time outside the calendar drops
// the tick. The total volume and the single-trade flag are not read.
std::expected<RtVolumeTick, RtVolumeRejection> parse_rt_volume(std::string_view text);

ContractInfo contract_info_from_details(const tws::ContractDetails& details);

// TWS's error or notice as a log line or the status line carries it: "TWS error 2103: …", cut and
// cleaned like every peer's text before the program's own words go around it.
std::string tws_error_text(const tws::TwsError& error);

}  // namespace corvex
