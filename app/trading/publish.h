#pragma once
// How the trading side tells the windows of the trading state and the broker connection.
#include <memory>

#include "app/commands/command.h"
#include "app/events/payloads.h"
#include "app/events/state_push.h"
#include "core/state/app_state.h"

namespace corvex {

// The state push of a running application: one per shared state, made on first use (through the
// context's windows, on the application's runtime) and gone with it.
std::shared_ptr<StatePush> state_push_of(const CommandContext& ctx);

// "state-update" with `state`, at the pace the state push keeps. Its orders end with the requests
// whose outcome is unknown (status "OUTCOME UNKNOWN").
void publish_trading_state(const CommandContext& ctx, AppState state);

// "connection-status", after any state still held back, so that the page never gets a state of a
// connection after the news of its end (or of the next connection) that followed it.
void publish_broker_connection(const CommandContext& ctx, const BrokerConnectionPayload& payload);

}  // namespace corvex
