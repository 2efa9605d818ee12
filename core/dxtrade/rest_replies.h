#pragma once
// What the program reads out of the bodies of the platform's REST replies: the login page's CSRF
// token, the login answer, the order pre-check's figures, the short-locate answers and the symbol
// suggestions. A body is whatever the server (or whatever stands in its place) sent: none of these
// throws, and each says what it makes of a body it cannot read.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/core_error.h"
#include "core/dxtrade/account_wire.h"
#include "core/model/records.h"

namespace corvex::dxtrade {

// The token of the login page's `<meta name="csrf" content="...">`; empty when the page has none.
std::string csrf_from_page(std::string_view page);

// The login succeeded only when "/loginInfoTO/successful" is the JSON true. Else an Io error
// "Failed to read JSON: {why}" for a body that is not JSON, or a Login error in the platform's
// words: its "/loginInfoTO/message", else its top-level message (platform_message), else that it
// did not confirm the login and the start of its answer, each cleaned.
std::expected<void, CoreError> login_outcome(std::string_view body);

// The diagnostic line of the order pre-check: its buying-power figures when the body has them,
// else the body itself, cut and with secrets masked.
std::string pre_check_line(std::string_view body);

// The locate reply rule: a JSON object whose "status" is the string "FAILED" or "ERROR" is a
// refusal, with its "message" text (else "unknown error"); anything else is accepted.
std::optional<std::string> locate_refusal(std::string_view body);

// The symbol suggestions as the search shows them, in the reply's order.
std::vector<SymbolMatch> symbol_matches(MultiAssetSuggestResponse response);

}  // namespace corvex::dxtrade
