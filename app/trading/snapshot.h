#pragma once
// The pull side of the trading state: a fresh snapshot of positions and orders from the broker.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command.h"
#include "core/broker/broker.h"

namespace corvex {

struct BrokerSnapshot {
  std::optional<std::vector<Position>> positions;  // absent: not fetched (failed or not available)
  std::chrono::steady_clock::time_point positions_asked_at{};  // they show the fills heard of before
  std::optional<std::vector<Order>> orders;
  bool history_asked = false;  // the back end took the request for the day's orders
  // What failed, as the trader reads it: the broker's refusal in its words, or what went wrong.
  std::vector<std::string> failures;
};

// Blocking: positions, orders, then the day's order history from New York midnight to `now_ms`.
// Failures are written to standard error and kept in `failures`; a list the back end cannot give
// is left absent quietly.
// A back end that gives no order list here answers the history request on its stream with the
// account's orders, and that answer is taken as the whole list (AppState::end_order_listing).
BrokerSnapshot fetch_broker_snapshot(Broker& broker, std::int64_t now_ms);

// What a command that needs the broker answers while none is connected.
inline constexpr std::string_view kNotConnected = "Not connected";

// Fetches a snapshot, applies it, hands the changed orders to the order log and sends
// "state-update". Waits for the account turn (SharedAppState::account_turn) and holds it. Returns
// what the broker refused or what failed, as the trader reads it (empty when all went well): a
// refresh that did not happen is no refresh.
boost::asio::awaitable<std::vector<std::string>> emit_state_update(CommandContext ctx);
// The same for a caller that already holds the account turn. The snapshot is for the account that
// was current when it was asked for; should another account (or another connection) be current by
// the time it comes, it is discarded, never filed under the other.
boost::asio::awaitable<std::vector<std::string>> emit_state_update_in_turn(CommandContext ctx);

// Sends the whole trading state to the windows that show it, when there is one. Its orders end
// with the requests whose outcome is unknown (status "OUTCOME UNKNOWN").
boost::asio::awaitable<void> emit_current_state(CommandContext ctx);
// The same, for code on a blocking thread.
void emit_current_state_blocking(const CommandContext& ctx);

}  // namespace corvex
