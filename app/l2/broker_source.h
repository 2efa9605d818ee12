#pragma once
// The broker's own market data as a session source: finding the connected back end and running
// one of its blocking subscription calls without holding up the runtime.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/state/shared_app_state.h"
#include "core/broker/broker.h"

namespace corvex {

// The back end when a broker is connected and its handle is there; null otherwise.
boost::asio::awaitable<std::shared_ptr<Broker>> connected_broker(SharedAppState& state);

using BrokerSubscriptionCall = void (*)(Broker& broker, const std::string& symbol);

// Runs the call on the blocking pool and waits for it. Whatever becomes of it, a refusal or a
// throw, is dropped: the session goes on either way.
boost::asio::awaitable<void> run_broker_subscription(std::shared_ptr<Broker> broker, std::string symbol,
                                                     BrokerSubscriptionCall call);

}  // namespace corvex
