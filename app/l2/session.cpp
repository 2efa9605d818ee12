#include "app/l2/session.h"

namespace corvex {

// The market-data sources are not wired up yet: a session start reports that plainly, and the
// callers treat it like any other failed start.
boost::asio::awaitable<SessionResult> start_l2_session(CommandContext, std::string) {
  co_return std::unexpected(std::string("not implemented: market-data sessions"));
}

boost::asio::awaitable<SessionResult> restart_l2_session(CommandContext, std::string) {
  co_return std::unexpected(std::string("not implemented: market-data sessions"));
}

}  // namespace corvex
