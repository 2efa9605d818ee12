#pragma once
// Turns the two short-locate vocabularies of the DXtrade stream into the broker-neutral
// ShortLocateRequest, with its status and optional quote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dxtrade/locate_wire.h"
#include "core/model/records.h"

namespace corvex::dxtrade {

// The `state` word of a locate order; unknown words (other cases included) are Pending.
ShortLocateStatus locate_status_from_state(std::string_view state);
// The `status` word of a locate request; absent and unknown words are Pending.
ShortLocateStatus locate_status_from_word(const std::optional<std::string>& status);

// Epoch milliseconds as UTC "%Y-%m-%dT%H:%M:%SZ" (milliseconds dropped); the empty text for a
// negative time that is not a whole second and for dates the calendar cannot hold.
std::string locate_time_text(std::int64_t ms);

ShortLocateRequest locate_request_from_order(ShortLocateOrderWire wire);
// Nothing when the body names no request (neither `id` nor `requestId`).
std::optional<ShortLocateRequest> locate_request_from_update(ShortLocateUpdateBody body);

}  // namespace corvex::dxtrade
