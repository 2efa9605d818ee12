#pragma once
// Starting and restarting the market-depth session of a symbol.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command.h"

namespace corvex {

using SessionResult = std::expected<void, std::string>;

// Holding the session lock: tears the running session down and starts a level-2 session for the
// symbol (trimmed and upper-cased by the caller) from the market-data settings.
boost::asio::awaitable<SessionResult> start_l2_session(CommandContext ctx, std::string symbol);

// As start_l2_session, and first resets the book and the metrics and makes the symbol active.
boost::asio::awaitable<SessionResult> restart_l2_session(CommandContext ctx, std::string symbol);

}  // namespace corvex
