#pragma once
// How the trading side tells the windows of the trading state and the broker connection.
#include <memory>
#include <optional>

#include "app/commands/command.h"
#include "app/events/payloads.h"
#include "app/events/state_push.h"
#include "core/state/app_state.h"

namespace corvex {

// The state push of a running application: one per shared state, made on first use (through the
// context's windows, on the application's runtime) and gone with it.
std::shared_ptr<StatePush> state_push_of(const CommandContext& ctx);

// The trading state's slot, locked.
using HeldTradingState = rt::AsyncMutex<std::optional<AppState>>::Guard;

// "state-update" with the state `held` holds (nothing while there is none), at the pace the state
// push keeps. Its orders end with the requests whose outcome is unknown (status "OUTCOME UNKNOWN").
// The state is copied and handed over while its lock is held: states reach the push in the order
// they were made, so a copy taken before a change can never be handed over after the copy that
// holds the change and leave the screen on the older one.
void publish_trading_state(const CommandContext& ctx, const HeldTradingState& held);

// "connection-status", after any state still held back, so that the page never gets a state of a
// connection after the news of its end (or of the next connection) that followed it.
void publish_broker_connection(const CommandContext& ctx, const BrokerConnectionPayload& payload);

}  // namespace corvex
