#pragma once
// The one consumer of a connected back end's events for the life of the connection.
#include <atomic>
#include <memory>

#include "app/commands/command.h"
#include "core/broker/broker.h"

namespace corvex {

// How long the stream waits for an event before it looks at its stop flag again.
inline constexpr std::chrono::milliseconds kBrokerEventWait{5000};

// How long a stopped stream waits at most for the back end to be closed while it hands buffered
// order updates to the order log.
inline constexpr std::chrono::milliseconds kBrokerStreamDrainLimit{5000};

// Blocking, for a thread of the blocking pool: starts the back end's event thread(s) and handles
// every event until `stop` is set or the back end's channel closes. A stream that ends on its own
// (the server closed the socket, the network dropped) while its connection is still the current
// one marks the session disconnected and tells every window.
//
// Once stopped, the stream applies nothing more to the trading state, but every order update the
// channel still holds goes to the order log: until `end->closing` is set and the channel is empty
// (or it closes, or kBrokerStreamDrainLimit passes). The state it applied last and had not shown
// yet is handed to the windows while the state is still its connection's. `end->done` is made ready
// once the stream has let the channel go and shown that state, whichever way it ended.
void run_broker_stream(CommandContext ctx, std::move_only_function<EventStream()> start_events,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::chrono::milliseconds wait = kBrokerEventWait,
                       std::shared_ptr<BrokerStreamEnd> end = nullptr);

}  // namespace corvex
