#pragma once
// Named entry points for the JSON forms of the trading records, for callers that do not want the
// generic record templates: the user interface's events, the order log and the broker readers.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.h"

namespace corvex {

std::string serialize_order(const Order& order);
nlohmann::json order_to_value(const Order& order);
std::string serialize_account(const Account& account);
nlohmann::json account_to_value(const Account& account);
std::string serialize_short_locate_request(const ShortLocateRequest& request);

// Reads one stored order back from its JSON text: one value and nothing after it but white space,
// nesting at most 128 levels, an object or a positional array, repeated fields refused.
std::expected<Order, std::string> read_order_json(std::string_view text);

// Milliseconds since the Unix epoch as UTC "%Y-%m-%dT%H:%M:%SZ"; the empty text for a negative
// value that is not a whole number of seconds and for dates the calendar cannot represent.
std::string format_epoch_ms_utc(std::int64_t ms);

}  // namespace corvex
